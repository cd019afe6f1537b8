// The maintenance and settings exports: thin shells that check the handle,
// call one operation of the database layer and answer one object holding
// "ok" and the operation's name. The three zok_conn_ ones act on the whole
// database, like those taking the database handle.
#include "engine/database/settings.h"
#include "ffi/edge.h"
#include "ffi/json_forms.h"
#include "types/utf8.h"
#include "wasm_udf/wasm_udf.h"
#include "zok_engine.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

using namespace zok;

namespace {

inline constexpr std::string_view kNullPointerOrEmptyWasm = "null pointer or empty wasm";
inline constexpr std::string_view kBackupPathNotUtf8 = "backup path is not valid UTF-8";

// [{"ok":name, extra...}]
char* ok_answer(std::string_view name, std::vector<JsonMember> extra = {}) {
  // Every success answer gets its "ok" member here; callers add only what is special to them, such
  // as {"flushed":3}. The vector is taken by value, so it can be extended and then moved into the
  // object.
  extra.push_back(JsonMember{"ok", JsonValue::string(std::string(name))});
  JsonArray answer;
  answer.push_back(JsonValue::object(JsonObject(std::move(extra))));
  return json_to_c_string(JsonValue::array(std::move(answer)));
}

// For operations that yield nothing but success or failure. Of an error only the message goes out,
// so the host has the text alone to go by.
char* ok_or_error(std::string_view name, const Result<void>& outcome) {
  return outcome ? ok_answer(name) : error_json(outcome.error().message);
}

}  // namespace

