// Per-row items with several linked fields and aggregate placeholders,
// exact k-NN ranking over rows of which only some can be ranked, hybrid
// fusion of a row in only one list, and the key-only select stepping aside
// for a full-text first index.
#include "engine/executor/select_fixture.h"
#include "engine/select/ordering.h"
#include "engine/select/projection.h"

#include <cmath>
#include <limits>
#include <string>

namespace zok::test {
namespace {

using Texts = std::vector<std::string>;

struct SelectItems : SelectTest {};

TEST_F(SelectItems, SeveralLinkedFieldsFormOneDocument) {
  script("create schema customers =\n    id int64\n    name text\n    age int64\n    city text\nindex by id");
  script("insert customers =\n    id = 1\n    name = Ann\n    age = 30");
  script("insert customers =\n    id = 2\n    city = Rome");
  script("create schema orders =\n    id int64\n    customers int64\nindex by id");
  for (int i = 1; i <= 3; ++i) script("insert orders =\n    id = " + std::to_string(i) + "\n    customers = " + std::to_string(i));

  const StatementResult r = one("select orders = customers: name, age\norder by id");
  const auto* rows = std::get_if<StatementResult::Rows>(&r.v);
  ASSERT_NE(rows, nullptr) << describe(r);
  EXPECT_EQ(rows->columns, (Texts{"customers:name,age"}));
  Texts got;
  for (const ResultRow& row : rows->rows) got.push_back(canonical_value_text(*result_row_get(row, "customers:name,age")));
  // Customer 2 has neither field: an empty document; order 3 links nothing.
  EXPECT_EQ(got, (Texts{"Document({\"age\": Int64(30), \"name\": Text(\"Ann\")})", "Document({})", "Null"}));
}

TEST_F(SelectItems, AggregateItemsOfOneRowAreNullUnderTheirLabel) {
  const std::vector<ProjectionItem> items{ProjectionItem{ProjectionItem::AggCount{"*"}},
                                          ProjectionItem{ProjectionItem::Simple{"name"}}};
  const ResultRow row = build_projection_row(*ex, Row{{"id", Value::int64(1)}}, items, reader_id(*ex));
  ASSERT_NE(result_row_get(row, "count(*)"), nullptr);
  EXPECT_TRUE(result_row_get(row, "count(*)")->is_null());
  // A missing plain field puts nothing in the row; the answer's column
  // stays.
  EXPECT_EQ(result_row_get(row, "name"), nullptr);
  EXPECT_EQ(result_columns(items, {row}), (Texts{"count(*)", "name"}));
}

TEST_F(SelectItems, OnlyRowsWithAVectorOfTheQuerysLengthAreRanked) {
  script("insert V =\n    id = 0\n    emb = [9, 9]");
  // Five rankable rows of eight: one of another length, one text, one
  // without the field, and a NaN score.
  const char* rows[] = {"id = 1\n    emb = [1, 0]", "id = 2\n    emb = [0, 1]",  "id = 3\n    emb = [1, 0, 0]",
                        "id = 4\n    emb = text",    "id = 5\n    other = 1",     "id = 6\n    emb = [2, 0]"};
  for (const char* r : rows) script(std::string("insert V =\n    ") + r);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  write_rows(*ex, "V", {Row{{"id", Value::int64(7)}, {"emb", Value::vector({nan, 0.0f})}}});

  const StatementResult r = one("select V = id, _score\nfilter .emb knn [1, 0] metric l2");
  const auto* ranked = std::get_if<StatementResult::Rows>(&r.v);
  ASSERT_NE(ranked, nullptr) << describe(r);
  Texts ids;
  for (const ResultRow& row : ranked->rows) {
    ids.push_back(value_debug_text(*result_row_get(row, "id")));
    EXPECT_NE(result_row_get(row, "_score"), nullptr);
  }
  EXPECT_EQ(ids, (Texts{"Int64(1)", "Int64(6)", "Int64(2)", "Int64(0)", "Int64(7)"}));
  EXPECT_TRUE(std::isnan(*result_row_get(ranked->rows.back(), "_score")->get_if<double>()));
}

TEST_F(SelectItems, HybridRowInOneListTakesOneShare) {
  // Row 2 has no vector of the query's length: it is in the text list
  // alone, first there, and scores one share.
  script("insert H =\n    id = 1\n    emb = [1, 0]\n    body = fox and many other words here");
  script("insert H =\n    id = 2\n    emb = [1, 0, 0]\n    body = fox");
  const StatementResult r = one("select H = id, _score\nfilter .emb knn [1, 0] metric l2 and match .body against fox");
  const auto* rows = std::get_if<StatementResult::Rows>(&r.v);
  ASSERT_NE(rows, nullptr) << describe(r);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(value_debug_text(*result_row_get(rows->rows[0], "id")), "Int64(1)");
  EXPECT_EQ(*result_row_get(rows->rows[0], "_score")->get_if<double>(), static_cast<double>(1.0f / 61 + 1.0f / 62));
  EXPECT_EQ(value_debug_text(*result_row_get(rows->rows[1], "id")), "Int64(2)");
  EXPECT_EQ(*result_row_get(rows->rows[1], "_score")->get_if<double>(), static_cast<double>(1.0f / 61));
}

TEST_F(SelectItems, FullTextFirstIndexLeavesTheKeyOnlySelect) {
  script("create schema Words =\n    w text");
  script("create fts index Words by w");
  script("insert Words =\n    w = hello world");
  script("insert Words =\n    w = quick fox");
  EXPECT_EQ(sorted_column("select Words = w", "w"), (Texts{"Text(\"hello world\")", "Text(\"quick fox\")"}));
  EXPECT_FALSE(select_trace().took(SelectRoad::KeyOnly));
  script("insert Words =\n    w = fox");
  EXPECT_EQ(column("select Words = w filter .w = fox", "w"), (Texts{"Text(\"fox\")"}));
  EXPECT_FALSE(select_trace().took(SelectRoad::KeyOnly));
}

}  // namespace
}  // namespace zok::test
