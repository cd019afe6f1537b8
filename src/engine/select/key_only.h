// A select of nothing but the key field, filtered (if at all) on that field
// only, answered from the key index's entries and one visibility batch
// without reading a record.
//
// Keys are decoded by the key field's declared kind: the bytes alone cannot
// tell a Float64 or an 8-byte text from an Int64. The select is left to the
// general path (none is answered) when the kind is unknown (a dynamic
// schema), when the key index is not a one-field B-tree index on the key
// field (a composite or full-text first index keys by something else), and
// when a visible entry has an empty key: Null, a missing field and the empty
// text all give empty key bytes, and only the record tells them apart.
#pragma once

#include "engine/access/access_path.h"
#include "engine/result/result.h"
#include "engine/select/eval_filter.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zok {

// The key field a key-only select reads: the first field of the first index,
// else the declared key field.
std::optional<std::string> key_only_field(const TableSchema& schema);

std::optional<std::vector<ResultRow>> key_only_select(const Executor& ex, const TableSchema& schema,
                                                      std::string_view key_field,
                                                      const std::optional<FilterExpr>& filter,
                                                      const AccessPath& path, uint64_t reader,
                                                      ExistsMemo& memo);

// The select's shape test, then key_only_select.
std::optional<std::vector<ResultRow>> try_key_only_select(const Executor& ex, const SelectStatement& select,
                                                          const TableSchema& schema, const AccessPath& path,
                                                          uint64_t reader, ExistsMemo& memo);

}  // namespace zok
