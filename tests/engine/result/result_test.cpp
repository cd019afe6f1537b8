/*
 * Checks the row and result types that statements hand back. A row with exactly one entry is kept
 * as a name and value pair, while an empty or larger row stays a map, and the accessors must hide
 * that difference. Statement results wrap such rows, a count or a message, and are tested for
 * their display text and for copies that share nothing.
 */
#include "engine/result/result.h"

#include "support/row_of.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zok {
namespace {

using test::row_of;

// A map may give its names in any order, so they are sorted before being compared with a fixed
// list.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ResultRow, IntoPairMakesOneEntryMapsSingle) {
  struct Case {
    const char* what;
    Row row;
    bool single;
    std::vector<std::string> names;
  };
  // The empty row matters as much as the larger one: it has no name to put in a pair and must stay
  // a map.
  const Case kCases[] = {
      {"one entry", row_of({{"n", Value::int64(3)}}), true, {"n"}},
      {"empty", Row{}, false, {}},
      {"two entries", row_of({{"a", Value::int64(1)}, {"b", Value::null()}}), false, {"a", "b"}},
  };
  for (const auto& c : kCases) {
    const ResultRow r = result_row_into_pair(c.row);
    EXPECT_EQ(r.is_single(), c.single) << c.what;
    EXPECT_EQ(sorted(result_row_names(r)), c.names) << c.what;
    // Whatever the form, the map view holds the same entries.
    EXPECT_TRUE(value_eq(Value::document(result_row_to_map(r)), Value::document(c.row))) << c.what;
    for (const auto& [k, v] : c.row) {
      const Value* got = result_row_get(r, k);
      // This has to stop the test, because the next line dereferences the pointer.
      ASSERT_NE(got, nullptr) << c.what << " " << k;
      EXPECT_TRUE(value_eq(*got, v)) << c.what << " " << k;
    }
  }
  const ResultRow single = result_row_into_pair(row_of({{"n", Value::int64(3)}}));
  const auto& pair = std::get<ResultRow::Single>(single.form);
  EXPECT_EQ(pair.name, "n");
  EXPECT_TRUE(value_eq(pair.value, Value::int64(3)));
}

TEST(ResultRow, GetComparesNamesByteForByte) {
  const ResultRow single = result_row_into_pair(row_of({{"n", Value::int64(3)}}));
  const ResultRow empty = result_row_into_pair(Row{});
  const ResultRow map = result_row_into_pair(row_of({{"имя", Value::text("x")}, {"a", Value::null()}}));
  struct Case {
    const ResultRow* row;
    const char* name;
    bool found;
  };
  // Lookup neither folds case nor trims spaces, in Latin or Cyrillic. The entry "a" holds a null
  // value and is still found, so a null pointer means an absent name and not a null value.
  const Case kCases[] = {
      {&single, "n", true}, {&single, "N", false}, {&single, "", false},  {&single, "n ", false},
      {&empty, "n", false}, {&empty, "", false},   {&map, "имя", true},   {&map, "ИМЯ", false},
      {&map, "a", true},    {&map, "b", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(result_row_get(*c.row, c.name) != nullptr, c.found) << c.name;
  }
}

TEST(ResultRow, IntoMapHandsTheMapOver) {
  Row big;
  for (int i = 0; i < 100; ++i) big.emplace("f" + std::to_string(i), Value::int64(i));
  ResultRow r = result_row_into_pair(big);
  // The address is taken before the row is moved. Moving a node-based map keeps its elements where
  // they are, so the same address afterwards shows that the map was handed over.
  const Value* inside = result_row_get(r, "f7");
  const Row out = result_row_into_map(std::move(r));
  EXPECT_EQ(out.size(), 100u);
  // The node holding f7 moved with the map: no copy was made.
  EXPECT_EQ(&out.find("f7")->second, inside);

  // The pair form has no map to hand over, so a map with one entry is built from it.
  const Row one = result_row_into_map(result_row_into_pair(row_of({{"n", Value::text("v")}})));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(value_eq(one.at("n"), Value::text("v")));
}

TEST(StatementResult, DisplayTexts) {
  std::vector<ResultRow> three;
  for (int i = 0; i < 3; ++i) three.push_back(result_row_into_pair(row_of({{"n", Value::int64(i)}})));
  struct Case {
    StatementResult result;
    std::string text;
  };
  // Rows are counted, not columns: one column without rows reads as 0. The wording is fixed and
  // does not agree with the number. The largest count is 2^64 - 1, which would turn negative if it
  // passed through a signed type.
  const Case kCases[] = {
      {StatementResult::rows({"a"}, {}), "0 строк(а)"},
      {StatementResult::rows({"n"}, three), "3 строк(а)"},
      {StatementResult::affected(1), "затронуто 1 записей"},
      {StatementResult::affected(0), "затронуто 0 записей"},
      {StatementResult::affected(18446744073709551615ull), "затронуто 18446744073709551615 записей"},
      {StatementResult::ok("checkpoint"), "checkpoint"},
      {StatementResult::ok(""), ""},
      {StatementResult::empty(), "пусто"},
      {StatementResult::error("x"), "ошибка: x"},
      {StatementResult::error("схема 'a' не найдена"), "ошибка: схема 'a' не найдена"},
  };
  for (const auto& c : kCases) EXPECT_EQ(format_statement_result(c.result), c.text);
  // This pins the position of the empty alternative in the variant; reordering the alternatives
  // breaks it.
  EXPECT_EQ(StatementResult::empty().v.index(), 3u);
}

TEST(StatementResult, CopiesAreDeep) {
  StatementResult original = StatementResult::rows(
      {"doc"}, {result_row_into_pair(row_of({{"doc", Value::array({Value::text("x")})}}))});
  StatementResult copy = original;
  auto& rows = std::get<StatementResult::Rows>(copy.v).rows;
  // The pair form can be taken directly because the row has one entry. Overwriting the array in
  // the copy would also change the original if the two shared storage.
  std::get<ResultRow::Single>(rows[0].form).value = Value::null();
  const auto& kept = std::get<StatementResult::Rows>(original.v).rows[0];
  EXPECT_TRUE(value_eq(*result_row_get(kept, "doc"), Value::array({Value::text("x")})));
}

}  // namespace
}  // namespace zok
