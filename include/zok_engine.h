/*
 * zok_engine: an embedded database engine in one shared library.
 *
 * A host opens a single-file database (4096-byte pages, a write-ahead log
 * beside it, optional AES-256-GCM page sealing), sends scripts in the ZEQ
 * language (or a small SQL select, or a JSON query) and receives every answer
 * as a newly allocated NUL-terminated UTF-8 JSON text, which it releases with
 * zok_free_str. Every text argument is NUL-terminated UTF-8.
 *
 * Ownership: a ZokDatabase belongs to the host from zok_open until
 * zok_close; a ZokConnection from zok_connect until zok_disconnect. A
 * connection keeps its database open after zok_close of the handle; the
 * release of the last of them closes the database before it returns.
 * Answers belong to the host until it passes them to zok_free_str.
 *
 * Caveats
 * - Do not use a handle after it was closed or disconnected, and do not
 *   release a handle while another thread is still inside a call on it.
 * - Release every returned text exactly once, with zok_free_str.
 * - A database file is open in at most one place: while one handle (in this
 *   or another process) holds it, zok_open of the same file, under any path,
 *   answers NULL. The lock ends with the last release, or when the holding
 *   process dies.
 * - A poisoned internal lock, exhausted memory or a broken invariant ends
 *   the process; nothing unwinds into the host.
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
/* A connection: its own session (transaction) on an open database. */
typedef struct ZokConnection ZokConnection;

/* Opens or creates the database at `path` (its log is the path with the
 * extension "zok-wal"). NULL when it cannot be opened, also for a path that
 * is not valid UTF-8, and while the file is open elsewhere. */
ZOK_API ZokDatabase* zok_open(const char* path);
/* The same with a 32-byte page key given as 64 hexadecimal digits (blanks
 * around them allowed); every page but the header and every log record is
 * sealed with it. NULL for a malformed key or a key that does not open the
 * file. */
ZOK_API ZokDatabase* zok_open_with_key(const char* path, const char* key_hex);
/* Releases the handle; NULL is ignored. When no connection remains, the
 * database is closed (a transaction left open on it is rolled back) before
 * this returns. */
ZOK_API void zok_close(ZokDatabase* db);
/* A new connection with its own session; NULL for a NULL db. */
ZOK_API ZokConnection* zok_connect(ZokDatabase* db);
/* Rolls back the connection's open transaction and releases it; NULL is
 * ignored. */
ZOK_API void zok_disconnect(ZokConnection* conn);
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

/* The same on a connection's own session. */
ZOK_API char* zok_conn_run(ZokConnection* conn, const char* script);
ZOK_API char* zok_conn_run_with_params(ZokConnection* conn, const char* script, const char* params_json);
/* Runs a JSON array of scripts, holding the database from the first to the
 * last; every script runs whatever the earlier ones answered, and the
 * answer is one result array of all their results. The array is checked
 * whole first: with one element that is not a string nothing runs. */
ZOK_API char* zok_conn_run_batch(ZokConnection* conn, const char* scripts_json);
ZOK_API char* zok_conn_begin(ZokConnection* conn);
ZOK_API char* zok_conn_commit(ZokConnection* conn);
ZOK_API char* zok_conn_abort(ZokConnection* conn);
/* Loads rows into a schema (created on the fly like any insert) on the
 * connection's session: rows_json is an array of row objects or
 * {"rows":[...],"deferSecondary":bool}; with deferSecondary true the
 * secondary indexes are built once, at the end of the call (or at COMMIT of
 * the session's open transaction). The answer is [{"affected":n}] or the
 * error answer; a payload that fails a check writes nothing. */
ZOK_API char* zok_conn_insert_rows(ZokConnection* conn, const char* schema, const char* rows_json);
/* The sales batch, {"stock":[[product_id,new_stock],...],"sales":[row
 * objects]}: sets the "stock" of each "Product" by id, then inserts the
 * sales into "Sale", in the session's open transaction or one of its own.
 * The answer is [{"affected":stock entries + sales}] or the error answer;
 * a payload that fails a check writes nothing. */
ZOK_API char* zok_conn_commit_sales(ZokConnection* conn, const char* payload_json);

/* Every committed schema, by name: a JSON array of
 * {"fields":[{"name","required","type","unique"}...],"indexes":[{"fields",
 * "name","root_page","unique"}...],"mode":"relational"|"dynamic","name"}. */
