// Whether a row may be written into a schema: declared types, references,
// required fields, unique indexes, unique fields and checks, in that order,
// the first violation answering. Every entry of every tree under the schema
// must fit a node, so that no entry is dropped once the row is written.
//
// A unique key is held by every version a fresh reader would see, by the
// versions the writer sees, and by a version another still-open transaction
// wrote and nobody deleted: two open transactions cannot both commit it.
#pragma once

#include "engine/catalog/model.h"
#include "engine/executor/index_upkeep.h"
#include "engine/state/executor.h"
#include "types/error.h"
#include "types/row_id.h"
#include "types/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zok {

// `row` is the row as given (long values inline). `entries` are its
// row_tree_entries (computed when null). On refusal the message.
std::optional<std::string> validate_row(Executor& ex, std::string_view schema, const Row& row, uint64_t reader,
                                        std::optional<RowId> excluded,
                                        const RowTreeEntries* entries = nullptr);

std::string unique_violation_message(const IndexDef& index);

// Why the row's entries cannot all be written: an entry that does not fit a
// node, or a tree whose descent to the entry's leaf meets a node not in
// memory. None when every tree would take its entries.
std::optional<std::string> entries_refusal(const Executor& ex, std::string_view schema,
                                           const RowTreeEntries& entries);

inline constexpr std::string_view kTreeNodeMissing = "индекс повреждён: узел дерева не загружен";

}  // namespace zok
