// Choosing how one table is read for a filter. The steps are tried in this
// order and the first that returns decides: a full-text scan for a Match
// reached through And; a union of index equality lookups for an Or of
// equalities; the cheapest composite or single-field index candidate of the
// And-ed clauses; else the sequential scan. A candidate wins only when it is
// strictly cheaper, so ties keep the earlier candidate, and the sequential
// scan wins a tie with an index.
//
// Index keys are built from the operand converted to the field's declared
// type (key_operand.h); a comparison whose operand does not convert offers no
// candidate. A composite range candidate (an equality prefix and a range on
// the next field) is offered only when the ranged field has keys of one
// length: each composite part is its u32 length before its bytes, so a
// variable-width part sorts by length first and a range over it would not be
// a contiguous run of keys.
#pragma once

#include "engine/access/access_path.h"
#include "engine/catalog/model.h"
#include "engine/optimizer/plan_context.h"
#include "zeq/ast.h"

#include <optional>
#include <string>
#include <vector>

namespace zok {

struct ChosenPath {
  AccessPath path;
  double cost = 0.0;
};

ChosenPath choose_access_path(const PlanningContext& ctx, const FilterExpr* filter,
                              const std::vector<ProjectionItem>* projection);

// The first Match reached through And nodes only, the left side first.
const FilterExpr::Match* find_match_clause(const FilterExpr& filter);

// The text a Match queries and its phrase flag: as written, or the text bound
// to its parameter (a phrase when it holds white space); none when the
// parameter is unbound or not a text.
struct MatchQuery {
  std::string text;
  bool phrase = false;
};
std::optional<MatchQuery> match_query(const FilterExpr::Match& match, const NameMap<Value>& params);

// The Eq clauses of an Or tree in filter order; none when any leaf is not an
// Eq clause or any inner node is not an Or. A single Eq clause is one arm.
std::optional<std::vector<FilterClause>> or_equality_arms(const FilterExpr& filter);

// Whether the index's key and include fields answer a projection of plain
// fields; false without a projection.
bool index_covers_projection(const IndexDef& index, const std::vector<ProjectionItem>* projection);

// B-tree indexes are neither full-text nor vector indexes.
inline bool is_btree_index(const IndexDef& index) { return !index.fts && !index.vector; }

}  // namespace zok
