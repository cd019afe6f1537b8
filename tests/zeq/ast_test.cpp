/*
 * Checks the syntax tree types through the texts they print. Trees are built with the factory
 * functions, turned into text by debug_text or format_filter_expr, and compared with exact strings
 * or sizes. The same texts serve as fingerprints in the copy tests: a tree is printed before and
 * after its copy is changed, and the two must agree. Other tests build very deep trees to show
 * that no operation on them depends on the call stack, and pin the numbers of the node kinds.
 */
#include "zeq/ast.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zok {
namespace {

// Builds a single comparison, the leaf that the larger filters here are made of.
FilterExpr cmp(std::string field, CmpOp op, Literal value) {
  return FilterExpr::clause(FilterClause{std::move(field), op, std::move(value)});
}

// Wraps a bare node, for the item forms that these tests build without a factory function.
ProjectionItem item(ProjectionItem::Node node) { return ProjectionItem{std::move(node)}; }

TEST(SyntaxTreeDebugText, FiltersAndLiterals) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The texts are produced while this table is built. A float keeps its decimal point (2.0), so it
  // cannot be taken for an integer; 0.1f prints in its short form; quotes and line breaks are
  // escaped. A match against a parameter prints an empty query followed by an extra param field.
  const Case cases[] = {
      {debug_text(cmp("age", CmpOp::Gt, Literal::integer(5))),
       "Clause(FilterClause { field: \"age\", op: Gt, value: Integer(5) })"},
      {debug_text(std::optional<FilterExpr>{}), "None"},
      {debug_text(std::optional<FilterExpr>(cmp("a", CmpOp::Eq, Literal::null()))),
       "Some(Clause(FilterClause { field: \"a\", op: Eq, value: Null }))"},
      {debug_text(FilterExpr::make_and(cmp("a", CmpOp::Eq, Literal::integer(1)),
                                       cmp("b", CmpOp::NotEq, Literal::text("x y")))),
       "And(Clause(FilterClause { field: \"a\", op: Eq, value: Integer(1) }), "
       "Clause(FilterClause { field: \"b\", op: NotEq, value: Text(\"x y\") }))"},
      {debug_text(FilterExpr::make_or(
           FilterExpr::make_not(cmp("a", CmpOp::Lt, Literal::floating(2.0))),
           cmp("count(*)", CmpOp::LtEq, Literal::param("n")))),
       "Or(Not(Clause(FilterClause { field: \"a\", op: Lt, value: Float(2.0) })), "
       "Clause(FilterClause { field: \"count(*)\", op: LtEq, value: Param(\"n\") }))"},
      {debug_text(FilterExpr::exists("Orders", std::nullopt)),
       "Exists { schema: \"Orders\", filter: None }"},
      {debug_text(FilterExpr::exists("Orders", cmp("c", CmpOp::GtEq, Literal::boolean(true)))),
       "Exists { schema: \"Orders\", filter: Some(Clause(FilterClause { field: \"c\", op: GtEq, "
       "value: Bool(true) })) }"},
      {debug_text(FilterExpr::match("body", "quick fox", true)),
       "Match { field: \"body\", query: \"quick fox\", phrase: true }"},
      {debug_text(FilterExpr::match_param("body", "q")),
       "Match { field: \"body\", query: \"\", phrase: false, param: \"q\" }"},
      {debug_text(FilterExpr::knn("v", Literal::vector({1.0f, -2.5f, 0.1f}), "L2")),
       "Knn { field: \"v\", query: Vector([1.0, -2.5, 0.1]), metric: \"L2\" }"},
      {debug_text(FilterExpr::knn("v", Literal::param("vec"), "cosine")),
       "Knn { field: \"v\", query: Param(\"vec\"), metric: \"cosine\" }"},
      {debug_text(Literal::ident("Bob")), "Ident(\"Bob\")"},
      {debug_text(Literal::text("say \"hi\"\n")), "Text(\"say \\\"hi\\\"\\n\")"},
      {debug_text(Literal::integer(-9)), "Integer(-9)"},
      {debug_text(Literal::floating(0.5)), "Float(0.5)"},
      {debug_text(Literal::boolean(false)), "Bool(false)"},
      {debug_text(Literal::vector({})), "Vector([])"},
      {debug_text(CmpOp::Eq) + debug_text(CmpOp::NotEq) + debug_text(CmpOp::Lt) +
           debug_text(CmpOp::Gt) + debug_text(CmpOp::LtEq) + debug_text(CmpOp::GtEq),
       "EqNotEqLtGtLtEqGtEq"},
      {debug_text(FilterClause{"x", CmpOp::Eq, Literal::ident("y")}),
       "FilterClause { field: \"x\", op: Eq, value: Ident(\"y\") }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SyntaxTreeDebugText, SelectItemsAndLists) {
  using P = ProjectionItem;
  struct Case {
    ProjectionItem item;
    std::string want;
  };
  // Wrappers print the item they hold in full, so a window over an aliased sum shows three levels.
  // A shape prints its fields as a list, which may hold further linked items or nothing.
  const Case cases[] = {
      {P::simple("name"), "Simple(\"name\")"},
      {item(P::Linked{"customer", "name"}), "Linked { table: \"customer\", field: \"name\" }"},
      {item(P::LinkedMulti{"customer", {"name", "email"}}),
       "LinkedMulti { table: \"customer\", fields: [\"name\", \"email\"] }"},
      {item(P::LinkedPath{{"customer", "address"}, "city"}),
       "LinkedPath { path: [\"customer\", \"address\"], field: \"city\" }"},
      {item(P::Shape{"customer", {P::simple("name"), item(P::Linked{"address", "city"})}}),
       "Shape { table: \"customer\", fields: [Simple(\"name\"), Linked { table: \"address\", "
       "field: \"city\" }] }"},
      {item(P::Shape{"c", {}}), "Shape { table: \"c\", fields: [] }"},
      {item(P::AggCount{"*"}), "AggCount { field: \"*\" }"},
      {P::aliased(item(P::AggSum{"x"}), "total"),
       "Aliased { field: AggSum { field: \"x\" }, alias: \"total\" }"},
      {item(P::AggAvg{"a"}), "AggAvg { field: \"a\" }"},
      {item(P::AggMax{"a"}), "AggMax { field: \"a\" }"},
      {item(P::AggMin{"a"}), "AggMin { field: \"a\" }"},
      {P::window(P::aliased(item(P::AggSum{"price"}), "total"), "region"),
       "WindowAgg { agg: Aliased { field: AggSum { field: \"price\" }, alias: \"total\" }, "
       "partition_by: \"region\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.item), c.want);

  EXPECT_EQ(debug_text(std::vector<ProjectionItem>{}), "[]");
  EXPECT_EQ(debug_text(std::vector<ProjectionItem>{P::simple("a"), P::simple("b")}),
            "[Simple(\"a\"), Simple(\"b\")]");
  // Lists of names quote each entry, which keeps a comma inside a name apart from the separator.
  EXPECT_EQ(debug_text(std::vector<std::string>{"-price", "name"}), "[\"-price\", \"name\"]");
  EXPECT_EQ(debug_text(std::optional<uint32_t>{}), "None");
  EXPECT_EQ(debug_text(std::optional<uint32_t>{10}), "Some(10)");
  EXPECT_EQ(debug_text(std::string_view("a\"b")), "\"a\\\"b\"");
}

// The caches key on these texts, so values that differ must print
// differently, also where the display forms coincide.
TEST(SyntaxTreeDebugText, DifferentValuesGiveDifferentTexts) {
  // Neighbours in this list differ in one respect: the literal's type, quotes inside a text, a
  // query against a parameter of the same name, the phrase flag, or the grouping of the same three
  // clauses. An empty parameter name must still print differently from an empty query.
  const std::vector<FilterExpr> exprs = {
      cmp("a", CmpOp::Eq, Literal::integer(1)),
      cmp("a", CmpOp::Eq, Literal::floating(1.0)),
      cmp("a", CmpOp::Eq, Literal::text("1")),
      cmp("a", CmpOp::Eq, Literal::ident("1")),
      cmp("a", CmpOp::Eq, Literal::param("1")),
      cmp("a", CmpOp::Eq, Literal::vector({1.0f})),
      cmp("a", CmpOp::Eq, Literal::text("a, b")),
      cmp("a", CmpOp::Eq, Literal::text("a\", \"b")),
      FilterExpr::match("b", "", false),
      FilterExpr::match_param("b", ""),
      FilterExpr::match("b", "q", false),
      FilterExpr::match_param("b", "q"),
      FilterExpr::match("b", "q", true),
      FilterExpr::exists("T", std::nullopt),
      FilterExpr::exists("T", cmp("a", CmpOp::Eq, Literal::integer(1))),
      FilterExpr::make_and(cmp("a", CmpOp::Eq, Literal::integer(1)),
                           cmp("b", CmpOp::Eq, Literal::integer(1))),
      FilterExpr::make_or(cmp("a", CmpOp::Eq, Literal::integer(1)),
                          cmp("b", CmpOp::Eq, Literal::integer(1))),
      FilterExpr::make_and(FilterExpr::make_and(cmp("a", CmpOp::Eq, Literal::integer(1)),
                                                cmp("b", CmpOp::Eq, Literal::integer(1))),
                           cmp("c", CmpOp::Eq, Literal::integer(1))),
      FilterExpr::make_and(cmp("a", CmpOp::Eq, Literal::integer(1)),
                           FilterExpr::make_and(cmp("b", CmpOp::Eq, Literal::integer(1)),
                                                cmp("c", CmpOp::Eq, Literal::integer(1)))),
  };
  std::vector<std::string> texts;
  for (const auto& e : exprs) texts.push_back(debug_text(e));
  // Compares each pair once, 171 pairs for the 19 expressions; the message gives the two positions
  // in the list.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      EXPECT_NE(texts[i], texts[j]) << i << " and " << j;
    }
  }
}

TEST(SyntaxTreeCopy, CopyOfWithIsIndependent) {
  SelectStatement cte;
  cte.schema = "Orders";
  cte.filter = cmp("total", CmpOp::Gt, Literal::integer(5));
  cte.order_by = {"-total"};
  SelectStatement body;
  body.schema = "recent";
  body.projection = {ProjectionItem::simple("id")};
  // Both sub-statements sit in a Box, so a copy that shared the boxes would let the changes below
  // show through in the original.
  Statement with{Statement::With{"recent", Box<Statement>(Statement{std::move(cte)}),
                                 Box<Statement>(Statement{std::move(body)})}};

  // The changes to this copy reach each level: the name, a string field, a literal inside the
  // optional filter, and the two lists.
  Statement copy = with;
  auto& copied = std::get<Statement::With>(copy.node);
  auto& copied_cte = std::get<SelectStatement>(copied.cte->node);
  copied.name = "other";
  copied_cte.schema = "Changed";
  // This literal lies deepest, behind the box, the select and its filter.
  std::get<FilterExpr::Clause>(copied_cte.filter->node).clause.value = Literal::integer(99);
  copied_cte.order_by.push_back("x");
  std::get<SelectStatement>(copied.body->node).projection.clear();

  const auto& original = std::get<Statement::With>(with.node);
  const auto& original_cte = std::get<SelectStatement>(original.cte->node);
  EXPECT_EQ(original.name, "recent");
  EXPECT_EQ(original_cte.schema, "Orders");
  EXPECT_EQ(debug_text(original_cte.filter),
            "Some(Clause(FilterClause { field: \"total\", op: Gt, value: Integer(5) }))");
  EXPECT_EQ(original_cte.order_by, std::vector<std::string>{"-total"});
  EXPECT_EQ(std::get<SelectStatement>(original.body->node).projection.size(), 1u);
  // The copy still holds the same kind of statement after its parts have been changed.
  EXPECT_EQ(copy.kind(), StatementKind::With);
}

TEST(SyntaxTreeCopy, CopyOfFilterTreeIsIndependent) {
  // Covers a child under Not, two children under And, and the optional filter of Exists, so each
  // way of holding a sub-tree shown here gets copied.
  FilterExpr original = FilterExpr::make_and(
      FilterExpr::make_not(cmp("a", CmpOp::Eq, Literal::text("x"))),
      FilterExpr::exists("T", cmp("b", CmpOp::Lt, Literal::integer(3))));
  const std::string before = debug_text(original);
  FilterExpr copy = original;
  EXPECT_EQ(debug_text(copy), before);
  auto& exists = std::get<FilterExpr::Exists>(std::get<FilterExpr::And>(copy.node).right->node);
  std::get<FilterExpr::Clause>(exists.filter->node).clause.field = "changed";
  // Replaces the whole node behind the pointer, where the change above only edited a field in
  // place.
  auto& not_node = std::get<FilterExpr::Not>(std::get<FilterExpr::And>(copy.node).left->node);
  *not_node.inner = FilterExpr::match("f", "q", false);
  EXPECT_EQ(debug_text(original), before);
  EXPECT_NE(debug_text(copy), before);

  // Copy assignment over an existing tree, and self-assignment.
  FilterExpr target = cmp("z", CmpOp::Eq, Literal::null());
  // target already owns a tree of its own, which has to be replaced completely.
  target = original;
  EXPECT_EQ(debug_text(target), before);
  const FilterExpr& alias = target;
  // Source and target are the same object, so an assignment that cleared the target before copying
  // would lose the tree.
  target = alias;
  EXPECT_EQ(debug_text(target), before);
}

TEST(SyntaxTreeCopy, MoveAssigningAChildIntoItsParentIsSafe) {
  FilterExpr tree = FilterExpr::make_not(
      FilterExpr::make_and(cmp("a", CmpOp::Eq, Literal::integer(1)),
                           FilterExpr::make_not(cmp("b", CmpOp::Eq, Literal::integer(2)))));
  // The source lives inside the tree being assigned to. If the assignment destroyed the old node
  // first, the child would be gone before it was taken. Here Not(And(a, Not(b))) becomes And(a,
  // Not(b)).
  tree = std::move(*std::get<FilterExpr::Not>(tree.node).inner);
  EXPECT_EQ(debug_text(tree),
            "And(Clause(FilterClause { field: \"a\", op: Eq, value: Integer(1) }), "
            "Not(Clause(FilterClause { field: \"b\", op: Eq, value: Integer(2) })))");
  // The same again through the right child of an And, which leaves Not(b) and discards the left
  // clause.
  tree = std::move(*std::get<FilterExpr::And>(tree.node).right);
  EXPECT_EQ(debug_text(tree), "Not(Clause(FilterClause { field: \"b\", op: Eq, value: Integer(2) }))");
}

constexpr int kHostileDepth = 1'000'000;

// Counts the nodes along the left-most path, without recursion.
int left_depth(const FilterExpr& root) {
  // Starts at 1 because the root counts too: a leaf under n wrappers gives n + 1.
  int depth = 1;
  const FilterExpr* e = &root;
  for (;;) {
    if (const auto* n = std::get_if<FilterExpr::Not>(&e->node)) {
      e = n->inner.get();
    } else if (const auto* a = std::get_if<FilterExpr::And>(&e->node)) {
      // Only the left side is followed, so the chain under test has to grow on the left.
      e = a->left.get();
    } else if (const auto* x = std::get_if<FilterExpr::Exists>(&e->node); x && x->filter) {
      e = x->filter.get();
    } else {
      // Reached at any other node, and also at an Exists without a filter.
      return depth;
    }
    ++depth;
  }
}

// A script can nest filters as deep as it is long; copying, printing and
// destroying such a tree must not use the call stack for its depth.
TEST(SyntaxTreeCopy, MillionDeepTreesCopyPrintAndDestroy) {
  struct Case {
    const char* name;
    int depth;
    FilterExpr (*wrap)(FilterExpr);
    std::size_t format_size;  // of format_filter_expr, from the forms' lengths
  };
  const std::size_t d = kHostileDepth;
  // Each size is the cost per level times the depth, plus 5 for "a = 0". A level of NOT adds 5
  // characters in front and 1 behind, hence 6 * d + 5 = 6,000,005. A level of AND adds 1 in front
  // and 11 behind, hence 12 * d + 5 = 12,000,005.
  const Case cases[] = {
      {"not chain", kHostileDepth, [](FilterExpr e) { return FilterExpr::make_not(std::move(e)); },
       6 * d + 5},  // "NOT (" ... "a = 0" ... ")"
      {"left-nested and chain", kHostileDepth,
       [](FilterExpr e) {
         return FilterExpr::make_and(std::move(e), cmp("x", CmpOp::Eq, Literal::integer(1)));
       },
       12 * d + 5},  // "(" ... "a = 0" ... " AND x = 1)"
      {"exists chain", kHostileDepth / 10,
       [](FilterExpr e) { return FilterExpr::exists("T", std::optional<FilterExpr>(std::move(e))); },
       8},  // "EXISTS T": the sub-filter is not shown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = std::make_unique<FilterExpr>(cmp("a", CmpOp::Eq, Literal::integer(0)));
    // Moving the tree into its new parent keeps each step cheap; copying it at each level would
    // make the loop quadratic.
    for (int i = 0; i < c.depth; ++i) *tree = c.wrap(std::move(*tree));
    FilterExpr copy = *tree;
    // The original is destroyed before the copy is examined, so a copy that still pointed into it
    // would fail in the checks below.
    tree.reset();
    EXPECT_EQ(left_depth(copy), c.depth + 1);
    EXPECT_EQ(format_filter_expr(copy).size(), c.format_size);
    // The lambdas convert to plain function pointers, which can be compared. Only the first case
    // goes on to debug_text, whose size formula holds for the Not chain alone.
    if (c.wrap == cases[0].wrap) {
      const std::string text = debug_text(copy);
      // "Not(" and ")" add 5 characters per level and the innermost clause takes 62, so the text
      // is 5,000,062 characters long.
      EXPECT_EQ(text.size(), 5 * d + 62);  // "Not(" ... clause ... ")"
      EXPECT_EQ(text.substr(0, 8), "Not(Not(");
    }
  }
}

TEST(SyntaxTreePrinting, DeepNotChainTextIsExact) {
  // Small enough to compare the whole text, where the million-deep test checks only sizes and the
  // first characters.
  constexpr int kDepth = 1000;
  FilterExpr tree = cmp("a", CmpOp::Eq, Literal::integer(1));
  for (int i = 0; i < kDepth; ++i) tree = FilterExpr::make_not(std::move(tree));
  std::string want_debug;
  std::string want_format;
  for (int i = 0; i < kDepth; ++i) {
    want_debug += "Not(";
    want_format += "NOT (";
  }
  want_debug += "Clause(FilterClause { field: \"a\", op: Eq, value: Integer(1) })";
  want_format += "a = 1";
  // Both forms close with one parenthesis per level, so the tail is the same for the two texts.
  want_debug += std::string(kDepth, ')');
  want_format += std::string(kDepth, ')');
  EXPECT_EQ(debug_text(tree), want_debug);
  EXPECT_EQ(format_filter_expr(tree), want_format);
}

TEST(SyntaxTree, KindsFollowTheirOrder) {
  // These numbers are fixed on purpose: inserting a kind ahead of one of them would shift it and
  // fail here.
  EXPECT_EQ(static_cast<int>(FilterExpr::match("f", "q", false).kind()), 5);
  EXPECT_EQ(static_cast<int>(Literal::vector({}).kind()), 7);
  EXPECT_EQ(static_cast<int>(Literal().kind()), static_cast<int>(LiteralKind::Null));
  EXPECT_EQ(static_cast<int>(Statement{Statement::Explain{}}.kind()), 17);
  EXPECT_EQ(static_cast<int>(Statement{Statement::Gc{}}.kind()), 15);
  using P = ProjectionItem;
  // An alias is looked through, so the kind is that of the aggregate inside.
  EXPECT_EQ(P::aliased(item(P::AggSum{"x"}), "t").item_kind(), ProjectionKind::AggSum);
  // A window is not looked through: it reports its own kind although it holds a sum as well.
  EXPECT_EQ(P::window(item(P::AggSum{"x"}), "r").item_kind(), ProjectionKind::WindowAgg);
}

TEST(SyntaxTree, PhraseQueriesHoldWhiteSpace) {
  struct Case {
    const char* query;
    bool phrase;
  };
  // Only white space between the words makes a phrase, and that includes non-ASCII spaces in
  // UTF-8. The literals are split before "b" because b is a hex digit and would otherwise be read
  // as part of the escape.
  const Case cases[] = {
      {"quick fox", true}, {"quick", false}, {"", false}, {"a\tb", true},
      {"a\xC2\xA0" "b", true},  // no-break space
      {"a\xE3\x80\x80" "b", true},  // ideographic space
      {"a\xE2\x80\x8B" "b", false},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(query_is_phrase(c.query), c.phrase) << c.query;
}

}  // namespace
}  // namespace zok
