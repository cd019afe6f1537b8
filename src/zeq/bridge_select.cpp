/*
 * Writes a select from separately given parts (schema name, columns, conditions) and checks that
 * the script text reads back as exactly those parts. The writer pastes the parts in as they are,
 * without quoting, so the check carries the whole burden: it takes the same parts along with the
 * text written from them. It screens each part by its tokens, then parses it alone inside a small
 * probe select to learn which items or clause it stands for. Last it parses the whole text and
 * compares the result with what the probes gave. The first mismatch ends the check with an
 * InvalidInput error.
 */
#include "zeq/bridge_select.h"

#include "zeq/lexer.h"
#include "zeq/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace zok {

namespace {

// Schema and field of the probe selects that read one part alone.
constexpr std::string_view kProbeSchema = "t";
// Also compared with the parsed field, to see that a probed value left the text before it alone.
constexpr std::string_view kProbeField = "f";

// Blames one part and shows it as quoted debug text, so blanks or odd characters in it stand out
// in the message.
std::unexpected<EngineError> refuse(const BridgeNames& names, std::string_view part,
                                    std::string_view text, std::string_view reason) {
  return make_error(ErrorKind::InvalidInput,
                    fmt::format("{}: {} {} refused: {}", names.bridge, part, debug_text(text), reason));
}

// For failures of the whole text that cannot be pinned on one part.
std::unexpected<EngineError> refuse_text(const BridgeNames& names, std::string_view reason) {
  return make_error(ErrorKind::InvalidInput,
                    fmt::format("{}: the translated select refused: {}", names.bridge, reason));
}

// The select of a script that holds exactly one statement, a select.
const SelectStatement* single_select(const ParseResult<std::vector<Statement>>& parsed) {
  // The result points into the parse result, so the caller must keep that in a local for as long
  // as it uses the select. A failed parse gives null as well.
  if (!parsed || parsed->size() != 1 || (*parsed)[0].kind() != StatementKind::Select) return nullptr;
  return &std::get<SelectStatement>((*parsed)[0].node);
}

// Nothing but items and, where allowed, a filter.
bool has_no_other_clauses(const SelectStatement& s, bool filter_allowed) {
  // Schema and projection are left to the caller to compare.
  return s.joins.empty() && s.group_by.empty() && s.order_by.empty() && !s.having && !s.limit &&
         !s.distinct && (filter_allowed || !s.filter);
}

// The clause of a filter that is one comparison, if it is.
const FilterClause* single_clause(const SelectStatement& s) {
  if (!s.filter || s.filter->kind() != FilterKind::Clause) return nullptr;
  return &std::get<FilterExpr::Clause>(s.filter->node).clause;
}

// The comparisons of a left-nested chain And(And(c1, c2), c3), in order;
// false when the tree is anything else.
bool flatten_and_chain(const FilterExpr& expr, std::vector<const FilterClause*>& out) {
  // Walks down the left side and collects each right-hand clause, so the example is gathered as
  // c3, c2, c1 and reversed at the end. The reversal covers the whole vector, so `out` must come
  // in empty; after a false result it may hold part of the chain.
  const FilterExpr* e = &expr;
  while (e->kind() == FilterKind::And) {
    const auto& node = std::get<FilterExpr::And>(e->node);
    if (node.right->kind() != FilterKind::Clause) return false;
    out.push_back(&std::get<FilterExpr::Clause>(node.right->node).clause);
    e = node.left.get();
  }
  if (e->kind() != FilterKind::Clause) return false;
  out.push_back(&std::get<FilterExpr::Clause>(e->node).clause);
  std::reverse(out.begin(), out.end());
  return true;
}

// A "*" item discards the items before it and ends the item list.
bool is_lone_star(std::string_view column) {
  const std::vector<Token> tokens = lex_script(column);
  std::size_t i = 0;
  if (i < tokens.size() && tokens[i].kind == TokenKind::Indent) ++i;
  // The star must be followed by exactly one more token, the one that closes the list; "*, a" has
  // more and fails.
  return i + 2 == tokens.size() && tokens[i].kind == TokenKind::Star;
}

// The identifier must equal the whole input, not just be the only one in it. A name with a
// trailing blank, "t ", fails because the token would hold just "t".
bool is_one_name(std::string_view name) {
  const std::vector<Token> tokens = lex_script(name);
  return tokens.size() == 2 && tokens[0] == Token::ident(std::string(name));
}

// Empty when the script parsed but had the wrong shape; the caller's reason then stands alone.
std::string parse_failure_note(const ParseResult<std::vector<Statement>>& parsed) {
  return parsed ? std::string() : fmt::format(" ({})", format_parse_error(parsed.error()));
}

}  // namespace

