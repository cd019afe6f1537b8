/*
 * Puts a price on the ways to read one table for a filter and picks one. The sequential scan's
 * cost is worked out first and is the bar for the others. Full-text and union paths are built
 * whole and returned at once, while index candidates for And-ed clauses are offered to a shared
 * Best that keeps the cheapest. Costs are relative figures drawn from the row and page counts in
 * the planning context, so they compare only within the same context. The filter helpers at the
 * end walk the expression with explicit stacks.
 */
#include "engine/optimizer/access_path_choice.h"

#include "engine/access/filter_clause.h"
#include "engine/optimizer/key_operand.h"
#include "engine/optimizer/plain_field_names.h"
#include "index/fts_query.h"
#include "types/key.h"

#include <algorithm>
#include <cmath>

namespace zok {

namespace {

// Below this cost no path is priced: a union or full-text lookup always
// costs something.
constexpr double kMinLookupCost = 0.1;
// A union of lookups shares the descent of its arms.
constexpr double kUnionDiscount = 0.75;

// NotEq is left out on purpose: it has no single bound, and single_field_candidates prices it by a
// formula of its own.
bool is_range(CmpOp op) {
  return op == CmpOp::Lt || op == CmpOp::Gt || op == CmpOp::LtEq || op == CmpOp::GtEq;
}

// Keys of one width: the field's key bytes order like its values inside a
// composite key.
bool fixed_width_part(const TableSchema& schema, std::string_view field) {
  const auto type = declared_field_type(schema, field);
  return type == FieldTypeTag::Int64 || type == FieldTypeTag::Float64 || type == FieldTypeTag::Bool;
}

const IndexDef* single_field_btree(const TableSchema& schema, std::string_view field) {
  for (const IndexDef& def : schema.indexes) {
    if (is_btree_index(def) && def.fields.size() == 1 && def.fields.front() == field) return &def;
  }
  return nullptr;
}

// The operand is resolved first, from the literal or the bound parameters, and then converted for
// the field and operator. An empty result means that the clause cannot use an index.
std::optional<Value> key_value(const PlanningContext& ctx, const FilterClause& clause, CmpOp op) {
  return index_key_operand(*ctx.schema, clause.field, op, operand_value(clause.value, *ctx.params));
}

// Keeps the cheapest offer so far. Offers costing 7, 7 and 5 leave the first 7 in place until the
// 5 replaces it.
struct Best {
  std::optional<ChosenPath> chosen;
  void offer(IndexScan scan, double cost) {
    if (!chosen || cost < chosen->cost) chosen = ChosenPath{AccessPath{std::move(scan)}, cost};
  }
};

std::optional<ChosenPath> full_text_scan(const PlanningContext& ctx, const FilterExpr& filter,
                                         double seq) {
  const FilterExpr::Match* match = find_match_clause(filter);
  if (!match) return std::nullopt;
  for (const IndexDef& def : ctx.schema->indexes) {
    if (!def.fts || def.fields.empty() || def.fields.front() != match->field) continue;
    // Only the first full-text index on the field is tried.
    const auto query = match_query(*match, *ctx.params);
    // Giving up here returns to choose_access_path, which goes on to the union and index steps.
    if (!query) return std::nullopt;
    FtsQuery parsed = parse_fts_query(query->text, query->phrase);
    if (parsed.terms.empty()) return std::nullopt;
    // One probe is charged per search term. With a sequential cost of 60 and a probe of 4, three
    // terms cost 12, while twenty would cost 80 and are held to 59. The caller takes this path
    // without comparing costs, so the cap is what keeps the reported figure below the scan's, down
    // to the floor.
    const double product =
        index_probe_cost(ctx, match->field, false) * static_cast<double>(parsed.terms.size());
    const double cost = std::max(std::min(seq - 1.0, product), kMinLookupCost);
    return ChosenPath{AccessPath{FtsScan{parsed.kind == FtsKind::Any, parsed.kind == FtsKind::Phrase,
                                         def.name, std::move(parsed.terms)}},
                      cost};
  }
  return std::nullopt;
}

std::optional<ChosenPath> equality_union(const PlanningContext& ctx, const FilterExpr& filter,
                                         const std::vector<ProjectionItem>* projection, double seq) {
  auto arms = or_equality_arms(filter);
  // A single equality is left to the And-ed clause step, which prices it as a plain index lookup.
  if (!arms || arms->size() < 2) return std::nullopt;
  BitmapOr union_path;
  union_path.arms.reserve(arms->size());
  double sum = 0.0;
  for (const FilterClause& arm : *arms) {
    const IndexDef* def = single_field_btree(*ctx.schema, arm.field);
    // One arm without a usable index sinks the whole union, since the rows matching that arm alone
    // would be missed.
    if (!def) return std::nullopt;
    auto value = key_value(ctx, arm, CmpOp::Eq);
    if (!value) return std::nullopt;
    union_path.arms.push_back(AccessPath{IndexScan{CmpOp::Eq, false, def->name, encode_key(*value)}});
    sum += index_probe_cost(ctx, arm.field, index_covers_projection(*def, projection));
  }
  const double cost = std::max(std::min(seq - 1.0, kUnionDiscount * sum), kMinLookupCost);
  // Fails only when the floor lifts the cost to the scan's or above, that is when the scan costs
  // 0.1 or less. Two arms of 4 give 0.75 * 8 = 6, well under a scan of 60.
  if (!(cost < seq)) return std::nullopt;
  return ChosenPath{AccessPath{std::move(union_path)}, cost};
}

void composite_candidates(const PlanningContext& ctx, const std::vector<FilterClause>& conjuncts,
                          const std::vector<ProjectionItem>* projection, double log_rows, Best& best) {
  const TableSchema& schema = *ctx.schema;
  for (const IndexDef& def : schema.indexes) {
    if (!is_btree_index(def) || def.fields.size() < 2) continue;
    std::vector<Value> values;
    for (const std::string& field : def.fields) {
      auto eq = std::find_if(conjuncts.begin(), conjuncts.end(), [&](const FilterClause& c) {
        return c.op == CmpOp::Eq && c.field == field;
      });
      // The key must be an unbroken run of leading fields. For an index on (a, b, c) and the
      // filter a = 1 and c = 3, the run stops at b and the key holds a alone.
      if (eq == conjuncts.end()) break;
      auto value = key_value(ctx, *eq, CmpOp::Eq);
      if (!value) break;
      values.push_back(std::move(*value));
    }
    const std::size_t k = values.size(), n = def.fields.size();
    if (k == 0) continue;
    const bool covers = index_covers_projection(def, projection);
    // All fields are fixed by equalities, so this is an exact probe and there is no next field to
    // range over.
    if (k == n) {
      best.offer(IndexScan{CmpOp::Eq, covers, def.name, encode_composite_key(values)},
                 index_probe_cost(ctx, def.fields.front(), covers));
      continue;
    }
    const std::string& next = def.fields[k];
    auto range = std::find_if(conjuncts.begin(), conjuncts.end(), [&](const FilterClause& c) {
      return is_range(c.op) && c.field == next;
    });
    if (range != conjuncts.end() && fixed_width_part(schema, next)) {
      if (auto value = key_value(ctx, *range, range->op)) {
        // The range's share of rows is divided by the distinct count of the leading field, taken
        // as 4 when no count is known. A share of 0.5 with 10 distinct values gives s = 0.05; over
        // 1000 rows and 5 pages the cost is 1 + 2 + about 15 + 2, near 20.
        double d = 4.0;
        if (auto it = ctx.distinct.find(def.fields.front()); it != ctx.distinct.end()) {
          d = static_cast<double>(it->second);
        }
        const double s = range_selectivity(ctx, next, range->op, encode_key(*value)) / std::max(d, 1.0);
        std::vector<Value> bound = values;
        bound.push_back(std::move(*value));
        best.offer(IndexScan{range->op, covers, def.name, encode_composite_key(bound)},
                   0.02 * s * ctx.rows + (8.0 * s * ctx.pages + 1.5 * log_rows) + 2.0);
      }
    }
    // Offered for a partial key whether or not a range was offered above. The price depends on the
    // logarithm of the rows alone: 1000 rows give about 15.3.
    best.offer(IndexScan{CmpOp::GtEq, false, def.name, encode_composite_key(values)},
               (log_rows + 0.5 + 1.0) * 1.25 + 1.0);
  }
}

void single_field_candidates(const PlanningContext& ctx, const std::vector<FilterClause>& conjuncts,
                             const std::vector<ProjectionItem>* projection, double log_rows,
                             Best& best) {
  for (const FilterClause& clause : conjuncts) {
    const IndexDef* def = single_field_btree(*ctx.schema, clause.field);
    if (!def) continue;
    auto value = key_value(ctx, clause, clause.op);
    if (!value) continue;
    const bool covers = index_covers_projection(*def, projection);
    Bytes key = encode_key(*value);
    double cost = 0.0;
    if (is_range(clause.op)) {
      const double s = range_selectivity(ctx, clause.field, clause.op, key);
      cost = 0.02 * s * ctx.rows + (1.5 * log_rows + 8.0 * s * ctx.pages) + 2.0;
    } else if (clause.op == CmpOp::NotEq) {
      // Priced like a range that keeps nine tenths of the rows. For 1000 rows and 5 pages that is
      // about 71 against 60 for the sequential scan, so the index loses there.
      cost = 0.9 * 0.02 * ctx.rows + (0.9 * 8.0 * ctx.pages + 1.5 * log_rows) + 2.0;
    } else {
      cost = index_probe_cost(ctx, clause.field, covers);
    }
    // Covering fields turn into an index-only scan for equality alone. The key is moved here,
    // after range_selectivity has read it.
    best.offer(IndexScan{clause.op, covers && clause.op == CmpOp::Eq, def->name, std::move(key)}, cost);
  }
}

}  // namespace

ChosenPath choose_access_path(const PlanningContext& ctx, const FilterExpr* filter,
                              const std::vector<ProjectionItem>* projection) {
  // For 1000 rows and 5 pages this is 10 + 50 = 60.
  const double seq = 0.01 * ctx.rows + 10.0 * ctx.pages;
  ChosenPath seq_scan{AccessPath{SeqScan{}}, seq};
  if (!filter) return seq_scan;

  if (auto fts = full_text_scan(ctx, *filter, seq)) return std::move(*fts);
  if (auto union_path = equality_union(ctx, *filter, projection, seq)) return std::move(*union_path);

  const std::vector<FilterClause> conjuncts = and_conjuncts(*filter);
  if (conjuncts.empty()) return seq_scan;
  // The floor of 2 rows keeps the logarithm at 1 or more, so an empty table does not yield minus
  // infinity.
  const double log_rows = std::log2(std::max(ctx.rows, 2.0));
  Best best;
  // Composite candidates go first, so on equal cost they stay ahead of single-field ones.
  composite_candidates(ctx, conjuncts, projection, log_rows, best);
  single_field_candidates(ctx, conjuncts, projection, log_rows, best);
  if (best.chosen && seq > best.chosen->cost) return std::move(*best.chosen);
  return seq_scan;
}

const FilterExpr::Match* find_match_clause(const FilterExpr& filter) {
  // And chains nest as deep as the script is long: walk with a stack.
  std::vector<const FilterExpr*> stack{&filter};
  while (!stack.empty()) {
    const FilterExpr* node = stack.back();
    stack.pop_back();
    if (const auto* match = std::get_if<FilterExpr::Match>(&node->node)) return match;
    if (const auto* both = std::get_if<FilterExpr::And>(&node->node)) {
      // Right is pushed before left so that left is popped first. Or and Not nodes are not
      // entered: a Match beneath them does not have to hold for each row the filter accepts.
      stack.push_back(&*both->right);
      stack.push_back(&*both->left);
    }
  }
  return nullptr;
}

std::optional<MatchQuery> match_query(const FilterExpr::Match& match, const NameMap<Value>& params) {
  if (!match.param) return MatchQuery{match.query, match.phrase};
  auto it = params.find(*match.param);
  if (it == params.end()) return std::nullopt;
  const auto* text = it->second.get_if<std::string>();
  if (!text) return std::nullopt;
  return MatchQuery{*text, query_is_phrase(*text)};
}

std::optional<std::vector<FilterClause>> or_equality_arms(const FilterExpr& filter) {
  std::vector<FilterClause> arms;
  std::vector<const FilterExpr*> stack{&filter};
  while (!stack.empty()) {
    const FilterExpr* node = stack.back();
    stack.pop_back();
    if (const auto* either = std::get_if<FilterExpr::Or>(&node->node)) {
      stack.push_back(&*either->right);
      stack.push_back(&*either->left);
      continue;
    }
    const auto* clause = std::get_if<FilterExpr::Clause>(&node->node);
    // A partial list would lose rows, so one leaf of another kind discards what was gathered.
    if (!clause || clause->clause.op != CmpOp::Eq) return std::nullopt;
    arms.push_back(clause->clause);
  }
  return arms;
}

bool index_covers_projection(const IndexDef& index, const std::vector<ProjectionItem>* projection) {
  if (!projection) return false;
  const std::vector<std::string> names = plain_field_names(*projection);
  // Needed because all_of is true for an empty list, which would make a projection without plain
  // names look covered.
  if (names.empty()) return false;
  auto holds = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return holds(index.fields, name) || holds(index.include, name);
  });
}

}  // namespace zok
