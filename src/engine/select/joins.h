// Inner equality joins of the select's rows with other schemas, one clause
// after the other; each clause's output is the next one's input.
//
// Method: an index nested loop when the joined field has a tree keyed by
// its value (join_probe_tree; every visible row of the key's run joins, in
// tree order), else a hash join keyed by encode_key bytes, built once per
// clause. Both give the same multiset of rows. A current row whose left
// value is missing or Null, and a joined row whose right value is missing or
// Null, never match (Null is no key; the empty key bytes it shares with the
// empty text must not pair them). Joined rows come with their long values
// read back; a joined record that cannot be read counts as absent.
//
// Output row: the current row, then (table, left value) replacing a field
// of that name, then for each joined field "table:field" and the bare name,
// each only when the row has no field of that name yet.
#pragma once

#include "engine/state/executor.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace zok {

// The joined rows, or the message of an unknown joined table.
std::expected<std::vector<Row>, std::string> join_select_rows(const Executor& ex,
                                                              const std::vector<JoinClause>& joins,
                                                              std::vector<Row> rows, uint64_t reader);

}  // namespace zok
