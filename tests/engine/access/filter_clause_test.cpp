/*
 * Checks the filter expression functions on small hand-built rows and expression trees, with no
 * database behind them. The builder helpers assemble trees from clauses, and, or, not, knn, match
 * and exists nodes, so a case reads as one nested call. Most tests fill a vector of cases, run one
 * function over it and stream the case name into the failure message. Evaluation against a row
 * comes first, then the functions that only inspect a tree: finding a knn or match node, pulling
 * out key values, and-conjuncts and field names. Parameters travel beside the tree in a ParamMap,
 * so one tree can be tried with a bound and an unbound name.
 */
#include "engine/access/filter_clause.h"

#include "support/row_of.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zok {
namespace {

using test::row_of;

FilterExpr clause(std::string field, CmpOp op, Literal value) {
  return FilterExpr::clause(FilterClause{std::move(field), op, std::move(value)});
}
FilterExpr eq(std::string field, Literal value) { return clause(std::move(field), CmpOp::Eq, std::move(value)); }
FilterExpr both(FilterExpr a, FilterExpr b) { return FilterExpr::make_and(std::move(a), std::move(b)); }
FilterExpr either(FilterExpr a, FilterExpr b) { return FilterExpr::make_or(std::move(a), std::move(b)); }
FilterExpr negate(FilterExpr a) { return FilterExpr::make_not(std::move(a)); }
// The query vector and the metric are fixed because the tests here look only at the field name and
// at whether the row's value can serve as a vector.
FilterExpr knn(std::string field) {
  return FilterExpr::knn(std::move(field), Literal::vector({1.0f, 0.0f}), "cosine");
}

// Lays out a four-byte element count followed by the raw floats, both in the host's byte order.
// Two floats give 4 + 4 * 2 = 12 bytes.
std::string blob_of_floats(std::vector<float> f) {
  // Sized in full before the copies, since memcpy writes into the string's existing bytes and does
  // not grow it.
  std::string b(4 + 4 * f.size(), '\0');
  const uint32_t n = static_cast<uint32_t>(f.size());
  std::memcpy(b.data(), &n, 4);
  std::memcpy(b.data() + 4, f.data(), 4 * f.size());
  return b;
}

// An empty params map means that no parameter is bound. The name appears only in the failure
// message, so it has to identify the case on its own.
struct RowCase {
  const char* name;
  Row row;
  FilterExpr filter;
  ParamMap params;
  bool expected;
};

TEST(FilterClause, EvalFilterRowsEdgeCases) {
  ParamMap bound_phrase;
  // Both words occur in the body "hello big world" but in the opposite order, so this text tells a
  // phrase match from a word match.
  bound_phrase.emplace("q", Value::text("world big"));
  ParamMap bound_words;
  bound_words.emplace("q", Value::text("world"));
  ParamMap bound_int;
  bound_int.emplace("q", Value::int64(3));
  ParamMap p_is_two;
  p_is_two.emplace("p", Value::int64(2));

  Row nested;
  nested.emplace("b", Value::int64(1));
  Row empty_key_doc;
  empty_key_doc.emplace("", Value::document(nested));
  const Row text_row = row_of({{"body", Value::text("hello big world")}});

  std::vector<RowCase> cases;
  cases.push_back({"path through a non-document", row_of({{"a", Value::int64(1)}}),
                   eq("a.b", Literal::integer(1)), {}, false});
  // Filter logic has two values. A path that cannot be followed makes the clause false, not
  // unknown, so the surrounding not turns it into true and keeps the row.
  cases.push_back({"path through a non-document under not", row_of({{"a", Value::int64(1)}}),
                   negate(eq("a.b", Literal::integer(1))), {}, true});
  cases.push_back({"path through an empty document", row_of({{"a", Value::document({})}}),
                   eq("a.b", Literal::integer(1)), {}, false});
  cases.push_back({"path through a document", row_of({{"a", Value::document(nested)}}),
                   eq("a.b", Literal::integer(1)), {}, true});
  cases.push_back({"empty middle piece", row_of({{"a", Value::document(empty_key_doc)}}),
                   eq("a..b", Literal::integer(1)), {}, true});
  // The field name is split at the dot, so the lookup starts with "x". The row has only the key
  // "x.y", which a dotted path does not reach.
  cases.push_back({"dotted name is not one key", row_of({{"x.y", Value::int64(1)}}),
                   eq("x.y", Literal::integer(1)), {}, false});
  // An unbound parameter reads as null, and null equals null here, unlike in SQL.
  cases.push_back({"unbound parameter equals null", row_of({{"f", Value::null()}}),
                   eq("f", Literal::param("p")), {}, true});
  cases.push_back({"unbound parameter against a value", row_of({{"f", Value::int64(1)}}),
                   eq("f", Literal::param("p")), {}, false});
  cases.push_back({"bound parameter", row_of({{"f", Value::int64(2)}}),
                   clause("f", CmpOp::GtEq, Literal::param("p")), p_is_two, true});
  // A blob and a text have no order between them, so an ordering operator fails. The next case
  // shows that the same pair still satisfies NotEq, because values of different kinds are unequal.
  cases.push_back({"text below a blob is incomparable", row_of({{"f", Value::blob("ab")}}),
                   clause("f", CmpOp::Lt, Literal::text("t")), {}, false});
  cases.push_back({"blob is not equal to a text", row_of({{"f", Value::blob("ab")}}),
                   clause("f", CmpOp::NotEq, Literal::text("t")), {}, true});
  // A missing field fails the clause before any comparison, even for NotEq. The filter "f not
  // equal 2" therefore drops this row, while the negated form in the next case keeps it.
  cases.push_back({"missing field fails not-equal", row_of({{"g", Value::int64(1)}}),
                   clause("f", CmpOp::NotEq, Literal::integer(2)), {}, false});
  cases.push_back({"missing field under not", row_of({{"g", Value::int64(1)}}),
                   negate(clause("f", CmpOp::NotEq, Literal::integer(2))), {}, true});
  cases.push_back({"less than", row_of({{"f", Value::int64(5)}}), clause("f", CmpOp::Lt, Literal::integer(6)),
                   {}, true});
  // Int64 5 against the floating literal 5.0 also checks that numbers compare by value across the
  // two kinds.
  cases.push_back({"greater or equal at equality", row_of({{"f", Value::int64(5)}}),
                   clause("f", CmpOp::GtEq, Literal::floating(5.0)), {}, true});
  cases.push_back({"less or equal above", row_of({{"f", Value::int64(5)}}),
                   clause("f", CmpOp::LtEq, Literal::integer(4)), {}, false});
  // 5 > 4 holds. With the operands swapped the test would be 4 > 5, so this case pins the side on
  // which the row's value stands.
  cases.push_back({"row value is the left operand", row_of({{"f", Value::int64(5)}}),
                   clause("f", CmpOp::Gt, Literal::integer(4)), {}, true});
  cases.push_back({"ident operand is text", row_of({{"f", Value::text("abc")}}), eq("f", Literal::ident("abc")),
                   {}, true});
  // This function receives one row and the parameters, with no other table to consult, so an
  // exists node evaluates to false.
  cases.push_back({"exists is false", row_of({{"f", Value::int64(1)}}), FilterExpr::exists("S", std::nullopt), {},
                   false});
  // The sub-filter f = 1 would match this very row, yet the exists stays false and the not yields
  // true. The sub-filter is not applied to the outer row.
  cases.push_back({"not exists is true", row_of({{"f", Value::int64(1)}}),
                   negate(FilterExpr::exists("S", eq("f", Literal::integer(1)))), {}, true});
  cases.push_back({"and needs both", row_of({{"a", Value::int64(1)}, {"b", Value::int64(2)}}),
                   both(eq("a", Literal::integer(1)), eq("b", Literal::integer(3))), {}, false});
  cases.push_back({"or needs one", row_of({{"a", Value::int64(1)}}),
                   either(eq("a", Literal::integer(2)), eq("a", Literal::integer(1))), {}, true});
  // As a row filter, knn asks whether the field holds something usable as a vector. The accepted
  // forms tried here are a vector, an array of numbers and a blob in the layout of blob_of_floats;
  // distance to the query plays no part in the result.
  cases.push_back({"knn keeps a vector", row_of({{"v", Value::vector({1.0f, 2.0f})}}), knn("v"), {}, true});
  cases.push_back({"knn keeps an array of numbers",
                   row_of({{"v", Value::array({Value::int64(1), Value::float64(0.5)})}}), knn("v"), {}, true});
  cases.push_back({"knn keeps a float blob", row_of({{"v", Value::blob(blob_of_floats({1.0f, 2.0f}))}}), knn("v"),
                   {}, true});
  cases.push_back({"knn drops a text", row_of({{"v", Value::text("x")}}), knn("v"), {}, false});
  cases.push_back({"knn drops a missing field", row_of({{"w", Value::int64(1)}}), knn("v"), {}, false});
  cases.push_back({"match words", text_row, FilterExpr::match("body", "big", false), {}, true});
  cases.push_back({"match phrase in order", text_row, FilterExpr::match("body", "big world", true), {}, true});
  // With the phrase flag set, the words must follow each other in the given order. The body has
  // "big world", not "world big". The case after this one clears the flag, and the same words then
  // match in any order.
  cases.push_back({"match phrase out of order", text_row, FilterExpr::match("body", "world big", true), {},
                   false});
  cases.push_back({"match words out of order", text_row, FilterExpr::match("body", "world big", false), {},
                   true});
  // A parameter carries no phrase flag of its own, so the bound text decides: a blank in it makes
  // it a phrase. "world big" is then out of order and fails, although the plain word match on the
  // same text succeeded above.
  cases.push_back({"match parameter with blanks is a phrase", text_row, FilterExpr::match_param("body", "q"),
                   bound_phrase, false});
  cases.push_back({"match parameter word", text_row, FilterExpr::match_param("body", "q"), bound_words, true});
  // With nothing bound there is no query text, and the row is dropped without an error. The number
  // bound in the next case has the same effect.
  cases.push_back({"match unbound parameter", text_row, FilterExpr::match_param("body", "q"), {}, false});
  cases.push_back({"match parameter bound to a number", text_row, FilterExpr::match_param("body", "q"),
                   bound_int, false});
  // The number 1 is not turned into the text "1" for matching.
  cases.push_back({"match on a non-text field", row_of({{"body", Value::int64(1)}}),
                   FilterExpr::match("body", "1", false), {}, false});

  for (const RowCase& c : cases) {
    EXPECT_EQ(eval_filter_rows(c.row, c.filter, c.params), c.expected) << c.name;
  }
  // An absent filter keeps the row, even one without fields.
  EXPECT_TRUE(eval_filter_rows(row_of({}), std::optional<FilterExpr>{}, ParamMap{}));
}

// Resolves a literal to the value a clause compares with. Constants map straight across, an ident
// becomes text, and a parameter is looked up by name, with null for a name that is not bound.
TEST(FilterClause, OperandValueOfEveryLiteralKind) {
  ParamMap params;
  params.emplace("p", Value::text("bound"));
  struct Case {
    Literal literal;
    Value expected;
  };
  const std::vector<Case> cases = {
      {Literal::text("t"), Value::text("t")},
      {Literal::ident("w"), Value::text("w")},
      {Literal::integer(-7), Value::int64(-7)},
      {Literal::floating(2.5), Value::float64(2.5)},
      {Literal::boolean(true), Value::boolean(true)},
      {Literal::null(), Value::null()},
      {Literal::vector({1.0f, 2.0f}), Value::vector({1.0f, 2.0f})},
      {Literal::param("p"), Value::text("bound")},
      {Literal::param("missing"), Value::null()},
  };
  for (const Case& c : cases) {
    const Value v = operand_value(c.literal, params);
    // The null cases rely on value_eq treating two nulls as equal.
    EXPECT_TRUE(value_eq(v, c.expected)) << debug_text(c.literal) << " gave " << value_debug_text(v);
  }
}

// Compares two questions about a tree. filter_only_on_field asks whether the tree consists of
// clauses on that one field, however they are combined; single_clause_on_field asks whether there
// is at most one bare clause and it is on that field.
TEST(FilterClause, ShapeTests) {
  struct Case {
    const char* name;
    std::optional<FilterExpr> filter;
    bool only_on_id;
    bool single_on_id;
  };
  std::vector<Case> cases;
  // No filter counts as a single clause on the field. The only_on_id value of this case is not
  // read, because the loop skips that check when the filter is absent.
  cases.push_back({"no filter", std::nullopt, false, true});
  cases.push_back({"one clause", clause("id", CmpOp::Gt, Literal::integer(1)), true, true});
  // Field names compare by exact case, so "ID" is another field.
  cases.push_back({"other field", eq("ID", Literal::integer(1)), false, false});
  cases.push_back({"and of two on id", both(eq("id", Literal::integer(1)), clause("id", CmpOp::Lt, Literal::integer(9))),
                   true, false});
  cases.push_back({"or with another field", either(eq("id", Literal::integer(1)), eq("x", Literal::integer(1))),
                   false, false});
  // The not keeps the tree on id but means it is no longer a bare clause, so the two answers
  // differ.
  cases.push_back({"not on id", negate(eq("id", Literal::integer(1))), true, false});
  // Knn, match and exists nodes are not clauses. They give false even when they, or the sub-filter
  // inside the exists, name id.
  cases.push_back({"knn", knn("id"), false, false});
  cases.push_back({"match", FilterExpr::match("id", "a", false), false, false});
  cases.push_back({"exists", FilterExpr::exists("S", eq("id", Literal::integer(1))), false, false});
  for (const Case& c : cases) {
    if (c.filter) {
      EXPECT_EQ(filter_only_on_field(*c.filter, "id"), c.only_on_id) << c.name;
    }
    EXPECT_EQ(single_clause_on_field(c.filter, "id"), c.single_on_id) << c.name;
  }
}

// The tree is a = 1 and (not knn(first) or (knn(second) and not match(m1))). A left-to-right
// descent meets "first" before "second", and both the knn and the match it should return sit under
// a not.
TEST(FilterClause, FindersLookThroughNotAndTakeTheLeftmost) {
  const FilterExpr f = both(eq("a", Literal::integer(1)),
                            either(negate(knn("first")), both(knn("second"), negate(FilterExpr::match("m1", "x", true)))));
  const FilterExpr::Knn* k = find_knn_clause(f);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->field, "first");
  const FilterExpr::Match* m = find_match_in_filter(f);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->field, "m1");
  EXPECT_TRUE(m->phrase);

  EXPECT_EQ(find_knn_clause(eq("a", Literal::integer(1))), nullptr);
  // An Exists sub-filter is another table's filter: not searched.
  EXPECT_EQ(find_match_in_filter(FilterExpr::exists("S", FilterExpr::match("b", "x", false))), nullptr);
}

