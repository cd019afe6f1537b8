#include "engine/optimizer/explain.h"

#include "engine/optimizer/join_key_indexed.h"
#include "engine/optimizer/plan_text.h"
#include "planner_fixture.h"

namespace zok::test {
namespace {

// The plan lines of an answer, or the error message as the only line.
std::vector<std::string> lines_of(const StatementResult& r) {
  // Turning an error into a line lets a test compare refusals and plans in the same way.
  if (const auto* e = std::get_if<StatementResult::Error>(&r.v)) return {"error: " + e->message};
  std::vector<std::string> out;
  const auto& rows = std::get<StatementResult::Rows>(r.v);
  EXPECT_EQ(rows.columns, std::vector<std::string>{"plan"});
  for (const ResultRow& row : rows.rows) {
    EXPECT_TRUE(row.is_single());
    const Value* v = result_row_get(row, "plan");
    // A missing or non-text cell becomes a visible marker, so the comparison fails with a readable
    // difference instead of a null dereference.
    out.push_back(v && v->get_if<std::string>() ? *v->get_if<std::string>() : "<not text>");
  }
  return out;
}

// Matches the whole line including its leading spaces, so the expected text must carry the right
// indentation.
bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct ExplainDb : PlannerDb {
  std::vector<std::string> explain(std::string_view text) {
    Statement st = parse_statement_text(text);
    auto* explain = std::get_if<Statement::Explain>(&st.node);
    // The check does not end the method, because gtest's ASSERT macros need a void function; the
    // early return below keeps a null pointer from being used.
    EXPECT_NE(explain, nullptr) << text;
    if (!explain) return {};
    return lines_of(explain_statement(*ex, std::move(*explain->statement)));
  }

  // Orders (id, customer, ts, total) of 1,000 analysed rows with an index on
  // customer and one on (customer, ts); Items keyed by order_id; customer
  // keyed by id.
  void add_shop() {
    // Two indexes begin with customer, so a filter on that field has both a one-field probe and a
    // composite prefix to choose from.
    add_schema(table_of("Orders",
                        {field_of("id", FieldTypeTag::Int64), field_of("customer", FieldTypeTag::Int64),
                         field_of("ts", FieldTypeTag::Int64), field_of("total", FieldTypeTag::Float64)},
                        {btree_index("idx_orders_customer", {"customer"}),
                         btree_index("idx_orders_customer_ts", {"customer", "ts"})}));
    set_row_count("Orders", 1000);
    add_schema(table_of("Items", {field_of("order_id", FieldTypeTag::Int64), field_of("qty", FieldTypeTag::Int64)},
                        {btree_index("idx_items_order_id", {"order_id"})}));
    // This table has the same name as the customer field of Orders. A linked item such as
    // "customer: name" depends on that, since the join takes the table's name as its left field.
    add_schema(table_of("customer", {field_of("id", FieldTypeTag::Int64), field_of("name", FieldTypeTag::Text)},
                        {btree_index("idx_customer_id", {"id"})}));
  }
};

TEST_F(ExplainDb, SelectOfANewSchema) {
  add_schema(new_table_schema("E", new_page()));
  // A schema without statistics is planned as one row on one page, which gives 0.01 * 1 + 10 * 1 =
  // 10.01.
  EXPECT_EQ(explain("explain select E = *"),
            (std::vector<std::string>{"EXPLAIN", kPlanRule, "Seq Scan: E", "  estimated rows: 1", "  cost: 10.01",
                                      "Buffers:", "  estimated: 1", kPlanRule}));
}

TEST_F(ExplainDb, IndexLinesNameTheKeyFields) {
  add_shop();
  ex->stats["Orders"].distinct.emplace("customer", 100);  // the one-field probe beats the prefix scan
  auto lines = explain("explain select Orders = * filter .customer = 5");
  EXPECT_EQ(lines[2], "Index Scan: Orders.customer");
  EXPECT_EQ(lines[3], "  predicate: Eq");
  EXPECT_EQ(lines[4], "  key: 5");
  // Equality on both fields uses the whole composite key, and the line lists both fields. In the
  // next check only customer is selected, which the index itself holds, so the scan becomes index
  // only.
  EXPECT_EQ(explain("explain select Orders = * filter .customer = 5 and .ts = 7")[2], "Index Scan: Orders.customer,ts");
  EXPECT_EQ(explain("explain select Orders = customer filter .customer = 5")[2], "Index Only Scan: Orders.customer");
}

TEST_F(ExplainDb, BitmapOrKeepsItsRenderedLines) {
  add_schema(table_of("t", {field_of("a", FieldTypeTag::Int64), field_of("b", FieldTypeTag::Int64)},
                      {btree_index("idx_t_a", {"a"}), btree_index("idx_t_b", {"b"})}));
  set_row_count("t", 1000);
  const auto lines = explain("explain select t = * filter .a = 1 or .b = 2 or .a = 3");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 6),
            (std::vector<std::string>{"BitmapOr: 3 arms", "  Index Scan: t.idx_t_a", "  Index Scan: t.idx_t_b",
                                      "  Index Scan: t.idx_t_a"}));
}

