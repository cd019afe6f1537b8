// The select pipeline's decisions: where the rows come from, which fast path
// may run, whether joins are reordered, and which stage the items choose.
#include "engine/executor/select_fixture.h"
#include "engine/optimizer/join_order.h"
#include "engine/optimizer/plan_context.h"
#include "engine/select/fast_path_trace.h"
#include "engine/select/select_cache.h"
#include "engine/select/select_paths.h"
#include "zeq/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

namespace zok::test {
namespace {

using Texts = std::vector<std::string>;

// Five users whose ages follow from their ids: 20 + 5 * id gives 25, 30, 35, 40 and 45. A filter
// of .age > 30 therefore keeps ids 3, 4 and 5, and the cities split into rome for 1, 3, 5 and oslo
// for 2, 4. The tests look at the pipeline from two sides: they call its deciding functions on
// parsed statements, and they run selects and read the traces left behind.
struct SelectPipeline : SelectTest {
  void SetUp() override {
    script("create schema Users =\n    id int64\n    name text\n    city text\n    age int64\nindex by id");
    const char* users[][3] = {{"1", "ann", "rome"}, {"2", "bob", "oslo"}, {"3", "cyd", "rome"},
                              {"4", "dan", "oslo"}, {"5", "eve", "rome"}};
    for (const auto& u : users) {
      script(std::string("insert Users =\n    id = ") + u[0] + "\n    name = " + u[1] + "\n    city = " + u[2] +
             "\n    age = " + std::to_string(20 + 5 * std::stoi(u[0])));
    }
  }
};

// Comparing the whole list of results also fails if a second error or a row answer comes along
// with the first. The unknown name is tried both as the source and as a joined table.
TEST_F(SelectPipeline, UnknownNameIsExactlyOneError) {
  EXPECT_EQ(run("select Nope = *"), (Texts{"Error \"схема 'Nope' не найдена\""}));
  EXPECT_EQ(run("select Users = id\njoin Nope on .id = Nope.id"), (Texts{"Error \"схема 'Nope' не найдена\""}));
}

// The shape is decided from the statement alone, so no select is run until the last check. The
// cases fix the precedence: group by wins over window items, and a window item wins over the mix
// error. For example, "name, count * over city" is Window although a plain field stands beside a
// count.
TEST_F(SelectPipeline, ItemKindsChooseTheStage) {
  struct Case {
    std::string text;
    SelectShape shape;
  };
  const Case cases[] = {
      {"select Users = *", SelectShape::Plain},
      {"select Users = id, name as n", SelectShape::Plain},
      {"select Users = count *", SelectShape::Aggregates},
      {"select Users = count *, sum .age as s", SelectShape::Aggregates},
      {"select Users = count *, name", SelectShape::MixError},
      {"select Users = name, count *", SelectShape::MixError},
      {"select Users = count *, Users: name", SelectShape::MixError},
      {"select Users = name, count * over city", SelectShape::Window},
      {"select Users = count *, count * over city", SelectShape::Window},
      {"select Users = name\ngroup by city", SelectShape::Grouped},
      {"select Users = count * over city\ngroup by city", SelectShape::Grouped},
  };
  for (const Case& c : cases) {
    // The && keeps size() from being called on a failed parse, and ASSERT stops the test before
    // front() is reached.
    auto parsed = parse_script(c.text);
    ASSERT_TRUE(parsed && parsed->size() == 1) << c.text;
    const auto& select = std::get<SelectStatement>(parsed->front().node);
    EXPECT_EQ(select_shape(select), c.shape) << c.text;
  }
  // An alias of an alias is neither plain nor aggregate: the plain path.
  SelectStatement nested{.schema = "Users"};
  nested.projection.push_back(ProjectionItem::aliased(ProjectionItem::aliased(ProjectionItem{ProjectionItem::AggCount{"*"}}, "a"), "b"));
  EXPECT_EQ(select_shape(nested), SelectShape::Plain);
  // The doubly aliased count is not seen as an aggregate, so a plain field beside it makes no
  // MixError.
  nested.projection.push_back(ProjectionItem::simple("id"));
  EXPECT_EQ(select_shape(nested), SelectShape::Plain);

  // The same verdict seen from outside: running a statement of shape MixError answers with this
  // error and no rows.
  EXPECT_EQ(run("select Users = count *, name"),
            (Texts{"Error \"агрегации без GROUP BY пока не поддерживают mix с обычными полями\""}));
}

// Each predicate is given the statement and the flags of its source, not the table. That is why
// .emb can be named here although Users has no such field.
TEST_F(SelectPipeline, FastPathConditions) {
  // ASSERT cannot be used in a lambda that returns a value, so a failed parse is recorded with
  // EXPECT and an empty statement is returned, which keeps front() off an empty list.
  auto select_of = [](const std::string& text) {
    auto parsed = parse_script(text);
    EXPECT_TRUE(parsed && parsed->size() == 1) << text;
    if (!parsed || parsed->empty()) return SelectStatement{};
    return std::get<SelectStatement>(parsed->front().node);
  };
  // The flags say what the source name stands for. When both are set, the common table expression
  // hides the schema, so a path that reads the stored table has to refuse.
  const SelectSource stored{.cte = false, .schema = true};
  const SelectSource cte_over_schema{.cte = true, .schema = true};
  // Limit 0 and distinct both turn the hand-off down, even over a stored schema.
  EXPECT_TRUE(aggregate_handoff_applies(select_of("select Users = count *"), stored));
  EXPECT_FALSE(aggregate_handoff_applies(select_of("select Users = count *\nlimit 0"), stored));
  EXPECT_FALSE(aggregate_handoff_applies(select_of("select Users = count *"), cte_over_schema));
  EXPECT_FALSE(aggregate_handoff_applies(select_of("select Users = distinct id"), stored));
  // Grouping through an index takes one group field; with two, the general path has to do the
  // grouping.
  EXPECT_TRUE(index_group_by_applies(select_of("select Users = count *\ngroup by city"), stored));
  EXPECT_FALSE(index_group_by_applies(select_of("select Users = count *\ngroup by city, age"), stored));
  // The key order scan needs a limit, and 0 counts as one. With no limit at all, or with an
  // aggregate among the items, it steps aside.
  EXPECT_TRUE(key_order_scan_applies(select_of("select Users = id, name\norder by -id\nlimit 3"), stored));
  EXPECT_TRUE(key_order_scan_applies(select_of("select Users = id\norder by id\nlimit 0"), stored));
  EXPECT_FALSE(key_order_scan_applies(select_of("select Users = id, count *\norder by id\nlimit 3"), stored));
  EXPECT_FALSE(key_order_scan_applies(select_of("select Users = id\norder by id"), stored));
  const std::string knn = "select Users = id\nfilter .emb knn [1, 0]\nlimit 5";
  // One accepted query, then the reasons for refusal: a common table expression as source, an
  // aggregate, a window item, an order by, distinct, and a filter with no knn clause.
  EXPECT_TRUE(vector_search_applies(select_of(knn), stored));
  EXPECT_FALSE(vector_search_applies(select_of(knn), cte_over_schema));
  EXPECT_FALSE(vector_search_applies(select_of("select Users = count *\nfilter .emb knn [1, 0]\nlimit 5"), stored));
  EXPECT_FALSE(vector_search_applies(select_of("select Users = id, count * over city\nfilter .emb knn [1, 0]"), stored));
  EXPECT_FALSE(vector_search_applies(select_of("select Users = id\nfilter .emb knn [1, 0]\norder by id\nlimit 5"), stored));
  EXPECT_FALSE(vector_search_applies(select_of("select Users = distinct id\nfilter .emb knn [1, 0]"), stored));
  EXPECT_FALSE(vector_search_applies(select_of("select Users = id\nfilter .id = 1"), stored));
}

// Inside the expression Users means the schema; in the select after it, the expression's rows.
// Reading the schema there by mistake would give five names instead of three, and would add id 1
// to the rome rows.
TEST_F(SelectPipeline, RowsComeFromTheCommonTableExpressionOverASchemaOfItsName) {
  const StatementResult r = one("with Users = select Users = *\nfilter .age > 30\nselect Users = name");
  EXPECT_TRUE(select_trace().took(SelectRoad::CteRows));
  EXPECT_FALSE(select_trace().took(SelectRoad::RecordPath));
  const auto& rows = std::get<StatementResult::Rows>(r.v).rows;
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(sorted_column("with Users = select Users = *\nfilter .age > 30\nselect Users = id\nfilter .city = rome", "id"),
            (Texts{"Int64(3)", "Int64(5)"}));
}

// id is the key of the first index of Users, so its distinct values can be answered from keys. For
// city the test checks the answer and not the road: five rows fold into two values.
TEST_F(SelectPipeline, DistinctSkipsTheFastPathsButNotTheKeyOnlyAnswer) {
  EXPECT_EQ(sorted_column("select Users = distinct id", "id"),
            (Texts{"Int64(1)", "Int64(2)", "Int64(3)", "Int64(4)", "Int64(5)"}));
  EXPECT_TRUE(select_trace().took(SelectRoad::KeyOnly));
  EXPECT_EQ(sorted_column("select Users = distinct city", "city"), (Texts{"Text(\"oslo\")", "Text(\"rome\")"}));
}

// Limit 0 gives an empty answer here, while an ungrouped count * with limit 0 still gives its one
// row.
TEST_F(SelectPipeline, OrderByKeyWithLimit) {
  EXPECT_EQ(column("select Users = id, name\norder by -id\nlimit 3", "id"), (Texts{"Int64(5)", "Int64(4)", "Int64(3)"}));
  EXPECT_EQ(column("select Users = id, name\norder by -id\nlimit 0", "id"), Texts{});
}

// The road and the answer of each select of the pipeline's table (the
// three-join row is ThreeJoinsTakeThePlannersOrderAndTheWrittenOrdersRows
// below). Docs: 20 rows with a vector under a vector index, one without.
struct SelectPipelineTable : SelectPipeline {
  // The vector index is made before the inserts, so the inserts have to fill it. The pair (i % 7,
  // i % 3) repeats only after 21 steps, so the 20 vectors all differ; row 8, for example, holds
  // [1, 2, 1, 0.5].
  void SetUp() override {
    SelectPipeline::SetUp();
    // A hit would answer without running the select, and leave no road.
    set_result_cache_enabled(*ex, false);
    script("create schema Docs =\n    id int64\n    emb vector\nindex by id");
    script("create index Docs by emb vector 4");
    for (int i = 0; i < 20; ++i) {
      script(fmt::format("insert Docs =\n    id = {}\n    emb = [{}, {}, 1, 0.5]", i, i % 7, i % 3));
    }
    // The row without a vector tells a count of all rows, 21, from a count of the rows that pass a
    // knn clause, 20.
    script("insert Docs =\n    id = 99");
  }

