// The exports that open and close databases and connections and run
// scripts. Each checks its pointers, decodes its texts, calls the database
// layer and answers in the boundary's JSON forms; nothing thrown inside ever
// reaches the host.
#include "engine/database/database.h"
#include "ffi/edge.h"
#include "ffi/json_forms.h"
#include "ffi/wiped_text.h"
#include "types/utf8.h"
#include "zok_engine.h"

#include <cstdlib>
#include <cstring>

using namespace zok;

namespace {

// A path that is not valid UTF-8 would name another file once its invalid
// bytes became U+FFFD, so it is refused rather than decoded.
ZokDatabase* open_with(const char* path, std::optional<PageKey> key) {
  const std::string_view bytes(path);
  // Null stands for a refused path as well as for a failed open below; the reason does not reach
  // the host.
  if (!utf8_valid(bytes)) return nullptr;
  auto shared = open_database(std::string(bytes), std::move(key));
  if (!shared) return nullptr;
  // The host owns this handle and gives it back through zok_close, which deletes it.
  return new ZokDatabase{std::move(*shared)};
}

char* answer(const std::vector<StatementResult>& results) { return json_to_c_string(results_to_json(results)); }

}  // namespace

extern "C" {

ZOK_API ZokDatabase* zok_open(const char* path) {
  if (!path) return nullptr;
  return at_edge([&] { return open_with(path, std::nullopt); });
}

ZOK_API ZokDatabase* zok_open_with_key(const char* path, const char* key_hex) {
  if (!path || !key_hex) return nullptr;
  // The return type is spelled out because the lambda returns both nullptr and a ZokDatabase*,
  // from which no single type could be deduced.
  return at_edge([&]() -> ZokDatabase* {
    std::optional<PageKey> key;
    {
      // The block ends the life of the key text right after parsing, so it is gone before the
      // database is opened. Only the parsed key goes further.
      const WipedText text(key_hex);
      key = parse_key_hex(text.view());
    }
    // A malformed key must stop here. Passed on as an empty optional, it would ask for an open
    // without a key, just as zok_open does.
    if (!key) return nullptr;
    return open_with(path, std::move(key));
  });
}

ZOK_API void zok_close(ZokDatabase* db) {
  if (!db) return;
  // The last host reference closes the database here, on this thread.
  at_edge([&] { delete db; });
}

ZOK_API ZokConnection* zok_connect(ZokDatabase* db) {
  if (!db) return nullptr;
  // The connection gets a session id of its own, whereas zok_run works on the database's default
  // session.
  return at_edge([&] { return new ZokConnection(db->shared, take_session_id(*db->shared)); });
}

ZOK_API void zok_disconnect(ZokConnection* conn) {
  if (!conn) return;
  at_edge([&] {
    // Must come before the delete, since it works on the conn member inside the object that the
    // next line destroys.
    drop_connection(conn->conn);
    delete conn;
  });
}

// The answers are allocated with std::malloc in json_to_c_string, so they must be released with
// std::free and not with delete. Null is allowed and does nothing.
ZOK_API void zok_free_str(char* text) { std::free(text); }

ZOK_API char* zok_run(ZokDatabase* db, const char* script) {
  if (!db || !script) return error_json(kNullPointer);
  return at_edge([&] { return answer(run_on_default_session(*db->shared, decode_c_text(script))); });
}

ZOK_API char* zok_run_with_params(ZokDatabase* db, const char* script, const char* params_json) {
  if (!db || !script || !params_json) return error_json(kNullPointer);
  return at_edge([&] {
    const std::string text = decode_c_text(script);
    auto params = parse_params_json(decode_c_text(params_json));
    // Parameters that do not parse end the call before any statement of the script has run.
    if (!params) return error_json(params.error());
    return answer(run_with_params_on_default_session(*db->shared, text, std::move(*params)));
  });
}

// The null check happens in zok_run. All three go to the default session, so the statements
// between begin and commit must also come through the database handle, not through a connection.
ZOK_API char* zok_begin(ZokDatabase* db) { return zok_run(db, "begin"); }
ZOK_API char* zok_commit(ZokDatabase* db) { return zok_run(db, "commit"); }
ZOK_API char* zok_abort(ZokDatabase* db) { return zok_run(db, "abort"); }

ZOK_API char* zok_conn_run(ZokConnection* conn, const char* script) {
  if (!conn || !script) return error_json(kNullPointer);
  return at_edge([&] { return answer(run_on_connection(conn->conn, decode_c_text(script))); });
}

ZOK_API char* zok_conn_run_with_params(ZokConnection* conn, const char* script, const char* params_json) {
  if (!conn || !script || !params_json) return error_json(kNullPointer);
  return at_edge([&] {
    const std::string text = decode_c_text(script);
    auto params = parse_params_json(decode_c_text(params_json));
    if (!params) return error_json(params.error());
    return answer(run_with_params_on_connection(conn->conn, text, std::move(*params)));
  });
}

ZOK_API char* zok_conn_run_batch(ZokConnection* conn, const char* scripts_json) {
  if (!conn || !scripts_json) return error_json(kNullPointer);
  return at_edge([&] {
    auto scripts = parse_scripts_json(decode_c_text(scripts_json));
    // The whole list is checked first: one element that is not a string refuses the batch before
    // its first script runs.
    if (!scripts) return error_json(scripts.error());
    return answer(run_batch_on_connection(conn->conn, *scripts));
  });
}

// These three run on the connection's own session, so begin, the work and commit must all be given
// the same conn.
ZOK_API char* zok_conn_begin(ZokConnection* conn) { return zok_conn_run(conn, "begin"); }
ZOK_API char* zok_conn_commit(ZokConnection* conn) { return zok_conn_run(conn, "commit"); }
ZOK_API char* zok_conn_abort(ZokConnection* conn) { return zok_conn_run(conn, "abort"); }

}  // extern "C"