TEST_F(ExplainDb, FullTextLineNamesItsField) {
  add_schema(table_of("Docs", {field_of("body", FieldTypeTag::Text)}, {fts_index("fts_docs_body", "body")}));
  EXPECT_EQ(explain("explain select Docs = * filter match .body against fox")[2], "Fts Scan: Docs.body");
}

TEST_F(ExplainDb, UpdateAndDeleteLeadWithTheirWord) {
  add_schema(table_of("Users", {field_of("id", FieldTypeTag::Int64), field_of("n", FieldTypeTag::Int64)},
                      {btree_index("idx_users_id", {"id"})}));
  set_row_count("Users", 1000);
  const auto del = explain("explain delete Users filter .id = 5");
  ASSERT_GE(del.size(), 4u);
  EXPECT_EQ(del[0], "Delete");
  EXPECT_EQ(del[1], "EXPLAIN");
  EXPECT_EQ(del[3], "Index Scan: Users.id");
  EXPECT_TRUE(has_line(del, "  id = 5"));
  EXPECT_EQ(explain("explain update Users filter .id = 5 set n = 1")[0], "Update");
  // A missing schema answers with the error alone, without the leading Delete.
  EXPECT_EQ(explain("explain delete Nope filter .id = 5"), std::vector<std::string>{"error: схема 'Nope' не найдена"});
}

TEST_F(ExplainDb, LinkedItemJoinsItsTable) {
  add_shop();
  const auto lines = explain("explain select Orders = customer: name");
  EXPECT_TRUE(has_line(lines, "  join: IndexNestedLoop -> customer"));
  // Without a key the join is an index nested loop too.
  add_schema(table_of("unkeyed", {}, {}));
  // For a linked item the method does not depend on an index, unlike the explicit joins in the
  // next test.
  EXPECT_TRUE(has_line(explain("explain select Orders = unkeyed: name"), "  join: IndexNestedLoop -> unkeyed"));
}

TEST_F(ExplainDb, ExplicitJoinMethodFollowsTheJoinedKey) {
  add_shop();
  // Both joins go to Items and differ only in the joined field: order_id has a B-tree index and
  // allows a nested loop, while qty has none and needs a hash join.
  EXPECT_TRUE(has_line(explain("explain select Orders = * join Items on .id = Items.order_id"),
                       "  join: IndexNestedLoop -> Items"));
  EXPECT_TRUE(has_line(explain("explain select Orders = * join Items on .id = Items.qty"), "  join: HashJoin -> Items"));
  // A field covered only by a full-text index is no key.
  add_schema(table_of("Notes", {field_of("k", FieldTypeTag::Int64), field_of("body", FieldTypeTag::Text)},
                      {btree_index("idx_notes_k", {"k"}), fts_index("fts_notes_body", "body")}));
  EXPECT_TRUE(has_line(explain("explain select Orders = * join Notes on .id = Notes.body"), "  join: HashJoin -> Notes"));
}