// The match node holds only the parameter's name, so match_query needs the map to produce a text.
// "two words" contains a blank and becomes a phrase; with an empty map there is no query at all.
TEST(FilterClause, MatchQueryOfAParameterUsesTheBoundText) {
  ParamMap params;
  params.emplace("q", Value::text("two words"));
  const FilterExpr f = negate(FilterExpr::match_param("body", "q"));
  const FilterExpr::Match* m = find_match_in_filter(f);
  ASSERT_NE(m, nullptr);
  const std::optional<MatchQuery> q = match_query(*m, params);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->text, "two words");
  EXPECT_TRUE(q->phrase);
  EXPECT_FALSE(match_query(*m, ParamMap{}).has_value());
}

// Takes the operand of the first clause on the field, reading left to right and through or and
// not. The operator is not considered, so a caller must not take the result as proof of equality.
TEST(FilterClause, KeyConditionValue) {
  struct Case {
    const char* name;
    FilterExpr filter;
    std::optional<Value> expected;
  };
  std::vector<Case> cases;
  // Both clauses are on id. The Gt clause stands first, so the result is 5, not the 7 of the
  // equality.
  cases.push_back({"first clause whatever its operator",
                   both(clause("id", CmpOp::Gt, Literal::integer(5)), eq("id", Literal::integer(7))),
                   Value::int64(5)});
  // The function is given no ParamMap, so it cannot resolve a parameter and returns no value.
  cases.push_back({"parameter operand", eq("id", Literal::param("p")), std::nullopt});
  cases.push_back({"no clause on the field", eq("x", Literal::integer(1)), std::nullopt});
  cases.push_back({"other fields skipped, through not",
                   either(eq("x", Literal::integer(1)), negate(eq("id", Literal::ident("k")))), Value::text("k")});
  cases.push_back({"float", eq("id", Literal::floating(1.5)), Value::float64(1.5)});
  // A null literal is a present value that holds null, distinct from the nullopt that means no
  // usable clause.
  cases.push_back({"null", eq("id", Literal::null()), Value::null()});
  for (const Case& c : cases) {
    const std::optional<Value> v = key_condition_value(c.filter, "id");
    // Must be an ASSERT: the block below dereferences c.expected after testing only v.
    ASSERT_EQ(v.has_value(), c.expected.has_value()) << c.name;
    if (v) {
      EXPECT_TRUE(value_eq(*v, *c.expected)) << c.name << " gave " << value_debug_text(*v);
    }
  }
}

