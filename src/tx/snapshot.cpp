/*
 * Builds a reader's view of the running transactions and judges record versions against it.
 * is_visible relies on the sorted, duplicate-free id list that build_snapshot leaves.
 */
#include "tx/snapshot.h"

namespace zok {

Snapshot build_snapshot(uint64_t own, std::span<const uint64_t> ids, uint64_t next) {
  Snapshot s;
  s.txid = own;
  s.next_txid = next;
  // Taken from the unfiltered ids, so it may be the reader's own: own 5, ids 7 and 5, next 8 give
  // oldest_active 5 but active_ids holding 7 alone.
  s.oldest_active = ids.empty() ? next : *std::min_element(ids.begin(), ids.end());
  s.active_ids.reserve(ids.size());
  for (const uint64_t id : ids) {
    if (id < next && id != own) s.active_ids.push_back(id);
  }
  std::sort(s.active_ids.begin(), s.active_ids.end());
  s.active_ids.erase(std::unique(s.active_ids.begin(), s.active_ids.end()), s.active_ids.end());
  return s;
}

bool is_visible(const Snapshot& s, uint64_t created_by, uint64_t deleted_by) {
  // Outside a transaction nothing is the reader's own, whatever a page holds.
  const bool has_own = s.txid != kNoTransaction;
  const bool own_insert = has_own && created_by == s.txid;
  if (!own_insert && (created_by >= s.next_txid || s.is_active(created_by))) return false;
  if (deleted_by == 0) return true;
  if (has_own && deleted_by == s.txid) return false;
  if (deleted_by >= s.next_txid) return true;
  return s.is_active(deleted_by);
}

}  // namespace zok
