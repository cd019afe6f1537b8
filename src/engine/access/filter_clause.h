// Reading a filter tree: dotted field paths, operands with the bound
// parameters, one comparison, a whole tree over rows held in memory, and the
// shape tests and finders the select fast paths use.
//
// Pure functions: none fails, takes a lock or writes state. A missing field
// makes a clause false whatever its operator (so `Not` of it is true); an
// `Exists` over rows held in memory is false. The row's value is always the
// left operand of a comparison, the written operand the right one.
//
// Finders look through `Not` (its sub-filter is searched as if the `Not`
// were absent), search the left side of `And`/`Or` before the right, and
// answer the first match; they never enter an `Exists` sub-filter.
//
// Recursion depth is the tree's depth, which the parser bounds
// (kMaxFilterDepth).
#pragma once

#include "engine/catalog/model.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

using ParamMap = NameMap<Value>;

// The value a field name reaches in a row. A name without "." is one key; a
// dotted one is split at every "." (empty pieces included) and followed
// through non-empty Documents. A dotted name is never tried as one key.
const Value* resolve_field_path(const Row& row, std::string_view name);

// The operand as a value: Text and Ident give Text, a parameter its bound
// value (Null when unbound).
Value operand_value(const Literal& literal, const ParamMap& params);

// `field op operand`: = and != by loose equality (an incomparable pair is
// unequal), the orderings by compare_value_literal (incomparable: false).
bool eval_comparison(const Value& field, CmpOp op, const Literal& operand, const ParamMap& params);
// The same against an operand already made a value (operand_value), for a
// filter tested on many rows.
bool eval_comparison_value(const Value& field, CmpOp op, const Value& operand);

// The whole tree against one row; no filter is true.
bool eval_filter_rows(const Row& row, const FilterExpr& filter, const ParamMap& params);
bool eval_filter_rows(const Row& row, const std::optional<FilterExpr>& filter, const ParamMap& params);

// The query a Match runs with: the text as written with its phrase flag, or
// for a parameter the bound text, a phrase when it holds white space. None
// when the parameter is unbound or not bound to a Text: then nothing matches.
struct MatchQuery {
  std::string_view text;
  bool phrase = false;
};
std::optional<MatchQuery> match_query(const FilterExpr::Match& match, const ParamMap& params);

// Every clause, under any nesting of And, Or and Not, is on `field` (any
// operator); Exists, Match and Knn never qualify.
bool filter_only_on_field(const FilterExpr& filter, std::string_view field);
// No filter, or exactly one Clause on `field` (any operator).
bool single_clause_on_field(const std::optional<FilterExpr>& filter, std::string_view field);

const FilterExpr::Knn* find_knn_clause(const FilterExpr& filter);
const FilterExpr::Match* find_match_in_filter(const FilterExpr& filter);

// The operand of the first clause on `field`, whatever its operator, as a
// value without parameters; none when that operand is a parameter or no
// clause is on `field`.
std::optional<Value> key_condition_value(const FilterExpr& filter, std::string_view field);

// The clauses AND-ed at the top of the tree: an Or, Not, Exists, Match or
// Knn contributes nothing, so `a and (b or c)` gives [a].
std::vector<FilterClause> and_conjuncts(const FilterExpr& filter);

// The fields the clauses read, each once, in the order first met (left
// before right, through Not).
std::vector<std::string> filter_field_names(const FilterExpr& filter);

struct AssignedValue {
  std::string field;
  Value value;
};
// Each assignment's operand as a value, in statement order.
std::vector<AssignedValue> assignment_values(std::vector<Assignment> assignments, const ParamMap& params);

}  // namespace zok
