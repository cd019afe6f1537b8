/*
 * Applies a sales batch in a fixed order: reserve index pages, load product paths, rewrite stock,
 * then insert the sales. Each product is found by encoding its id as a key, collecting candidate
 * RowIds from the key tree and checking the row behind each one. All writes go through the
 * session's current transaction, which the batch begins and ends itself if none was open. After
 * that start, a failure leaves through one helper that restores bulk_mode, except for a failed
 * final commit, whose result is returned directly.
 */
#include "engine/executor/sales.h"

#include "engine/executor/bulk_insert.h"
#include "engine/executor/cache_upkeep.h"
#include "engine/executor/index_upkeep.h"
#include "engine/executor/insert.h"
#include "engine/executor/row_rewrite.h"
#include "engine/executor/transactions.h"
#include "engine/executor/validate.h"
#include "index/btree.h"
#include "index/paged_read.h"
#include "index/persist.h"
#include "types/key.h"

#include <fmt/format.h>

#include <algorithm>

namespace zok {

namespace {

constexpr std::string_view kProduct = "Product";
constexpr std::string_view kSale = "Sale";
constexpr uint32_t kProductReserve = 2;

// Ranges from 2 to 16 pages: 3 sales give 0 + 2 = 2, 20 give 5 + 2 = 7, and 56 or more give 14 + 2
// = 16. The minimum is taken before the cast, so a huge count cannot be truncated.
uint32_t sale_reserve(std::size_t sales) {
  return static_cast<uint32_t>(std::min<std::size_t>(sales / 4, 14) + 2);
}

// Null when "Product" has no key index name, no tree map, or no tree under that name. The pointer
// leads into index_map, so don't keep it across a change to that map.
IndexTree* product_key_tree(Executor& ex) {
  std::optional<std::string> name = key_index_name(ex, kProduct);
  if (!name) return nullptr;
  auto schema_it = ex.index_map.find(kProduct);
  if (schema_it == ex.index_map.end()) return nullptr;
  auto tree_it = schema_it->second.find(*name);
  return tree_it == schema_it->second.end() ? nullptr : &tree_it->second;
}

// Purely a warm-up, so load errors are dropped: product_candidates looks every id up again when
// its stock entry is processed.
void preload_product_paths(Executor& ex, const std::vector<StockEntry>& stock) {
  IndexTree* tree = product_key_tree(ex);
  if (!tree || !tree->tree.page_backed) return;
  auto pool = ex.tx_manager->try_lock_pool();
  if (!pool) return;
  for (const auto& [id, value] : stock) (void)descend_loading(tree->tree, **pool, encode_key(Value::int64(id)));
}

// The key run's RowIds from memory, else straight from the index pages of
// a clean page-backed tree.
std::vector<RowId> product_candidates(Executor& ex, BytesView key) {
  IndexTree* tree = product_key_tree(ex);
  if (!tree) return {};
  std::vector<RowId> ids = lookup_row_ids(tree->tree, key);
  // The pages are consulted only when memory found nothing and the tree has no dirty nodes. With
  // dirty nodes the pages can lag behind memory, and a scan could return outdated entries.
  if (!ids.empty() || !tree->tree.page_backed || !tree->tree.dirty.empty()) return ids;
  auto pool = ex.tx_manager->try_lock_pool();
  if (!pool) return {};
  // The same key serves as both bounds, which narrows the scan to this one id's entries.
  auto entries = scan_range_paged(**pool, tree->tree.root, key, key);
  if (!entries) return {};
  for (const auto& [k, rid] : *entries) ids.push_back(rid);
  return ids;
}

// A missing id, or one stored as another type than int64, counts as no match rather than an error.
bool holds_id(const Row& row, int64_t id) {
  auto it = row.find("id");
  const int64_t* v = it == row.end() ? nullptr : it->second.get_if<int64_t>();
  return v && *v == id;
}

// One stock entry: the first visible candidate that is the product gets
// its new stock. None when no candidate is the product; the write's error
// when the product's new version cannot be written.
Result<bool> update_product_stock_pk(Executor& ex, uint64_t txid, int64_t id, int64_t stock) {
  const Bytes key = encode_key(Value::int64(id));
  for (RowId rid : product_candidates(ex, key)) {
    auto read = read_rewrite_row(ex, txid, rid);
    // A key can lead to several RowIds, so an unreadable, invisible or different row just moves on
    // to the next candidate. Past this line the product is found, and every failure ends the
    // search with an error.
    if (!read || !*read || !holds_id((*read)->full, id)) continue;
    const RewriteRow& old_row = **read;
    if (auto conflict = write_conflict(ex, rid)) return other_error(std::move(*conflict));
    RewriteRow new_row = apply_assignments(old_row, AssignedValues{{"stock", Value::int64(stock)}});
    ZOK_TRY(const RowTreeEntries entries, row_tree_entries(ex, kProduct, new_row.full));
    // Refusal is decided before rewrite_record, which may already write chains for long values.
    if (auto refused = entries_refusal(ex, kProduct, entries)) return other_error(std::move(*refused));
    // Only `stored` is moved away here; new_row.full is still needed by write_version for the
    // index entries.
    ZOK_TRY(const std::string record, rewrite_record(ex, std::move(new_row.stored)));
    ZOK_TRY(const RowId written, write_version(ex, txid, kProduct, rid, record, old_row.full, new_row.full, entries));
    (void)written;
    return true;
  }
  return false;
}

}  // namespace

// The count n is added to what a tree already holds: one with 3 reserved ids gets n more, one with
// 4 is skipped. The pool is tried anew for each tree, so a busy moment skips that tree and not the
// rest.
void preallocate_index_pages(Executor& ex, std::string_view schema, uint32_t n) {
  auto schema_it = ex.index_map.find(schema);
  if (schema_it == ex.index_map.end()) return;
  std::vector<std::string> names;
  names.reserve(schema_it->second.size());
  for (const auto& [name, tree] : schema_it->second) names.push_back(name);
  for (const std::string& name : names) {
    auto tree_it = schema_it->second.find(name);
    if (tree_it == schema_it->second.end()) continue;
    BTree& tree = tree_it->second.tree;
    if (!tree.page_backed || tree.free_ids.size() > kFewFreeIds) continue;
    auto pool = ex.tx_manager->try_lock_pool();
    if (!pool) continue;
    (void)reserve_page_ids(tree, **pool, n);
  }
}

StatementResult commit_sales_batch(Executor& ex, std::vector<StockEntry> stock, std::vector<Row> sales) {
  // Decided before begin, because afterwards current_tx no longer tells whose transaction it is.
  const bool owned = !ex.session.current_tx;
  if (owned) {
    StatementResult begun = begin(ex);
    if (std::holds_alternative<StatementResult::Error>(begun.v)) return begun;
  }
  // Set only around the sales: the stock updates keep the covering values
  // of "Product" like any rewrite, which bulk_mode would skip.
  const bool bulk_before = ex.bulk_mode;
  // bulk_mode is restored before the abort, so neither the abort nor later statements run with the
  // batch's setting. In a caller's transaction this only reports the error and leaves the
  // transaction open.
  auto stop = [&](std::string message) {
    ex.bulk_mode = bulk_before;
    if (owned) (void)abort(ex);
    return StatementResult::error(std::move(message));
  };

  end_deferral_for_write(ex, kProduct);
  end_deferral_for_write(ex, kSale);
  const std::size_t s = sales.size();
  if (!stock.empty()) {
    preallocate_index_pages(ex, kProduct, kProductReserve);
    if (s > 0) preallocate_index_pages(ex, kSale, sale_reserve(s));
    preload_product_paths(ex, stock);
  } else if (s > 0) {
    preallocate_index_pages(ex, kSale, sale_reserve(s));
  }

  for (const auto& [id, value] : stock) {
    if (!ex.session.current_tx) return stop("update_product_stock_pk requires active tx");
    auto updated = update_product_stock_pk(ex, *ex.session.current_tx, id, value);
    if (!updated) return stop(updated.error().message);
    if (!*updated) return stop(fmt::format("Product id={} not found", id));
    invalidate_after_write(ex, kProduct);
  }

  if (s > 0) {
    ex.bulk_mode = true;
    StatementResult inserted = insert_batch(ex, std::string(kSale), std::move(sales));
    if (auto* e = std::get_if<StatementResult::Error>(&inserted.v)) return stop(std::move(e->message));
    // A short insert is a failure even without an error: 9 rows for 10 sales stops the batch, and
    // an owned transaction is aborted with its stock updates.
    if (auto* a = std::get_if<StatementResult::Affected>(&inserted.v); a && a->count != s) {
      return stop(fmt::format("commit_sales_batch: inserted {} sales, expected {}", a->count, s));
    }
  }

  // The commit already runs under the caller's setting.
  ex.bulk_mode = bulk_before;
  if (owned) {
    StatementResult committed = commit(ex);
    if (std::holds_alternative<StatementResult::Error>(committed.v)) return committed;
  }
  // Counts stock entries and sales together: 2 products and 10 sales answer 12, an empty batch 0.
  return StatementResult::affected(stock.size() + s);
}

}  // namespace zok
