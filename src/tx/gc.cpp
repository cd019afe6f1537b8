// Garbage collection of dead record versions.
//
// One pass visits every page of the file once, in a transaction of its own.
// On each data page it removes the versions whose deleter is below the
// horizon taken before the pass began (no snapshot of a running transaction
// can see them), logging each as a GcPurge record with an undo entry, and
// compacts the page. It holds the state and pool mutexes for one page at a
// time and re-checks its own transaction between pages.
//
// Chunk pages of out-of-line values are data pages too, but their records
// have no version header: they carry the chunk marker in their link field
// (toast.h) and are counted, never purged. A page that cannot be fetched is
// skipped. On any error the pass releases the page and aborts its own
// transaction, so that it neither pins the horizon nor keeps the log from
// being reset until the next open.
#include <optional>
#include <utility>
#include <vector>

#include "fault/fault.h"
#include "tx/manager.h"
#include "tx/toast.h"

namespace zok {
namespace {

constexpr uint8_t kDataPageType = static_cast<uint8_t>(PageType::Data);

struct PassCounts {
  uint64_t pages_seen = 0;
  uint64_t removed = 0;
};

}  // namespace

Result<std::pair<uint64_t, uint64_t>> TransactionManager::collect_garbage() {
  const uint64_t horizon = gc_horizon();
  ZOK_TRY(const uint64_t txid, begin_transaction());
  const uint32_t page_count = lock_pool()->file().page_count();
  PassCounts counts;
  std::optional<EngineError> failure;
  std::vector<uint16_t> slots;
  std::vector<Bytes> copies;

  for (uint32_t p = 1; p < page_count && !failure; ++p) {
    auto st = lock_state();
    auto own = st->active.find(txid);
    if (own == st->active.end() || own->second.state != TxState::Active) break;
    auto pool = lock_pool();
    auto fetched = pool->pool_fetch(p);
    if (!fetched) continue;
    PinnedFrame pin(*pool, *fetched);
    if (pin.page().page_type != kDataPageType) continue;

    crash_point(kFaultGc);
    if (auto fault = io_fault_point(kFaultGc); !fault) {
      failure = std::move(fault).error();
      break;
    }
    // Within one hold of the pool mutex nobody else can hold the latch;
    // failing to take it is ignored, as the mutex already excludes others.
    auto latch = ExclusiveLatch::take(*pool, pin.index());
    ++counts.pages_seen;
    SlottedPage& page = pin.page();
    if (is_toast_marker(page.link)) continue;

    slots = pool->purgeable_slots(pin.index(), horizon);
    if (slots.empty()) continue;
    copies.clear();
    for (uint16_t s : slots) copies.emplace_back(page.record(s));
    WalWriter& wal = *st->wal;
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const uint16_t slot = slots[k];
      auto lsn = wal.wal_append(WalRecord{.txid = txid,
                                          .page = p,
                                          .slot = slot,
                                          .kind = WalKind::GcPurge,
                                          .blob_a = copies[k],
                                          .blob_b = {}});
      if (!lsn) {
        failure = std::move(lsn).error();
        break;
      }
      empty_slot(page, slot);
      page.lsn = std::max(page.lsn, *lsn);
      pool->mark_frame_dirty(pin.index(), *lsn);
      own->second.undo.push_back(UndoEntry::gc_purge(slot, p, *lsn, std::move(copies[k])));
      ++counts.removed;
    }
    // Compacting keeps every slot number; the abort after a failure puts the
    // purged versions back at theirs.
    compact_page(page);
  }

  if (failure) {
    // Locks and pin are released; the abort puts back what the pass purged.
    (void)abort_transaction(txid);
    return std::unexpected(std::move(*failure));
  }
  if (counts.removed > 0) {
    auto committed = commit_transaction(txid);
    if (committed) committed = sync_wal();
    if (!committed) {
      purge_commit_unsettled.store(true);
      return std::unexpected(std::move(committed).error());
    }
  } else {
    (void)abort_transaction(txid);
  }
  return std::pair{counts.pages_seen, counts.removed};
}

}  // namespace zok
