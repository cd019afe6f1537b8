// One select row into its output row, item by item; linked fields read the
// linked schema's row through its key index. Column labels and the column
// list of an answer.
//
// Link convention: a field named after another schema holds the key of the
// linked row. Linked rows come with their out-of-line values read back, so a
// long linked text arrives whole; a linked record that cannot be read, or
// that the reader does not see, reads as no row (Null in the output).
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

std::string aggregate_label(const ProjectionItem& item);
std::vector<std::string> result_columns(const std::vector<ProjectionItem>& items,
                                        const std::vector<ResultRow>& rows);

// The first visible row whose key equals `key`, probed through the key
// index when it is a one-field B-tree index (else none: a full-text first
// index would pass terms off as keys).
std::optional<Row> fetch_by_key(const Executor& ex, std::string_view schema, const Value& key,
                                uint64_t reader);

ResultRow build_projection_row(const Executor& ex, Row row, const std::vector<ProjectionItem>& items,
                               uint64_t reader);

}  // namespace zok
