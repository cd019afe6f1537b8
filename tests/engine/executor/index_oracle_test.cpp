// The index oracle itself: it holds on sound states and names each planted
// fault.
#include "support/index_oracle.h"

#include "engine/executor/script.h"
#include "index/btree.h"
#include "support/executor_db.h"
#include "support/row_of.h"
#include "types/key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zok {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using test::affected_one;
using test::ExecutorDb;
using test::index_oracle_violations;
using test::row_of;
using test::run_one;
using test::write_rows;
using test::write_rows_in;

class IndexOracle : public ::testing::Test {
 protected:
  // T with rows a = 1..3 (b = "x1".."x3"), then a covering index by a
  // including b, built over them and written to pages by its own commit.
  void SetUp() override {
    ASSERT_TRUE(affected_one(run_one(ex(), "create schema T")));
    rids_ = write_rows(ex(), "T", {row(1), row(2), row(3)});
    ASSERT_TRUE(affected_one(run_one(ex(), "create index T by a include b")));
    ASSERT_TRUE(index_oracle_violations(ex()).empty());
  }
  static Row row(int i) {
    return row_of({{"a", Value::int64(i)}, {"b", Value::text("x" + std::to_string(i))}});
  }
  Executor& ex() { return db_.ex(); }
  BTree& tree() { return ex().index_map.at("T").at("idx_t_a").tree; }
  Bytes key(int i) { return encode_key(Value::int64(i)); }
  // The covering payload the tree holds for row i (its own entry).
  Bytes payload_of(int i) {
    auto entries = index_entries_for_row(ex().index_map.at("T").at("idx_t_a").def, row(i));
    return entries && !entries->empty() ? entries->front().payload : Bytes{};
  }

  ExecutorDb db_;
  std::vector<RowId> rids_;
};

TEST_F(IndexOracle, HoldsOnSoundStates) {
  // A version deleted by a committed transaction keeps its entry until
  // garbage collection; the oracle allows it.
  auto t = ex().tx_manager->begin_transaction();
  ASSERT_TRUE(ex().tx_manager->delete_record(*t, rids_[0].page, rids_[0].slot));
  ASSERT_TRUE(ex().tx_manager->commit_transaction(*t));
  // More schemas and kinds of index over rows stored first (write_rows
  // passes by index upkeep), some made and dropped in transactions.
  ASSERT_TRUE(affected_one(run_one(ex(), "create schema S")));
  ASSERT_TRUE(affected_one(run_one(ex(), "create schema V")));
  write_rows(ex(), "S", {row_of({{"id", Value::int64(1)}, {"name", Value::text("a")}}),
                         row_of({{"id", Value::int64(2)}, {"name", Value::text("b")}, {"note", Value::text(std::string(5000, 'n'))}})});
  write_rows(ex(), "V", {row_of({{"emb", Value::vector({1, 0, 0})}, {"body", Value::text("red fox")}}),
                         row_of({{"emb", Value::vector({0, 1, 0})}})});
  auto results = run_script(ex(),
                            "create index S by id\n"
                            "begin\ncreate index T by b\nabort\n"
                            "begin\ncreate unique index S by name\ncommit\n"
                            "create index V by emb vector\n"
                            "create fts index V by body");
  ASSERT_EQ(results.size(), 9u);
  for (const auto& r : results) EXPECT_FALSE(std::holds_alternative<StatementResult::Error>(r.v)) << test::error_of(r);
  EXPECT_EQ(index_oracle_violations(ex()), std::vector<std::string>{});
}

TEST_F(IndexOracle, NamesAnEntryOfAnEmptiedSlot) {
  // A row written and undone leaves its slot empty; an entry kept for it is
  // the fault.
  auto t = ex().tx_manager->begin_transaction();
  const RowId undone = write_rows_in(ex(), *t, "T", {row(9)}).front();
  ASSERT_TRUE(ex().tx_manager->abort_transaction(*t));
  ASSERT_TRUE(btree_insert(tree(), key(9), undone.page, undone.slot, payload_of(9)));
  EXPECT_THAT(index_oracle_violations(ex()), Contains(HasSubstr("names no stored version")));
}

