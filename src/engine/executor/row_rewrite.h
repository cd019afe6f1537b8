// What UPDATE, UPSERT and the sales stock update share when they write a new
// version of a stored row: the row read with its long values back, the
// assignments applied, and the record that keeps unchanged long values
// where they are.
//
// Two forms of one row travel together. `full` has every long value read
// back: filters, validation and index entries work on it, as inserts index
// by value. `stored` is the record's own form: unchanged long values stay
// out-of-line references, and a newly assigned long value moves out of line
// when the record is made.
#pragma once

#include "engine/executor/index_upkeep.h"
#include "engine/state/executor.h"
#include "types/error.h"
#include "types/row_id.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zok {

struct RewriteRow {
  Row stored;
  Row full;
};

// The largest version payload a fresh page holds: a record that does not
// fit it fits no page, and the write would fail only after relocating.
std::size_t max_version_payload();

// The version at rid as `reader` sees it; none when it cannot be read or is
// not visible. A long value that cannot be read back is the error.
Result<std::optional<RewriteRow>> read_rewrite_row(Executor& ex, uint64_t reader, RowId rid);

// The write conflict a new version of rid would meet (another transaction
// closed the version this one sees), answered before validation so that the
// conflict, not a key the other version holds, is the statement's message.
std::optional<std::string> write_conflict(Executor& ex, RowId rid);

// The assignments' values with the bound parameters, in written order.
using AssignedValues = std::vector<std::pair<std::string, Value>>;
AssignedValues assigned_values(const std::vector<Assignment>& assignments, const NameMap<Value>& params);

// The message of the first assigned value the record format cannot hold.
std::optional<std::string> unstorable_assignment(const AssignedValues& values);

// Both forms with the values set (a later value of one field wins).
RewriteRow apply_assignments(const RewriteRow& row, const AssignedValues& values);

// The record of `stored`: new long values moved out of line (their chains
// synced), then encoded. Refused with the page's message when it still fits
// no page, before anything but those chains is written.
Result<std::string> rewrite_record(Executor& ex, Row stored);

// Writes `record` as the new version of rid in txid (the schema's last page
// as the heap chain's tail; a fresh page it links becomes the last page),
// then keeps the indexes (reindex_rewritten_row) and marks the schema's
// indexes dirty. The RowId of the new version, or the write's error, after
// which nothing of it remains.
Result<RowId> write_version(Executor& ex, uint64_t txid, std::string_view schema, RowId rid,
                            const std::string& record, const Row& old_full, const Row& new_full,
                            const RowTreeEntries& new_entries);

}  // namespace zok
