// The pure stages of select finishing: rank fusion, the ORDER BY
// comparison, and DISTINCT keys.
#include "engine/select/knn_rank.h"
#include "engine/select/ordering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zok {
namespace {

// Builds a result row holding just the listed fields. An empty list gives a row without columns,
// which the ordering test uses as its missing-column case.
ResultRow row_of(std::initializer_list<std::pair<const std::string, Value>> fields) {
  return ResultRow{Row(fields)};
}

TEST(RrfFuse, SumsSharesInF32AndKeepsTheBest) {
  const RowId a{1, 0}, b{1, 1}, c{1, 2}, d{1, 3}, e{1, 4};
  const std::vector<ScoredRowId> first{{a, 9.0f}, {b, 8.0f}, {c, 7.0f}};
  const std::vector<ScoredRowId> second{{a, 1.0f}, {d, 0.5f}, {e, 0.1f}};
  // Only ranks count, not the scores 9.0 or 1.0: each list adds 1/(60 + rank). a is first in both
  // and gets 2/61, b and d are second once and get 1/62, c and e are third once and get 1/63. The
  // limit of 3 cuts those last two.
  const auto fused = rrf_fuse(first, second, 3, kRrfConstant);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].first, a);
  EXPECT_EQ(fused[0].second, 1.0f / 61.0f + 1.0f / 61.0f);
  EXPECT_EQ(static_cast<double>(fused[1].second), static_cast<double>(1.0f / 62.0f));
  // b and d tie at 1/62, so either may come second.
  EXPECT_TRUE(fused[1].first == b || fused[1].first == d);
  EXPECT_TRUE(fused[2].first == b || fused[2].first == d);
}

TEST(ScoreOrder, NanRanksBelowEveryNumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(score_before(-1e30f, nan));
  EXPECT_FALSE(score_before(nan, -1e30f));
  // A sort needs a strict order, so NaN must not come before itself.
  EXPECT_FALSE(score_before(nan, nan));
  EXPECT_TRUE(score_before(2.0f, 1.0f));
}

TEST(OrderByLess, NumbersAcrossKindsMissingColumnsAndDescendingKeys) {
  const ResultRow i2 = row_of({{"v", Value::int64(2)}});
  const ResultRow f15 = row_of({{"v", Value::float64(1.5)}});
  const ResultRow i10 = row_of({{"v", Value::int64(10)}});
  const ResultRow t9 = row_of({{"v", Value::text("9")}});
  const ResultRow none = row_of({});
  EXPECT_TRUE(order_by_less({"v"}, f15, i2));
  // Kind decides before value: the number 10 precedes the text "9".
  EXPECT_TRUE(order_by_less({"v"}, i10, t9));
  // A missing column sorts first, and the leading minus in the next check turns that round.
  EXPECT_TRUE(order_by_less({"v"}, none, f15));
  EXPECT_TRUE(order_by_less({"-v"}, f15, none));
  // Both rows lack w, so they are equal and neither is less, whatever their v holds.
  EXPECT_FALSE(order_by_less({"w"}, i2, f15));

  // A column mixing NaN, numbers and texts sorts without losing a row.
  std::vector<ResultRow> rows;
  // Gives 17 NaNs, 17 integers and 16 texts. The i field identifies each row after sorting, so a
  // row overwritten by a copy of another would leave a gap in seen.
  for (int i = 0; i < 50; ++i) {
    rows.push_back(row_of({{"v", i % 3 == 0   ? Value::float64(std::nan(""))
                                 : i % 3 == 1 ? Value::int64(i)
                                              : Value::text(std::to_string(i))},
                           {"i", Value::int64(i)}}));
  }
  order_result_rows(rows, {"v"});
  std::vector<bool> seen(50, false);
  for (const ResultRow& r : rows) seen[static_cast<std::size_t>(*result_row_get(r, "i")->get_if<int64_t>())] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 50);
}

TEST(DistinctRows, CanonicalTextFoldsEqualDocumentsAndKeepsKindsApart) {
  Row d1, d2;
  for (int i = 0; i < 20; ++i) d1.emplace("k" + std::to_string(i), Value::int64(i));
  // Same twenty fields, inserted in reverse, so d1 and d2 are equal documents built in different
  // orders.
  for (int i = 19; i >= 0; --i) d2.emplace("k" + std::to_string(i), Value::int64(i));
  std::vector<ResultRow> rows;
  rows.push_back(ResultRow{ResultRow::Single{"v", Value::document(d1)}});
  rows.push_back(ResultRow{ResultRow::Single{"v", Value::document(d2)}});
  rows.push_back(ResultRow{ResultRow::Single{"v", Value::int64(1)}});
  rows.push_back(ResultRow{ResultRow::Single{"v", Value::float64(1.0)}});
  const std::vector<ProjectionItem> items{ProjectionItem{ProjectionItem::Simple{"v"}}};
  // Four rows become three: the two documents fold into one, while int64 1 and float64 1.0 stay
  // apart despite equal values.
  EXPECT_EQ(distinct_rows(std::move(rows), items).size(), 3u);
}

}  // namespace
}  // namespace zok
