// The order of a select's joins. With two to four joins and a catalog every
// order is costed, from the written one on in lexicographic order of the
// written positions, and the first valid order strictly cheaper than the
// written one wins; otherwise the written order stays.
//
// The executor joins in the chosen order, looks each join's left field up by
// its bare name in the rows built so far, and adds a joined row's fields only
// under names still absent. So an order is valid only when
//   - every join's left field is a joinable field of the base table or of a
//     table joined before it, and of no table not yet joined (its own
//     included); and
//   - two joined tables keep their written relative order when they share a
//     joinable field the base table lacks (which of them supplies the bare
//     name depends on the order) or when either is not a relational table of
//     the catalog (its rows may hold any field).
// Joinable fields are the declared and index fields: fields a relational row
// holds beyond its declared ones are out of this check's sight.
#pragma once

#include "engine/catalog/model.h"
#include "engine/optimizer/plan_context.h"
#include "zeq/ast.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

// Orders are searched only for this many joins or fewer (24 orders).
inline constexpr std::size_t kMaxReorderedJoins = 4;

// The declared fields, the default join key and every index field of the
// table; empty for a table missing from the catalog.
std::set<std::string, std::less<>> joinable_fields(const SchemaMap& catalog, std::string_view table);

double join_order_cost(std::string_view base, const std::vector<JoinClause>& joins,
                       const PlanningContext& ctx);

std::vector<JoinClause> optimize_join_order(std::string_view base, const std::vector<JoinClause>& joins,
                                            const PlanningContext& ctx);

}  // namespace zok
