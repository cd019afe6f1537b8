// EXPLAIN through the dispatcher, and the plan cache beside definitions made
// by real statements.
#include "engine/optimizer/plan_cache.h"
#include "engine/optimizer/plan_text.h"
#include "session_util.h"
#include "support/executor_db.h"
#include "zeq/parser.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

using test::affected_one;
using test::ExecutorDb;
using test::run_one;

// A result that is not rows is recorded as a failure with its printed form, and the empty list
// returned then makes the caller's comparison fail too.
std::vector<std::string> plan_lines(const StatementResult& r) {
  std::vector<std::string> out;
  const auto* rows = std::get_if<StatementResult::Rows>(&r.v);
  EXPECT_NE(rows, nullptr) << format_statement_result(r);
  if (!rows) return out;
  for (const ResultRow& row : rows->rows) out.push_back(*result_row_get(row, "plan")->get_if<std::string>());
  return out;
}

// The parser takes whole statements, so the condition is wrapped in a select. The filter is
// returned by value because the parsed script dies with this function.
FilterExpr filter_text(std::string_view text) {
  auto parsed = parse_script("select t = * filter " + std::string(text));
  EXPECT_TRUE(parsed);
  return *std::get<SelectStatement>(parsed->front().node).filter;
}

TEST(ExplainDispatch, ExplainOfANewSchema) {
  ExecutorDb db;
  ASSERT_TRUE(affected_one(run_one(db.ex(), "create schema E")));
  // The schema has no rows yet, and the plan still estimates one.
  EXPECT_EQ(plan_lines(run_one(db.ex(), "explain select E = *")),
            (std::vector<std::string>{"EXPLAIN", kPlanRule, "Seq Scan: E", "  estimated rows: 1", "  cost: 10.01",
                                      "Buffers:", "  estimated: 1", kPlanRule}));
  auto refused = run_one(db.ex(), "explain select nope = *");
  ASSERT_TRUE(std::holds_alternative<StatementResult::Error>(refused.v));
  EXPECT_EQ(std::get<StatementResult::Error>(refused.v).message, "схема 'nope' не найдена");
}

TEST(ExplainDispatch, DefinitionsEmptyThePlanCache) {
  ExecutorDb db;
  Executor& ex = db.ex();
  ASSERT_TRUE(affected_one(run_one(ex, "create schema t")));
  const FilterExpr f = filter_text(".a = 1");
  plan_update_delete_access(ex, "t", &f);
  // This size check gives the emptiness check below its meaning: a path was stored, and the
  // definition removed it.
  ASSERT_EQ(ex.plan_cache.size(), 1u);
  ASSERT_TRUE(affected_one(run_one(ex, "create index t by a")));
  EXPECT_TRUE(ex.plan_cache.empty());
  // The next update plans again, now over the index.
  EXPECT_EQ(plan_update_delete_access(ex, "t", &f).kind(), AccessKind::IndexScan);
}

TEST(ExplainDispatch, PathOverATransactionsOwnIndexIsNotStored) {
  ExecutorDb db;
  Executor& ex = db.ex();
  ASSERT_TRUE(affected_one(run_one(ex, "create schema t")));
  test::begin_session_tx(ex);
  ASSERT_TRUE(affected_one(run_one(ex, "create index t by a")));
  const FilterExpr f = filter_text(".a = 1");
  // The session sees its own uncommitted index and plans over it. The cache belongs to the
  // executor, so a stored path would reach sessions whose catalog has no such index.
  EXPECT_EQ(plan_update_delete_access(ex, "t", &f).kind(), AccessKind::IndexScan);
  EXPECT_TRUE(ex.plan_cache.empty());

  // Another session, whose catalog lacks the index, stores its own path.
  SessionState other;
  // The first transaction is still open here. The same schema and filter therefore give a
  // sequential scan, which rests on committed definitions alone and may be stored.
  test::as_session(ex, other, [&] {
    EXPECT_EQ(plan_update_delete_access(ex, "t", &f).kind(), AccessKind::SeqScan);
    EXPECT_EQ(ex.plan_cache.size(), 1u);
  });
}

}  // namespace
}  // namespace zok
