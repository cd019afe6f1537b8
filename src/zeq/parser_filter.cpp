// Filter expressions: "or" over "and" over "not" over atoms (comparisons,
// "exists", "match", "knn"). There are no parentheses, an expression never
// crosses a line break, and chains nest to the left: a and b and c is
// And(And(a, b), c).
#include "zeq/parser_internal.h"

#include "zeq/unicode.h"

#include <fmt/format.h>

#include <algorithm>

namespace zok {

using parser_detail::DepthFilter;
using parser_detail::FilterRules;
using parser_detail::is_ident_word;

namespace {

constexpr std::string_view kExpectedCmpOp = "оператор сравнения";
constexpr std::string_view kExpectedAgainst = "against";
constexpr std::string_view kExpectedFtsQuery = "текст запроса FTS";
constexpr std::string_view kExpectedFtsTerm = "FTS term after OR";
constexpr std::string_view kDefaultMetric = "cosine";

ParseError too_deep(const Parser& p) {
  return ParseError::message_at(
      fmt::format("filter nested deeper than {} levels", kMaxFilterDepth), p.pos());
}

bool is_fts_term(const Token& t) {
  return t.kind == TokenKind::Ident || t.kind == TokenKind::Text || t.kind == TokenKind::Integer;
}

std::string fts_term_text(const Token& t) {
  return t.kind == TokenKind::Integer ? std::to_string(t.integer) : t.text;
}

// A node over children of depth `child_depth`, refused past the bound.
ParseResult<int> node_depth(const Parser& p, int above, int child_depth) {
  // A leaf has depth 1, so «not x» has 2. The bound is on above + depth, the level of the deepest
  // leaf counted from the root of the whole filter.
  const int depth = child_depth + 1;
  if (above + depth > kMaxFilterDepth) return std::unexpected(too_deep(p));
  return depth;
}

// Reads «match .title against query» with an optional dot. The query is quoted text, a parameter,
// or a run of bare words and integers; a bare run is never a phrase.
ParseResult<DepthFilter> match_atom(Parser& p) {
  p.bump();  // "match"
  if (p.at(TokenKind::Dot)) p.bump();
  ZOK_TRY(std::string field, p.expect_identifier());
  if (!p.at(TokenKind::Against)) {
    return std::unexpected(ParseError::expected_got(p.peek(), kExpectedAgainst));
  }
  p.bump();
  Token first = p.advance();
  if (first.kind == TokenKind::Text) {
    const bool phrase = query_is_phrase(first.text);
    return DepthFilter{FilterExpr::match(std::move(field), std::move(first.text), phrase)};
  }
  if (first.kind == TokenKind::Param) {
    // The query is the text bound to the parameter when the statement runs.
    return DepthFilter{FilterExpr::match_param(std::move(field), std::move(first.text))};
  }
  if (first.kind != TokenKind::Ident && first.kind != TokenKind::Integer) {
    return std::unexpected(ParseError::expected_got(std::move(first), kExpectedFtsQuery));
  }
  std::vector<std::string> terms{fts_term_text(first)};
  bool used_or = false;
  for (;;) {
    // An "or" after a bare term belongs to the query, not to the enclosing filter, so a term must
    // follow: «match a against x or .id = 1» fails at the dot.
    if (p.at(TokenKind::Or)) {
      p.bump();
      Token term = p.advance();
      if (!is_fts_term(term)) {
        return std::unexpected(ParseError::expected_got(std::move(term), kExpectedFtsTerm));
      }
      terms.push_back(fts_term_text(term));
      used_or = true;
    } else if (used_or) {
      // After an "or", a term with no "or" before it is left alone: «x or y z» takes x and y and
      // stops with z current.
      break;
    } else if (is_fts_term(p.peek())) {
      terms.push_back(fts_term_text(p.peek()));
      p.bump();
    } else {
      break;
    }
  }
  std::string query;
  // A single "or" sets the separator for all terms: «x y or z» gives "x OR y OR z", while «x y»
  // stays "x y".
  const std::string_view separator = used_or ? " OR " : " ";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) query += separator;
    query += terms[i];
  }
  return DepthFilter{FilterExpr::match(std::move(field), std::move(query), false)};
}

