// The JSON query dialect: a query object {"schema", "project", "filter"}
// rewritten as ZEQ select text, which the script runner then runs. What it
// writes is checked to read back as written.
#pragma once

#include "json/json_value.h"
#include "types/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace zok {

// The ZEQ text, or InvalidInput with "mql json: {reader's message}",
// "schema required" or the reason a part cannot be placed into ZEQ text
// safely.
Result<std::string> mql_to_zeq(std::string_view json_text);

// The value as ZEQ writes it: null, true, false; numbers in plain positional
// notation (integers in decimal, floats with at least one fractional digit,
// unsigned integers beyond the signed 64-bit range as the float they read
// as); a string's content raw; arrays and objects as compact JSON text with
// their numbers written the same way (an array of numbers is a vector literal).
// InvalidInput for a NaN or an infinity anywhere in the value: ZEQ has no
// literal for them (the reader never makes one, other callers might).
Result<std::string> json_to_zeq_literal(const JsonValue& value);

// The string elements, in order; the others are skipped.
std::vector<std::string> json_string_list(const JsonArray& array);

}  // namespace zok
