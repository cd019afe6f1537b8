// The planner's kept heap walks, key samples and select plans, through real
// statements: what they give must equal a fresh walk and sample, except for
// samples within the writes they are allowed to absorb, and plans must
// follow the bound values they were planned for.
#include "engine/access/scan.h"
#include "engine/optimizer/access_path_choice.h"
#include "engine/optimizer/plan_cache.h"
#include "engine/optimizer/plan_context.h"
#include "support/executor_db.h"
#include "support/index_oracle.h"
#include "types/key.h"
#include "zeq/parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zok::test {
namespace {

const char* const kFilters[] = {
    ".id = 5", ".a > 100", ".a < 3", ".a >= 190", ".id >= 500", ".a = 3 and .id > 10",
    ".a = 1 or .id = 2", ".id != 4", ".a <= 7 and .b = 1",
};

void run_ok(Executor& ex, const std::string& text) {
  for (const StatementResult& r : run_script(ex, text)) {
    ASSERT_FALSE(std::holds_alternative<StatementResult::Error>(r.v)) << text << ": " << error_of(r);
  }
}

std::string inserts(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) {
    text += fmt::format("insert T =\n    id = {}\n    a = {}\n    b = {}\n", i, (i * 7) % 211, i % 3);
  }
  return text;
}

// Each row's text, in answer order.
std::vector<std::string> row_texts(const StatementResult& r) {
  std::vector<std::string> out;
  const auto* rows = std::get_if<StatementResult::Rows>(&r.v);
  EXPECT_NE(rows, nullptr) << format_statement_result(r);
  if (!rows) return out;
  for (const ResultRow& row : rows->rows) {
    std::string text;
    if (const auto* single = std::get_if<ResultRow::Single>(&row.form)) {
      value_debug_text_into(single->value, text);
    } else {
      for (const auto& [name, value] : std::get<Row>(row.form)) {
        text += name;
        value_debug_text_into(value, text);
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

struct PlanStatsDb : ::testing::Test {
  ExecutorDb db;
  Executor& ex = db.ex();

  PlanStatsDb() {
    run_ok(ex, "create schema T =\n    id int64\n    a int64\n    b int64\nindex by id");
    run_ok(ex, "create index on T by a");
  }

  const TableSchema& schema() { return *find_schema(static_cast<const Executor&>(ex), "T"); }

  // The kept context against a fresh one: the heap estimate always equal,
  // the samples too when `samples_equal`, and every filter's path.
  void expect_matches_fresh(bool samples_equal, const std::string& step) {
    SCOPED_TRACE(step);
    const PlanningContext kept = build_planning_context(ex, schema());
    const PlanningContext fresh = build_planning_context_afresh(ex, schema());
    EXPECT_EQ(kept.rows, fresh.rows);
    EXPECT_EQ(kept.pages, fresh.pages);
    if (samples_equal) {
      EXPECT_EQ(kept.distinct, fresh.distinct);
      EXPECT_EQ(kept.histogram, fresh.histogram);
    }
    for (const char* text : kFilters) {
      const std::string select = std::string("select T = *\nfilter ") + text;
      auto statements = parse_script(select);
      ASSERT_TRUE(statements.has_value()) << select;
      const auto& sel = std::get<SelectStatement>(statements->front().node);
      EXPECT_EQ(choose_access_path(kept, &*sel.filter, nullptr).path,
                choose_access_path(fresh, &*sel.filter, nullptr).path)
          << text;
    }
  }
};

TEST_F(PlanStatsDb, KeptEstimatesEqualFreshOnesAcrossInsertsUpdatesDeletesAndAnalyze) {
  expect_matches_fresh(true, "empty");
  run_ok(ex, inserts(0, 400));  // many pages, each insert one write
  expect_matches_fresh(false, "400 single inserts");
  run_ok(ex, "update T filter .id < 300\nset b = 7");  // relocations at the tail
  expect_matches_fresh(true, "update of 300 rows");
  for (int id = 300; id < 310; ++id) run_ok(ex, fmt::format("update T filter .id = {}\nset a = 5", id));
  expect_matches_fresh(false, "ten single updates");
  run_ok(ex, "delete T filter .id >= 200");
  expect_matches_fresh(true, "delete of 200 rows");
  run_ok(ex, "analyze T");
  expect_matches_fresh(true, "analyze");
  run_ok(ex, inserts(1000, 1100));
  expect_matches_fresh(false, "inserts after analyze");
  run_ok(ex, "create index on T by b");
  expect_matches_fresh(true, "a new index");
  expect_indexes_match_rows(ex);
}

TEST_F(PlanStatsDb, SamplesAreRetakenAfterWritesOfAnEighthOfTheRows) {
  run_ok(ex, inserts(0, 160));
  const PlanningContext first = build_planning_context(ex, schema());
  ASSERT_EQ(first.rows, 160.0);
  // One new key of a: the kept sample does not have it yet.
  run_ok(ex, "insert T =\n    id = 10000\n    a = 5000\n    b = 0");
  EXPECT_EQ(build_planning_context(ex, schema()).distinct, first.distinct);
  EXPECT_NE(build_planning_context_afresh(ex, schema()).distinct, first.distinct);
  // Twenty writes in all (an eighth of 160) retake it.
  for (int id = 10001; id < 10020; ++id) {
    run_ok(ex, fmt::format("insert T =\n    id = {}\n    a = {}\n    b = 0", id, id));
  }
  const PlanningContext now = build_planning_context(ex, schema());
  const PlanningContext fresh = build_planning_context_afresh(ex, schema());
  EXPECT_EQ(now.distinct, fresh.distinct);
  EXPECT_EQ(now.histogram, fresh.histogram);
  EXPECT_EQ(now.rows, fresh.rows);
}

TEST_F(PlanStatsDb, MaintenanceAndDefinitionsForgetWhatWasKept) {
  run_ok(ex, inserts(0, 50));
  build_planning_context(ex, schema());
  EXPECT_FALSE(ex.plan_stats.lock()->schemas.empty());
  run_ok(ex, "create index on T by b");
  EXPECT_TRUE(ex.plan_stats.lock()->schemas.empty());
  build_planning_context(ex, schema());
  run_ok(ex, "delete T filter .id < 40");
  run_ok(ex, "vacuum");
  EXPECT_TRUE(ex.plan_stats.lock()->schemas.empty());
  expect_matches_fresh(true, "after vacuum");
}

// A tiny table where a range on a bound value plans a scan for a value that
// keeps most rows and the index for one that keeps few.
TEST_F(PlanStatsDb, SelectPlansAreKeptPerBoundValue) {
  run_ok(ex, inserts(0, 10));
  const std::string text = "select T = id\nfilter .a > $v";
  auto statements = parse_script(text);
  ASSERT_TRUE(statements.has_value());
  const FilterExpr& filter = *std::get<SelectStatement>(statements->front().node).filter;

  struct Case {
    int64_t v;
    AccessKind kind;
  };
  const Case cases[] = {{-1, AccessKind::SeqScan}, {150, AccessKind::IndexScan}, {-1, AccessKind::SeqScan},
                        {150, AccessKind::IndexScan}};
  for (const Case& c : cases) {
    ex.session.params = {{"v", Value::int64(c.v)}};
    EXPECT_EQ(cached_access_path(ex, "T", &filter).kind(), c.kind) << c.v;
    // The answer is the rows that hold, whatever the path.
    std::vector<int64_t> want;
    for (int i = 0; i < 10; ++i) {
      if ((i * 7) % 211 > c.v) want.push_back(i);
    }
    auto results = run_script_with_params(ex, text, {{"v", Value::int64(c.v)}});
    ASSERT_EQ(results.size(), 1u);
    const auto& rows = std::get<StatementResult::Rows>(results.front().v).rows;
    EXPECT_EQ(rows.size(), want.size()) << c.v;
  }
  ex.session.params.clear();
  EXPECT_EQ(ex.plan_stats.lock()->select_plans.size(), 2u);
}

TEST_F(PlanStatsDb, KeptSelectPlansRetireWithTheirEstimates) {
  run_ok(ex, inserts(0, 10));
  auto statements = parse_script("select T = id\nfilter .a > 150");
  ASSERT_TRUE(statements.has_value());
  const FilterExpr& filter = *std::get<SelectStatement>(statements->front().node).filter;
  ASSERT_EQ(cached_access_path(ex, "T", &filter).kind(), AccessKind::IndexScan);
  EXPECT_EQ(ex.plan_stats.lock()->select_plans.size(), 1u);
  // Enough rows that a range over most of them is read from the heap.
  run_ok(ex, "delete T filter .id >= 0");
  run_ok(ex, inserts(100, 400));
  const AccessPath now = cached_access_path(ex, "T", &filter);
  const PlanningContext fresh = build_planning_context_afresh(ex, schema());
  EXPECT_EQ(now, choose_access_path(fresh, &filter, nullptr).path);
}

// Under a limit, an index range hands out its first ids, and the select
// still counts only rows that are visible and pass the whole filter.
TEST_F(PlanStatsDb, RangeUnderALimitGivesTheFirstRowsOfTheWholeAnswer) {
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text += fmt::format("insert T =\n    id = {}\n    a = {}\n    b = {}\n", i, i, i % 3);
  }
  run_ok(ex, text);
  run_ok(ex, "delete T filter .a >= 300 and .a < 420");  // dead entries at the range's start
  const char* const filters[] = {".a >= 300 and .b = 0", ".a > 300 and .b != 1", ".a < 450 and .b = 2",
                                 ".a <= 440", ".a >= 590"};
  for (const char* f : filters) {
    auto parsed = parse_script(std::string("select T = id\nfilter ") + f);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(cached_access_path(ex, "T", &*std::get<SelectStatement>(parsed->front().node).filter).kind(),
              AccessKind::IndexScan)
        << f;
    const std::vector<std::string> all = row_texts(run_one(ex, std::string("select T = id\nfilter ") + f));
    ASSERT_FALSE(all.empty()) << f;
    for (std::size_t limit : {0u, 1u, 5u, 63u, 64u, 65u, 130u, 400u, 1000u}) {
      const std::vector<std::string> rows =
          row_texts(run_one(ex, fmt::format("select T = id\nfilter {}\nlimit {}", f, limit)));
      const std::vector<std::string> want(all.begin(), all.begin() + std::min(limit, all.size()));
      EXPECT_EQ(rows, want) << f << " limit " << limit;
    }
  }
}

TEST_F(PlanStatsDb, CandidatePrefixIsTheStartOfTheWholeList) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += fmt::format("insert T =\n    id = {}\n    a = {}\n    b = 0\n", i, i % 50);
  run_ok(ex, text);
  const TableSchema& t = schema();
  const std::string index = t.indexes[1].name;
  for (CmpOp op : {CmpOp::Gt, CmpOp::GtEq, CmpOp::Lt, CmpOp::LtEq, CmpOp::NotEq, CmpOp::Eq}) {
    const AccessPath path{IndexScan{op, false, index, encode_key(Value::int64(20))}};
    const std::vector<RowId> whole = exec_access_path(ex, t, kNoTransaction, path);
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{17}, whole.size(), whole.size() + 1}) {
      const CandidatePrefix prefix = exec_access_path_prefix(ex, t, kNoTransaction, path, count);
      if (prefix.complete) {
        EXPECT_EQ(prefix.ids, whole);
      } else {
        ASSERT_EQ(prefix.ids.size(), count);
        EXPECT_LT(count, whole.size());
        EXPECT_TRUE(std::equal(prefix.ids.begin(), prefix.ids.end(), whole.begin()));
      }
      // Only a range is cut, and only when it holds more.
      if (op != CmpOp::Eq && op != CmpOp::NotEq) {
        EXPECT_EQ(prefix.complete, count >= whole.size());
      }
    }
  }
}