// Columns a and b with the conditions a > 5 and b = 1 give the line "select t =", the indented
// lines "a," and "b", and then "filter .a > 5 and .b = 1". Nothing is validated here.
std::string write_bridge_select(const BridgeSelect& select) {
  std::string out = "select ";
  out += select.schema;
  out += " =\n";
  // No columns means all fields. The star reads back as an empty projection, which is also what
  // the check expects when no column was given.
  if (select.columns.empty()) {
    out += "    *\n";
  } else {
    for (std::size_t i = 0; i < select.columns.size(); ++i) {
      out += "    ";
      out += select.columns[i];
      out += i + 1 < select.columns.size() ? ",\n" : "\n";
    }
  }
  if (!select.conditions.empty()) {
    out += "filter ";
    for (std::size_t i = 0; i < select.conditions.size(); ++i) {
      const BridgeCondition& c = select.conditions[i];
      if (i > 0) out += " and ";
      out += '.';
      out += c.field;
      out += ' ';
      out += cmp_op_symbol(c.op);
      out += ' ';
      out += c.value;
    }
    out += '\n';
  }
  return out;
}

// Returns the reason for the first broken rule, or nothing when the part passes. Passing is not
// enough on its own: the caller still parses the part.
std::optional<std::string_view> bridge_token_rule_violation(std::string_view part) {
  // A comment leaves no token behind; its sign is the only trace.
  if (part.find('#') != std::string_view::npos) return "'#' would start a comment";
  const std::vector<Token> tokens = lex_script(part);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenKind kind = tokens[i].kind;
    if (kind == TokenKind::Newline) return "a line break would end the select";
    if (kind == TokenKind::Text) return "a quote would start a quoted text";
    // Looks one token ahead: "5 and .b" is refused, while "a and b" passes this rule and is left
    // to the probe parse.
    if ((kind == TokenKind::And || kind == TokenKind::Or) && i + 1 < tokens.size() &&
        (tokens[i + 1].kind == TokenKind::Dot || tokens[i + 1].kind == TokenKind::Not)) {
      return "'and' or 'or' before '.' or 'not' would start another condition";
    }
  }
  return std::nullopt;
}