// atom has already taken the key and seen "knn". The metric name can be any identifier and is not
// checked here; without the word "metric" it is kDefaultMetric.
ParseResult<DepthFilter> knn_atom(Parser& p, std::string key) {
  p.bump();  // "knn"
  Literal query;
  if (p.at(TokenKind::LBracket)) {
    ZOK_TRY(query, parse_vector_literal(p));
  } else if (p.at(TokenKind::Param)) {
    query = Literal::param(p.peek().text);
    p.bump();
  } else {
    return std::unexpected(ParseError::message_at(
        "expected knn query ($param or [f32,...]), got " + debug_text(p.peek()), p.pos()));
  }
  std::string metric(kDefaultMetric);
  if (is_ident_word(p.peek(), "metric")) {
    p.bump();
    ZOK_TRY(metric, p.expect_identifier());
  }
  return DepthFilter{FilterExpr::knn(std::move(key), std::move(query), std::move(metric))};
}

// "exists" and "match" are keyword tokens and are tested first. Everything else starts with a key,
// and since "knn" is an ordinary identifier, only the token after the key tells a vector search
// from a comparison.
ParseResult<DepthFilter> atom(Parser& p, int above, FilterRules rule) {
  if (p.at(TokenKind::Exists)) {
    p.bump();
    ZOK_TRY(std::string schema, p.expect_identifier());
    if (!p.at(TokenKind::Filter)) return DepthFilter{FilterExpr::exists(std::move(schema), std::nullopt)};
    p.bump();
    if (rule.exists_nesting + 1 > kMaxNesting) {
      return std::unexpected(ParseError::message_at(
          fmt::format("exists nested deeper than {} levels", kMaxNesting), p.pos()));
    }
    // The exists node and at least one leaf below it need two levels, so a filter that cannot fit
    // is refused before recursing.
    if (above + 2 > kMaxFilterDepth) return std::unexpected(too_deep(p));
    // The copy keeps value_ends_at_set, so a sub-filter inside an update stops before "set" too,
    // and the caller's count stays unchanged.
    FilterRules inner = rule;
    ++inner.exists_nesting;
    // or_expr reads as far as it can: in «exists t filter a = 1 and b = 2» both comparisons land
    // inside the exists.
    ZOK_TRY(DepthFilter sub, parser_detail::or_expr(p, above + 1, inner));
    ZOK_TRY(const int depth, node_depth(p, above, sub.depth));
    return DepthFilter{FilterExpr::exists(std::move(schema), std::move(sub.expr)), depth};
  }
  if (p.at(TokenKind::MatchKw)) return match_atom(p);
  if (p.at(TokenKind::Dot)) p.bump();
  ZOK_TRY(std::string key, parse_key(p));
  if (is_ident_word(p.peek(), "knn")) return knn_atom(p, std::move(key));
  ZOK_TRY(const CmpOp op, parse_cmp_op(p));
  ZOK_TRY(Literal value, parser_detail::value(p, rule));
  return DepthFilter{FilterExpr::clause(FilterClause{std::move(key), op, std::move(value)})};
}

// «not not x» nests twice; the "not"s are counted in a loop, not by
// recursion, so a long run of them costs no stack.
ParseResult<DepthFilter> not_expr(Parser& p, int above, FilterRules rule) {
  int nots = 0;
  while (p.at(TokenKind::Not)) {
    // Counts the "not"s taken so far, this one and the leaf that must follow: above + nots + 1 +
    // 1.
    if (above + nots + 2 > kMaxFilterDepth) return std::unexpected(too_deep(p));
    p.bump();
    ++nots;
  }
  ZOK_TRY(DepthFilter result, atom(p, above + nots, rule));
  for (int i = 0; i < nots; ++i) {
    // Wraps from the inside out. For «not not x» with above 0, x has depth 1, the inner not gets
    // above 1 and depth 2, the outer one above 0 and depth 3.
    ZOK_TRY(result.depth, node_depth(p, above + nots - 1 - i, result.depth));
    result.expr = FilterExpr::make_not(std::move(result.expr));
  }
  return result;
}

