// The insert path: INSERT statements and single rows, the creation of a
// schema on first insert, and the choice of the heap page a record goes to.
//
// Three roads write a row: inside a session transaction; the fast path (no
// session transaction, one autocommit log record, counted but not ended by
// finish_autocommit); and a transaction of the statement's own whenever the
// index-persistence or checkpoint policy is due or the catalog or the
// indexes are dirty. A new heap page is linked only through link_heap_page,
// which follows the chain to its real end: after a crash the catalog's last
// page may lag behind the links that reached the file.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "tx/manager.h"
#include "types/error.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zok {

// INSERT: the assignments, parameters bound, the later of two values of one
// field kept.
StatementResult execute_insert(Executor& ex, const std::string& schema, const std::vector<Assignment>& assignments);

StatementResult insert_row(Executor& ex, const std::string& schema, Row row);

// Many rows in one transaction (the session's or its own), every value
// inline, every page chosen before any record is written. Outside bulk_mode
// each row is validated; in it too, every value must be encodable and every
// index entry must fit.
//
// Its own commit persists every index at once, unless `persist` is
// Deferred: then the commit follows the ordinary own-commit policy and the
// caller persists once when it is done (a bulk load of many chunks). A crash
// before that persistence leaves committed rows above the newest index
// image, which the open sees and rebuilds the indexes from.
enum class BatchPersist { AtCommit, Deferred };
StatementResult insert_batch(Executor& ex, const std::string& schema, std::vector<Row> rows,
                             BatchPersist persist = BatchPersist::AtCommit);

// The page a record of `length` bytes goes to; a fresh page is linked by
// `road` (with `txid` for InTransaction).
Result<uint32_t> choose_heap_page(Executor& ex, std::string_view schema, uint64_t length, HeapLinkRoad road,
                                  uint64_t txid);
void update_insert_hint(Executor& ex, std::string_view schema, uint32_t page, uint64_t length);
// A fresh page linked at the heap chain's end becomes the schema's last
// page in the catalog in effect and, the chain being physical, at once in
// the committed definition too.
void set_last_data_page(Executor& ex, std::string_view schema, uint32_t page);

// Every entry's RowId of the schema's key index, in key order, visible or
// not; empty without a key index. A page-backed tree is read through its
// pages only when the pool is free. Never fails.
std::vector<RowId> schema_row_ids(Executor& ex, std::string_view schema);

// The key field a schema takes from its first row with fields: the first
// name in byte order whose value is a Bool, Int64, Float64 or a Text short
// enough for a key, else the first name in byte order. None for an empty
// row.
std::optional<std::string> choose_key_field(const Row& row);

// The message of a value the record format cannot hold.
std::string unencodable_value_message(std::string_view field);

// A false answer when neither row holds the field; otherwise whether the
// values differ under value_eq (exactly one holding it counts as changed).
bool field_changed(const Row& a, const Row& b, std::string_view field);

}  // namespace zok