TEST_F(IndexOracle, AllowsAnOpenTransactionsEntriesUntilItsAbortEmptiesTheSlot) {
  // An open transaction's version shares the trees and the cache: allowed
  // while it is stored, a fault once its abort emptied the slot.
  auto t = ex().tx_manager->begin_transaction();
  const RowId open = write_rows_in(ex(), *t, "T", {row(8)}).front();
  ASSERT_TRUE(btree_insert(tree(), key(8), open.page, open.slot, payload_of(8)));
  ex().covering_cache.at("T").at("idx_t_a").emplace(open, row(8));
  EXPECT_EQ(index_oracle_violations(ex()), std::vector<std::string>{});
  ASSERT_TRUE(ex().tx_manager->abort_transaction(*t));
  const auto violations = index_oracle_violations(ex());
  EXPECT_THAT(violations, Contains(HasSubstr("T.idx_t_a: entry key")));
  EXPECT_THAT(violations, Contains(HasSubstr("T.idx_t_a covering: entry")));
}

TEST_F(IndexOracle, NamesAnEntryThatItsVersionDoesNotGive) {
  // Row 2's address under row 1's key: a reused slot's stale entry.
  ASSERT_TRUE(btree_insert(tree(), key(1), rids_[1].page, rids_[1].slot, payload_of(1)));
  EXPECT_THAT(index_oracle_violations(ex()), Contains(HasSubstr("is not among the entries of its version")));
}

TEST_F(IndexOracle, NamesAMissingEntryOfAVisibleRow) {
  ASSERT_TRUE(btree_delete(tree(), key(2), rids_[1].page, rids_[1].slot));
  EXPECT_THAT(index_oracle_violations(ex()), Contains(HasSubstr("lacks entry")));
}

TEST_F(IndexOracle, NamesAWrongOrMissingCoveringValue) {
  auto& cached = ex().covering_cache.at("T").at("idx_t_a");
  cached.at(rids_[0]).insert_or_assign("b", Value::text("wrong"));
  cached.erase(rids_[1]);
  cached.emplace(RowId{rids_[0].page, 900}, row(7));
  const auto violations = index_oracle_violations(ex());
  EXPECT_THAT(violations, Contains(HasSubstr("holds {a: Int64(1), b: Text(\"wrong\")}, want")));
  EXPECT_THAT(violations, Contains(HasSubstr("has no entry")));
  EXPECT_THAT(violations, Contains(HasSubstr("covering: entry (" + std::to_string(rids_[0].page) +
                                             ", 900) names no stored version")));
}

TEST_F(IndexOracle, NamesADuplicateUniqueKey) {
  ASSERT_TRUE(affected_one(run_one(ex(), "create unique index T by b")));
  ASSERT_TRUE(index_oracle_violations(ex()).empty());
  write_rows(ex(), "T", {row(2)});  // past upkeep and its unique check
  EXPECT_THAT(index_oracle_violations(ex()), Contains(HasSubstr("unique idx_t_b: rows")));
}

TEST_F(IndexOracle, NamesAStalePageBackedTree) {
  ASSERT_TRUE(tree().page_backed);
  ASSERT_TRUE(tree().dirty.empty());
  // The tree changes in memory but claims to equal its pages.
  ASSERT_TRUE(btree_delete(tree(), key(3), rids_[2].page, rids_[2].slot));
  tree().dirty.clear();
  EXPECT_THAT(index_oracle_violations(ex()), Contains(HasSubstr("clean tree holds 2 entries")));
}

TEST_F(IndexOracle, NamesAMissingVector) {
  ASSERT_TRUE(affected_one(run_one(ex(), "create schema V")));
  write_rows(ex(), "V", {row_of({{"emb", Value::vector({1, 2})}})});
  ASSERT_TRUE(affected_one(run_one(ex(), "create index V by emb vector")));
  ASSERT_TRUE(index_oracle_violations(ex()).empty());
  write_rows(ex(), "V", {row_of({{"emb", Value::vector({3, 4})}})});
  EXPECT_THAT(index_oracle_violations(ex()), Contains(HasSubstr("has no vector")));
}

}  // namespace
}  // namespace zok
