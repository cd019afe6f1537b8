// The SQL bridge: one «select <columns> from <table> [where <field> = <value>]»
// rewritten as ZEQ select text, which the script runner then runs. It builds
// no syntax tree; what it writes is checked to read back as written.
#pragma once

#include "types/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace zok {

// The ZEQ text, or InvalidInput with "only SELECT supported", "FROM required"
// or the reason a part cannot be placed into ZEQ text safely.
Result<std::string> sql_to_zeq(std::string_view sql);

// The column part split at ",", each piece trimmed and stripped of leading
// "."; empty pieces and "*" are dropped.
std::vector<std::string> split_sql_columns(std::string_view columns);

}  // namespace zok