ZOK_API char* zok_schema_info(ZokDatabase* db);

/* The k rows nearest to the dim floats at `vector` in the vector field
 * (k 0 counts as 1; metric NULL: "cosine"), as a result array of one result
 * with the columns "id", "body" and "_score", or, when that select fails,
 * of every field. The schema, field and metric must each be one ZEQ
 * identifier. A NULL pointer or dim 0 answers
 * [{"error":"null pointer or empty vector"}]. */
ZOK_API char* zok_knn(ZokDatabase* db, const char* schema, const char* field, const float* vector, uint32_t dim,
                      uint32_t k, const char* metric);
/* The same ranked by the full-text match of query_text in text_field fused
 * with the vector ranking. */
ZOK_API char* zok_hybrid_search(ZokDatabase* db, const char* schema, const char* text_field, const char* query_text,
                                const char* vector_field, const float* vector, uint32_t dim, uint32_t k,
                                const char* metric);
/* The first committed row whose field equals the JSON value, found through
 * the first index whose first field it is: the row as one JSON object, or
 * null; a value that does not parse, an unknown schema or a field no index
 * starts with answer the error answer. Runs beside other readers. */
ZOK_API char* zok_lookup_eq(ZokDatabase* db, const char* schema, const char* field, const char* value_json);

/* Maintenance and settings. Each answers [{"ok":name,...}] or the error
 * answer; a NULL handle answers [{"error":"null pointer"}]. They act on the
 * whole database, also those taking a connection, and wait for every
 * running script to finish. */
/* Writes the dirty indexes and pages and trims the log:
 * [{"ok":"checkpoint"}]. */
ZOK_API char* zok_checkpoint(ZokDatabase* db);
/* Removes row versions no transaction can see any more, and their index
 * entries: [{"ok":"gc"}], or the failure's error answer. */
ZOK_API char* zok_gc(ZokDatabase* db);
/* Garbage collection, then frees empty heap pages ([{"ok":"vacuum"}]); the
 * full form also rebuilds every index ([{"ok":"vacuum_full"}]). Refused
 * while any transaction of the database is open. */
ZOK_API char* zok_vacuum(ZokDatabase* db);
ZOK_API char* zok_vacuum_full(ZokDatabase* db);
/* A consistent copy of the database at path (UTF-8), replacing what is
 * there: [{"ok":"backup"}]. Refused while any transaction is open, and for
 * a path naming this database's file, log or vector side files. */
ZOK_API char* zok_backup(ZokDatabase* db, const char* path);
/* Writes at most max_pages dirty pages to the database file:
 * [{"flushed":n,"ok":"background_write"}]. */
ZOK_API char* zok_background_write(ZokDatabase* db, uint32_t max_pages);
/* Empties the select and aggregate result caches. */
ZOK_API char* zok_clear_query_caches(ZokDatabase* db);
/* Result caching on (on != 0) or off; off also empties the caches:
 * [{"enabled":b,"ok":"result_cache"}]. */
ZOK_API char* zok_set_result_cache(ZokDatabase* db, int32_t on);
/* In the default sync mode the log is synced every n commits (0 counts as
 * 1): [{"n":m,"ok":"sync_every"}]. */
ZOK_API char* zok_set_sync_every(ZokDatabase* db, uint32_t n);
ZOK_API char* zok_conn_set_sync_every(ZokConnection* conn, uint32_t n);
/* 1: sync the log at every commit; 2: no flush at commit; any other value:
 * flush at every commit and sync every n (the default). */
ZOK_API char* zok_conn_set_sync_mode(ZokConnection* conn, int32_t mode);
/* Writes and syncs the log now. */
ZOK_API char* zok_conn_sync_wal(ZokConnection* conn);
/* Periods of the page writer (default 200 ms) and the checkpointer (default
 * 60 s); 0 pauses the thread. Taken from the thread's next wake on; no
 * lock. */
ZOK_API char* zok_set_bgwriter_interval_ms(ZokDatabase* db, uint32_t ms);
ZOK_API char* zok_set_checkpointer_interval_secs(ZokDatabase* db, uint32_t secs);
/* Registers a user scoring function from len bytes of a module. This build
 * runs no module code and always answers the refusal. */
ZOK_API char* zok_load_wasm_udf(const char* name, const uint8_t* wasm, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif /* ZOK_ENGINE_H */
