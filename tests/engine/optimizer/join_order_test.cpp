#include "engine/optimizer/join_order.h"

#include "planner_fixture.h"

namespace zok::test {
namespace {

// Orders (id, customer, product, region_id) of 1,000 rows joins tables whose
// join fields have no index, so every join is a hash join whose cost grows
// with the rows built so far: joining the small tables first is cheaper.
struct Orders {
  SchemaMap catalog;
  NameMap<Value> params;
  NameMap<double> counts;

  Orders() {
    add(table_of("Orders", {field_of("id", FieldTypeTag::Int64), field_of("customer", FieldTypeTag::Int64),
                            field_of("product", FieldTypeTag::Int64), field_of("region_id", FieldTypeTag::Int64)},
                 {}),
        1000);
    add(table_of("Big", {field_of("pid", FieldTypeTag::Int64), field_of("weight", FieldTypeTag::Int64)}, {}), 10000);
    add(table_of("Small", {field_of("cid", FieldTypeTag::Int64), field_of("city", FieldTypeTag::Text)}, {}), 100);
    add(table_of("Tiny", {field_of("rid", FieldTypeTag::Int64), field_of("zone", FieldTypeTag::Text)}, {}), 4);
    add(table_of("Huge", {field_of("hid", FieldTypeTag::Int64), field_of("mass", FieldTypeTag::Int64)}, {}), 100000);
  }
  void add(TableSchema s, double rows) {
    counts.insert_or_assign(s.name, rows);
    const std::string name = s.name;
    catalog.insert_or_assign(name, std::move(s));
  }
  PlanningContext ctx(bool with_catalog = true) {
    PlanningContext c = new_planning_context(catalog.at("Orders"), params, 20, 1000);
    c.row_counts = counts;
    if (with_catalog) c.catalog = &catalog;
    return c;
  }
};

JoinClause big() { return {"Big", "product", "pid"}; }
JoinClause small() { return {"Small", "customer", "cid"}; }
JoinClause tiny() { return {"Tiny", "region_id", "rid"}; }
JoinClause huge() { return {"Huge", "id", "hid"}; }

std::vector<std::string> tables(const std::vector<JoinClause>& joins) {
  std::vector<std::string> out;
  for (const auto& j : joins) out.push_back(j.table);
  return out;
}

TEST(JoinOrderCost, StartsAtATenthOfTheScan) {
  Orders o;
  EXPECT_NEAR(join_order_cost("Orders", {}, o.ctx()), 21, 1e-9);
  // Big then Small: 21 + 47 + 225.2; Small then Big: 21 + 27.2 + 65.
  EXPECT_NEAR(join_order_cost("Orders", {big(), small()}, o.ctx()), 293.2, 1e-6);
  EXPECT_NEAR(join_order_cost("Orders", {small(), big()}, o.ctx()), 113.2, 1e-6);
}

TEST(OptimizeJoinOrder, FirstStrictlyCheaperValidOrder) {
  Orders o;
  struct Case {
    std::vector<JoinClause> written;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{big(), small()}, {"Small", "Big"}},
      {{small(), big()}, {"Small", "Big"}},
      {{big(), small(), tiny()}, {"Tiny", "Small", "Big"}},
      {{huge(), big(), small(), tiny()}, {"Tiny", "Small", "Big", "Huge"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tables(optimize_join_order("Orders", c.written, o.ctx())), c.expected);
  }
}

TEST(OptimizeJoinOrder, WrittenOrderWhenNothingIsSearched) {
  Orders o;
  const std::vector<JoinClause> one{big()};
  EXPECT_EQ(optimize_join_order("Orders", one, o.ctx()), one);
  std::vector<JoinClause> five{huge(), big(), small(), tiny(), {"Small", "customer", "cid"}};
  EXPECT_EQ(optimize_join_order("Orders", five, o.ctx()), five);
  const std::vector<JoinClause> two{big(), small()};
  EXPECT_EQ(optimize_join_order("Orders", two, o.ctx(/*with_catalog=*/false)), two);
}

TEST(OptimizeJoinOrder, TiesKeepTheWrittenOrder) {
  Orders o;
  o.counts.insert_or_assign("Small", 10000);  // Small now costs as Big does
  EXPECT_EQ(optimize_join_order("Orders", {big(), small()}, o.ctx()), (std::vector<JoinClause>{big(), small()}));
}

TEST(OptimizeJoinOrder, LeftFieldOfALaterTableMakesTheOrderInvalid) {
  Orders o;
  // Small is joined on a field of Big: Big must come first, although Small
  // first would be cheaper.
  o.catalog.at("Big").fields.push_back(field_of("buyer", FieldTypeTag::Int64));
  const std::vector<JoinClause> written{big(), {"Small", "buyer", "cid"}};
  EXPECT_EQ(optimize_join_order("Orders", written, o.ctx()), written);
}

TEST(OptimizeJoinOrder, EveryOrderInvalidKeepsTheWrittenOne) {
  Orders o;
  // Each join's left field belongs to its own table.
  const std::vector<JoinClause> written{{"Big", "weight", "pid"}, {"Small", "city", "cid"}};
  EXPECT_EQ(optimize_join_order("Orders", written, o.ctx()), written);
}

TEST(OptimizeJoinOrder, LeftFieldThatNoJoinedTableDeclaresKeepsTheWrittenOrder) {
  // A dynamic customer whose rows carry region: region cannot be joined
  // before customer, yet only the rows show it.
  Orders o;
  o.add(table_of("customer", {}, {btree_index("idx_customer_id", {"id"})}), 10000);
  o.add(table_of("region", {field_of("id", FieldTypeTag::Int64)}, {}), 5);
  const std::vector<JoinClause> written{{"customer", "customer", "id"}, {"region", "region", "id"}};
  EXPECT_EQ(optimize_join_order("Orders", written, o.ctx()), written);

  // The same with a relational customer that does not declare region.
  o.add(table_of("customer", {field_of("id", FieldTypeTag::Int64)}, {}), 10000);
  EXPECT_EQ(optimize_join_order("Orders", written, o.ctx()), written);
}

TEST(OptimizeJoinOrder, TablesSharingAFieldTheBaseLacksKeepTheirOrder) {
  // Both joined tables have name and Orders has none: the bare name comes
  // from whichever is joined first.
  Orders o;
  o.catalog.at("Big").fields.push_back(field_of("name", FieldTypeTag::Text));
  o.catalog.at("Small").fields.push_back(field_of("name", FieldTypeTag::Text));
  const std::vector<JoinClause> written{big(), small()};
  EXPECT_EQ(optimize_join_order("Orders", written, o.ctx()), written);

  // When Orders has name itself, the joined ones never supply it.
  o.catalog.at("Orders").fields.push_back(field_of("name", FieldTypeTag::Text));
  EXPECT_EQ(tables(optimize_join_order("Orders", written, o.ctx())), (std::vector<std::string>{"Small", "Big"}));
}

TEST(OptimizeJoinOrder, DynamicJoinedTableKeepsItsPlace) {
  Orders o;
  o.catalog.at("Small").mode = SchemaMode::Dynamic;
  o.catalog.at("Small").fields.clear();
  o.catalog.at("Small").indexes.push_back(btree_index("idx_small_cid", {"cid"}));
  const std::vector<JoinClause> written{big(), tiny(), small()};
  // Tiny may move ahead of Big; both stay before the dynamic Small.
  EXPECT_EQ(tables(optimize_join_order("Orders", written, o.ctx())), (std::vector<std::string>{"Tiny", "Big", "Small"}));
}

TEST(JoinableFields, DeclaredDefaultKeyAndIndexFields) {
  SchemaMap catalog;
  catalog.emplace("t", table_of("t", {field_of("a", FieldTypeTag::Int64)},
                                {btree_index("i", {"b", "c"}), fts_index("f", "d")}, "k"));
  catalog.emplace("d", table_of("d", {}, {}, "k"));
  EXPECT_EQ(joinable_fields(catalog, "t"), (std::set<std::string, std::less<>>{"a", "b", "c", "d"}));
  EXPECT_EQ(joinable_fields(catalog, "d"), (std::set<std::string, std::less<>>{"k"}));
  EXPECT_TRUE(joinable_fields(catalog, "missing").empty());
}

}  // namespace
}  // namespace zok::test