extern "C" {

ZOK_API char* zok_background_write(ZokDatabase* db, uint32_t max_pages) {
  if (!db) return error_json(kNullPointer);
  return at_edge([&] {
    auto written = background_write_locked(*db->shared, max_pages);
    if (!written) return error_json(written.error().message);
    // Reports the count that the operation returned, not the max_pages asked for, so the host can
    // see how much was done.
    return ok_answer("background_write", {JsonMember{"flushed", JsonValue::unsigned_int(*written)}});
  });
}

ZOK_API char* zok_clear_query_caches(ZokDatabase* db) {
  if (!db) return error_json(kNullPointer);
  return at_edge([&] {
    clear_query_caches_locked(*db->shared);
    return ok_answer("clear_query_caches");
  });
}

ZOK_API char* zok_set_result_cache(ZokDatabase* db, int32_t on) {
  if (!db) return error_json(kNullPointer);
  return at_edge([&] {
    // Any nonzero number turns the cache on: 1 and -1 both answer "enabled":true. The answer
    // repeats the same test, so it agrees with what was passed to the setter.
    set_result_cache(*db->shared, on != 0);
    return ok_answer("result_cache", {JsonMember{"enabled", JsonValue::boolean(on != 0)}});
  });
}

ZOK_API char* zok_set_sync_every(ZokDatabase* db, uint32_t n) {
  if (!db) return error_json(kNullPointer);
  return at_edge([&] {
    // The answer carries the value that the setter returns rather than n, so the host learns what
    // is in force should the two differ.
    const uint32_t stored = set_sync_every(*db->shared, n);
    return ok_answer("sync_every", {JsonMember{"n", JsonValue::unsigned_int(stored)}});
  });
}

ZOK_API char* zok_conn_set_sync_every(ZokConnection* conn, uint32_t n) {
  if (!conn) return error_json(kNullPointer);
  return at_edge([&] {
    // Goes through the connection to the shared database state and calls the same setter as
    // zok_set_sync_every, so the later of two calls counts, whichever handle it came through.
    const uint32_t stored = set_sync_every(*conn->conn.shared, n);
    return ok_answer("sync_every", {JsonMember{"n", JsonValue::unsigned_int(stored)}});
  });
}

ZOK_API char* zok_conn_set_sync_mode(ZokConnection* conn, int32_t mode) {
  if (!conn) return error_json(kNullPointer);
  return at_edge([&] {
    // The mode number is passed on unchanged and is not repeated in the answer, which holds only
    // the operation's name.
    set_sync_mode(*conn->conn.shared, mode);
    return ok_answer("sync_mode");
  });
}

ZOK_API char* zok_conn_sync_wal(ZokConnection* conn) {
  if (!conn) return error_json(kNullPointer);
  // The "ok" is built only after the sync has returned, and a failed sync comes back as an error
  // object.
  return at_edge([&] { return ok_or_error("sync_wal", sync_wal_locked(*conn->conn.shared)); });
}

// One atomic store, no lock: the thread reads it at its next wake.
ZOK_API char* zok_set_bgwriter_interval_ms(ZokDatabase* db, uint32_t ms) {
  if (!db) return error_json(kNullPointer);
  return at_edge([&] {
    // Relaxed order is enough because the number stands alone: no other data is published along
    // with it that a reader would have to see too.
    db->shared->bgwriter_interval_ms.store(ms, std::memory_order_relaxed);
    return ok_answer("bgwriter_interval_ms", {JsonMember{"ms", JsonValue::unsigned_int(ms)}});
  });
}

ZOK_API char* zok_set_checkpointer_interval_secs(ZokDatabase* db, uint32_t secs) {
  if (!db) return error_json(kNullPointer);
  return at_edge([&] {
    // Relaxed for the same reason as the interval above; the unit here is seconds, not
    // milliseconds.
    db->shared->checkpointer_interval_secs.store(secs, std::memory_order_relaxed);
    return ok_answer("checkpointer_interval_secs", {JsonMember{"secs", JsonValue::unsigned_int(secs)}});
  });
}

ZOK_API char* zok_checkpoint(ZokDatabase* db) {
  if (!db) return error_json(kNullPointer);
  // Runs on the calling thread and answers when the operation has returned, as do the gc, vacuum
  // and backup calls below.
  return at_edge([&] { return ok_or_error("checkpoint", checkpoint_locked(*db->shared)); });
}

ZOK_API char* zok_gc(ZokDatabase* db) {
  if (!db) return error_json(kNullPointer);
  return at_edge([&] { return ok_or_error("gc", gc_locked(*db->shared)); });
}

ZOK_API char* zok_vacuum(ZokDatabase* db) {
  if (!db) return error_json(kNullPointer);
  return at_edge([&] { return ok_or_error("vacuum", vacuum_locked(*db->shared)); });
}

ZOK_API char* zok_vacuum_full(ZokDatabase* db) {
  if (!db) return error_json(kNullPointer);
  // Differs from zok_vacuum in the operation called and in the name it answers with, so a host can
  // tell the two answers apart.
  return at_edge([&] { return ok_or_error("vacuum_full", vacuum_full_locked(*db->shared)); });
}

// A path that is not valid UTF-8 would name another file once decoded, so
// it is refused, as the open refuses one.
ZOK_API char* zok_backup(ZokDatabase* db, const char* path) {
  if (!db || !path) return error_json(kNullPointer);
  return at_edge([&] {
    const std::string_view bytes(path);
    // Checked on the raw bytes, since decode_c_text would replace the invalid ones and leave
    // nothing to detect.
    if (!utf8_valid(bytes)) return error_json(kBackupPathNotUtf8);
    return ok_or_error("backup", backup_locked(*db->shared, std::string(bytes)));
  });
}

ZOK_API char* zok_load_wasm_udf(const char* name, const uint8_t* wasm, uint32_t len) {
  // Takes no database handle, so the registration is not tied to one by this call. An empty module
  // is refused together with the null pointers.
  if (!name || !wasm || len == 0) return error_json(kNullPointerOrEmptyWasm);
  return at_edge([&] {
    // The span only borrows the host's bytes and trusts len for their extent, so the buffer must
    // hold at least that many while the call runs.
    const std::string refusal = register_wasm_udf(decode_c_text(name), std::span<const uint8_t>(wasm, len));
    return error_json(refusal);
  });
}

}  // extern "C"
