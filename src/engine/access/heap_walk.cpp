#include "engine/access/heap_walk.h"

#include "buffer/pool.h"
#include "storage/page.h"
#include "tx/snapshot.h"
#include "tx/toast.h"

#include <unordered_set>
#include <utility>

namespace zok {

namespace {

// Calls `on_page(page, pool)` for each heap page of the chain, with the pool
// mutex held and the page pinned, then `after_page()` with both released.
template <typename OnPage, typename AfterPage>
void walk_chain(TransactionManager& tm, uint32_t first_page, OnPage&& on_page, AfterPage&& after_page) {
  std::unordered_set<uint32_t> seen;
  uint32_t page_id = first_page;
  while (page_id != 0 && seen.insert(page_id).second) {
    {
      auto pool = tm.lock_pool();
      auto pin = fetch_pinned(*pool, page_id);
      if (!pin) return;
      const SlottedPage& page = pin->page();
      if (page.page_type != static_cast<uint8_t>(PageType::Data) || is_toast_marker(page.link)) return;
      // A latch held elsewhere is not waited for: the database lock already
      // keeps writers out.
      auto latch = SharedLatch::take(*pool, pin->index());
      on_page(page, *pool);
      page_id = page.link;
    }
    after_page();
  }
}

bool visible_to_any(const std::vector<Snapshot>& snapshots, BytesView record) {
  const uint64_t xmin = version_xmin(record), xmax = version_xmax(record);
  for (const Snapshot& s : snapshots) {
    if (is_visible(s, xmin, xmax)) return true;
  }
  return false;
}

// The visible versions of one page, slots ascending.
template <typename OnVersion>
void visible_versions(const SlottedPage& page, const std::vector<Snapshot>& snapshots, OnVersion&& on_version) {
  for (uint16_t slot = 0; slot < page.slot_count; ++slot) {
    if (version_at(page, slot) == nullptr) continue;
    const BytesView record = page.record(slot);
    if (visible_to_any(snapshots, record)) on_version(slot, record);
  }
}

std::optional<Row> decode_document(BytesView payload) {
  auto decoded = decode_value(payload);
  auto* value = std::get_if<DecodedValue>(&decoded);
  if (value == nullptr) return std::nullopt;
  auto* doc = value->value.get_if<Value::Document>();
  if (doc == nullptr) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::vector<RowId> heap_row_ids(TransactionManager& tm, uint32_t first_page, uint64_t reader) {
  std::vector<Snapshot> snapshots;
  {
    auto st = tm.lock_state();
    snapshots.push_back(TransactionManager::snapshot_for(*st, reader));
  }
  std::vector<RowId> out;
  walk_chain(
      tm, first_page,
      [&](const SlottedPage& page, BufferPool&) {
        visible_versions(page, snapshots,
                         [&](uint16_t slot, BytesView) { out.push_back(RowId{page.page_id, slot}); });
      },
      [] {});
  return out;
}

void for_each_index_build_row(Executor& ex, std::string_view schema, const IndexBuildRowVisitor& visit) {
  const TableSchema* found = find_schema(ex, schema);
  if (!found) return;
  TransactionManager& tm = *ex.tx_manager;
  std::vector<Snapshot> snapshots;
  {
    auto st = tm.lock_state();
    if (ex.session.current_tx) snapshots.push_back(TransactionManager::snapshot_for(*st, *ex.session.current_tx));
    snapshots.push_back(TransactionManager::snapshot_for(*st, st->next_txid));
  }
  // The rows of one page are gathered under the pool mutex and visited once
  // it is released, so the visitor may read whatever it needs.
  std::vector<std::pair<RowId, Row>> batch;
  walk_chain(
      tm, found->first_data_page,
      [&](const SlottedPage& page, BufferPool& pool) {
        visible_versions(page, snapshots, [&](uint16_t slot, BytesView record) {
          std::optional<Row> row = decode_document(record.substr(kVersionHeaderSize));
          if (!row) return;
          // Chunk reads pin other frames beside this one; a pinned frame is
          // never the one they evict.
          auto detoasted = detoast_row(pool, std::move(*row));
          if (detoasted) batch.emplace_back(RowId{page.page_id, slot}, std::move(*detoasted));
        });
      },
      [&] {
        for (const auto& [rid, row] : batch) visit(rid, row);
        batch.clear();
      });
}

}  // namespace zok
