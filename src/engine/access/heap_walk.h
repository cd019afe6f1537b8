// The one walk over a schema's heap: the chain of data pages from its
// first_data_page along each page's link field.
//
// The walk ends at a link of 0, at a page it has seen before (a chain that a
// damaged link loops back), at a page that is not a heap page (not a data
// page, or a TOAST chunk page, whose link field holds the chunk marker), and
// at a page that cannot be read. There is no page cap: a sound heap of any
// size is walked whole. Each page is visited under the pool mutex once, so a
// walk costs one lock per page, not one per record.
//
// Every RowId is reported at most once, in chain order, slots ascending.
#pragma once

#include "engine/state/executor.h"
#include "tx/manager.h"
#include "types/row_id.h"
#include "types/value.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace zok {

// The RowIds of the chain from `first_page` whose version `reader` sees.
// Never fails: an unreadable page ends the list.
std::vector<RowId> heap_row_ids(TransactionManager& tm, uint32_t first_page, uint64_t reader);

using IndexBuildRowVisitor = std::function<void(RowId, const Row&)>;

// The rows an index build over the schema (catalog in effect) must see,
// each RowId once: outside a session transaction the versions a fresh
// reader sees; inside one, the versions the transaction sees or a fresh
// reader sees, so that rows committed by others since BEGIN are indexed
// too. Each row comes decoded with its out-of-line values read back (so long
// values are indexed by value); a version that does not decode or detoast
// is skipped. `visit` runs with no lock held.
void for_each_index_build_row(Executor& ex, std::string_view schema, const IndexBuildRowVisitor& visit);

}  // namespace zok
