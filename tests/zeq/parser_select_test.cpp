/*
 * Checks how select statements parse, from the item list through the clauses after it to the
 * nesting limit of item blocks. Each table row is a script with the text script_text must return
 * for it, either the printed statement or an error. Where parsing stops early, the leftover token
 * is taken as the start of a new statement, so many rows expect kNoStatement with that token's
 * name added.
 */
#include "zeq/parser.h"

#include "statement_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zok {
namespace {

using testing::script_text;

using testing::ScriptCase;
using testing::kNoStatement;
using Case = ScriptCase;

// A star gives an empty list, even after names, and ends it, so a comma behind it is left over.
// One line break can stand in for a comma, but a blank line, even one holding only spaces, ends
// the list unless a comma came before it. A trailing comma is accepted.
TEST(ParseSelect, ItemLists) {
  const std::string name_age = "select users [Simple(\"name\"), Simple(\"age\")]";
  const Case cases[] = {
      {"select users =", "select users []"},
      {"select users = *", "select users []"},
      {"select users = name, *", "select users []"},
      {"select users = *, name", kNoStatement + "Comma"},
      {"select users = distinct name", "select users [Simple(\"name\")] distinct"},
      {"select users =\ndistinct\nname", "select users [Simple(\"name\")] distinct"},
      {"select users = name, age", name_age},
      {"select users =\n    name,\n    age", name_age},
      {"select users =\n    name\n    age", name_age},
      {"select users =\nname,\nage", name_age},
      {"select users = name,\n\n  age", name_age},
      {"select users = name, age,", name_age},
      {"select users = name\n\nage", kNoStatement + "Ident(\"age\")"},
      {"select users = name\n  \nage", kNoStatement + "Ident(\"age\")"},
      {"select t = a.b", kNoStatement + "Dot"},
      {"select t = .a", kNoStatement + "Dot"},
      {"select = a", "error: ZEQ syntax: expected идентификатор, got Equals"},
      {"select t a", "error: ZEQ syntax: expected конкретный токен, got Ident(\"a\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_text(c.input), c.want) << c.input;
}

// A function name with no operand, like "count" alone, is a plain field, and "count .id" and
// "count id" give the same item. "as" wraps the item first and "over" wraps that result. After
// "customer: name" the names that follow a comma are taken as more fields of customer, which is
// why "total, x: y" fails at the second colon. That comma may not be followed by a line break,
// unlike one between plain items.
TEST(ParseSelect, AggregateLinkedAndWindowItems) {
  const Case cases[] = {
      {"select t = count *", "select t [AggCount { field: \"*\" }]"},
      {"select t = count .id, count id",
       "select t [AggCount { field: \"id\" }, AggCount { field: \"id\" }]"},
      {"select t = count", "select t [Simple(\"count\")]"},
      {"select t = count as n", "select t [Aliased { field: Simple(\"count\"), alias: \"n\" }]"},
      {"select t = SUM .price, avg p, max p, min .p",
       "select t [AggSum { field: \"price\" }, AggAvg { field: \"p\" }, AggMax { field: \"p\" }, "
       "AggMin { field: \"p\" }]"},
      {"select t = sum .price as total over region",
       "select t [WindowAgg { agg: Aliased { field: AggSum { field: \"price\" }, alias: "
       "\"total\" }, partition_by: \"region\" }]"},
      {"select t = name over .g",
       "select t [WindowAgg { agg: Simple(\"name\"), partition_by: \"g\" }]"},
      {"select t = sum *", "error: ZEQ syntax: expected идентификатор, got Star"},
      {"select t = a as", "error: ZEQ syntax: expected идентификатор, got Eof"},
      {"select t = customer: name", "select t [Linked { table: \"customer\", field: \"name\" }]"},
      {"select t = customer: name, email",
       "select t [LinkedMulti { table: \"customer\", fields: [\"name\", \"email\"] }]"},
      {"select t = customer: name, total, x: y", kNoStatement + "Colon"},
      {"select t = customer: address: city",
       "select t [LinkedPath { path: [\"customer\", \"address\"], field: \"city\" }]"},
      {"select t = customer: { name, address: city }",
       "select t [Shape { table: \"customer\", fields: [Simple(\"name\"), Linked { table: "
       "\"address\", field: \"city\" }] }]"},
      {"select t = c: { name email }",
       "select t [Shape { table: \"c\", fields: [Simple(\"name\"), Simple(\"email\")] }]"},
      {"select t = c: { a: x, y, }",
       "select t [Shape { table: \"c\", fields: [LinkedMulti { table: \"a\", fields: [\"x\", "
       "\"y\"] }] }]"},
      {"select t = c: {\n  name as n\n  d: { e }\n  p: q: r\n}",
       "select t [Shape { table: \"c\", fields: [Aliased { field: Simple(\"name\"), alias: \"n\" "
       "}, Shape { table: \"d\", fields: [Simple(\"e\")] }, LinkedPath { path: [\"p\", \"q\"], "
       "field: \"r\" }] }]"},
      {"select t = c: {}", "select t [Shape { table: \"c\", fields: [] }]"},
      {"select t = customer: name,\n  x", "error: ZEQ syntax: expected идентификатор, got Newline"},
      {"select t = c: { name", "error: ZEQ syntax: expected }, got Eof"},
      {"select t = c: { 5 }", "error: ZEQ syntax: expected имя поля, got Integer(5)"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every failing row, each with its script.
  for (const auto& c : cases) EXPECT_EQ(script_text(c.input), c.want) << c.input;
}

// Clauses have a fixed order: join, filter, group, having, order, limit. One that comes too late
// is left over, as in "limit 5 filter .x = 1". The right side of a join must name the joined table
// in the same letter case, and the printed join keeps just the two field names. A descending key
// prints with a leading minus, so "count * desc" becomes "-count(*)". "having" may be followed by
// a line break but not by an indented line, and "filter" by neither.
TEST(ParseSelect, ClausesInTheirOrder) {
  const Case cases[] = {
      {"select Customers = name\njoin Orders on .id = Orders.customer_id\n"
       "  join Items on\n  sku = Items.sku",
       "select Customers [Simple(\"name\")] join Orders on id=customer_id join Items on sku=sku"},
      {"select C = * join Orders on .id = Customers.order_id",
       "error: ZEQ syntax: invalid filter: join: ожидалось Orders.field, получено Customers"},
      {"select C = * join orders on .id = Orders.x",
       "error: ZEQ syntax: invalid filter: join: ожидалось orders.field, получено Orders"},
      {"select C = * join O .id = O.x", "error: ZEQ syntax: expected конкретный токен, got Dot"},
      {"select t = a\n  filter .x = 1\n  group by a, .b\n  having count * > 1\n"
       "  order by a desc, b\n  limit 5",
       "select t [Simple(\"a\")] filter x=Integer(1) group [\"a\", \"b\"] having "
       "count(*)>Integer(1) order [\"-a\", \"b\"] limit 5"},
      {"select t = a filter .x = 1\ngroup by a having filter .c > 2\norder by .a asc limit 0",
       "select t [Simple(\"a\")] filter x=Integer(1) group [\"a\"] having c>Integer(2) order "
       "[\"a\"] limit 0"},
      // A value runs to the end of its line, keywords included.
      {"select t = a filter .x = 1 group by a having filter .c > 2 order by .a asc limit 0",
       "select t [Simple(\"a\")] filter x=Text(\"1 group by a having filter c 2 order by a asc "
       "0\")"},
      {"select t = a limit 5 filter .x = 1", kNoStatement + "Filter"},
      {"select t = a order by a group by a", kNoStatement + "Group"},
      {"select t = a\nhaving\n.x = 1", "select t [Simple(\"a\")] having x=Integer(1)"},
      {"select t = a\nhaving\n  .x = 1", "error: ZEQ syntax: expected идентификатор, got Indent(2)"},
      {"select t = a\nfilter\n.x = 1", "error: ZEQ syntax: expected идентификатор, got Newline"},
      {"select t = * order by price desc, name", "select t [] order [\"-price\", \"name\"]"},
      {"select t = * order by count desc", "select t [] order [\"-count\"]"},
      {"select t = * order by count * desc", "select t [] order [\"-count(*)\"]"},
      {"select t = * order by .a.b ASC, sum x DESC", "select t [] order [\"a.b\", \"-sum(x)\"]"},
      {"select t = * group by a.b", kNoStatement + "Dot"},
      {"select t = * limit 0", "select t [] limit 0"},
      {"select t = * limit 4294967297", "select t [] limit 1"},
      {"select t = * limit -1", "error: ZEQ syntax: invalid filter: limit должен быть >= 0"},
      {"select t = * limit x", "error: ZEQ syntax: expected целое число, got Ident(\"x\")"},
      {"select t = * limit 1.5", "error: ZEQ syntax: expected целое число, got Float(1.5)"},
      {"select t = * limit", "error: ZEQ syntax: expected целое число, got Eof"},
      {"select t = * group a", "error: ZEQ syntax: expected конкретный токен, got Ident(\"a\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_text(c.input), c.want) << c.input;
}

TEST(ParseSelect, BlockNestingIsBounded) {
  // Builds blocks inside blocks: nested(2) gives "select t = c: { c: { x } }". The braces are
  // balanced, so the depth is the one thing that can make the parse fail.
  auto nested = [](int levels) {
    std::string s = "select t = ";
    for (int i = 0; i < levels; ++i) s += "c: { ";
    s += "x";
    for (int i = 0; i < levels; ++i) s += " }";
    return s;
  };
  // 64 levels is the deepest nesting allowed. Matching the opening text is enough to tell a parsed
  // statement from an error.
  EXPECT_EQ(script_text(nested(64)).rfind("select t [Shape", 0), 0u);
  // 65 is the first depth refused. 200,000 must end in the same error, so the limit has to act
  // while the parser descends and not after the tree is built.
  for (int levels : {65, 200'000}) {
    EXPECT_EQ(script_text(nested(levels))
                  .rfind("error: ZEQ syntax: select item blocks nested deeper than 64 levels", 0),
              0u)
        << levels;
  }
}

}  // namespace
}  // namespace zok
