// Snapshots and the visibility rule of record versions.
//
// A snapshot is what a reader knows of the transaction table at one moment:
// its own id, the first id not yet handed out and the ids running then. A
// version (xmin = creator, xmax = deleter, 0 while live) is visible when its
// creator is the reader, or was handed out before the snapshot and was not
// running then; and its deleter is none, or is not the reader and was either
// handed out after the snapshot or still running then. Aborted changes are
// undone physically, so a finished creator below next_txid is a committed one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace zok {

struct Snapshot {
  uint64_t txid = 0;           // the reader's own id
  uint64_t oldest_active = 0;  // smallest running id, next_txid when none ran
  uint64_t next_txid = 0;      // first id not yet handed out
  // Ids running when the snapshot was taken, without txid and without ids at
  // or above next_txid; ascending, so membership is a binary search.
  std::vector<uint64_t> active_ids;

  bool is_active(uint64_t id) const {
    return std::binary_search(active_ids.begin(), active_ids.end(), id);
  }
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The snapshot of reader `own` given the ids in the table (any order) and the
// next id to hand out.
Snapshot build_snapshot(uint64_t own, std::span<const uint64_t> ids, uint64_t next);

bool is_visible(const Snapshot& s, uint64_t created_by, uint64_t deleted_by);

}  // namespace zok
