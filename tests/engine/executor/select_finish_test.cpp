// Projection with linked fields, ORDER BY, DISTINCT, LIMIT and columns, and
// exact k-NN ranking, through the script runner.
#include "engine/executor/select_fixture.h"
#include "engine/select/ordering.h"

#include <cmath>
#include <string>

namespace zok::test {
namespace {

using Texts = std::vector<std::string>;

// For a result that is not rows, the description stands in as the only label, so a failed
// comparison prints the error text.
std::vector<std::string> columns_of(const StatementResult& r) {
  const auto* rows = std::get_if<StatementResult::Rows>(&r.v);
  return rows ? rows->columns : std::vector<std::string>{describe(r)};
}

struct SelectFinish : SelectTest {};

TEST_F(SelectFinish, LinkedItemsReadTheLinkedRow) {
  script("create schema customers =\n    id int64\n    name text\n    note text\nindex by id");
  script("insert customers =\n    id = 1\n    name = Ann\n    note = " + std::string(4000, 'n'));
  script("insert customers =\n    id = 2\n    name = Bob");
  script("create schema orders =\n    id int64\n    customers int64\n    name text\nindex by id");
  script("create schema lines =\n    id int64\n    orders int64\nindex by id");
  script("insert orders =\n    id = 10\n    customers = 1");
  script("insert orders =\n    id = 11\n    customers = 2");
  // Customer 3 does not exist. Order 12 is the dangling link, which must read as Null and still
  // keep its row.
  script("insert orders =\n    id = 12\n    customers = 3");
  script("insert lines =\n    id = 100\n    orders = 10");
  script("insert lines =\n    id = 101\n    orders = 12");
  // The update comes after the orders were inserted, so reading Bo below shows that a link is
  // followed to the current row at select time.
  update_record("customers", "id", Value::int64(2), Row{{"name", Value::text("Bo")}});

  EXPECT_EQ(column("select orders = customers: name\norder by id", "customers:name"),
            (Texts{"Text(\"Ann\")", "Text(\"Bo\")", "Null"}));
  EXPECT_EQ(columns_of(one("select orders = name, id as n")), (Texts{"name", "n"}));
  EXPECT_EQ(columns_of(one("select orders = customers: name")), (Texts{"customers:name"}));
  // Empty braces take the whole linked row as one document. Customer 2 has no note, so the
  // document holds just id and name.
  const StatementResult whole = one("select orders = customers: {}\nfilter .id = 11");
  const auto& whole_rows = std::get<StatementResult::Rows>(whole.v).rows;
  ASSERT_EQ(whole_rows.size(), 1u);
  EXPECT_EQ(canonical_value_text(*result_row_get(whole_rows[0], "customers")),
            "Document({\"id\": Int64(2), \"name\": Text(\"Bo\")})");
  // The orders have a name column of their own that was never filled. It shows as "-", the mark of
  // an absent value, unlike the Null of a broken link, and the customer's name must not slip in.
  EXPECT_EQ(column("select orders = name\norder by id", "name"), (Texts{"-", "-", "-"}));
  EXPECT_EQ(column("select orders = customers: note\nfilter .id = 10", "customers:note"),
            (Texts{value_debug_text(Value::text(std::string(4000, 'n')))}));
  EXPECT_EQ(column("select lines = orders: customers: name\norder by id", "orders:customers:name"),
            (Texts{"Text(\"Ann\")", "Null"}));
  EXPECT_EQ(column("select orders = id as n\norder by -n", "n"), (Texts{"Int64(12)", "Int64(11)", "Int64(10)"}));
  // Two items under one label: the later value, the label listed twice.
  const StatementResult twice = one("select orders = id as k, customers as k\nfilter .id = 10");
  EXPECT_EQ(columns_of(twice), (Texts{"k", "k"}));
  // For order 10 the id is 10 and customers is 1, so reading 1 under k shows that the second item
  // won.
  EXPECT_EQ(column("select orders = id as k, customers as k\nfilter .id = 10", "k"), (Texts{"Int64(1)"}));
}

TEST_F(SelectFinish, OrderDistinctAndLimit) {
  script("create schema P =\n    id int64\n    age int64\nindex by id");
  script("insert P =\n    id = 1\n    age = 30");
  script("insert P =\n    id = 2");
  script("insert P =\n    id = 3\n    age = 20");
  script("insert P =\n    id = 4\n    age = 30");
  script("insert Mixed =\n    id = 1\n    v = 1");
  script("insert Mixed =\n    id = 2\n    v = 1.0");
  script("insert Mixed =\n    id = 3\n    v = 1");
  script("insert Mixed =\n    id = 4\n    v = x");
  // Row 2 has no age and counts as lowest: last when descending, first when ascending. Rows 1 and
  // 4 tie at 30 and stay in that order both ways, so descending is not simply the ascending answer
  // reversed.
  EXPECT_EQ(column("select P = id, age\norder by -age", "id"), (Texts{"Int64(1)", "Int64(4)", "Int64(3)", "Int64(2)"}));
  EXPECT_EQ(column("select P = id, age\norder by age", "id"), (Texts{"Int64(2)", "Int64(3)", "Int64(1)", "Int64(4)"}));
  // age is not in the projection, so ordering by it changes nothing here; sorting on the stored
  // ages would give 2, 3, 1, 4.
  EXPECT_EQ(column("select P = id\norder by age", "id"), (Texts{"Int64(1)", "Int64(2)", "Int64(3)", "Int64(4)"}));
  // Int64 1 and Float64 1.0 stay apart.
  EXPECT_EQ(sorted_column("select Mixed = distinct v", "v"), (Texts{"Float64(1.0)", "Int64(1)", "Text(\"x\")"}));
  EXPECT_EQ(column("select P = id\nlimit 0", "id"), Texts{});
  // Named items give their labels even without rows, whereas the labels of * come from the rows
  // answered, so limit 0 leaves it none.
  EXPECT_EQ(columns_of(one("select P = id\nlimit 0")), Texts{"id"});
  EXPECT_EQ(columns_of(one("select P = *\nlimit 0")), Texts{});
  EXPECT_EQ(columns_of(one("select Mixed = *\nfilter .id = 2")), (Texts{"id", "v"}));
  // The largest unsigned 32-bit value must act as a plain upper bound and not wrap to a small
  // count.
  EXPECT_EQ(column("select P = id\nlimit 4294967295", "id").size(), 4u);
}

TEST_F(SelectFinish, ExactKnnRanking) {
  script("insert V =\n    id = 1\n    emb = [1, 0]");
  script("insert V =\n    id = 2\n    emb = [0, 1]");
  script("insert V =\n    id = 3\n    emb = [2, 2]");
  script("insert V =\n    id = 4\n    emb = [1, 0, 0]");
  script("insert V =\n    id = 5\n    emb = text");
  const StatementResult l2 = one("select V = id, _score\nfilter .emb knn [1, 0] metric l2");
  const auto& rows = std::get<StatementResult::Rows>(l2.v).rows;
  // Rows 4 and 5 drop out without an error: one vector has three dimensions against the query's
  // two, the other value is text.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(value_debug_text(*result_row_get(rows[0], "id")), "Int64(1)");
  // Under l2 a higher score is better: an exact match scores 0 and the farther rows go below it.
  EXPECT_EQ(*result_row_get(rows[0], "_score")->get_if<double>(), 0.0);
  EXPECT_LT(*result_row_get(rows[1], "_score")->get_if<double>(), 0.0);
  // An unknown metric, like the unbound query vector on the next line, yields no ids instead of an
  // unranked list.
  EXPECT_TRUE(column("select V = id\nfilter .emb knn [1, 0] metric hamming", "id").empty());
  EXPECT_TRUE(column("select V = id\nfilter .emb knn $q metric l2", "id").empty());
  // Equal cosine scores keep input order.
  EXPECT_EQ(column("select V = id\nfilter .emb knn [1, 1] metric cosine\nlimit 1", "id"), (Texts{"Int64(3)"}));
}

TEST_F(SelectFinish, HybridRankingFusesVectorAndTextRanks) {
  script("insert H =\n    id = 1\n    emb = [1, 0]\n    body = fox");
  // Both bodies contain fox once, but this one is longer, so it ranks second in text as well as in
  // vector distance.
  script("insert H =\n    id = 2\n    emb = [0, 1]\n    body = fox and many other words here");
  script("insert H =\n    id = 3\n    emb = [1, 0]\n    body = dog");
  const StatementResult r = one("select H = id, _score\nfilter .emb knn [1, 0] metric l2 and match .body against fox");
  const auto& rows = std::get<StatementResult::Rows>(r.v).rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(value_debug_text(*result_row_get(rows[0], "id")), "Int64(1)");
  // Each ranking adds 1 / (60 + rank), so first place in both gives 1/61 + 1/61. The sum is formed
  // in float and then widened; exact equality would break if the expected value were computed in
  // double.
  EXPECT_EQ(*result_row_get(rows[0], "_score")->get_if<double>(), static_cast<double>(1.0f / 61 + 1.0f / 61));
  // Row 3 has the same vector as row 1 but fails the match, so it takes no rank. Were it counted,
  // row 2 would be third by distance and get 1/63 for that part.
  EXPECT_EQ(*result_row_get(rows[1], "_score")->get_if<double>(), static_cast<double>(1.0f / 62 + 1.0f / 62));
}

}  // namespace
}  // namespace zok::test
