#include "engine/executor/compact_heap.h"

#include "buffer/pool.h"
#include "fault/fault.h"
#include "storage/page.h"
#include "tx/toast.h"

#include <unordered_set>

namespace zok {

namespace {

// Pages of one chain the walk examines at most; later pages stay as they are.
constexpr uint32_t kCompactMaxChainPages = 1'000'000;

struct PageLook {
  bool heap_page = false;  // a data page that is not a TOAST chunk page
  bool in_use = false;     // some slot holds a record
  uint32_t link = 0;
};

Result<PageLook> look_at(TransactionManager& tm, uint32_t page_id) {
  auto pool = tm.lock_pool();
  ZOK_TRY(PinnedFrame pin, fetch_pinned(*pool, page_id));
  const SlottedPage& page = pin.page();
  PageLook look;
  look.link = page.link;
  look.heap_page = page.page_type == static_cast<uint8_t>(PageType::Data) && !is_toast_marker(page.link);
  for (uint16_t slot = 0; slot < page.slot_count && !look.in_use; ++slot) {
    look.in_use = page.slots[slot].length != 0;
  }
  return look;
}

Result<void> plan_chain(TransactionManager& tm, const TableSchema& schema, HeapCompaction& plan) {
  const uint32_t first = schema.first_data_page;
  uint32_t last = schema.last_data_page;
  uint32_t prev = 0;
  // The link prev gets when a run of freed pages follows it: the page after
  // the run.
  bool relink_prev = false;
  uint32_t prev_new_link = 0;
  std::unordered_set<uint32_t> seen;
  uint32_t page = first;
  for (uint32_t steps = 0; page != 0 && steps < kCompactMaxChainPages && seen.insert(page).second; ++steps) {
    ZOK_TRY(const PageLook look, look_at(tm, page));
    // A page of another kind is not this chain's to change.
    if (!look.heap_page) break;
    if (look.in_use || page == first) {
      if (relink_prev) plan.relinks.emplace_back(prev, prev_new_link);
      relink_prev = false;
      prev = page;
    } else {
      relink_prev = true;
      prev_new_link = look.link;
      if (page == last) last = prev;
      plan.freed.push_back(page);
    }
    page = look.link;
  }
  if (relink_prev) plan.relinks.emplace_back(prev, prev_new_link);
  if (last == 0) last = first;
  if (last != schema.last_data_page) plan.ends.push_back({schema.name, schema.last_data_page, last});
  return {};
}

void set_last_page(Executor& ex, const std::string& schema, uint32_t page) {
  auto found = ex.committed_catalog.find(schema);
  if (found != ex.committed_catalog.end()) found->second.last_data_page = page;
}

}  // namespace

Result<HeapCompaction> plan_heap_compaction(Executor& ex) {
  HeapCompaction plan;
  for (const auto& [name, schema] : ex.committed_catalog) {
    if (schema.first_data_page == 0) continue;
    ZOK_TRY_VOID(plan_chain(*ex.tx_manager, schema, plan));
  }
  return plan;
}

void apply_chain_ends(Executor& ex, const HeapCompaction& plan) {
  for (const HeapCompaction::ChainEnd& end : plan.ends) set_last_page(ex, end.schema, end.new_last);
}

void restore_chain_ends(Executor& ex, const HeapCompaction& plan) {
  for (const HeapCompaction::ChainEnd& end : plan.ends) set_last_page(ex, end.schema, end.old_last);
}

Result<uint64_t> finish_heap_compaction(Executor& ex, const HeapCompaction& plan) {
  for (const auto& [page, link] : plan.relinks) ZOK_TRY_VOID(ex.tx_manager->set_heap_link_durably(page, link));
  uint64_t freed = 0;
  for (uint32_t page : plan.freed) {
    {
      auto pool = ex.tx_manager->lock_pool();
      ZOK_TRY_VOID(pool->evict_page(page));
    }
    // An insert may remember a page that is gone now.
    ex.insert_hint.reset();
    ++freed;
    if (freed == 1) crash_point(kFaultCompactHeapFree);
  }
  return freed;
}

}  // namespace zok
