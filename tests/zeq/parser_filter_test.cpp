/*
 * Checks how filter expressions parse, by comparing the printed form of the tree, or the error
 * text, with a wanted string. Most tests pass an expression through filter_of, which wraps it in a
 * select, runs script_text and cuts the select part off again. The depth tests build long inputs
 * with repeated and look at only the start of the result. The last test calls parse_script itself,
 * to print and copy a tree at the depth limit.
 */
#include "zeq/parser.h"

#include "statement_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zok {
namespace {

using testing::script_text;

// The filter of «select t = *» followed by the expression on the next line.
std::string filter_of(const std::string& expr) {
  const std::string text = script_text("select t = *\nfilter " + expr);
  const std::string head = "select t [] filter ";
  // With position 0, rfind only tests for a prefix. "select t [] filter a=Integer(1)" gives
  // "a=Integer(1)", while an error lacks the prefix and comes back whole, so one table can hold
  // both kinds of result.
  if (text.rfind(head, 0) == 0) return text.substr(head.size());
  return text;
}

struct Case {
  std::string input;
  std::string want;
};

// "not" binds tighter than "and", which binds tighter than "or", and equal operators group to the
// left. An "and" ends a value when a dotted field or "not" follows. Before a plain name it stays
// in the value, so ".a = 1 and b = 2" is one clause holding the text "1 and b = 2". A line break
// ends the filter, which leaves the next line's "and" where a statement should start.
TEST(ParseFilter, PrecedenceAndChains) {
  const Case cases[] = {
      {".a = 1 or .b = 2 and .c = 3", "Or(a=Integer(1), And(b=Integer(2), c=Integer(3)))"},
      {".a = 1 or .b = 2 or .c = 3", "Or(Or(a=Integer(1), b=Integer(2)), c=Integer(3))"},
      {".a = 1 and .b = 2 and .c = 3", "And(And(a=Integer(1), b=Integer(2)), c=Integer(3))"},
      {"not .a = 1 and .b = 2", "And(Not(a=Integer(1)), b=Integer(2))"},
      {"not not .a = 1", "Not(Not(a=Integer(1)))"},
      {".a = x and not .b = 2", "And(a=Ident(\"x\"), Not(b=Integer(2)))"},
      {".a = 1 and b = 2", "a=Text(\"1 and b = 2\")"},
      {".a = 1\nand .b = 2",
       "error: ZEQ syntax: expected select | insert | update | delete | create | drop | print | "
       "begin | commit | abort | checkpoint | vacuum | gc | backup | explain | with, got And"},
      {"exists Orders filter .customer = 7 and .total > 5",
       "Exists(Orders, And(customer=Integer(7), total>Integer(5)))"},
      {"exists Orders", "Exists(Orders)"},
      {"exists Orders and .a = 1", "And(Exists(Orders), a=Integer(1))"},
      {"exists", "error: ZEQ syntax: expected идентификатор, got Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_of(c.input), c.want) << c.input;
}

// The key printed before the operator shows how it was read. "sum price" becomes sum(price), with
// the function name in lower case and the field's case kept, but "sum .price" becomes the path
// sum.price, and "count" right before an operator is a plain field. In "==" the second sign
// already belongs to the value.
TEST(ParseFilter, ComparisonsAndKeys) {
  const Case cases[] = {
      {"count * > 2", "count(*)>Integer(2)"},
      {"sum price >= 10", "sum(price)>=Integer(10)"},
      {"SUM Price > 1", "sum(Price)>Integer(1)"},
      {"sum .price >= 10", "sum.price>=Integer(10)"},
      {"count = 3", "count=Integer(3)"},
      {".a.b.c != x", "a.b.c!=Ident(\"x\")"},
      {".price == 5", "price=Text(\"= 5\")"},
      {".p < 1.5", "p<Float(1.5)"},
      {".p <= -2", "p<=Integer(-2)"},
      {".owner = $me", "owner=Param(\"me\")"},
      {".a", "error: ZEQ syntax: expected оператор сравнения, got Eof"},
      {".a is 5", "error: ZEQ syntax: expected оператор сравнения, got Ident(\"is\")"},
      {". = 5", "error: ZEQ syntax: expected идентификатор, got Equals"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_of(c.input), c.want) << c.input;
}

// A quoted query is a phrase only when it holds several words, and it loses that mark inside an
// "or" list. Bare words are joined by spaces, and "or" becomes " OR ". Knn uses cosine when no
// metric is given. The position in an error counts tokens, not characters: with the select in
// front, "v" in ".embedding knn v" is token 9, counting from 0.
TEST(ParseFilter, MatchAndKnnAtoms) {
  const Case cases[] = {
      {"match .body against \"quick fox\"", "Match(body, \"quick fox\", phrase)"},
      {"match .body against \"quick\"", "Match(body, \"quick\")"},
      {"match .body against \"\"", "Match(body, \"\")"},
      {"match .body against quick fox", "Match(body, \"quick fox\")"},
      {"match .body against quick or fox", "Match(body, \"quick OR fox\")"},
      {"match .body against a or \"b c\" or 7", "Match(body, \"a OR b c OR 7\")"},
      {"match body against 42", "Match(body, \"42\")"},
      {"match .body against $q", "Match(body, $q)"},
      {"match .title against db and .year > 2000",
       "And(Match(title, \"db\"), year>Integer(2000))"},
      {"match .body against $q and .v knn $vec metric L2",
       "And(Match(body, $q), Knn(v, Param(\"vec\"), L2))"},
      {"match .body against quick or", "error: ZEQ syntax: expected FTS term after OR, got Eof"},
      {"match .body against a or .", "error: ZEQ syntax: expected FTS term after OR, got Dot"},
      {"match .body against .", "error: ZEQ syntax: expected текст запроса FTS, got Dot"},
      {"match .body", "error: ZEQ syntax: expected against, got Eof"},
      {"match .body quick", "error: ZEQ syntax: expected against, got Ident(\"quick\")"},
      {".embedding knn [0.1, -2, 3] metric L2", "Knn(embedding, Vector([0.1, -2.0, 3.0]), L2)"},
      {".embedding knn $v", "Knn(embedding, Param(\"v\"), cosine)"},
      {".embedding KNN $v METRIC dot", "Knn(embedding, Param(\"v\"), dot)"},
      {".embedding knn v",
       "error: ZEQ syntax: expected knn query ($param or [f32,...]), got Ident(\"v\") near "
       "position 9"},
      {".e knn $v metric", "error: ZEQ syntax: expected идентификатор, got Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_of(c.input), c.want) << c.input;
  // "a or b c": once "or" joined terms, a bare term ends the list.
  EXPECT_EQ(script_text("select t = *\nfilter match .b against a or b c"),
            "error: ZEQ syntax: expected select | insert | update | delete | create | drop | "
            "print | begin | commit | abort | checkpoint | vacuum | gc | backup | explain | with, "
            "got Ident(\"c\")");
}

std::string repeated(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The bound counts every level of the tree the parser would build: each
// "not", each "exists" sub-filter and each operator of an and/or chain.
TEST(ParseFilter, DepthBoundCountsChainsNotAndNesting) {
  // A tree of 999 operators over one clause has exactly 1000 levels, so 999 passes and 1000 fails.
  // Mixed nesting adds up: 10 exists, 990 "and" operators and the clause make 1001.
  const std::string too_deep = "ZEQ syntax: filter nested deeper than 1000 levels";
  // Failures print the name, because the expression itself can be megabytes long.
  struct DepthCase {
    const char* name;
    std::string expr;
    bool accepted;
  };
  const DepthCase cases[] = {
      {"999 ands", ".a = 1" + repeated(" and .a = 1", 999), true},
      {"1000 ands", ".a = 1" + repeated(" and .a = 1", 1000), false},
      {"999 ors", ".a = 1" + repeated(" or .a = 1", 999), true},
      {"1000 ors", ".a = 1" + repeated(" or .a = 1", 1000), false},
      {"999 nots", repeated("not ", 999) + ".a = 1", true},
      {"1000 nots", repeated("not ", 1000) + ".a = 1", false},
      {"64 nested exists", repeated("exists T filter ", 64) + ".a = 1", true},
      {"a long chain inside exists adds up",
       repeated("exists T filter ", 10) + ".a = 1" + repeated(" and .a = 1", 990), false},
      {"nots inside a chain add up", repeated("not ", 500) + ".a = 1" + repeated(" and .a = 1", 500), false},
      {"a million nots", repeated("not ", 1'000'000) + ".a = 1", false},
      {"a million ands", ".a = 1" + repeated(" and .a = 1", 1'000'000), false},
  };
  for (const auto& c : cases) {
    const std::string got = script_text("select t = *\nfilter " + c.expr);
    if (c.accepted) {
      EXPECT_EQ(got.rfind("select t [] filter ", 0), 0u) << c.name;
    } else {
      // The text is cut to 200 characters because an input wrongly accepted here would print its
      // whole tree.
      EXPECT_EQ(got.rfind("error: " + too_deep + " near position ", 0), 0u) << c.name << ": " << got.substr(0, 200);
    }
  }
}

// Nested exists has its own limit of 64, far below the general 1000. At 100,000 levels both are
// exceeded, and this is the one that must be reported.
TEST(ParseFilter, ExistsNestingIsBounded) {
  for (int levels : {65, 100'000}) {
    EXPECT_EQ(script_text("select t = *\nfilter " + repeated("exists T filter ", levels) + ".a = 1")
                  .rfind("error: ZEQ syntax: exists nested deeper than 64 levels near position ", 0),
              0u)
        << levels;
  }
}

// The deepest tree the parser accepts prints exactly.
TEST(ParseFilter, TreeAtTheDepthBoundPrints) {
  auto parsed = parse_script("select t = *\nfilter " + repeated("not ", 999) + ".a = 1");
  ASSERT_TRUE(parsed.has_value());
  // This reference points into the parse result, so it is good only until parsed is assigned again
  // below.
  const auto& filter = *std::get<SelectStatement>((*parsed)[0].node).filter;
  EXPECT_EQ(format_filter_expr(filter), repeated("NOT (", 999) + "a = 1" + std::string(999, ')'));
  EXPECT_EQ(debug_text(filter), repeated("Not(", 999) +
                                    "Clause(FilterClause { field: \"a\", op: Eq, value: Integer(1) })" +
                                    std::string(999, ')'));

  // The assignment replaces the statements that filter refers to, so filter must not be used from
  // here on.
  parsed = parse_script("select t = *\nfilter .a = 1" + repeated(" or .a = 1", 999));
  ASSERT_TRUE(parsed.has_value());
  const auto& chain = *std::get<SelectStatement>((*parsed)[0].node).filter;
  // Left grouping puts all 999 opening brackets in front, and each further operand closes one.
  // With two operators the text is "((a = 1 OR a = 1) OR a = 1)".
  EXPECT_EQ(format_filter_expr(chain), std::string(999, '(') + "a = 1" + repeated(" OR a = 1)", 999));
  // Copying has to cope with a tree of full depth too, and must give the same text.
  const FilterExpr copy = chain;
  EXPECT_EQ(debug_text(copy), debug_text(chain));
}

}  // namespace
}  // namespace zok
