// Snapshots and the visibility rule, on their own.
#include <gtest/gtest.h>

#include <vector>

#include "tx/snapshot.h"

namespace zok {
namespace {

TEST(BuildSnapshot, KeepsRunningIdsBelowNextWithoutTheReader) {
  struct Case {
    uint64_t own;
    std::vector<uint64_t> ids;
    uint64_t next;
    uint64_t oldest;
    std::vector<uint64_t> active;
  };
  const Case kCases[] = {
      {5, {}, 6, 6, {}},
      {5, {3, 5, 1}, 6, 1, {1, 3}},
      {kNoTransaction, {4, 7}, 9, 4, {4, 7}},  // a reader outside any transaction
      {2, {2, 8}, 6, 2, {}},             // ids at or above next are left out
  };
  for (const auto& c : kCases) {
    const Snapshot s = build_snapshot(c.own, c.ids, c.next);
    EXPECT_EQ(s.txid, c.own);
    EXPECT_EQ(s.next_txid, c.next);
    EXPECT_EQ(s.oldest_active, c.oldest);
    EXPECT_EQ(s.active_ids, c.active);
  }
}

TEST(IsVisible, FollowsTheCreatorAndDeleterRule) {
  // Reader 10; 4 and 7 were running; ids from 12 on were not handed out.
  const Snapshot s = build_snapshot(10, std::vector<uint64_t>{4, 7, 10}, 12);
  struct Case {
    uint64_t xmin, xmax;
    bool visible;
    const char* why;
  };
  const Case kCases[] = {
      {10, 0, true, "own insert"},
      {10, 10, false, "own insert deleted by itself"},
      {3, 10, false, "deleted by the reader"},
      {3, 0, true, "committed before the snapshot"},
      {4, 0, false, "creator running at the snapshot"},
      {12, 0, false, "creator begun later"},
      {11, 0, true, "creator below next and not running: committed"},
      {3, 7, true, "deleter running at the snapshot"},
      {3, 5, false, "deleter committed before the snapshot"},
      {3, 12, true, "deleter begun later"},
      {7, 3, false, "invisible creator wins over a deleter"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_visible(s, c.xmin, c.xmax), c.visible) << c.why;
  }
}

// Outside a transaction nothing is the reader's own: only committed
// creators count, and every committed deletion does, even by an id equal
// to the reader's.
TEST(IsVisible, AReaderOutsideOwnsNoVersion) {
  const Snapshot s = build_snapshot(kNoTransaction, std::vector<uint64_t>{4, 7}, 12);
  struct Case {
    uint64_t xmin, xmax;
    bool visible;
    const char* why;
  };
  const Case kCases[] = {
      {3, 0, true, "committed before the snapshot"},
      {4, 0, false, "creator running"},
      {12, 0, false, "creator is the next id, begun after the snapshot"},
      {kNoTransaction, 0, false, "a creator id nobody is given is not the reader's"},
      {3, 5, false, "deleter committed"},
      {3, 7, true, "deleter running"},
      {3, 12, true, "deleter begun later"},
      {3, kNoTransaction, true, "a deleter id nobody is given is not the reader's"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_visible(s, c.xmin, c.xmax), c.visible) << c.why;
  }
}

TEST(ReaderId, IsTheOpenTransactionElseNoTransaction) {
  static_assert(reader_id(std::nullopt) == kNoTransaction);
  EXPECT_EQ(reader_id(uint64_t{42}), 42u);
}

}  // namespace
}  // namespace zok
