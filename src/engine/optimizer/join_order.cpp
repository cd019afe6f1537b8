/*
 * Chooses the sequence in which a select's joins run by pricing permutations of them.
 * optimize_join_order has gather_facts read the catalog once, then steps through the orders, skips
 * those order_is_valid refuses and prices the rest with join_order_cost. That pricing goes through
 * cost_join_step, the same step the physical plan uses, so both rank joins by one formula. Orders
 * are held as lists of written positions, and the join clauses are copied out only for pricing and
 * for the result.
 */
#include "engine/optimizer/join_order.h"

#include "engine/optimizer/physical_plan.h"

#include <algorithm>
#include <numeric>

namespace zok {

namespace {

using FieldSet = std::set<std::string, std::less<>>;

// A name the base table also has is ignored, because the base row supplies it whichever join comes
// first. With base {id}, a = {id, city} and b = {id, city}, the shared city gives true; if only id
// were shared, the answer would be false.
bool shares_field_outside(const FieldSet& a, const FieldSet& b, const FieldSet& base) {
  for (const std::string& name : a) {
    if (b.contains(name) && !base.contains(name)) return true;
  }
  return false;
}

bool is_relational(const SchemaMap& catalog, std::string_view table) {
  auto it = catalog.find(table);
  return it != catalog.end() && it->second.mode == SchemaMode::Relational;
}

// What validity needs of each join, computed once for all orders.
struct JoinFacts {
  std::string_view base;
  FieldSet base_fields;
  std::vector<FieldSet> fields;                 // by written position
  std::vector<std::vector<bool>> keep_before;   // [i][j]: i must stay before j
};

JoinFacts gather_facts(const SchemaMap& catalog, std::string_view base, const std::vector<JoinClause>& joins) {
  JoinFacts facts;
  facts.base = base;
  facts.base_fields = joinable_fields(catalog, base);
  const std::size_t n = joins.size();
  facts.fields.reserve(n);
  for (const JoinClause& join : joins) facts.fields.push_back(joinable_fields(catalog, join.table));
  facts.keep_before.assign(n, std::vector<bool>(n, false));
  for (std::size_t i = 0; i < n; ++i) {
    // Both indexes are written positions with i before j, so the other half of the matrix stays
    // false and puts no constraint on a pair.
    for (std::size_t j = i + 1; j < n; ++j) {
      const bool loose = !is_relational(catalog, joins[i].table) || !is_relational(catalog, joins[j].table);
      facts.keep_before[i][j] = loose || shares_field_outside(facts.fields[i], facts.fields[j], facts.base_fields);
    }
  }
  return facts;
}

bool order_is_valid(const std::vector<JoinClause>& joins, const std::vector<std::size_t>& order,
                    const JoinFacts& facts) {
  const std::size_t n = order.size();
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      // For order {1, 0} this reads keep_before[0][1]: position 1 now runs ahead of position 0,
      // and a true entry refuses the order.
      if (facts.keep_before[order[b]][order[a]]) return false;
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    const JoinClause& g = joins[order[k]];
    auto joined_before = [&](std::string_view table) {
      if (table == facts.base) return true;
      for (std::size_t p = 0; p < k; ++p) {
        if (joins[order[p]].table == table) return true;
      }
      return false;
    };
    // No table not yet joined may own the left field.
    for (std::size_t p = k; p < n; ++p) {
      const JoinClause& h = joins[order[p]];
      // Starting at p = k includes the join's own table. A table that was already joined, or is
      // the base itself, is exempt, since its fields are in the rows by then.
      if (!joined_before(h.table) && facts.fields[order[p]].contains(g.left_field)) return false;
    }
    // Some table already joined must own it.
    bool found = facts.base_fields.contains(g.left_field);
    for (std::size_t p = 0; p < k && !found; ++p) found = facts.fields[order[p]].contains(g.left_field);
    if (!found) return false;
  }
  return true;
}

}  // namespace

FieldSet joinable_fields(const SchemaMap& catalog, std::string_view table) {
  FieldSet out;
  auto it = catalog.find(table);
  if (it == catalog.end()) return out;
  const TableSchema& schema = it->second;
  for (const FieldDef& field : schema.fields) out.insert(field.name);
  if (std::string key = default_join_key(schema); !key.empty()) out.insert(std::move(key));
  for (const IndexDef& def : schema.indexes) out.insert(def.fields.begin(), def.fields.end());
  return out;
}

double join_order_cost(std::string_view base, const std::vector<JoinClause>& joins,
                       const PlanningContext& ctx) {
  double cost = 0.1 * (10.0 * ctx.pages + 0.01 * ctx.rows);
  double rows = ctx.rows;
  if (auto it = ctx.row_counts.find(base); it != ctx.row_counts.end()) rows = it->second;
  rows = std::max(rows, 1.0);
  for (const JoinClause& join : joins) cost_join_step(ctx, join.table, join.right_field, false, cost, rows);
  return cost;
}

std::vector<JoinClause> optimize_join_order(std::string_view base, const std::vector<JoinClause>& joins,
                                            const PlanningContext& ctx) {
  if (joins.size() < 2 || joins.size() > kMaxReorderedJoins || !ctx.catalog) return joins;
  const JoinFacts facts = gather_facts(*ctx.catalog, base, joins);

  std::vector<std::size_t> order(joins.size());
  // next_permutation reaches every order only when it starts from the ascending one.
  std::iota(order.begin(), order.end(), 0);
  std::vector<std::size_t> best = order;
  // The written order is costed even when it would fail the validity test.
  double best_cost = join_order_cost(base, joins, ctx);
  std::vector<JoinClause> candidate(joins.size());
  do {
    // In a do-while, continue jumps to the condition, so a refused order still advances to the
    // next permutation.
    if (!order_is_valid(joins, order, facts)) continue;
    for (std::size_t i = 0; i < order.size(); ++i) candidate[i] = joins[order[i]];
    const double cost = join_order_cost(base, candidate, ctx);
    if (cost < best_cost) {
      best_cost = cost;
      best = order;
    }
  } while (std::next_permutation(order.begin(), order.end()));

  std::vector<JoinClause> out;
  out.reserve(joins.size());
  for (std::size_t i : best) out.push_back(joins[i]);
  return out;
}

}  // namespace zok
