// Filter evaluation in selects: clauses, negation, parameters, full-text
// matches and Exists sub-selects, which run once per select.
#include "engine/executor/select_fixture.h"

#include <string>

namespace zok::test {
namespace {

struct SelectFilter : SelectTest {
  void SetUp() override {
    script("create schema T =\n    id int64\n    x int64\n    body text\nindex by id");
    script("insert T =\n    id = 1\n    x = 1\n    body = quick brown fox");
    script("insert T =\n    id = 2\n    body = lazy dog");
    script("insert T =\n    id = 3\n    x = null\n    body = nothing");
    // The body is 5001 characters long with needle as its last word, so the match on it succeeds
    // only if the long value is read to its end.
    script("insert Docs =\n    id = 1\n    body = " + std::string(4994, 'a') + " needle");
  }
  // Returns the matching ids sorted, or the description of a result that is not rows as the only
  // element, so an error shows up in the comparison instead of passing as an empty answer.
  std::vector<std::string> ids(const std::string& filter, NameMap<Value> params = {}) {
    auto r = run_script_with_params(*ex, "select T = id filter " + filter, std::move(params));
    EXPECT_EQ(r.size(), 1u);
    std::vector<std::string> out;
    if (auto* rows = std::get_if<StatementResult::Rows>(&r.front().v)) {
      for (const auto& row : rows->rows) out.push_back(value_debug_text(*result_row_get(row, "id")));
    } else {
      out.push_back(describe(r.front()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

using Ids = std::vector<std::string>;
const Ids kAll{"Int64(1)", "Int64(2)", "Int64(3)"};

TEST_F(SelectFilter, ClausesNegationMatchAndExists) {
  struct Case {
    std::string filter;
    Ids ids;
  };
  // A missing x and a null x differ: .x != 1 takes only row 3, whose x is null, while not .x = 1
  // also takes row 2, where the inner comparison is false. A quoted match is a phrase, so "brown
  // quick" fails on "quick brown fox". Exists does not depend on the outer row, so it keeps all
  // rows or none, and a missing schema counts as empty rather than as an error.
  const Case cases[] = {
      {".x = 1", {"Int64(1)"}},
      {".x != 1", {"Int64(3)"}},
      {"not .x = 1", {"Int64(2)", "Int64(3)"}},
      {".x = $p", {"Int64(3)"}},  // unbound: Null
      {"match .body against fox", {"Int64(1)"}},
      {"match .body against \"brown quick\"", {}},
      {"match .body against \"quick brown\"", {"Int64(1)"}},
      {"exists Docs filter match .body against needle", kAll},
      {"exists Docs filter match .body against haystack", {}},
      {"exists Missing", {}},
      {"not exists Missing", kAll},
      {"exists Docs", kAll},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.filter), c.ids) << c.filter;

  NameMap<Value> q;
  q.emplace("q", Value::text("lazy"));
  EXPECT_EQ(ids("match .body against $q", std::move(q)), (Ids{"Int64(2)"}));
}

TEST_F(SelectFilter, ExistsRunsOncePerSelectAndNotBehindAFalseConjunct) {
  std::string inserts;
  for (int i = 10; i < 1010; ++i) inserts += "insert T =\n    id = " + std::to_string(i) + "\n";
  script(inserts);
  // 1000 inserted rows plus the three from SetUp; a sub-select run per row would count 1003 here,
  // not 1.
  EXPECT_EQ(column("select T = id filter exists Docs", "id").size(), 1003u);
  EXPECT_EQ(select_trace().exists_runs, 1u);
  EXPECT_EQ(column("select T = id filter .id = 99 and not exists Missing", "id"), (Ids{"Int64(99)"}));
  EXPECT_EQ(select_trace().exists_runs, 1u);
  // Ids end at 1009, so .id = 9999 is false on each row and the Exists behind it is never reached.
  EXPECT_TRUE(column("select T = id filter .id = 9999 and not exists Missing", "id").empty());
  EXPECT_EQ(select_trace().exists_runs, 0u);
}

TEST_F(SelectFilter, UnknownSchemaIsAnError) {
  EXPECT_EQ(error_of(one("select Nope = id")), "схема 'Nope' не найдена");
}

TEST_F(SelectFilter, WithBodiesReadTheExpressionRows) {
  // The expression has to project x for the body to filter on it. It yields ids 1 and 2, and id 2
  // passes the negation because it has no x.
  EXPECT_EQ(sorted_column("with small = select T = id, x\nfilter .id < 3\nselect small = id\nfilter not .x = 1", "id"),
            (Ids{"Int64(2)"}));
  // The expression's name shadows a schema of that name.
  EXPECT_EQ(sorted_column("with T = select Docs = id\nselect T = id", "id"), (Ids{"Int64(1)"}));
  // Rows left behind would keep shadowing the real schema T in later selects.
  EXPECT_TRUE(ex->cte_rows.empty());
}

}  // namespace
}  // namespace zok::test