template <TokenKind Op, typename Operand>
ParseResult<DepthFilter> chain(Parser& p, int above, FilterRules rule, Operand operand) {
  ZOK_TRY(DepthFilter left, operand(p, above, rule));
  while (p.at(Op)) {
    p.bump();
    // The new node will sit above the right operand, so it is counted at once. How many nodes will
    // end up above the left operand is not known yet; node_depth catches that as the chain grows:
    // three comparisons give depth 3.
    ZOK_TRY(DepthFilter right, operand(p, above + 1, rule));
    ZOK_TRY(const int depth, node_depth(p, above, std::max(left.depth, right.depth)));
    left.expr = Op == TokenKind::And ? FilterExpr::make_and(std::move(left.expr), std::move(right.expr))
                                     : FilterExpr::make_or(std::move(left.expr), std::move(right.expr));
    left.depth = depth;
  }
  return left;
}

ParseResult<DepthFilter> and_expr(Parser& p, int above, FilterRules rule) {
  return chain<TokenKind::And>(p, above, rule, not_expr);
}

ParseResult<FilterExpr> expr_only(ParseResult<DepthFilter> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(r->expr);
}

}  // namespace

namespace parser_detail {

ParseResult<DepthFilter> or_expr(Parser& p, int above, FilterRules rule) {
  return chain<TokenKind::Or>(p, above, rule, and_expr);
}

}  // namespace parser_detail

// Starts with the default rules, so a value does not end before "set"; parse_update calls or_expr
// itself for that.
ParseResult<FilterExpr> parse_or_expr(Parser& p) {
  return expr_only(parser_detail::or_expr(p, 0, FilterRules{}));
}
ParseResult<FilterExpr> parse_and_expr(Parser& p) { return expr_only(and_expr(p, 0, FilterRules{})); }
ParseResult<FilterExpr> parse_not_expr(Parser& p) { return expr_only(not_expr(p, 0, FilterRules{})); }
ParseResult<FilterExpr> parse_filter_atom(Parser& p) { return expr_only(atom(p, 0, FilterRules{})); }

ParseResult<FilterExpr> parse_filter_clause(Parser& p) {
  ZOK_TRY_VOID(p.expect_token(TokenKind::Filter));
  return parse_or_expr(p);
}

// On a mismatch the cursor stays put, unlike Parser::expect_token, which takes the token.
ParseResult<CmpOp> parse_cmp_op(Parser& p) {
  CmpOp op;
  switch (p.peek().kind) {
    case TokenKind::Equals: op = CmpOp::Eq; break;
    case TokenKind::NotEquals: op = CmpOp::NotEq; break;
    case TokenKind::Lt: op = CmpOp::Lt; break;
    case TokenKind::Gt: op = CmpOp::Gt; break;
    case TokenKind::LtEq: op = CmpOp::LtEq; break;
    case TokenKind::GtEq: op = CmpOp::GtEq; break;
    default:
      return std::unexpected(ParseError::expected_got(p.peek(), kExpectedCmpOp));
  }
  p.bump();
  return op;
}

bool is_aggregate_call(std::string_view name, const Parser& p) {
  const std::string lower = to_lower_full(name);
  if (lower != "sum" && lower != "avg" && lower != "max" && lower != "min" && lower != "count") {
    return false;
  }
  const Token& t = p.peek();
  if (t.kind == TokenKind::Dot || t.kind == TokenKind::Star) return true;
  // «max desc» and «max as m» mean a plain field that happens to be named max, so these words do
  // not count as an aggregate's argument.
  return t.kind == TokenKind::Ident && !ascii_iequals(t.text, "asc") &&
         !ascii_iequals(t.text, "desc") && !ascii_iequals(t.text, "as");
}

// Builds the flat text of a key: «a.b» gives "a.b", «SUM Price» gives "sum(Price)" and «count *»
// gives "count(*)". The function name is lower-cased, the field keeps its spelling. A dotted key
// is never an aggregate.
ParseResult<std::string> parse_key(Parser& p) {
  ZOK_TRY(std::string key, p.expect_identifier());
  while (p.at(TokenKind::Dot)) {
    p.bump();
    ZOK_TRY(std::string part, p.expect_identifier());
    key += '.';
    key += part;
  }
  if (!is_aggregate_call(key, p)) return key;
  // Dots were all taken above, so a Star or an identifier is current.
  std::string name = to_lower_full(key);
  if (p.at(TokenKind::Star)) {
    p.bump();
    return name + "(*)";
  }
  std::string field = p.peek().text;
  p.bump();
  return name + "(" + field + ")";
}

}  // namespace zok