  // Errors as their text; rows as the listed columns' values joined by "|".
  Texts answer(const StatementResult& r, const Texts& columns, bool sorted) {
    const auto* rows = std::get_if<StatementResult::Rows>(&r.v);
    // An error becomes a list of one text, so a case can compare errors and rows in the same way.
    // The cases that list no columns all expect an error.
    if (!rows) return {describe(r)};
    Texts out;
    for (const ResultRow& row : rows->rows) {
      std::string line;
      for (const std::string& c : columns) {
        const Value* v = result_row_get(row, c);
        line += (line.empty() ? "" : "|") + (v ? value_debug_text(*v) : std::string("-"));
      }
      out.push_back(std::move(line));
    }
    if (sorted) std::sort(out.begin(), out.end());
    return out;
  }
};

// Each case checks the answer together with its traces, so a right answer from the wrong road
// fails too. A fast path that answers leaves roads empty, a select on the general path leaves fast
// empty, and the unknown schema leaves roads, fast and shape all empty.
TEST_F(SelectPipelineTable, EachSelectTakesItsRoadToItsAnswer) {
  using Road = SelectRoad;
  using Shape = SelectShape;
  struct Case {
    std::string text;
    std::vector<Road> roads;          // the general path's roads, in order
    std::optional<FastPath> fast;     // the fast path that answered
    std::optional<Shape> shape;       // the shaping stage of step 10
    Texts columns;
    bool sorted;                      // rows in no set order
    Texts want;
  };
  const std::string mix = "Error \"агрегации без GROUP BY пока не поддерживают mix с обычными полями\"";
  const Case cases[] = {
      {"select Nope = *", {}, {}, {}, {}, false, {"Error \"схема 'Nope' не найдена\""}},
      // The rows of the expression, never the aggregate hand-off over the
      // schema of the same name.
      {"with Users = select Users = *\nfilter .age > 30\nselect Users = count *", {Road::CteRows}, {},
       Shape::Aggregates, {"count(*)"}, false, {"Int64(3)"}},
      {"with Users = select Users = *\nfilter .age > 30\nselect Users = count *, name", {Road::CteRows}, {},
       Shape::MixError, {}, false, {mix}},
      {"select Users = distinct id", {Road::KeyOnly}, {}, {}, {"id"}, true,
       {"Int64(1)", "Int64(2)", "Int64(3)", "Int64(4)", "Int64(5)"}},
      // A limit of 0 keeps the hand-off away; step 10c answers one row.
      {"select Users = count *\nlimit 0", {Road::RecordPath}, {}, Shape::Aggregates, {"count(*)"}, false,
       {"Int64(5)"}},
      {"select Users = count *\nfilter .city = rome\nlimit 1", {Road::RecordPath}, {}, Shape::Aggregates,
       {"count(*)"}, false, {"Int64(3)"}},
      {"select Users = count *", {}, FastPath::KeyIndexCount, {}, {"count(*)"}, false, {"Int64(5)"}},
      {"select Users = count *, name", {Road::RecordPath}, {}, Shape::MixError, {}, false, {mix}},
      {"select Users = name, count * over city", {Road::RecordPath}, {}, Shape::Window,
       {"name", "count(*) over city"}, true,
       {"Text(\"ann\")|Int64(3)", "Text(\"bob\")|Int64(2)", "Text(\"cyd\")|Int64(3)", "Text(\"dan\")|Int64(2)",
        "Text(\"eve\")|Int64(3)"}},
      {"select Users = name\ngroup by city", {Road::RecordPath}, {}, Shape::Grouped, {}, false,
       {"Error \"GROUP BY без агрегаций пока не поддерживается\""}},
      // Every Docs row holding a vector passes the Knn clause; the limit
      // does not cut the one aggregate row, and the index is not asked.
      {"select Docs = count *\nfilter .emb knn $q\nlimit 5", {Road::RecordPath}, {}, Shape::Aggregates,
       {"count(*)"}, false, {"Int64(20)"}},
      {"select Docs = id\nfilter .emb knn $q\nlimit 5", {Road::VectorSearch}, {}, {}, {"id"}, true, {}},
      {"select Users = id, name\norder by -id\nlimit 3", {}, FastPath::KeyOrderScan, {}, {"id", "name"}, false,
       {"Int64(5)|Text(\"eve\")", "Int64(4)|Text(\"dan\")", "Int64(3)|Text(\"cyd\")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Cleared before each case, so that an answer noted by an earlier fast path cannot be taken
    // for one of this case.
    fast_path_trace() = FastPathTrace{};
    // The map is moved into the run and so must be built anew for each case. Cases that do not
    // mention $q are given it as well.
    NameMap<Value> params;
    params.emplace("q", Value::vector({1.0f, 0.0f, 1.0f, 0.5f}));
    const std::vector<StatementResult> r = run_script_with_params(*ex, c.text, std::move(params));
    ASSERT_EQ(r.size(), 1u);
    const Texts got = answer(r.front(), c.columns, c.sorted);
    // The vector search case leaves want empty and is checked by its limit of 5 alone.
    if (c.roads == std::vector<Road>{Road::VectorSearch}) {
      EXPECT_EQ(got.size(), 5u);  // the nearest five, whichever they are
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(select_trace().roads, c.roads);
    EXPECT_EQ(fast_path_trace().answered, c.fast);
    EXPECT_EQ(select_trace().shape, c.shape);
  }
}

// user_id = 1 + i % 5 gives each of the five users eight of the 40 orders: i = 5 goes to user 1, i
// = 6 to user 2. Each user has one city and each city one country, so the three joins neither drop
// nor multiply rows.
struct SelectJoinOrder : SelectPipeline {
  void SetUp() override {
    SelectPipeline::SetUp();
    script("create schema Cities =\n    city text\n    country text\nindex by city");
    script("create schema Countries =\n    country text\n    region text");
    script("create schema Orders =\n    id int64\n    user_id int64\n    total int64\nindex by id");
    script("insert Cities =\n    city = rome\n    country = it");
    script("insert Cities =\n    city = oslo\n    country = no");
    script("insert Countries =\n    country = it\n    region = south");
    script("insert Countries =\n    country = no\n    region = north");
    for (int i = 1; i <= 40; ++i) {
      script("insert Orders =\n    id = " + std::to_string(i) + "\n    user_id = " + std::to_string(1 + i % 5) +
             "\n    total = " + std::to_string(i * 3));
    }
    // Run after the inserts, so that what the planner learns describes the filled tables. Cities
    // and Countries are not analyzed.
    script("analyze Orders");
    script("analyze Users");
  }
};

// The joins form a chain: Orders has no city, so the join to Cities needs the .city that Users
// brings, and the join to Countries needs the .country that Cities brings.
TEST_F(SelectJoinOrder, ThreeJoinsTakeThePlannersOrderAndTheWrittenOrdersRows) {
  const std::string joins =
      "join Users on .user_id = Users.id\njoin Cities on .city = Cities.city\njoin Countries on .country = "
      "Countries.country";
  const std::string q = "select Orders = id, name, region\n" + joins;
  const Texts got = sorted_column(q, "region");
  ASSERT_EQ(got.size(), 40u);
  // Copied at once, because the selects further down overwrite the trace.
  const Texts order = select_trace().join_order;

  auto parsed = parse_script(q);
  ASSERT_TRUE(parsed);
  const auto& select = std::get<SelectStatement>(parsed->front().node);
  // The planner is asked again with the same schema and joins, and its answer is compared with the
  // order the select took. No order is written out here, so the test still holds if the planner
  // comes to prefer another one.
  const PlanningContext ctx = build_planning_context(*ex, *find_schema(*ex, "Orders"));
  Texts planned;
  for (const JoinClause& j : optimize_join_order("Orders", select.joins, ctx)) planned.push_back(j.table);
  EXPECT_EQ(order, planned);

  // The rows of a common table expression are joined in the written order.
  const std::string cte = "with O = select Orders = *\nselect O = id, name, region\n" + joins;
  EXPECT_EQ(sorted_column(cte, "region"), got);
  EXPECT_EQ(select_trace().join_order, (Texts{"Users", "Cities", "Countries"}));
  // Columns are compared one at a time and sorted, since another join order may return the same
  // rows in another sequence.
  EXPECT_EQ(sorted_column(cte, "name"), sorted_column(q, "name"));
  EXPECT_EQ(sorted_column(cte, "id"), sorted_column(q, "id"));

  // One join keeps its place.
  one("select Orders = id, name\njoin Users on .user_id = Users.id");
  EXPECT_EQ(select_trace().join_order, (Texts{"Users"}));
}

}  // namespace
}  // namespace zok::test
