// The field names of a projection made only of plain fields, in order: the
// planner's and the select executor's test of whether an index alone can
// answer a select.
#pragma once

#include "zeq/ast.h"

#include <string>
#include <vector>

namespace zok {

// An Aliased item counts as its inner item (one level); any item that is not
// a plain field, or no items at all, gives the empty list.
std::vector<std::string> plain_field_names(const std::vector<ProjectionItem>& items);

}  // namespace zok
