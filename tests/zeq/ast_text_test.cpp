/*
 * Pins the display texts that format_filter_expr and format_projection_item give for trees built
 * by hand, with no lexer or parser involved. Both tests are tables that set a node next to its
 * wanted string, and a loop compares the two. The texts serve reading rather than parsing back:
 * several forms leave out part of what the node holds, such as a vector's elements, the filter
 * inside an EXISTS or the query vector of a knn.
 */
#include "zeq/ast.h"

#include <gtest/gtest.h>

#include <string>

namespace zok {
namespace {

// Takes the field and the literal by value and moves them on, so the temporaries in the table rows
// are not copied again on their way into the clause.
FilterExpr cmp(std::string field, CmpOp op, Literal value) {
  return FilterExpr::clause(FilterClause{std::move(field), op, std::move(value)});
}

TEST(FormatFilterExpr, RendersEveryForm) {
  struct Case {
    FilterExpr expr;
    std::string want;
  };
  // AND and OR bring their own parentheses, so the nesting stays visible: an OR whose left side is
  // an OR gives ((a = 1 OR b = 2) OR c = 3). Floats lose an empty fraction and get no exponent, so
  // 2.0 prints as 2 and 1e20 as a 1 with twenty zeros. Text values stay unquoted; for match, the
  // flag true puts quotes around the words.
  const Case cases[] = {
      {FilterExpr::make_and(cmp("price", CmpOp::GtEq, Literal::integer(10)),
                            FilterExpr::make_not(cmp("name", CmpOp::Eq, Literal::text("x")))),
       "(price >= 10 AND NOT (name = x))"},
      {FilterExpr::make_or(FilterExpr::make_or(cmp("a", CmpOp::Eq, Literal::integer(1)),
                                               cmp("b", CmpOp::Eq, Literal::integer(2))),
                           cmp("c", CmpOp::Eq, Literal::integer(3))),
       "((a = 1 OR b = 2) OR c = 3)"},
      {cmp("count(*)", CmpOp::Gt, Literal::integer(1)), "count(*) > 1"},
      {cmp("address.city", CmpOp::NotEq, Literal::ident("Paris")), "address.city != Paris"},
      {cmp("x", CmpOp::Lt, Literal::floating(0.5)), "x < 0.5"},
      {cmp("x", CmpOp::LtEq, Literal::floating(2.0)), "x <= 2"},
      {cmp("x", CmpOp::Eq, Literal::floating(1e20)), "x = 100000000000000000000"},
      {cmp("x", CmpOp::Eq, Literal::floating(-0.125)), "x = -0.125"},
      {cmp("x", CmpOp::Eq, Literal::integer(-7)), "x = -7"},
      {cmp("x", CmpOp::Eq, Literal::boolean(true)), "x = true"},
      {cmp("x", CmpOp::Eq, Literal::boolean(false)), "x = false"},
      {cmp("x", CmpOp::Eq, Literal::param("v")), "x = $v"},
      {cmp("x", CmpOp::Eq, Literal::null()), "x = null"},
      {cmp("x", CmpOp::Eq, Literal::vector({1, 2, 3})), "x = vec[3]"},
      {cmp("city", CmpOp::Eq, Literal::text("New York")), "city = New York"},
      {FilterExpr::match("body", "quick fox", true), "match .body against \"quick fox\""},
      {FilterExpr::match("body", "quick OR fox", false), "match .body against quick OR fox"},
      {FilterExpr::match_param("body", "q"), "match .body against $q"},
      {FilterExpr::knn("embedding", Literal::param("v"), "cosine"),
       ".embedding knn metric cosine"},
      {FilterExpr::knn("embedding", Literal::vector({0.5f}), "L2"), ".embedding knn metric L2"},
      {FilterExpr::exists("Orders", std::nullopt), "EXISTS Orders"},
      {FilterExpr::exists("Orders", cmp("a", CmpOp::Eq, Literal::integer(1))), "EXISTS Orders"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_filter_expr(c.expr), c.want);
}

TEST(FormatProjectionItem, RendersEveryForm) {
  using P = ProjectionItem;
  struct Case {
    ProjectionItem item;
    std::string want;
  };
  // An alias or a window replaces the text of the item it wraps: sum(price) aliased to total
  // prints just total. A shape hides its nested items behind one ellipsis character, written here
  // as its three UTF-8 bytes.
  const Case cases[] = {
      {P::simple("name"), "name"},
      {P{P::Linked{"customer", "name"}}, "customer:name"},
      {P{P::LinkedMulti{"customer", {"name", "email"}}}, "customer:{name, email}"},
      {P{P::LinkedPath{{"customer", "address"}, "city"}}, "customer:address:city"},
      {P{P::Shape{"customer", {P::simple("name")}}}, "customer:{\xE2\x80\xA6}"},
      {P{P::AggCount{"*"}}, "count(*)"},
      {P{P::AggSum{"price"}}, "sum(price)"},
      {P{P::AggAvg{"price"}}, "avg(price)"},
      {P{P::AggMax{"price"}}, "max(price)"},
      {P{P::AggMin{"price"}}, "min(price)"},
      {P::aliased(P{P::AggSum{"price"}}, "total"), "total"},
      {P::window(P{P::AggSum{"price"}}, "region"), "window over region"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_projection_item(c.item), c.want);
}

}  // namespace
}  // namespace zok
