// The sales procedure: in one transaction, set the "stock" of products
// found by id through the key index of "Product", then insert the sale rows
// into "Sale" with bulk_mode set.
//
// The transaction is the session's when one is open (nothing is begun or
// ended then, and the updates made before a failing entry stay in it);
// otherwise the procedure runs BEGIN, COMMIT, and ABORT on every error.
// Before any write, index page ids are reserved for the trees that run low
// and the key index's paths to every product are loaded under one hold of
// the pool lock; the pool is only tried, never waited for.
//
// A stock update is a row rewrite like UPDATE's: the product's indexes,
// covering values and vectors follow the new version, so an index with
// "stock" among its fields or included values shows the new stock. A write
// that fails on a matching product is the answer.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "types/value.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace zok {

// (product_id, new_stock), in payload order.
using StockEntry = std::pair<int64_t, int64_t>;

StatementResult commit_sales_batch(Executor& ex, std::vector<StockEntry> stock, std::vector<Row> sales);

// Reserves n fresh index page ids for each page-backed tree of the schema
// holding at most kFewFreeIds reserved ids. Errors and a busy pool skip a
// tree.
void preallocate_index_pages(Executor& ex, std::string_view schema, uint32_t n);

inline constexpr std::size_t kFewFreeIds = 3;

}  // namespace zok
