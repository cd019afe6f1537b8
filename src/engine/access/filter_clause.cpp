/*
 * Evaluates filter trees against rows and answers questions about their shape. eval_filter_rows
 * walks a tree recursively: a clause resolves its field path, turns its literal or parameter into
 * a value and ends in compare_with, while a Match goes through match_query to the full-text
 * matcher. The other walkers never look at a row; they find clauses, collect conjuncts or field
 * names, or test which fields a filter touches. Pointers they return lead into the filter or row
 * passed in, so they last no longer than it does.
 */
#include "engine/access/filter_clause.h"

#include "index/fts_query.h"
#include "types/overloaded.h"
#include "types/value_compare.h"

#include <unordered_set>
#include <utility>
#include <variant>

namespace zok {

namespace {

const Value* lookup(const Row& row, std::string_view key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &it->second;
}

// Equality and order are decided separately. NotEq is the exact negation of Eq, so it holds
// whenever loose equality fails, but a pair without an order fails Lt, Gt, LtEq and GtEq alike.
// Hence NOT (a < b) can be true where a >= b is false.
bool compare_with(const Value& v, CmpOp op, const Value& w) {
  switch (op) {
    case CmpOp::Eq: return values_equal_loose(v, w);
    case CmpOp::NotEq: return !values_equal_loose(v, w);
    default: break;
  }
  const std::optional<std::weak_ordering> order = compare_value_literal(v, w);
  if (!order) return false;
  switch (op) {
    case CmpOp::Lt: return *order < 0;
    case CmpOp::Gt: return *order > 0;
    case CmpOp::LtEq: return *order <= 0;
    case CmpOp::GtEq: return *order >= 0;
    default: return false;
  }
}

// A missing field, a value that is not text and a query that match_query cannot supply all count
// as no match. The query is parsed again for each row tested.
bool eval_match(const Row& row, const FilterExpr::Match& match, const ParamMap& params) {
  const Value* v = resolve_field_path(row, match.field);
  const std::string* text = v ? v->get_if<std::string>() : nullptr;
  if (!text) return false;
  const std::optional<MatchQuery> query = match_query(match, params);
  if (!query) return false;
  return fts_matches(*text, parse_fts_query(query->text, query->phrase));
}

// The first node of kind `Node` in finder order (through Not, left first).
template <typename Node>
const Node* find_first(const FilterExpr& filter) {
  // The overload for the exact node type is preferred to the generic one, so a hit ends the search
  // there; leaves of other kinds fall through to null.
  return std::visit(
      Overloaded{
          [](const Node& n) -> const Node* { return &n; },
          [](const FilterExpr::And& a) -> const Node* {
            if (const Node* n = find_first<Node>(*a.left)) return n;
            return find_first<Node>(*a.right);
          },
          [](const FilterExpr::Or& o) -> const Node* {
            if (const Node* n = find_first<Node>(*o.left)) return n;
            return find_first<Node>(*o.right);
          },
          [](const FilterExpr::Not& n) -> const Node* { return find_first<Node>(*n.inner); },
          [](const auto&) -> const Node* { return nullptr; },
      },
      filter.node);
}

// Searches left before right, and through Or and Not as well, so the clause found need not hold
// for the rows the filter accepts.
const FilterClause* first_clause_on(const FilterExpr& filter, std::string_view field) {
  return std::visit(
      Overloaded{
          [&](const FilterExpr::Clause& c) -> const FilterClause* {
            return c.clause.field == field ? &c.clause : nullptr;
          },
          [&](const FilterExpr::And& a) -> const FilterClause* {
            if (const FilterClause* c = first_clause_on(*a.left, field)) return c;
            return first_clause_on(*a.right, field);
          },
          [&](const FilterExpr::Or& o) -> const FilterClause* {
            if (const FilterClause* c = first_clause_on(*o.left, field)) return c;
            return first_clause_on(*o.right, field);
          },
          [&](const FilterExpr::Not& n) -> const FilterClause* { return first_clause_on(*n.inner, field); },
          [](const auto&) -> const FilterClause* { return nullptr; },
      },
      filter.node);
}

// Collects clauses joined by And alone; an Or, Not, Match or other node is dropped with all below
// it. For a = 1 AND (b = 2 OR c = 3) the result is just a = 1: a condition accepted rows must
// meet, not the whole filter.
void collect_conjuncts(const FilterExpr& filter, std::vector<FilterClause>& out) {
  if (const auto* c = std::get_if<FilterExpr::Clause>(&filter.node)) {
    out.push_back(c->clause);
  } else if (const auto* a = std::get_if<FilterExpr::And>(&filter.node)) {
    collect_conjuncts(*a->left, out);
    collect_conjuncts(*a->right, out);
  }
}

struct FieldNames {
  // Kept in first-seen order. The set's views cannot point at these strings, because growth of the
  // vector may move them.
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;  // views into the tree's clauses
};

// Match, Knn and Exists nodes add no name, so a caller that needs their fields must get them
// elsewhere.
void collect_field_names(const FilterExpr& filter, FieldNames& out) {
  std::visit(Overloaded{
                 [&](const FilterExpr::Clause& c) {
                   if (out.seen.insert(c.clause.field).second) out.names.push_back(c.clause.field);
                 },
                 [&](const FilterExpr::And& a) {
                   collect_field_names(*a.left, out);
                   collect_field_names(*a.right, out);
                 },
                 [&](const FilterExpr::Or& o) {
                   collect_field_names(*o.left, out);
                   collect_field_names(*o.right, out);
                 },
                 [&](const FilterExpr::Not& n) { collect_field_names(*n.inner, out); },
                 [](const auto&) {},
             },
             filter.node);
}

}  // namespace

// A name without a dot is one lookup; otherwise each further piece is looked up in the document
// the previous one gave. A step that is missing or not a document gives null. A field whose own
// name contains a dot is not found.
const Value* resolve_field_path(const Row& row, std::string_view name) {
  std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return lookup(row, name);
  if (row.empty()) return nullptr;
  const Value* current = lookup(row, name.substr(0, dot));
  while (current && dot != std::string_view::npos) {
    const std::size_t start = dot + 1;
    dot = name.find('.', start);
    // For "a.bc.d" the first dot is at 1, so start is 2, the next dot is at 4 and the piece is
    // "bc". The following round starts at 5, finds no dot, takes "d" and ends the loop.
    const std::string_view piece =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const Row* doc = current->get_if<Value::Document>();
    if (!doc || doc->empty()) return nullptr;
    current = lookup(*doc, piece);
  }
  return current;
}

// An identifier in operand position is plain text, not a reference to another field. An unbound
// parameter becomes null rather than an error.
Value operand_value(const Literal& literal, const ParamMap& params) {
  switch (literal.kind()) {
    case LiteralKind::Text:
    case LiteralKind::Ident: return Value::text(literal.str());
    case LiteralKind::Integer: return Value::int64(literal.as_integer());
    case LiteralKind::Float: return Value::float64(literal.as_float());
    case LiteralKind::Bool: return Value::boolean(literal.as_bool());
    case LiteralKind::Null: return Value::null();
    case LiteralKind::Vector: return Value::vector(literal.as_vector());
    case LiteralKind::Param: {
      auto it = params.find(literal.str());
      return it == params.end() ? Value::null() : value_clone(it->second);
    }
  }
  return Value::null();
}

bool eval_comparison(const Value& field, CmpOp op, const Literal& operand, const ParamMap& params) {
  // A bound parameter is compared in place rather than copied for every row.
  if (operand.kind() == LiteralKind::Param) {
    auto it = params.find(operand.str());
    return compare_with(field, op, it == params.end() ? Value::null() : it->second);
  }
  return compare_with(field, op, operand_value(operand, params));
}

bool eval_comparison_value(const Value& field, CmpOp op, const Value& operand) {
  return compare_with(field, op, operand);
}

// A clause on an absent field is false whatever its operator, and Not then flips that. For a row
// without age, age != 5 is false but NOT age = 5 is true.
bool eval_filter_rows(const Row& row, const FilterExpr& filter, const ParamMap& params) {
  return std::visit(
      Overloaded{
          [&](const FilterExpr::Clause& c) {
            const Value* v = resolve_field_path(row, c.clause.field);
            return v != nullptr && eval_comparison(*v, c.clause.op, c.clause.value, params);
          },
          [&](const FilterExpr::And& a) {
            return eval_filter_rows(row, *a.left, params) && eval_filter_rows(row, *a.right, params);
          },
          [&](const FilterExpr::Or& o) {
            return eval_filter_rows(row, *o.left, params) || eval_filter_rows(row, *o.right, params);
          },
          [&](const FilterExpr::Not& n) { return !eval_filter_rows(row, *n.inner, params); },
          [](const FilterExpr::Exists&) { return false; },
          [&](const FilterExpr::Match& m) { return eval_match(row, m, params); },
          [&](const FilterExpr::Knn& k) {
            // Knn accepts any row whose field converts to a float vector; distance plays no part
            // here.
            const Value* v = resolve_field_path(row, k.field);
            return v != nullptr && value_to_f32_vec(*v).has_value();
          },
      },
      filter.node);
}

bool eval_filter_rows(const Row& row, const std::optional<FilterExpr>& filter, const ParamMap& params) {
  return !filter || eval_filter_rows(row, *filter, params);
}

std::optional<MatchQuery> match_query(const FilterExpr::Match& match, const ParamMap& params) {
  if (!match.param) return MatchQuery{match.query, match.phrase};
  auto it = params.find(*match.param);
  if (it == params.end()) return std::nullopt;
  const std::string* text = it->second.get_if<std::string>();
  if (!text) return std::nullopt;
  // A literal query carries its phrase flag with it, but a bound text is known only now, so its
  // flag is worked out from the text.
  return MatchQuery{*text, query_is_phrase(*text)};
}

// Stricter than finding a clause on the field: each leaf must be a clause on it, so one Match, Knn
// or Exists makes the answer false.
bool filter_only_on_field(const FilterExpr& filter, std::string_view field) {
  return std::visit(Overloaded{
                        [&](const FilterExpr::Clause& c) { return c.clause.field == field; },
                        [&](const FilterExpr::And& a) {
                          return filter_only_on_field(*a.left, field) && filter_only_on_field(*a.right, field);
                        },
                        [&](const FilterExpr::Or& o) {
                          return filter_only_on_field(*o.left, field) && filter_only_on_field(*o.right, field);
                        },
                        [&](const FilterExpr::Not& n) { return filter_only_on_field(*n.inner, field); },
                        [](const auto&) { return false; },
                    },
                    filter.node);
}

// No filter passes. An And, Or or Not fails even when its clauses are all on this field.
bool single_clause_on_field(const std::optional<FilterExpr>& filter, std::string_view field) {
  if (!filter) return true;
  const auto* c = std::get_if<FilterExpr::Clause>(&filter->node);
  return c != nullptr && c->clause.field == field;
}

const FilterExpr::Knn* find_knn_clause(const FilterExpr& filter) {
  return find_first<FilterExpr::Knn>(filter);
}

const FilterExpr::Match* find_match_in_filter(const FilterExpr& filter) {
  return find_first<FilterExpr::Match>(filter);
}

// Gives the operand of the first clause on the field without regard to its operator. A parameter
// yields nothing because no bindings are at hand, which is why the empty map below is never
// consulted.
std::optional<Value> key_condition_value(const FilterExpr& filter, std::string_view field) {
  const FilterClause* c = first_clause_on(filter, field);
  if (!c || c->value.kind() == LiteralKind::Param) return std::nullopt;
  static const ParamMap kNoParams;
  return operand_value(c->value, kNoParams);
}

std::vector<FilterClause> and_conjuncts(const FilterExpr& filter) {
  std::vector<FilterClause> out;
  collect_conjuncts(filter, out);
  return out;
}

std::vector<std::string> filter_field_names(const FilterExpr& filter) {
  FieldNames out;
  collect_field_names(filter, out);
  // The move is explicit because a member of a local is not moved on return by itself. The views
  // in the set refer to the filter, so they are not disturbed.
  return std::move(out.names);
}

std::vector<AssignedValue> assignment_values(std::vector<Assignment> assignments, const ParamMap& params) {
  std::vector<AssignedValue> out;
  out.reserve(assignments.size());
  for (Assignment& a : assignments) {
    // Texts are moved out of the consumed list instead of copied.
    Value v;
    switch (a.value.kind()) {
      case LiteralKind::Text:
        // Access by index relies on the literal's variant listing its alternatives in LiteralKind
        // order.
        v = Value::text(std::move(std::get<static_cast<std::size_t>(LiteralKind::Text)>(a.value.v)));
        break;
      case LiteralKind::Ident:
        v = Value::text(std::move(std::get<static_cast<std::size_t>(LiteralKind::Ident)>(a.value.v)));
        break;
      default: v = operand_value(a.value, params); break;
    }
    // The result keeps the order of the assignments, and a field assigned twice appears twice.
    out.push_back(AssignedValue{std::move(a.field), std::move(v)});
  }
  return out;
}

}  // namespace zok