std::vector<std::string> fields_of(const std::vector<FilterClause>& clauses) {
  std::vector<std::string> out;
  for (const FilterClause& c : clauses) out.push_back(c.field);
  return out;
}

// Collects the clauses reachable through and nodes alone. Each of them must hold for the filter to
// pass, but the list may be incomplete: in a = 1 and (b = 2 or c = 3) only a is returned, so the
// full filter still has to be evaluated.
TEST(FilterClause, AndConjuncts) {
  const FilterExpr a_and_b_or_c =
      both(eq("a", Literal::integer(1)), either(eq("b", Literal::integer(2)), eq("c", Literal::integer(3))));
  const std::vector<FilterClause> got = and_conjuncts(a_and_b_or_c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (FilterClause{"a", CmpOp::Eq, Literal::integer(1)}));

  // Nested ands are flattened left to right on both sides. The negated clause on d is left out,
  // because d = 1 is not something the filter requires.
  const FilterExpr chain = both(both(eq("a", Literal::integer(1)), eq("b", Literal::integer(1))),
                                both(eq("c", Literal::integer(1)), negate(eq("d", Literal::integer(1)))));
  EXPECT_EQ(fields_of(and_conjuncts(chain)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(and_conjuncts(knn("v")).empty());
}

// A field is listed once, at its first appearance: a, b, a gives a, b. Only clause fields count,
// so the match on m and the knn on v are absent from the second result, while z is found under its
// not.
TEST(FilterClause, FilterFieldNamesInFirstMetOrder) {
  const FilterExpr f = either(eq("a", Literal::integer(1)),
                              both(eq("b", Literal::integer(2)), clause("a", CmpOp::Gt, Literal::integer(0))));
  EXPECT_EQ(filter_field_names(f), (std::vector<std::string>{"a", "b"}));
  const FilterExpr g = both(negate(eq("z", Literal::integer(1))),
                            either(FilterExpr::match("m", "x", false), both(knn("v"), eq("y", Literal::integer(1)))));
  EXPECT_EQ(filter_field_names(g), (std::vector<std::string>{"z", "y"}));
}

// Output position i belongs to input position i, which the index loop below depends on. An unbound
// parameter assigns null and does not drop the entry.
TEST(FilterClause, AssignmentValuesKeepOrderAndResolveParameters) {
  ParamMap params;
  params.emplace("n", Value::int64(3));
  std::vector<Assignment> in = {
      {"x", Literal::text("t")}, {"y", Literal::param("n")}, {"z", Literal::param("unbound")},
      {"w", Literal::ident("word")}, {"v", Literal::integer(9)}};
  const std::vector<AssignedValue> out = assignment_values(std::move(in), params);
  const std::vector<std::pair<std::string, Value>> expected = {{"x", Value::text("t")},
                                                               {"y", Value::int64(3)},
                                                               {"z", Value::null()},
                                                               {"w", Value::text("word")},
                                                               {"v", Value::int64(9)}};
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].field, expected[i].first);
    EXPECT_TRUE(value_eq(out[i].value, expected[i].second)) << out[i].field;
  }
}

}  // namespace
}  // namespace zok
