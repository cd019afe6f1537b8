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

#ifdef __cplusplus
}
#endif

#endif /* ZOK_ENGINE_H */
