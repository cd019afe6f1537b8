// The commit policy through real statements: when own commits write index
// images, when they checkpoint, and what a failed checkpoint answers.
#include "engine/access/heap_walk.h"
#include "engine/executor/executor_fixture.h"
#include "engine/executor/transactions.h"
#include "fault/fault.h"
#include "platform/file.h"
#include "support/index_oracle.h"
#include "wal/reader.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zok::test {
namespace {

using Answers = std::vector<std::string>;
constexpr std::string_view kItems = "create schema Items =\n    id int64\n    name text\nindex by id";

struct CommitPolicyTest : ExecutorTest {
  void SetUp() override {
    ASSERT_EQ(run(kItems), (Answers{"Affected 1"}));
    ex->commits_since_index_persist = 0;
    ex->commits_since_checkpoint = 0;
  }
  std::size_t count(WalKind kind) {
    EXPECT_TRUE(ex->tx_manager->sync_wal());
    auto records = read_wal(ex->tx_manager->wal_path(), std::nullopt);
    EXPECT_TRUE(records.has_value());
    if (!records) return 0;
    return std::count_if(records->begin(), records->end(), [&](const WalRecord& r) { return r.kind == kind; });
  }
  std::size_t log_size() {
    EXPECT_TRUE(ex->tx_manager->sync_wal());
    auto records = read_wal(ex->tx_manager->wal_path(), std::nullopt);
    return records ? records->size() : 0;
  }
  void insert(int id) {
    ASSERT_EQ(run("insert Items = id = " + std::to_string(id)), (Answers{"Affected 1"})) << id;
  }
};

// Sync mode 0 persists at every insert, mode 2 at the 256th (mode 1's 64th
// is in the insert tests, with the log's record kinds).
TEST_F(CommitPolicyTest, ImagesAtTheThresholdOfEachSyncMode) {
  struct Case {
    uint8_t mode;
    uint32_t threshold;
  };
  int id = 0;
  for (const Case c : {Case{0, 1}, Case{2, 256}, Case{1, 64}}) {
    ex->tx_manager->sync_mode = c.mode;
    ex->commits_since_index_persist = 0;
    for (uint32_t i = 1; i < c.threshold; ++i) {
      const std::size_t before = count(WalKind::IndexPage);
      insert(++id);
      EXPECT_EQ(count(WalKind::IndexPage), before) << "mode " << int(c.mode) << " insert " << i;
      EXPECT_EQ(ex->commits_since_index_persist, i);
    }
    const std::size_t before = count(WalKind::IndexPage);
    insert(++id);
    EXPECT_GT(count(WalKind::IndexPage), before) << "mode " << int(c.mode);
    EXPECT_EQ(ex->commits_since_index_persist, 0u);
    EXPECT_FALSE(ex->dirty_indexes.contains("Items"));
  }
  test::expect_indexes_match_rows(*ex);
}

TEST_F(CommitPolicyTest, AnOwnTransactionWithoutWritesCountsTowardTheCheckpointOnly) {
  auto txid = ex->tx_manager->begin_transaction();
  ASSERT_TRUE(txid);
  ASSERT_TRUE(finish_autocommit(*ex, *txid, true));
  EXPECT_EQ(ex->commits_since_checkpoint, 1u);
  EXPECT_EQ(ex->commits_since_index_persist, 0u);
  // A session transaction is left alone.
  auto open = ex->tx_manager->begin_transaction();
  ASSERT_TRUE(open);
  ASSERT_TRUE(finish_autocommit(*ex, *open, false));
  EXPECT_EQ(ex->commits_since_checkpoint, 1u);
  EXPECT_TRUE(ex->tx_manager->abort_transaction(*open));
}

TEST_F(CommitPolicyTest, TheOwnCommitReaching512PersistsThenCheckpoints) {
  ex->tx_manager->sync_mode = 1;
  insert(1);  // fast: the tree is dirty now
  ASSERT_TRUE(ex->dirty_indexes.contains("Items"));
  ex->commits_since_checkpoint = 510;
  insert(2);  // the 511th is still fast
  EXPECT_EQ(ex->commits_since_checkpoint, 511u);
  EXPECT_EQ(ex->commits_since_index_persist, 2u);
  const std::size_t records_before = log_size();
  // The 512th persists, then checkpoints.
  insert(3);
  EXPECT_EQ(ex->commits_since_checkpoint, 0u);
  EXPECT_EQ(ex->commits_since_index_persist, 0u);
  // The log was trimmed.
  EXPECT_LT(log_size(), records_before);
  EXPECT_EQ(count(WalKind::Begin), 0u);
  EXPECT_EQ(count(WalKind::IndexPage), 0u);
  EXPECT_FALSE(ex->dirty_indexes.contains("Items"));
  test::expect_indexes_match_rows(*ex);
}

TEST_F(CommitPolicyTest, AFailedCheckpointAfterTheCommitAnswersSuccessAndTheNextCommitRetries) {
  ex->tx_manager->sync_mode = 1;
  insert(1);
  ex->commits_since_checkpoint = 511;
  // The checkpoint's record cannot be logged: armed once the checkpoint
  // flushes the pages, after the statement committed.
  bool armed = false;
  set_thread_crash_pause(std::string(kFaultCheckpointMidFlush), 1, [&] {
    armed = true;
    set_thread_io_fault_override(std::string(kFaultWalAppend), thread_io_fault_hits(kFaultWalAppend) + 1);
  });
  insert(2);
  clear_thread_io_fault_override();
  clear_thread_crash_pause();
  EXPECT_TRUE(armed);
  EXPECT_GE(ex->commits_since_checkpoint, 512u);
  const std::size_t records_before = log_size();
  EXPECT_EQ(heap_row_ids(*ex->tx_manager, find_schema(*ex, "Items")->first_data_page, kNoTransaction).size(), 2u);
  insert(3);
  EXPECT_EQ(ex->commits_since_checkpoint, 0u);
  EXPECT_LT(log_size(), records_before);
  test::expect_indexes_match_rows(*ex);
}

// The session COMMIT that brings the counter to 32 checkpoints and resets it,
// also when the checkpoint fails. Its background write leaves no dirty page,
// so the checkpoint's own record is the fault: a COMMIT of the same shape,
// one below the threshold, gives the number of records a COMMIT appends, and
// the append after them is the checkpoint's.
TEST_F(CommitPolicyTest, TheSessionCommitReaching32CheckpointsAndResetsEvenWhenTheCheckpointFails) {
  // Counting only: armed far beyond any passage.
  constexpr uint64_t kNever = UINT64_MAX;
  auto commit_appends = [&](int id) {
    EXPECT_EQ(run("begin"), (Answers{"Ok \"begin\""}));
    insert(id);
    set_thread_io_fault_override(std::string(kFaultWalAppend), kNever);
    const uint64_t before = thread_io_fault_hits(kFaultWalAppend);
    EXPECT_EQ(run("commit"), (Answers{"Ok \"commit\""}));
    const uint64_t appended = thread_io_fault_hits(kFaultWalAppend) - before;
    clear_thread_io_fault_override();
    return appended;
  };
  ex->commits_since_checkpoint = 0;
  const uint64_t appends = commit_appends(1);
  ASSERT_GE(appends, 1u);  // at least its Commit record
  EXPECT_EQ(ex->commits_since_checkpoint, 1u);

  // The successful case: the 32nd COMMIT trims the log.
  ex->commits_since_checkpoint = kSessionCheckpointCommits - 1;
  EXPECT_EQ(commit_appends(2), appends + 1);  // its records, then the checkpoint's
  EXPECT_EQ(ex->commits_since_checkpoint, 0u);
  EXPECT_EQ(count(WalKind::Commit), 0u);

  // The failing case.
  ex->commits_since_checkpoint = kSessionCheckpointCommits - 1;
  ASSERT_EQ(run("begin"), (Answers{"Ok \"begin\""}));
  insert(3);
  const std::size_t commits_before = count(WalKind::Commit);
  const uint64_t target = thread_io_fault_hits(kFaultWalAppend) + appends + 1;
  set_thread_io_fault_override(std::string(kFaultWalAppend), target);
  EXPECT_EQ(run("commit"), (Answers{"Ok \"commit\""}));
  const uint64_t reached = thread_io_fault_hits(kFaultWalAppend);
  clear_thread_io_fault_override();
  EXPECT_EQ(reached, target);  // the checkpoint's record was the one refused
  EXPECT_EQ(ex->commits_since_checkpoint, 0u);
  // Not trimmed: the COMMIT's own record is still in the log, and no
  // checkpoint record follows it.
  EXPECT_EQ(count(WalKind::Commit), commits_before + 1);
  EXPECT_EQ(count(WalKind::Checkpoint), 0u);
  EXPECT_EQ(heap_row_ids(*ex->tx_manager, find_schema(*ex, "Items")->first_data_page, kNoTransaction).size(), 3u);
  // The database goes on: the next statement commits.
  insert(4);
  EXPECT_EQ(ex->commits_since_checkpoint, 1u);
  test::expect_indexes_match_rows(*ex);
  // Recovery reads past the checkpoint that never reached the log: every
  // committed row is back.
  const uint32_t first_page = find_schema(*ex, "Items")->first_data_page;
  db.reopen();
  ex = &db.ex();
  EXPECT_EQ(heap_row_ids(*ex->tx_manager, first_page, kNoTransaction).size(), 4u);
}

}  // namespace
}  // namespace zok::test
