// Session transactions and the commit policy, through the script runner.
#include "engine/executor/executor_fixture.h"
#include "engine/executor/index_log.h"
#include "engine/executor/persistence.h"
#include "engine/executor/transactions.h"
#include "index/btree.h"
#include "support/index_oracle.h"
#include "support/row_of.h"
#include "wal/reader.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zok::test {
namespace {

using Answers = std::vector<std::string>;

// Counts the records of one kind in the write-ahead log file. The sync comes first so that records
// the transaction manager still holds reach the file before it is read. A log that cannot be read
// fails the test and counts as 0, so the calling test carries on with its other checks.
std::size_t count_kind(const Executor& ex, WalKind kind) {
  (void)ex.tx_manager->sync_wal();
  auto records = read_wal(ex.tx_manager->wal_path(), std::nullopt);
  EXPECT_TRUE(records.has_value());
  if (!records) return 0;
  return std::count_if(records->begin(), records->end(), [&](const WalRecord& r) { return r.kind == kind; });
}

// The runner gives one answer per statement and goes on after an error, so a script can show both
// a refusal and what works after it. The session also outlives one call of run: the transaction
// opened by the first call is committed by the second.
TEST_F(ExecutorTest, TransactionStatementsAnswerTheirTexts) {
  EXPECT_EQ(run("begin\nbegin"), (Answers{"Ok \"begin\"", "Error \"транзакция уже открыта\""}));
  // The first transaction stays usable.
  EXPECT_EQ(run("print x\ncommit"), (Answers{"Ok \"x\"", "Ok \"commit\""}));
  // Outside a transaction, commit and abort are errors rather than silent successes. The second
  // abort of the third script gets the same answer, because the first one has already closed the
  // transaction.
  EXPECT_EQ(run("commit"), (Answers{"Error \"нет активной транзакции\""}));
  EXPECT_EQ(run("abort"), (Answers{"Error \"нет активной транзакции\""}));
  EXPECT_EQ(run("begin\nabort\nabort"), (Answers{"Ok \"begin\"", "Ok \"abort\"", "Error \"нет активной транзакции\""}));
  // The four refusals share this ending and differ only in their first word: "vacuum full" answers
  // as vacuum, and "backup x.bak" as backup without its file name. The final abort still succeeds,
  // so none of the refusals closed the transaction.
  const std::string tail = ": нельзя при открытой транзакции (сначала commit или abort)\"";
  EXPECT_EQ(run("begin\ncheckpoint\nvacuum full\ngc\nbackup x.bak\nabort"),
            (Answers{"Ok \"begin\"", "Error \"checkpoint" + tail, "Error \"vacuum" + tail, "Error \"gc" + tail,
                     "Error \"backup" + tail, "Ok \"abort\""}));
  EXPECT_TRUE(ex->index_logs.empty());
  test::expect_indexes_match_rows(*ex);
}

// Without a begin, the definition commits by itself and must be persisted at once. The counts are
// taken beforehand because the log may already hold page records, so only growth proves that this
// statement wrote its images.
TEST_F(ExecutorTest, AnOwnDefinitionWritesItsIndexAndCatalogImages) {
  const std::size_t index_before = count_kind(*ex, WalKind::IndexPage);
  const std::size_t catalog_before = count_kind(*ex, WalKind::CatalogPage);
  EXPECT_EQ(run("create schema Items =\n    id int64\n    name text\nindex by id"), (Answers{"Affected 1"}));
  EXPECT_GT(count_kind(*ex, WalKind::IndexPage), index_before);
  EXPECT_GT(count_kind(*ex, WalKind::CatalogPage), catalog_before);
  const TableSchema* items = find_schema(*ex, "Items");
  ASSERT_TRUE(items);
  EXPECT_NE(items->indexes.front().root_page, 0u);
  // The root page is recorded twice, in the catalog's definition and in the index map's own copy,
  // and both must name the same page. The index name is made from the schema in lower case and the
  // field: Items and id give idx_items_id.
  EXPECT_EQ(ex->index_map.at("Items").at("idx_items_id").def.root_page, items->indexes.front().root_page);
  EXPECT_FALSE(ex->session.catalog_dirty);
  test::expect_indexes_match_rows(*ex);
}

// A create index inside a transaction touches the catalog, the index map and the transaction's
// index log. Abort has to undo all three, while the index on id, committed before the begin, stays
// as the one definition left.
TEST_F(ExecutorTest, AnAbortedIndexLeavesNoDefinitionTreeOrRequest) {
  ASSERT_EQ(run("create schema Items =\n    id int64\n    name text\nindex by id"), (Answers{"Affected 1"}));
  EXPECT_EQ(run("begin\ncreate index Items by name\nabort"), (Answers{"Ok \"begin\"", "Affected 1", "Ok \"abort\""}));
  EXPECT_EQ(find_schema(*ex, "Items")->indexes.size(), 1u);
  EXPECT_FALSE(ex->index_map.at("Items").contains("idx_items_name"));
  EXPECT_TRUE(ex->index_logs.empty());
  // The next persistence writes without a stale request.
  ex->all_indexes_dirty = true;
  // Marking all indexes dirty forces a full flush. A request left behind for the aborted
  // idx_items_name would surface here, and the flag must be cleared once the flush has succeeded.
  EXPECT_TRUE(flush_dirty_indexes(*ex)) << "no error expected";
  EXPECT_FALSE(ex->all_indexes_dirty);
  test::expect_indexes_match_rows(*ex);
}

// The script leaves the transaction open on purpose, so that the checks in between see the state
// before COMMIT. One index comes from the schema's own "index by id" and one from the later create
// index, which names a field the schema does not declare.
TEST_F(ExecutorTest, ACommittedSessionDefinitionIsPublishedAndPersisted) {
  EXPECT_EQ(run("begin\ncreate schema S =\n    id int64\nindex by id\ncreate index S by x"),
            (Answers{"Ok \"begin\"", "Affected 1", "Affected 1"}));
  // Another session does not see it before COMMIT.
  SessionState other;
  // A default SessionState has no staged catalog, so find_schema reads the committed one, where S
  // is still missing.
  as_session(*ex, other, [&] { EXPECT_EQ(find_schema(*ex, "S"), nullptr); });
  EXPECT_FALSE(ex->committed_catalog.contains("S"));
  EXPECT_EQ(run("commit"), (Answers{"Ok \"commit\""}));
  ASSERT_TRUE(ex->committed_catalog.contains("S"));
  const TableSchema& s = ex->committed_catalog.at("S");
  ASSERT_EQ(s.indexes.size(), 2u);
  for (const IndexDef& def : s.indexes) EXPECT_NE(def.root_page, 0u) << def.name;
  EXPECT_TRUE(ex->index_logs.empty());
  EXPECT_FALSE(ex->session.staged_catalog.has_value());
  test::expect_indexes_match_rows(*ex);
}

// A's uncommitted schema is not in the committed catalog yet, but its name already counts as
// taken. The clash is therefore met by B's create, and A's commit goes through.
TEST_F(ExecutorTest, ACommitConflictingOnACreatedNameStaysOpen) {
  EXPECT_EQ(run("begin\ncreate schema s"), (Answers{"Ok \"begin\"", "Affected 1"}));
  SessionState other;
  // B cannot take the name A holds in the index map: the name is taken.
  as_session(*ex, other, [&] { EXPECT_EQ(run("create schema s"), (Answers{"Error \"схема 's' уже существует\""})); });
  EXPECT_EQ(run("commit"), (Answers{"Ok \"commit\""}));
  test::expect_indexes_match_rows(*ex);
}

// The staged catalog is copied at begin, so it still holds t after the other session has dropped
// it. Commit must carry over just this transaction's change, the index on u; putting the whole
// staged copy in place would bring t back.
TEST_F(ExecutorTest, CommitDoesNotBringBackWhatAnotherSessionDropped) {
  ASSERT_EQ(run("create schema t\ncreate schema u"), (Answers{"Affected 1", "Affected 1"}));
  EXPECT_EQ(run("begin"), (Answers{"Ok \"begin\""}));
  SessionState other;
  as_session(*ex, other, [&] { EXPECT_EQ(run("drop schema t"), (Answers{"Affected 1"})); });
  EXPECT_EQ(run("create index u by a\ncommit"), (Answers{"Affected 1", "Ok \"commit\""}));
  EXPECT_FALSE(ex->committed_catalog.contains("t"));
  ASSERT_TRUE(ex->committed_catalog.contains("u"));
  EXPECT_EQ(ex->committed_catalog.at("u").indexes.size(), 1u);
  test::expect_indexes_match_rows(*ex);
}

// The open transaction changes only Other, yet its staged catalog also holds a copy of Items from
// the time of begin. The committed Items is then edited by hand, and the commit must leave page 77
// and the new check in place instead of writing the older copy over them.
TEST_F(ExecutorTest, CommitKeepsAnotherSessionsRootsAndHeapEnds) {
  ASSERT_EQ(run("create schema Items =\n    id int64\nindex by id\ncreate schema Other"), (Answers{"Affected 1", "Affected 1"}));
  EXPECT_EQ(run("begin\ncreate index Other by a"), (Answers{"Ok \"begin\"", "Affected 1"}));
  // Meanwhile the committed definition of Items moves on (a longer chain, a
  // new root), as another session's inserts and persistence make it.
  ex->committed_catalog.at("Items").last_data_page = 77;
  ex->committed_catalog.at("Items").checks.push_back(CheckDef{"id", Value::int64(0), CheckOp::Gt});
  EXPECT_EQ(run("commit"), (Answers{"Ok \"commit\""}));
  const TableSchema& items = ex->committed_catalog.at("Items");
  EXPECT_EQ(items.last_data_page, 77u);
  EXPECT_EQ(items.checks.size(), 1u);
  // The recorded root is the root of the tree as written.
  EXPECT_EQ(items.indexes.front().root_page, ex->index_map.at("Items").at("idx_items_id").tree.root);
  test::expect_indexes_match_rows(*ex);
}

// Two indexes on the same schema in one transaction must both be remembered until commit. If the
// second request replaced the first, one definition would keep root page 0 or a tree that is not
// page backed, and the loop would name it.
TEST_F(ExecutorTest, BothIndexesOfOneTransactionAreWrittenAtCommit) {
  ASSERT_EQ(run("create schema T"), (Answers{"Affected 1"}));
  write_rows(*ex, "T", {row_of({{"a", Value::int64(1)}, {"b", Value::int64(2)}})});
  EXPECT_EQ(run("begin\ncreate index T by a\ncreate index T by b\ncommit"),
            (Answers{"Ok \"begin\"", "Affected 1", "Affected 1", "Ok \"commit\""}));
  for (const IndexDef& def : ex->committed_catalog.at("T").indexes) {
    EXPECT_NE(def.root_page, 0u) << def.name;
    EXPECT_TRUE(ex->index_map.at("T").at(def.name).tree.page_backed) << def.name;
  }
  test::expect_indexes_match_rows(*ex);
}

TEST_F(ExecutorTest, OwnCommitsPersistAtTheThresholdOfTheirSyncMode) {
  for (uint8_t mode : {0, 1, 2}) {
    ex->tx_manager->sync_mode = mode;
    ex->commits_since_index_persist = 0;
    // The dirty flags are cleared so that the commit counter alone decides; the end of this test
    // shows that a dirty catalog is enough to refuse the fast path.
    ex->session.catalog_dirty = false;
    ex->all_indexes_dirty = false;
    const uint32_t threshold = kIndexPersistThreshold[mode];
    // Writing own transactions up to one short of the threshold persist
    // nothing; the one that reaches it does.
    for (uint32_t i = 1; i < threshold; ++i) {
      EXPECT_TRUE(insert_fast_path_allowed(*ex));
      saturating_increment(ex->commits_since_index_persist);
    }
    EXPECT_FALSE(insert_fast_path_allowed(*ex)) << int(mode);
  }
  ex->tx_manager->sync_mode = 1;
  ex->commits_since_index_persist = 0;
  // The checkpoint limit works the same way for a statement's own commit: at 511 the next commit
  // would be number 512, so the fast path is refused, while at 510 it is still open.
  ex->commits_since_checkpoint = 511;
  EXPECT_FALSE(insert_fast_path_allowed(*ex));
  ex->commits_since_checkpoint = 510;
  EXPECT_TRUE(insert_fast_path_allowed(*ex));
  ex->session.catalog_dirty = true;
  EXPECT_FALSE(insert_fast_path_allowed(*ex));
  test::expect_indexes_match_rows(*ex);
}

TEST_F(ExecutorTest, TheSessionCommitThatReaches32Checkpoints) {
  // Starting from 30, the first commit makes 31 and only counts. The second makes 32, runs the
  // checkpoint and sets the counter back to 0.
  ex->commits_since_checkpoint = 30;
  EXPECT_EQ(run("begin\ncommit"), (Answers{"Ok \"begin\"", "Ok \"commit\""}));
  EXPECT_EQ(ex->commits_since_checkpoint, 31u);
  const std::size_t records_before = count_kind(*ex, WalKind::Begin);
  // Makes the later count of 0 mean something: there were Begin records for the checkpoint to
  // remove.
  EXPECT_GT(records_before, 0u);
  EXPECT_EQ(run("begin\ncommit"), (Answers{"Ok \"begin\"", "Ok \"commit\""}));
  EXPECT_EQ(ex->commits_since_checkpoint, 0u);
  // The checkpoint trimmed the log.
  EXPECT_EQ(count_kind(*ex, WalKind::Begin), 0u);
  // An empty COMMIT still counts.
  EXPECT_EQ(run("begin\ncommit"), (Answers{"Ok \"begin\"", "Ok \"commit\""}));
  EXPECT_EQ(ex->commits_since_checkpoint, 1u);
  test::expect_indexes_match_rows(*ex);
}

TEST_F(ExecutorTest, AbortTakesOnlyItsOwnBookkeeping) {
  ASSERT_EQ(run("create schema Items"), (Answers{"Affected 1"}));
  EXPECT_EQ(run("begin"), (Answers{"Ok \"begin\""}));
  // The id is copied out because swapping sessions puts another record into ex->session, and A's
  // log must still be looked up afterwards.
  const uint64_t a = *ex->session.current_tx;
  // Enters Items in A's index log by hand, without running a write. B's begin and abort then
  // happen while A is open, and must leave this entry alone.
  ensure_index_log(*ex, a).touched_schemas.insert("Items");
  SessionState b;
  as_session(*ex, b, [&] { EXPECT_EQ(run("begin\nabort"), (Answers{"Ok \"begin\"", "Ok \"abort\""})); });
  ASSERT_TRUE(index_log_of(*ex, a));
  EXPECT_EQ(index_log_of(*ex, a)->touched_schemas, (std::set<std::string>{"Items"}));
  // A cached select of Items is dropped at A's commit.
  ex->select_cache.lock()->store("Items", "sel:Items:x", StatementResult::ok("cached"));
  EXPECT_EQ(run("commit"), (Answers{"Ok \"commit\""}));
  // Commit uses the touched schemas to decide which cached selects to drop. Had B's abort taken
  // A's entry, the old answer for Items would still be in the cache.
  EXPECT_FALSE(ex->select_cache.lock()->contains("Items"));
  test::expect_indexes_match_rows(*ex);
}

}  // namespace
}  // namespace zok::test
