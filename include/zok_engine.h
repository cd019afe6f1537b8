/*
 * zok_engine: an embedded database engine in one shared library.
 *
 * A host opens a single-file database (4096-byte pages, a write-ahead log
 * beside it, optional AES-256-GCM page sealing), sends scripts in the ZEQ
 * language (or a small SQL select, or a JSON query) and receives every answer
 * as a newly allocated NUL-terminated UTF-8 JSON text, which it releases with
 * zok_free_str. Every text argument is NUL-terminated UTF-8.
 *
 * Caveats
 * - Do not use a handle after it was closed or disconnected.
 * - Release every returned text exactly once, with zok_free_str.
 * - Do not open the same database file from two processes at once.
 */
#ifndef ZOK_ENGINE_H
#define ZOK_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZOK_API __attribute__((visibility("default")))

/* Version of this C interface (5). */
ZOK_API uint32_t zok_api_version(void);
/* Version of the database file format this library writes (2). */
ZOK_API uint32_t zok_format_version(void);

/* An open database. */
typedef struct ZokDatabase ZokDatabase;

/* Opens or creates the database at `path` (its log is the path with the
 * extension "zok-wal"). NULL when it cannot be opened, also for a path that
 * is not valid UTF-8. */
ZOK_API ZokDatabase* zok_open(const char* path);
/* The same with a 32-byte page key given as 64 hexadecimal digits (blanks
 * around them allowed); every page but the header and every log record is
 * sealed with it. NULL for a malformed key or a key that does not open the
 * file. */
ZOK_API ZokDatabase* zok_open_with_key(const char* path, const char* key_hex);
/* Releases the handle; NULL is ignored. */
ZOK_API void zok_close(ZokDatabase* db);
/* Releases a text returned by any function of this library; NULL is ignored. */
ZOK_API void zok_free_str(char* text);

/* Runs a script on the default session. The answer is a JSON array with one
 * object per statement: {"affected":n}, {"ok":text}, {"empty":true},
 * {"error":text} or {"columns":[...],"data":[[...],...],"format":"columnar"};
 * a failure of the whole call is [{"error":text}]. */
ZOK_API char* zok_run(ZokDatabase* db, const char* script);
/* The same with named parameters given as a JSON object. */
ZOK_API char* zok_run_with_params(ZokDatabase* db, const char* script, const char* params_json);
/* zok_run of "begin", "commit" and "abort". */
ZOK_API char* zok_begin(ZokDatabase* db);
ZOK_API char* zok_commit(ZokDatabase* db);
ZOK_API char* zok_abort(ZokDatabase* db);

#ifdef __cplusplus
}
#endif

#endif /* ZOK_ENGINE_H */
