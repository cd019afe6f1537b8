// The select pipeline's decisions: where the rows come from, which fast path
// may run, whether joins are reordered, and which stage the items choose.
#include "engine/executor/select_fixture.h"
#include "engine/optimizer/join_order.h"
#include "engine/optimizer/plan_context.h"
#include "engine/select/select_paths.h"
#include "zeq/parser.h"

#include <string>

namespace zok::test {
namespace {

using Texts = std::vector<std::string>;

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

TEST_F(SelectPipeline, UnknownNameIsExactlyOneError) {
  EXPECT_EQ(run("select Nope = *"), (Texts{"Error \"схема 'Nope' не найдена\""}));
  EXPECT_EQ(run("select Users = id\njoin Nope on .id = Nope.id"), (Texts{"Error \"схема 'Nope' не найдена\""}));
}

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
    auto parsed = parse_script(c.text);
    ASSERT_TRUE(parsed && parsed->size() == 1) << c.text;
    const auto& select = std::get<SelectStatement>(parsed->front().node);
    EXPECT_EQ(select_shape(select), c.shape) << c.text;
  }
  // An alias of an alias is neither plain nor aggregate: the plain path.
  SelectStatement nested{.schema = "Users"};
  nested.projection.push_back(ProjectionItem::aliased(ProjectionItem::aliased(ProjectionItem{ProjectionItem::AggCount{"*"}}, "a"), "b"));
  EXPECT_EQ(select_shape(nested), SelectShape::Plain);
  nested.projection.push_back(ProjectionItem::simple("id"));
  EXPECT_EQ(select_shape(nested), SelectShape::Plain);

  EXPECT_EQ(run("select Users = count *, name"),
            (Texts{"Error \"агрегации без GROUP BY пока не поддерживают mix с обычными полями\""}));
}

TEST_F(SelectPipeline, FastPathConditions) {
  auto select_of = [](const std::string& text) {
    auto parsed = parse_script(text);
    EXPECT_TRUE(parsed && parsed->size() == 1) << text;
    if (!parsed || parsed->empty()) return SelectStatement{};
    return std::get<SelectStatement>(parsed->front().node);
  };
  const SelectSource stored{.cte = false, .schema = true};
  const SelectSource cte_over_schema{.cte = true, .schema = true};
  EXPECT_TRUE(aggregate_handoff_applies(select_of("select Users = count *"), stored));
  EXPECT_FALSE(aggregate_handoff_applies(select_of("select Users = count *\nlimit 0"), stored));
  EXPECT_FALSE(aggregate_handoff_applies(select_of("select Users = count *"), cte_over_schema));
  EXPECT_FALSE(aggregate_handoff_applies(select_of("select Users = distinct id"), stored));
  EXPECT_TRUE(index_group_by_applies(select_of("select Users = count *\ngroup by city"), stored));
  EXPECT_FALSE(index_group_by_applies(select_of("select Users = count *\ngroup by city, age"), stored));
  EXPECT_TRUE(key_order_scan_applies(select_of("select Users = id, name\norder by -id\nlimit 3"), stored));
  EXPECT_TRUE(key_order_scan_applies(select_of("select Users = id\norder by id\nlimit 0"), stored));
  EXPECT_FALSE(key_order_scan_applies(select_of("select Users = id, count *\norder by id\nlimit 3"), stored));
  EXPECT_FALSE(key_order_scan_applies(select_of("select Users = id\norder by id"), stored));
  const std::string knn = "select Users = id\nfilter .emb knn [1, 0]\nlimit 5";
  EXPECT_TRUE(vector_search_applies(select_of(knn), stored));
  EXPECT_FALSE(vector_search_applies(select_of(knn), cte_over_schema));
  EXPECT_FALSE(vector_search_applies(select_of("select Users = count *\nfilter .emb knn [1, 0]\nlimit 5"), stored));
  EXPECT_FALSE(vector_search_applies(select_of("select Users = id, count * over city\nfilter .emb knn [1, 0]"), stored));
  EXPECT_FALSE(vector_search_applies(select_of("select Users = id\nfilter .emb knn [1, 0]\norder by id\nlimit 5"), stored));
  EXPECT_FALSE(vector_search_applies(select_of("select Users = distinct id\nfilter .emb knn [1, 0]"), stored));
  EXPECT_FALSE(vector_search_applies(select_of("select Users = id\nfilter .id = 1"), stored));
}

TEST_F(SelectPipeline, RowsComeFromTheCommonTableExpressionOverASchemaOfItsName) {
  const StatementResult r = one("with Users = select Users = *\nfilter .age > 30\nselect Users = name");
  EXPECT_TRUE(select_trace().took(SelectRoad::CteRows));
  EXPECT_FALSE(select_trace().took(SelectRoad::RecordPath));
  const auto& rows = std::get<StatementResult::Rows>(r.v).rows;
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(sorted_column("with Users = select Users = *\nfilter .age > 30\nselect Users = id\nfilter .city = rome", "id"),
            (Texts{"Int64(3)", "Int64(5)"}));
}

TEST_F(SelectPipeline, DistinctSkipsTheFastPathsButNotTheKeyOnlyAnswer) {
  EXPECT_EQ(sorted_column("select Users = distinct id", "id"),
            (Texts{"Int64(1)", "Int64(2)", "Int64(3)", "Int64(4)", "Int64(5)"}));
  EXPECT_TRUE(select_trace().took(SelectRoad::KeyOnly));
  EXPECT_EQ(sorted_column("select Users = distinct city", "city"), (Texts{"Text(\"oslo\")", "Text(\"rome\")"}));
}

TEST_F(SelectPipeline, OrderByKeyWithLimit) {
  EXPECT_EQ(column("select Users = id, name\norder by -id\nlimit 3", "id"), (Texts{"Int64(5)", "Int64(4)", "Int64(3)"}));
  EXPECT_EQ(column("select Users = id, name\norder by -id\nlimit 0", "id"), Texts{});
}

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
    script("analyze Orders");
    script("analyze Users");
  }
};

TEST_F(SelectJoinOrder, ThreeJoinsTakeThePlannersOrderAndTheWrittenOrdersRows) {
  const std::string joins =
      "join Users on .user_id = Users.id\njoin Cities on .city = Cities.city\njoin Countries on .country = "
      "Countries.country";
  const std::string q = "select Orders = id, name, region\n" + joins;
  const Texts got = sorted_column(q, "region");
  ASSERT_EQ(got.size(), 40u);
  const Texts order = select_trace().join_order;

  auto parsed = parse_script(q);
  ASSERT_TRUE(parsed);
  const auto& select = std::get<SelectStatement>(parsed->front().node);
  const PlanningContext ctx = build_planning_context(*ex, *find_schema(*ex, "Orders"));
  Texts planned;
  for (const JoinClause& j : optimize_join_order("Orders", select.joins, ctx)) planned.push_back(j.table);
  EXPECT_EQ(order, planned);

  // The rows of a common table expression are joined in the written order.
  const std::string cte = "with O = select Orders = *\nselect O = id, name, region\n" + joins;
  EXPECT_EQ(sorted_column(cte, "region"), got);
  EXPECT_EQ(select_trace().join_order, (Texts{"Users", "Cities", "Countries"}));
  EXPECT_EQ(sorted_column(cte, "name"), sorted_column(q, "name"));
  EXPECT_EQ(sorted_column(cte, "id"), sorted_column(q, "id"));

  // One join keeps its place.
  one("select Orders = id, name\njoin Users on .user_id = Users.id");
  EXPECT_EQ(select_trace().join_order, (Texts{"Users"}));
}

}  // namespace
}  // namespace zok::test
