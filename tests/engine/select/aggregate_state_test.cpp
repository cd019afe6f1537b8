/*
 * Checks the running state behind aggregate queries. Rows are fed in one at a time, and the state
 * keeps a row total plus separate counts, sums, average sums and extremes by field. Finalizing one
 * projection item gives its label and value, or nothing for an item that is not a plain aggregate,
 * and the result row gathers these pairs.
 */
#include "engine/select/aggregate_state.h"

#include "../aggregate/answer_text.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

using P = ProjectionItem;

// Gives six items, since count appears both for whole rows and for the field.
std::vector<ProjectionItem> all_five(const std::string& f) {
  return {P{P::AggCount{"*"}}, P{P::AggCount{f}}, P{P::AggSum{f}}, P{P::AggAvg{f}}, P{P::AggMax{f}}, P{P::AggMin{f}}};
}

TEST(AggregateStateTest, AnswersOverNoRowsAreZerosAndNulls) {
  const AggState state = new_agg_state();
  // Sum and average of nothing are 0.0, while max and min have no value to offer and are null. The
  // expected text is ordered by name, not by the order of the items.
  EXPECT_EQ(test::row_text(aggregate_result_row(state, all_five("x"))),
            "{avg(x)=Float64(0.0);count(*)=Int64(0);count(x)=Int64(0);max(x)=Null;min(x)=Null;sum(x)=Float64(0.0);}");
}

TEST(AggregateStateTest, RowsAccumulateByTheValueOrderKeepingTheFirstOfEqualValues) {
  struct Case {
    std::vector<Value> values;
    std::string max, min, sum, count;
  };
  // Numbers compare across kinds, so 3 and 3.0 are equal and the integer, met first, remains both
  // max and min. Sums are floats even for integers. Text is counted and ordered but adds nothing
  // to the sum.
  const std::vector<Case> cases = {
      {{Value::int64(1), Value::float64(2.5), Value::int64(2)}, "Float64(2.5)", "Int64(1)", "Float64(5.5)", "Int64(3)"},
      {{Value::int64(3), Value::float64(3.0)}, "Int64(3)", "Int64(3)", "Float64(6.0)", "Int64(2)"},
      {{Value::null(), Value::null()}, "Null", "Null", "Float64(0.0)", "Int64(0)"},
      {{Value::text("b"), Value::text("a")}, "Text(\"b\")", "Text(\"a\")", "Float64(0.0)", "Int64(2)"},
  };
  for (const Case& c : cases) {
    AggState state = new_agg_state();
    for (const Value& v : c.values) accumulate_row(state, single_field_row("x", v));
    // The row total includes rows whose value is null: the two nulls give 2 here, but 0 for the
    // field count.
    EXPECT_EQ(state.rows, c.values.size());
    EXPECT_EQ(value_debug_text(finalize_aggregate(state, P{P::AggMax{"x"}})->second), c.max);
    EXPECT_EQ(value_debug_text(finalize_aggregate(state, P{P::AggMin{"x"}})->second), c.min);
    EXPECT_EQ(value_debug_text(finalize_aggregate(state, P{P::AggSum{"x"}})->second), c.sum);
    EXPECT_EQ(value_debug_text(finalize_aggregate(state, P{P::AggCount{"x"}})->second), c.count);
  }
}

TEST(AggregateStateTest, AddToSumFeedsOnlyTheSumAndIgnoresText) {
  AggState state = new_agg_state();
  add_to_sum(state, "x", Value::int64(7));
  // Text is not parsed as a number, so the sum stays 7 and does not become 12.
  add_to_sum(state, "x", Value::text("5"));
  EXPECT_EQ(state.sums.at("x"), 7.0);
  EXPECT_TRUE(state.counts.empty());
  EXPECT_TRUE(state.avg_sums.empty());
  EXPECT_EQ(state.rows, 0u);
  // The average has its own sum and no counted values here, so it gives 0.0 and does not divide by
  // zero.
  EXPECT_EQ(value_debug_text(finalize_aggregate(state, P{P::AggAvg{"x"}})->second), "Float64(0.0)");
}

TEST(AggregateStateTest, OneAggregateIsASinglePairAndAnAliasAddsItsLabel) {
  AggState state = new_agg_state();
  accumulate_row(state, single_field_row("total", Value::float64(1.5)));
  EXPECT_TRUE(aggregate_result_row(state, {P{P::AggSum{"total"}}}).is_single());
  // The alias is added beside the aggregate's own label, so one item yields two entries and the
  // row is no longer a pair.
  const ResultRow aliased = aggregate_result_row(state, {P::aliased(P{P::AggSum{"total"}}, "revenue")});
  EXPECT_EQ(test::row_text(aliased), "{revenue=Float64(1.5);sum(total)=Float64(1.5);}");
  // An alias equal to the label falls on the same name, leaving one entry and so the pair form.
  const ResultRow same = aggregate_result_row(state, {P::aliased(P{P::AggSum{"total"}}, "sum(total)")});
  EXPECT_TRUE(same.is_single());
}

TEST(AggregateStateTest, NonAggregateItemsFinalizeToNothing) {
  const AggState state = new_agg_state();
  EXPECT_FALSE(finalize_aggregate(state, P::simple("x")));
  // A window is refused even though it wraps a count. An alias depends on what it wraps, and here
  // that is a plain field.
  EXPECT_FALSE(finalize_aggregate(state, P::window(P{P::AggCount{"*"}}, "d")));
  EXPECT_FALSE(finalize_aggregate(state, P::aliased(P::simple("x"), "y")));
}

TEST(AggregateStateTest, CountFieldCountsNonNullValuesOnly) {
  std::vector<Row> rows;
  EXPECT_EQ(count_field(rows, "x"), 0u);
  rows.push_back(single_field_row("x", Value::int64(1)));
  rows.push_back(single_field_row("x", Value::null()));
  rows.push_back(single_field_row("y", Value::int64(1)));
  rows.push_back(single_field_row("x", Value::text("")));
  // The null and the row without x are left out. Empty text is still a value, so two of the four
  // rows count.
  EXPECT_EQ(count_field(rows, "x"), 2u);
}

}  // namespace
}  // namespace zok
