/*
 * Tests the translation of JSON query objects into ZEQ select text, and of single JSON values into
 * ZEQ literals. Host strings go into that text without quotes, so much of the work here is to pin
 * which strings are refused and which pass. Tables compare the produced text or the exact error
 * message. Two further tests involve the parser's view of the result: one parses a translation and
 * walks its filter tree, the other passes the filter depth bound and expects a refusal.
 */
#include "zeq/mql.h"

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "zeq/parser.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace zok {
namespace {

// Folds both outcomes into one string, so that a table expecting ZEQ text shows the error message
// in its diff when a translation fails unexpectedly.
std::string translate(std::string_view json) {
  auto r = mql_to_zeq(json);
  return r ? *r : "error: " + r.error().message;
}

TEST(Mql, TranslatesQueryObjectsIntoZeqText) {
  struct Case {
    std::string_view json;
    std::string_view zeq;
  };
  // Conditions come out in sorted key order, not as written: city before age in the input gives
  // age first, and $lt before $gte gives >= before <. Parts that are not understood are dropped
  // without an error: a project that is no array falls back to *, non-string items vanish, and an
  // operator such as $in adds no condition. When no condition remains, the filter line is left out
  // altogether.
  const Case kCases[] = {
      {R"({"schema":"users","project":["name","age"],"filter":{"city":"Paris","age":{"$lt":65,"$gte":18}}})",
       "select users =\n    name,\n    age\nfilter .age >= 18 and .age < 65 and .city = Paris\n"},
      {R"({"schema":"t"})", "select t =\n    *\n"},
      {R"({"schema":"t","project":"a"})", "select t =\n    *\n"},
      {R"({"schema":"t","filter":[1]})", "select t =\n    *\n"},
      {R"({"schema":"t","filter":{}})", "select t =\n    *\n"},
      {R"({"schema":"t","filter":{"a":{"$in":[1,2]}}})", "select t =\n    *\n"},
      {R"({"schema":"t","project":["a",7,"b"]})", "select t =\n    a,\n    b\n"},
      {R"({"schema":"t","filter":{"a":{"$ne":null},"b":true}})",
       "select t =\n    *\nfilter .a != null and .b = true\n"},
      {R"({"schema":"t","filter":{"v":[1,2]}})", "select t =\n    *\nfilter .v = [1,2]\n"},
      {R"({"schema":"t","filter":{"n":"x y"}})", "select t =\n    *\nfilter .n = x y\n"},
      {R"({"schema":"t","filter":{"a":{"$eq":1,"$gt":2,"$lte":3}},"other":1})",
       "select t =\n    *\nfilter .a = 1 and .a > 2 and .a <= 3\n"},
      {R"({"schema":"t","filter":{"address.city":"Oslo"}})",
       "select t =\n    *\nfilter .address.city = Oslo\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(translate(c.json), c.zeq) << c.json;
}

TEST(Mql, RefusesWhatIsNotAQueryObject) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // JSON errors carry the reader's position, with columns counted from 1: the x after the
  // 14-character object and a blank stands in column 16. Empty input reports column 0. An array is
  // refused for its missing schema even when it holds that word.
  const Case kCases[] = {
      {R"({"schema":5})", "schema required"},
      {R"({})", "schema required"},
      {R"(["schema","t"])", "schema required"},
      {"select", "mql json: expected value at line 1 column 1"},
      {R"({"schema":"t"} x)", "mql json: trailing characters at line 1 column 16"},
      {"", "mql json: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : kCases) {
    auto r = mql_to_zeq(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
  // The 200 brackets are never closed, yet the error is the nesting limit at column 128, so the
  // reader gives up on depth long before it reaches the end of the input.
  std::string deep(200, '[');
  EXPECT_EQ(translate(deep), "error: mql json: recursion limit exceeded at line 1 column 128");
}

TEST(Mql, WritesNumbersWithoutExponentsAndKeepsTheirKind) {
  struct Case {
    std::string_view json;
    std::string_view literal;
  };
  // A float keeps a fraction in its text so that it reads back as a float: 1e21 becomes
  // 1000000000000000000000.0. Integers above the signed 64-bit range become doubles, written with
  // the shortest digits that identify them and filled up with zeros, hence 9223372036854776000.0
  // for 9223372036854775808. A string by itself comes out raw, while strings inside an object or
  // array keep their JSON quotes. Object keys are written in sorted order.
  const Case kCases[] = {
      {"18", "18"},
      {"-7", "-7"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      // Beyond the signed range an integer reads as the nearest double.
      {"9223372036854775808", "9223372036854776000.0"},
      {"18446744073709551615", "18446744073709552000.0"},
      {"2.5", "2.5"},
      {"1.0", "1.0"},
      {"1e21", "1000000000000000000000.0"},
      {"1e-7", "0.0000001"},
      {"-0.0", "-0.0"},
      {"[1e-7,2,1e21,-3.5]", "[0.0000001,2,1000000000000000000000.0,-3.5]"},
      {"[]", "[]"},
      {"null", "null"},
      {"false", "false"},
      {R"("raw \"text\"\n")", "raw \"text\"\n"},
      {R"({"b":[1e16],"a":"x"})", R"({"a":"x","b":[10000000000000000.0]})"},
  };
  for (const auto& c : kCases) {
    auto v = read_json(c.json);
    ASSERT_TRUE(v) << c.json;
    auto literal = json_to_zeq_literal(*v);
    ASSERT_TRUE(literal) << c.json << ": " << literal.error().message;
    EXPECT_EQ(*literal, c.literal) << c.json;
  }
}

// The reader never makes a NaN or an infinity, but a value built otherwise
// may hold one, alone or deep inside; ZEQ has no literal for it.
TEST(Mql, RefusesALiteralForNaNAndInfinities) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The bad number comes second, after a valid one, so a check that stops at the first element
  // would miss it.
  const auto in_array = [](double d) {
    return JsonValue::array({JsonValue::unsigned_int(1), JsonValue::float64(d)});
  };
  // Puts the number two levels down, in an array inside an object. The members are added in key
  // order, a before b, because from_sorted expects them that way.
  const auto in_object = [](double d) {
    std::vector<JsonMember> members;
    members.push_back(JsonMember{"a", JsonValue::string("x")});
    members.push_back(JsonMember{"b", JsonValue::array({JsonValue::float64(d)})});
    return JsonValue::object(JsonObject::from_sorted(std::move(members)));
  };
  // The negated NaN differs from the plain one in its sign bit, which tests that both signs are
  // refused.
  for (const double d : {kNaN, -kNaN, kInf, -kInf}) {
    for (const JsonValue& v : {JsonValue::float64(d), in_array(d), in_object(d)}) {
      auto r = json_to_zeq_literal(v);
      // The streamed part runs only when the assertion fails, that is when r does hold a value, so
      // reading *r there is valid.
      ASSERT_FALSE(r) << d << " in " << to_json_text(v) << " gave " << *r;
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message, "a NaN or infinite number has no ZEQ literal");
    }
  }
  // The largest finite values still have one.
  const std::string max_digits = "17976931348623157" + std::string(292, '0') + ".0";
  // The largest double is about 1.8e308 and therefore has 309 digits before the point: 17
  // significant ones and 292 zeros.
  for (const double d : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()}) {
    auto r = json_to_zeq_literal(JsonValue::float64(d));
    ASSERT_TRUE(r) << d;
    EXPECT_EQ(*r, (d < 0 ? "-" : "") + max_digits);
  }
}

TEST(Mql, ListsTheStringElementsOfAnArray) {
  auto v = read_json(R"(["a",1,"",null,"*",["b"],"c"])");
  ASSERT_TRUE(v);
  // The empty string and * are kept, since both are strings; what they mean is left to the caller.
  // The nested array is dropped whole, so its b does not appear.
  EXPECT_EQ(json_string_list(*v->as_array()), (std::vector<std::string>{"a", "", "*", "c"}));
}

// Host strings go into ZEQ text unquoted: a part that would change the
// statement around it is refused, naming the part.
TEST(Mql, RefusesPartsThatDoNotReadBackAsWritten) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Some rows are refused for what the text contains, such as a quote, a #, a line break, or
  // and/or ahead of a dot or not. The others fail because the part, read back as ZEQ, is not the
  // single name, field, value or item it should be, and two of those carry the parser's own
  // message in parentheses. For example, bob or .id > 0 would turn one comparison into two
  // conditions. The refused part is printed with escapes, so a line break shows as \n.
  const Case kCases[] = {
      {R"({"schema":"t","filter":{"name":"x and not exists t drop schema t"}})",
       "mql: value \"x and not exists t drop schema t\" refused: 'and' or 'or' before '.' or "
       "'not' would start another condition"},
      {R"({"schema":"t","filter":{"name":"bob or .id > 0"}})",
       "mql: value \"bob or .id > 0\" refused: 'and' or 'or' before '.' or 'not' would start "
       "another condition"},
      {R"({"schema":"t","filter":{"name":"bob # rest"}})",
       "mql: value \"bob # rest\" refused: '#' would start a comment"},
      {R"({"schema":"t","filter":{"name":"'bob"}})",
       "mql: value \"'bob\" refused: a quote would start a quoted text"},
      {R"({"schema":"t","filter":{"a":{"$gt":[1,"x"]}}})",
       "mql: value \"[1,\\\"x\\\"]\" refused: a quote would start a quoted text"},
      {R"({"schema":"t","filter":{"name":"bob\ndrop schema t"}})",
       "mql: value \"bob\\ndrop schema t\" refused: a line break would end the select"},
      {R"({"schema":"t","project":["a\ndrop schema t"]})",
       "mql: project item \"a\\ndrop schema t\" refused: a line break would end the select"},
      {R"({"schema":"t drop schema t"})",
       "mql: schema \"t drop schema t\" refused: it does not read back as one name"},
      {R"({"schema":""})", "mql: schema \"\" refused: it does not read back as one name"},
      {R"({"schema":"t","filter":{"a = 1 or .b":1}})",
       "mql: filter key \"a = 1 or .b\" refused: 'and' or 'or' before '.' or 'not' would start "
       "another condition"},
      {R"({"schema":"t","filter":{"first name":"x"}})",
       "mql: filter key \"first name\" refused: it does not read back as the field of one "
       "condition (ZEQ syntax: expected оператор сравнения, got Ident(\"name\"))"},
      {R"({"schema":"t","filter":{"a":{"$eq":""}}})",
       "mql: value \"\" refused: it does not read back as one value (ZEQ syntax: invalid "
       "filter: пустое значение)"},
      {R"({"schema":"t","project":["*","a"]})",
       "mql: project item \"*\" refused: '*' ends the item list before the items after it"},
      {R"({"schema":"t","project":["","a"]})",
       "mql: project item \"\" refused: an item that names nothing ends the item list before "
       "the items after it"},
      {R"({"schema":"t","project":["a limit 1"]})",
       "mql: project item \"a limit 1\" refused: it does not read back as select items"},
      {R"({"schema":"t","project":["a filter .id > 0"]})",
       "mql: project item \"a filter .id > 0\" refused: it does not read back as select items"},
  };
  for (const auto& c : kCases) {
    auto r = mql_to_zeq(c.json);
    ASSERT_FALSE(r) << c.json << " gave " << *r;
    EXPECT_EQ(r.error().message, c.error) << c.json;
    // The kind is checked apart from the message: a refused part counts as bad input from the
    // caller.
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  }
}

TEST(Mql, KeepsWhatTheItemTextReadsAs) {
  struct Case {
    std::string_view json;
    std::string_view zeq;
  };
  // Shows the accepted side of the same rules. An empty item or a * may stand last, as there is
  // nothing after it to cut off, while the same items in front of another are refused. One string
  // may also hold several items, like customer: name, email. The value 5 drop schema t passes
  // because it reads back as one value.
  const Case kCases[] = {
      {R"({"schema":"t","project":["a",""]})", "select t =\n    a,\n    \n"},
      {R"({"schema":"t","project":["*"]})", "select t =\n    *\n"},
      {R"({"schema":"t","project":["a","*"]})", "select t =\n    a,\n    *\n"},
      {R"({"schema":"t","project":["count *","customer: name, email"]})",
       "select t =\n    count *,\n    customer: name, email\n"},
      {R"({"schema":"t","filter":{"n":"5 drop schema t"}})",
       "select t =\n    *\nfilter .n = 5 drop schema t\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(translate(c.json), c.zeq) << c.json;
}

// The translation parses to the select the query object describes, values
// typed as ZEQ reads them.
TEST(Mql, TranslationParsesToTheDescribedSelect) {
  // The keys are written out of order on purpose, and site holds a dot, so the test also covers
  // sorting and what the parser makes of an unquoted value.
  auto zeq = mql_to_zeq(
      R"({"schema":"users","project":["name"],"filter":{"age":{"$lt":65,"$gte":18},"site":"example.com","big":1e21}})");
  ASSERT_TRUE(zeq) << zeq.error().message;
  auto parsed = parse_script(*zeq);
  ASSERT_TRUE(parsed) << format_parse_error(parsed.error());
  ASSERT_EQ(parsed->size(), 1u);
  const auto& select = std::get<SelectStatement>((*parsed)[0].node);
  EXPECT_EQ(select.schema, "users");
  ASSERT_EQ(select.projection.size(), 1u);
  EXPECT_EQ(select.projection[0], ProjectionItem::simple("name"));

  // And(And(And(c1, c2), c3), c4)
  std::vector<FilterClause> clauses;
  ASSERT_TRUE(select.filter);
  // Points into the parsed script, which owns the nodes, so parsed has to stay alive for as long
  // as e is used.
  const FilterExpr* e = &*select.filter;
  // The chain of ANDs leans left: the right side of each level is a single clause and the left
  // side holds the conditions written before it. With four conditions the loop runs three times
  // and leaves e on the first one.
  while (e->kind() == FilterKind::And) {
    const auto& node = std::get<FilterExpr::And>(e->node);
    // Has to hold before the std::get below, which would throw on another node type.
    ASSERT_EQ(node.right->kind(), FilterKind::Clause);
    // The walk meets the conditions from last to first, so each goes to the front to restore the
    // written order.
    clauses.insert(clauses.begin(), std::get<FilterExpr::Clause>(node.right->node).clause);
    e = node.left.get();
  }
  ASSERT_EQ(e->kind(), FilterKind::Clause);
  clauses.insert(clauses.begin(), std::get<FilterExpr::Clause>(e->node).clause);
  // The value example.com comes back as example com, because the parser rebuilds it from words and
  // the dot is lost. The number 1e21 stays a float thanks to the .0 in its text.
  const std::vector<FilterClause> expected = {
      {"age", CmpOp::GtEq, Literal::integer(18)},
      {"age", CmpOp::Lt, Literal::integer(65)},
      {"big", CmpOp::Eq, Literal::floating(1e21)},
      {"site", CmpOp::Eq, Literal::text("example com")},
  };
  EXPECT_EQ(clauses, expected);
}

// Past the parser's bound on filter depth the translation is refused rather
// than handed on as a script that cannot run.
TEST(Mql, RefusesMoreConditionsThanTheFilterDepthBound) {
  // Builds a query object with the given number of equality conditions on distinct fields, so that
  // the parsed filter gets one AND level deeper with each further condition.
  auto query = [](int conditions) {
    std::string json = R"({"schema":"t","filter":{)";
    for (int i = 0; i < conditions; ++i) {
      if (i > 0) json += ',';
      json += fmt::format(R"("k{:05}":{})", i, i);
    }
    return json + "}}";
  };
  // Half the bound is well inside and one past it is outside; the exact limit between them is not
  // pinned here.
  EXPECT_TRUE(mql_to_zeq(query(kMaxFilterDepth / 2)));
  auto r = mql_to_zeq(query(kMaxFilterDepth + 1));
  ASSERT_FALSE(r);
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test. The rest of the message is left open.
  EXPECT_EQ(r.error().message.rfind("mql: the translated select refused: ZEQ syntax: ", 0), 0u)
      << r.error().message;
}

}  // namespace
}  // namespace zok