// A sequential scan's answer starts with the key index's visible rows in key
// order: its prefix reads only those, and comes whole when the key index
// holds no more (the heap may hold rows the key index lacks). Deleted rows,
// an update's new version and another session's uncommitted rows are in the
// key index beside the visible ones.
TEST_F(PlanStatsDb, SequentialScanPrefixIsTheStartOfTheWholeScan) {
  run_ok(ex, inserts(0, 400));
  run_ok(ex, "delete T filter .id < 30");
  run_ok(ex, "update T filter .id >= 100 and .id < 140 set a = 7");
  SessionState other;
  swap_session(ex, other);
  run_ok(ex, "begin");
  run_ok(ex, inserts(1000, 1050));
  swap_session(ex, other);
  const TableSchema& t = schema();
  const AccessPath path{SeqScan{}};
  const std::vector<RowId> whole = exec_access_path(ex, t, kNoTransaction, path);
  ASSERT_EQ(whole.size(), 370u);
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{200},
                            whole.size() - 1, whole.size(), whole.size() + 1}) {
    const CandidatePrefix prefix = exec_access_path_prefix(ex, t, kNoTransaction, path, count);
    if (prefix.complete) {
      EXPECT_EQ(prefix.ids, whole) << count;
    } else {
      ASSERT_EQ(prefix.ids.size(), count);
      EXPECT_TRUE(std::equal(prefix.ids.begin(), prefix.ids.end(), whole.begin())) << count;
    }
    EXPECT_EQ(prefix.complete, count >= whole.size()) << count;
  }
  for (std::size_t limit : {1u, 5u, 64u, 369u, 370u, 500u}) {
    const std::vector<std::string> rows = row_texts(run_one(ex, fmt::format("select T = id, a\nlimit {}", limit)));
    const std::vector<std::string> all = row_texts(run_one(ex, "select T = id, a"));
    EXPECT_EQ(rows, std::vector<std::string>(all.begin(), all.begin() + std::min<std::size_t>(limit, all.size())))
        << limit;
  }
  swap_session(ex, other);
  run_ok(ex, "abort");
  swap_session(ex, other);
  expect_indexes_match_rows(ex);
}

}  // namespace
}  // namespace zok::test

namespace zok::test {
namespace {

// Another session plans while a transaction holds a definition; its COMMIT
// leaves none of those paths behind, since they were planned without it.
TEST_F(PlanStatsDb, CommitOfADefinitionEmptiesThePlanCaches) {
  run_ok(ex, inserts(0, 40));
  run_ok(ex, "begin");
  run_ok(ex, "create index on T by b");
  SessionState other;
  swap_session(ex, other);  // the other session runs now
  run_ok(ex, "update T filter .b = 1\nset a = 1");
  run_ok(ex, "select T = id\nfilter .b = 2");
  EXPECT_FALSE(ex.plan_cache.empty());
  EXPECT_FALSE(ex.plan_stats.lock()->select_plans.empty());
  swap_session(ex, other);
  run_ok(ex, "commit");
  EXPECT_TRUE(ex.plan_cache.empty());
  EXPECT_TRUE(ex.plan_stats.lock()->select_plans.empty());
  const auto rows = row_texts(run_one(ex, "select T = id\nfilter .b = 2"));
  EXPECT_EQ(rows.size(), 13u);
  expect_indexes_match_rows(ex);
}

}  // namespace
}  // namespace zok::test
