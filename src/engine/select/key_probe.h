// Rows of a schema whose field holds one value, found through a tree keyed
// by encode_key of that field (join_probe_tree). Every entry of the key's
// run is taken, in tree order, and checked in one visibility batch: dead
// entries that deletes and updates leave until garbage collection share the
// run with the live one. A row read through an entry must still encode its
// field to the key, else it is not the row sought (a stale entry) and is
// skipped; so is a record that cannot be read.
#pragma once

#include "engine/state/executor.h"
#include "types/bytes.h"
#include "types/value.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zok {

// At most `max_rows` rows (0: all).
std::vector<Row> probe_rows_by_key(const Executor& ex, const TableSchema& schema, const IndexTree& tree,
                                   std::string_view field, BytesView key, uint64_t reader,
                                   std::size_t max_rows = 0);

}  // namespace zok
