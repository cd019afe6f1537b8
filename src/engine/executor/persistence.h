// Index and catalog persistence: trees and the catalog reach their pages as
// logged whole-page images inside the writing transaction (kinds 32 and 33),
// durable with its commit and undone by its abort.
//
// Three rules make the pages trustworthy for the rebuild test at open
// (after a committed persistence at LSN L the pages hold every index change
// of every row committed before L):
//  - every tree is written through the committed view (index_log.h): never
//    with another open transaction's entries in it;
//  - definitions and roots come from the catalog the caller passes (the
//    committed one, or COMMIT's candidate), so a tree another open
//    transaction created is not written and its root is not recorded;
//  - a schema leaves dirty_indexes only when all its trees were written and
//    no other open transaction has changes on them.
// The pool lock is held only around persist_btree, save_catalog, unlogged
// writes and the page-count read.
#pragma once

#include "engine/state/executor.h"
#include "types/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zok {

// The definitions persistence writes for a schema: its index definitions, or
// the implicit key index of a key field without definitions.
std::vector<IndexDef> persisted_definitions(const TableSchema& schema);

// Writes every index of the schema (W1-W6 for each definition); records the
// new roots in `catalog`. Sets `roots_changed` when a recorded root moved.
Result<void> persist_schema_indexes(Executor& ex, SchemaMap& catalog, std::string_view schema, uint64_t txid,
                                    bool& roots_changed);
// One index; a clean page-backed tree with a recorded root is skipped.
Result<void> persist_index(Executor& ex, SchemaMap& catalog, std::string_view schema, std::string_view index,
                           uint64_t txid, bool& roots_changed);

// The schemas a persistence by `txid` writes: dirty_indexes, the schemas the
// transaction's log touched or asked to persist, ddl_schemas and, with
// all_indexes_dirty or catalog_dirty, every schema of `catalog`.
std::vector<std::string> schemas_to_persist(const Executor& ex, const SchemaMap& catalog, uint64_t txid);

// Writes every schema of `schemas` in order, then the catalog when a root
// moved or `catalog_changed`; then settles the dirty marks. The first
// failure is returned and leaves the marks as they were.
Result<void> persist_for_commit(Executor& ex, SchemaMap& catalog, const std::vector<std::string>& schemas,
                                uint64_t txid, bool catalog_changed);

// `catalog` and the statistics as catalog page images: logged in `txid`, or
// written straight to the file (no log, no sync).
Result<void> persist_catalog(Executor& ex, const SchemaMap& catalog, bool logged, uint64_t txid);
// The unlogged form over the committed catalog, failures dropped; the next
// logged catalog write repeats it.
void write_catalog_direct(Executor& ex);

// Persists the dirty indexes (and the catalog when it changed) in a
// transaction of its own. Nothing to do inside a session transaction (its
// COMMIT persists) or with nothing dirty.
Result<void> flush_dirty_indexes(Executor& ex);

}  // namespace zok
