// Snapshots and the visibility rule of record versions.
//
// A snapshot is what a reader knows of the transaction table at one moment:
// its own id, the first id not yet handed out and the ids running then. A
// version (xmin = creator, xmax = deleter, 0 while live) is visible when its
// creator is the reader, or was handed out before the snapshot and was not
// running then; and its deleter is none, or is not the reader and was either
// handed out after the snapshot or still running then. Aborted changes are
// undone physically, so a finished creator below next_txid is a committed one.
//
// A reader outside any transaction reads as kNoTransaction, an id that no
// transaction is ever given: it owns no version, so it sees exactly what was
// committed when its snapshot was taken. (The next id to hand out will not
// do: a writer may begin between the peek and the read, receive that very id,
// and the reader would take the writer's uncommitted rows for its own.)
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace zok {

// The reader id of a read outside any transaction; never handed out.
inline constexpr uint64_t kNoTransaction = std::numeric_limits<uint64_t>::max();

// The reader id of a session: its open transaction, else kNoTransaction.
constexpr uint64_t reader_id(std::optional<uint64_t> open_transaction) {
  return open_transaction.value_or(kNoTransaction);
}

struct Snapshot {
  uint64_t txid = 0;           // the reader's own id, kNoTransaction outside one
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

// The snapshot of reader `own` (kNoTransaction for none) given the ids in the table (any order) and the
// next id to hand out.
Snapshot build_snapshot(uint64_t own, std::span<const uint64_t> ids, uint64_t next);

bool is_visible(const Snapshot& s, uint64_t created_by, uint64_t deleted_by);

}  // namespace zok