TEST_F(ExplainDb, TwoJoinsInTheChosenOrder) {
  add_shop();
  add_schema(table_of("Big", {field_of("pid", FieldTypeTag::Int64), field_of("weight", FieldTypeTag::Int64)}, {}));
  add_schema(table_of("Small", {field_of("cid", FieldTypeTag::Int64), field_of("city", FieldTypeTag::Text)}, {}));
  // The sizes go against the written order: Big is joined first in the text but has 10,000 rows
  // against 100 in Small. The plan must therefore list Small first. Neither joined field has an
  // index, so both are hash joins.
  set_row_count("Big", 10000);
  set_row_count("Small", 100);
  const auto lines = explain("explain select Orders = * join Big on .ts = Big.pid join Small on .customer = Small.cid");
  const auto big = std::find(lines.begin(), lines.end(), "  join: HashJoin -> Big");
  const auto small = std::find(lines.begin(), lines.end(), "  join: HashJoin -> Small");
  ASSERT_NE(big, lines.end());
  ASSERT_NE(small, lines.end());
  EXPECT_LT(small, big);
}

TEST_F(ExplainDb, CommonTableExpression) {
  add_shop();
  // The inner select is explained on its own first, so its lines can be expected again under the
  // heading, each indented by two spaces.
  const auto cte = explain("explain select Orders = * filter .total > 100");
  const auto lines = explain("explain with recent = select Orders = * filter .total > 100\nselect recent = *");
  std::vector<std::string> expected{"CTE Materialize: recent"};
  for (const auto& line : cte) expected.push_back("  " + line);
  expected.push_back("CTE Scan: recent \u2192 body");
  // The expression's name is not a schema in the catalog, so the body shrinks to this one line,
  // with no cost or row estimate.
  expected.push_back("  CTE Scan: recent");
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(cte[2], "Seq Scan: Orders");

  // A real schema whose scan line holds the expression's name reads as it.
  add_schema(table_of("recent_orders", {}, {}));
  const auto body = explain("explain with recent = select Orders = *\nselect recent_orders = *");
  const auto scan = std::find(body.begin(), body.end(), "CTE Scan: recent \u2192 body");
  ASSERT_NE(scan, body.end());
  // Here the body has a full plan of its own: heading, rule, then the scan line, whose text is
  // replaced by the CTE scan. The remaining lines stay, indented by two more spaces, and the
  // estimate is 1 because recent_orders has no row count.
  EXPECT_EQ(*(scan + 1), "  EXPLAIN");
  EXPECT_EQ(*(scan + 3), "  CTE Scan: recent");
  EXPECT_TRUE(has_line(body, "    estimated rows: 1"));
}

TEST_F(ExplainDb, CommonTableExpressionErrors) {
  add_shop();
  // An error in the inner select becomes the whole answer; no materialize heading is left in front
  // of it.
  EXPECT_EQ(explain("explain with r = select Nope = *\nselect r = *"),
            std::vector<std::string>{"error: схема 'Nope' не найдена"});
  Statement::With with;
  with.name = "r";
  with.cte = Box<Statement>(Statement{parse_select_text("select Orders = *")});
  // The inner select is valid, so the refusal comes from the body. An insert gets the same message
  // there as when it is explained directly.
  with.body = Box<Statement>(Statement{Statement::Insert{"Orders", {}}});
  EXPECT_EQ(lines_of(explain_statement(*ex, Statement{std::move(with)})),
            std::vector<std::string>{"error: EXPLAIN: select, delete, update или with"});
}

TEST_F(ExplainDb, ExistsSubPlans) {
  add_shop();
  set_row_count("Items", 1000);
  const auto lines = explain("explain select Orders = * filter exists Items filter .order_id = 1");
  // The heading is one list entry that begins with a line break, so the search must include it.
  const auto at = std::find(lines.begin(), lines.end(), "\n  Exists: Items");
  ASSERT_NE(at, lines.end());
  // The sub-plan's own lines, its index line as rendered, up to its filter.
  EXPECT_EQ(std::vector<std::string>(at + 1, lines.end()),
            (std::vector<std::string>{"    Index Scan: Items.idx_items_order_id", "      predicate: Eq", "      key: 1",
                                      "      estimated rows: 1000", "      cost: 30.47"}));

  // A missing schema inside exists is no error, unlike a missing main table. Both the plain and
  // the negated form leave just their heading, and that heading is the last entry.
  const auto missing = explain("explain select Orders = * filter exists Nope and not exists Nope");
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "\n  Exists: Nope"), 2);
  EXPECT_EQ(missing.back(), "\n  Exists: Nope");
}

