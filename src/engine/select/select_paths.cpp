/*
 * Decides from a select's clauses and item kinds, without reading a row, which fast paths it may
 * enter and which stage shapes its rows. The path tests all refuse DISTINCT, joins, HAVING and the
 * rows of a common table expression, and differ in the remaining clauses. select_shape looks only
 * at GROUP BY and the items.
 */
#include "engine/select/select_paths.h"

#include "engine/access/filter_clause.h"

#include <algorithm>

namespace zok {

// Rests on the order of ProjectionKind: a new kind placed before Shape would count as plain here.
bool is_plain_kind(ProjectionKind kind) { return kind <= ProjectionKind::Shape; }

bool items_all_plain(const std::vector<ProjectionItem>& items) {
  return std::all_of(items.begin(), items.end(), [](const ProjectionItem& i) { return is_plain_kind(i.item_kind()); });
}

// The items are not looked at, so passing this test does not mean that they are aggregates.
bool aggregate_handoff_applies(const SelectStatement& select, SelectSource source) {
  return !select.distinct && source.own_schema() && select.joins.empty() && !select.having &&
         select.group_by.empty() && select.order_by.empty() && !select.limit;
}

bool index_group_by_applies(const SelectStatement& select, SelectSource source) {
  return !select.distinct && source.own_schema() && select.joins.empty() && !select.having &&
         select.group_by.size() == 1;
}

bool key_order_scan_applies(const SelectStatement& select, SelectSource source) {
  return !select.distinct && source.own_schema() && select.joins.empty() && select.group_by.empty() &&
         !select.having && select.order_by.size() == 1 && items_all_plain(select.projection) && select.limit;
}

// The filter's presence is tested before it is dereferenced, so the order of these conditions
// matters.
bool vector_search_applies(const SelectStatement& select, SelectSource source) {
  return !select.distinct && source.own_schema() && select.joins.empty() && select.group_by.empty() &&
         !select.having && select.order_by.empty() && items_all_plain(select.projection) && select.filter &&
         find_knn_clause(*select.filter);
}

// The order of the tests decides. A Simple item beside a count gives MixError; with a window item
// added it is Window, and with GROUP BY it is Grouped whatever the items are. An empty projection
// leaves both flags false and ends as Plain.
SelectShape select_shape(const SelectStatement& select) {
  const auto& items = select.projection;
  const bool window = std::any_of(items.begin(), items.end(),
                                  [](const ProjectionItem& i) { return i.item_kind() == ProjectionKind::WindowAgg; });
  if (!select.group_by.empty()) return SelectShape::Grouped;
  if (window) return SelectShape::Window;
  const bool aggregate =
      std::any_of(items.begin(), items.end(), [](const ProjectionItem& i) { return is_aggregate_kind(i.item_kind()); });
  const bool plain =
      std::any_of(items.begin(), items.end(), [](const ProjectionItem& i) { return is_plain_kind(i.item_kind()); });
  if (plain) return aggregate ? SelectShape::MixError : SelectShape::Plain;
  return aggregate ? SelectShape::Aggregates : SelectShape::Plain;
}

}  // namespace zok
