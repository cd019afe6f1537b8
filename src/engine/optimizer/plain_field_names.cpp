/*
 * Looks behind at most one alias per projection item and collects the field name found there; the
 * first item that is anything else discards the names gathered so far.
 */
#include "engine/optimizer/plain_field_names.h"

namespace zok {

std::vector<std::string> plain_field_names(const std::vector<ProjectionItem>& items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ProjectionItem& item : items) {
    const ProjectionItem* inner = &item;
    if (const auto* aliased = std::get_if<ProjectionItem::Aliased>(&item.node)) inner = &*aliased->field;
    const auto* simple = std::get_if<ProjectionItem::Simple>(&inner->node);
    if (!simple) return {};
    names.push_back(simple->field);
  }
  return names;
}

}  // namespace zok