TEST_F(ExplainDb, RefusedStatements) {
  EXPECT_EQ(explain("explain select nope = *"), std::vector<std::string>{"error: схема 'nope' не найдена"});
  // These statements are built directly and not parsed, so the refusal tested is that of
  // explain_statement itself.
  EXPECT_EQ(lines_of(explain_statement(*ex, Statement{Statement::Insert{"t", {}}})),
            std::vector<std::string>{"error: EXPLAIN: select, delete, update или with"});
  EXPECT_EQ(lines_of(explain_statement(*ex, Statement{Statement::Begin{}})),
            std::vector<std::string>{"error: EXPLAIN: select, delete, update или with"});
}

TEST_F(ExplainDb, JoinKeyIndexedOverTheCatalogInEffect) {
  // The first index is a full-text one and the key field k has none, so a lookup that simply took
  // the first index or trusted the key would give a wrong answer.
  add_schema(table_of("t", {}, {fts_index("fts_t_body", "body2"), btree_index("idx_t_a", {"a"}),
                                vector_index("vec_t_v", "v"), fts_index("fts_t_only", "only")},
                      "k"));
  EXPECT_TRUE(join_key_indexed(*ex, "t", "a"));
  // Vector and full-text keys are no values to probe by, and the key field
  // has no tree of its own while the first index is another.
  EXPECT_FALSE(join_key_indexed(*ex, "t", "v"));
  EXPECT_FALSE(join_key_indexed(*ex, "t", "body2"));
  EXPECT_FALSE(join_key_indexed(*ex, "t", "k"));
  EXPECT_FALSE(join_key_indexed(*ex, "t", "only"));  // full-text only
  EXPECT_FALSE(join_key_indexed(*ex, "nope", "a"));
  // A schema staged by a transaction is seen; the committed one is not read then.
  ex->session.staged_catalog = SchemaMap{};
  ex->session.staged_catalog->emplace("s", table_of("s", {}, {}, "k"));
  // A schema with no indexes at all still counts as keyed by its key field. In t the same question
  // about k is answered no, because t has indexes and none of them is on k.
  EXPECT_TRUE(join_key_indexed(*ex, "s", "k"));
  // Once a staged catalog exists it replaces the committed one completely, so t, which is not in
  // it, is no longer found.
  EXPECT_FALSE(join_key_indexed(*ex, "t", "a"));
}

TEST(BuildLogicalPlan, JoinsAsWrittenElseLinkedTablesFirstSeen) {
  const LogicalPlan joined =
      build_logical_plan(parse_select_text("select o = a, u: x join u on .a = u.b join v on .c = v.d limit 3"));
  // The projection also links to u, but explicit joins take over completely: there are two joins,
  // and the linked item adds none.
  ASSERT_EQ(joined.joins.size(), 2u);
  EXPECT_EQ(joined.joins[0].right_table, "u");
  EXPECT_EQ(joined.joins[0].left_field, "a");
  EXPECT_EQ(joined.joins[0].right_field, "b");
  EXPECT_EQ(joined.joins[1].right_table, "v");
  EXPECT_EQ(joined.scan.limit, 3u);
  ASSERT_TRUE(joined.scan.projection.has_value());

  SelectStatement linked = parse_select_text("select o = a");
  linked.projection.push_back(ProjectionItem{ProjectionItem::Linked{"u", "x"}});
  linked.projection.push_back(ProjectionItem{ProjectionItem::LinkedMulti{"v", {"y", "z"}}});
  // The shape repeats u, which adds nothing, and the item for s nested inside it is not followed.
  linked.projection.push_back(ProjectionItem{ProjectionItem::Shape{"u", {ProjectionItem{ProjectionItem::Linked{"s", "q"}}}}});
  // The alias is looked through, and each step of the path counts as a table. Of w, u and q only w
  // and q are new, which gives the order u, v, w, q.
  linked.projection.push_back(ProjectionItem::aliased(ProjectionItem{ProjectionItem::LinkedPath{{"w", "u", "q"}, "f"}}, "p"));
  const LogicalPlan plan = build_logical_plan(linked);
  std::vector<std::string> tables;
  for (const auto& j : plan.joins) {
    tables.push_back(j.right_table);
    // A join made from a linked item uses the table's name as the left field and leaves the right
    // field empty, because the select names no key for it.
    EXPECT_EQ(j.left_field, j.right_table);
    EXPECT_EQ(j.right_field, "");
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"u", "v", "w", "q"}));
}

}  // namespace
}  // namespace zok::test