// The order matters: the comparison with the whole text relies on items and clauses that the
// probes have already read one by one. An empty result means that the text holds the given parts
// and nothing more.
Result<void> check_bridge_select(const BridgeNames& names, const BridgeSelect& select,
                                 std::string_view text) {
  // First every part on its own: the token rule, then what it reads as.
  if (auto why = bridge_token_rule_violation(select.schema)) {
    return refuse(names, names.schema, select.schema, *why);
  }
  if (!is_one_name(select.schema)) {
    return refuse(names, names.schema, select.schema, "it does not read back as one name");
  }

  std::vector<ProjectionItem> expected_items;
  for (std::size_t i = 0; i < select.columns.size(); ++i) {
    const std::string& column = select.columns[i];
    if (auto why = bridge_token_rule_violation(column)) return refuse(names, names.column, column, *why);
    const bool last = i + 1 == select.columns.size();
    if (is_lone_star(column)) {
      if (!last) {
        return refuse(names, names.column, column,
                      "'*' ends the item list before the items after it");
      }
      // The star drops the items before it in the whole text too, so columns a and * must be
      // expected as an empty projection.
      expected_items.clear();
      continue;
    }
    // Laid out as the writer lays out a column, with the same indent, so the probe reads it in the
    // same position.
    const auto parsed = parse_script(fmt::format("select {} =\n    {}\n", kProbeSchema, column));
    const SelectStatement* s = single_select(parsed);
    if (s == nullptr || !has_no_other_clauses(*s, false)) {
      return refuse(names, names.column, column,
                    "it does not read back as select items" + parse_failure_note(parsed));
    }
    // Only the last column may read as no items; an earlier one would cut off those after it.
    if (s->projection.empty() && !last) {
      return refuse(names, names.column, column,
                    "an item that names nothing ends the item list before the items after it");
    }
    // One column string may hold several items: "a, b" adds two, so the items are counted by what
    // was parsed and not by the number of columns.
    expected_items.insert(expected_items.end(), s->projection.begin(), s->projection.end());
  }

  // A condition must be the comparison that its field, operator and value
  // give, the value read as it reads alone.
  std::vector<FilterClause> expected_clauses;
  expected_clauses.reserve(select.conditions.size());
  for (const BridgeCondition& c : select.conditions) {
    if (auto why = bridge_token_rule_violation(c.field)) return refuse(names, names.field, c.field, *why);
    if (auto why = bridge_token_rule_violation(c.value)) return refuse(names, "value", c.value, *why);

    // The value stands behind a fixed field and "=", so whatever it reads as comes from the value
    // text alone.
    const auto value_alone = parse_script(
        fmt::format("select {} =\nfilter .{} = {}\n", kProbeSchema, kProbeField, c.value));
    const SelectStatement* vs = single_select(value_alone);
    const FilterClause* vc = vs && has_no_other_clauses(*vs, true) ? single_clause(*vs) : nullptr;
    if (vc == nullptr || vc->field != kProbeField || vc->op != CmpOp::Eq) {
      return refuse(names, "value", c.value,
                    "it does not read back as one value" + parse_failure_note(value_alone));
    }
    // Built from the field and operator as given, not as parsed; only the value comes from the
    // probe.
    FilterClause expected{c.field, c.op, vc->value};

    const auto alone = parse_script(fmt::format("select {} =\nfilter .{} {} {}\n", kProbeSchema,
                                                c.field, cmp_op_symbol(c.op), c.value));
    const SelectStatement* cs = single_select(alone);
    const FilterClause* cc = cs && has_no_other_clauses(*cs, true) ? single_clause(*cs) : nullptr;
    // Compares field, operator and literal, including the literal's kind: an Integer 5 does not
    // equal a Float 5.0.
    if (cc == nullptr || !(*cc == expected)) {
      return refuse(names, names.field, c.field,
                    "it does not read back as the field of one condition" + parse_failure_note(alone));
    }
    expected_clauses.push_back(std::move(expected));
  }

  // Then the whole text: one select, with nothing but what was written.
  const auto parsed = parse_script(text);
  if (!parsed) return refuse_text(names, format_parse_error(parsed.error()));
  const SelectStatement* s = single_select(parsed);
  if (s == nullptr) return refuse_text(names, "it does not read back as one select");
  if (s->schema != select.schema) {
    return refuse(names, names.schema, select.schema, "it does not read back as one name");
  }
  // A filter is allowed at this point because it is compared with the conditions below.
  if (!has_no_other_clauses(*s, true)) return refuse_text(names, "it holds clauses not written");
  // Compares in order, so the same items in another order are refused too.
  if (s->projection != expected_items) return refuse_text(names, "its items are not the ones written");
  if (expected_clauses.empty()) {
    if (s->filter) return refuse_text(names, "it holds a filter not written");
    return {};
  }
  std::vector<const FilterClause*> clauses;
  // The chain must be as long as the list of conditions, which also keeps the indexing in the loop
  // below within both vectors.
  if (!s->filter || !flatten_and_chain(*s->filter, clauses) ||
      clauses.size() != expected_clauses.size()) {
    return refuse_text(names, "its filter is not the conditions written");
  }
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    // Both lists are in written order, so index i is the same condition on each side and its field
    // can be named in the error.
    if (!(*clauses[i] == expected_clauses[i])) {
      return refuse(names, names.field, select.conditions[i].field,
                    "its condition does not read back as written");
    }
  }
  return {};
}

}  // namespace zok
