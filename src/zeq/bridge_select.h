// The select text that the SQL bridge and the JSON query dialect both write,
// and the check that what they wrote reads back as exactly that select.
//
// The bridges place host strings (names and values) unquoted into ZEQ text,
// where a value ends wherever the grammar says. So before a translation is
// handed on, every part must pass a token rule on its own, and the whole text
// must parse to one select with the schema, items and conditions written.
#pragma once

#include "types/error.h"
#include "zeq/ast.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

struct BridgeCondition {
  std::string field;
  CmpOp op = CmpOp::Eq;
  std::string value;  // placed into the text as it is
};

// How the error messages of one bridge name its parts.
struct BridgeNames {
  std::string_view bridge;  // "sql", "mql"
  std::string_view schema;  // "table", "schema"
  std::string_view column;  // "column", "project item"
  std::string_view field;   // "field", "filter key"
};

struct BridgeSelect {
  std::string schema;
  std::vector<std::string> columns;  // none: all fields
  std::vector<BridgeCondition> conditions;
};

// "select {schema} =\n", one "    {column},\n" per column and "    {last}\n"
// (or "    *\n" without columns), then "filter .{f} {op} {v} and ...\n" when
// there are conditions.
std::string write_bridge_select(const BridgeSelect& select);

// Why `part`, lexed alone, could change the statement around it: a line
// break, a quote (a quoted text), a comment, or an "and"/"or" followed by "."
// or "not" (which would start another condition). Nothing when it is safe.
std::optional<std::string_view> bridge_token_rule_violation(std::string_view part);

// Refuses, with InvalidInput and a message naming the offending part, a
// select whose parts break the token rule or whose text does not read back
// as exactly the select written.
Result<void> check_bridge_select(const BridgeNames& names, const BridgeSelect& select,
                                 std::string_view text);

}  // namespace zok
