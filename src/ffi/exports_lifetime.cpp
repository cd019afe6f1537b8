// The exports that open, close and run scripts. Each checks its pointers,
// decodes its texts, calls the database layer and answers in the boundary's
// JSON forms; nothing thrown inside ever reaches the host.
#include "engine/database/database.h"
#include "ffi/json_forms.h"
#include "types/utf8.h"
#include "zok_engine.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace zok;

namespace {

constexpr std::string_view kNullPointer = "null pointer";

// A path that is not valid UTF-8 would name another file once its invalid
// bytes became U+FFFD, so it is refused rather than decoded.
ZokDatabase* open_with(const char* path, std::optional<PageKey> key) {
  const std::string_view bytes(path);
  if (!utf8_valid(bytes)) return nullptr;
  auto shared = open_database(std::string(bytes), std::move(key));
  if (!shared) return nullptr;
  return new ZokDatabase{std::move(*shared)};
}

template <typename Fn>
char* answer_or_error(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return error_json("out of memory");
  } catch (...) {
    return error_json("internal error");
  }
}

}  // namespace

extern "C" {

ZOK_API ZokDatabase* zok_open(const char* path) {
  if (!path) return nullptr;
  try {
    return open_with(path, std::nullopt);
  } catch (...) {
    return nullptr;
  }
}

ZOK_API ZokDatabase* zok_open_with_key(const char* path, const char* key_hex) {
  if (!path || !key_hex) return nullptr;
  try {
    auto key = parse_key_hex(decode_c_text(key_hex));
    if (!key) return nullptr;
    return open_with(path, std::move(key));
  } catch (...) {
    return nullptr;
  }
}

ZOK_API void zok_close(ZokDatabase* db) {
  if (!db) return;
  try {
    delete db;
  } catch (...) {
  }
}

ZOK_API void zok_free_str(char* text) { std::free(text); }

ZOK_API char* zok_run(ZokDatabase* db, const char* script) {
  if (!db || !script) return error_json(kNullPointer);
  return answer_or_error([&] {
    return json_to_c_string(results_to_json(run_on_default_session(*db->shared, decode_c_text(script))));
  });
}

ZOK_API char* zok_run_with_params(ZokDatabase* db, const char* script, const char* params_json) {
  if (!db || !script || !params_json) return error_json(kNullPointer);
  return answer_or_error([&] {
    const std::string text = decode_c_text(script);
    auto params = parse_params_json(decode_c_text(params_json));
    if (!params) return error_json(params.error());
    return json_to_c_string(
        results_to_json(run_with_params_on_default_session(*db->shared, text, std::move(*params))));
  });
}

ZOK_API char* zok_begin(ZokDatabase* db) { return db ? zok_run(db, "begin") : error_json(kNullPointer); }
ZOK_API char* zok_commit(ZokDatabase* db) { return db ? zok_run(db, "commit") : error_json(kNullPointer); }
ZOK_API char* zok_abort(ZokDatabase* db) { return db ? zok_run(db, "abort") : error_json(kNullPointer); }

}  // extern "C"
