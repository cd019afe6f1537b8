// The JSON reader: one text (RFC 8259) in, one generic value out.
//
// At most kJsonMaxDepth arrays and objects may nest; only white space (space,
// tab, line feed, carriage return) may follow the value. Every failure is one
// message "{description} at line {line} column {column}", the column being the
// byte count from the start of the line up to and including the offending byte
// (at the end of the input: the length of the last line). Invalid UTF-8 inside
// strings is replaced by U+FFFD, as the boundary does for every host text.
#pragma once

#include "json/json_value.h"
#include "types/error.h"

#include <string_view>

namespace zok {

// Opening one more array or object than this is "recursion limit exceeded".
inline constexpr int kJsonMaxDepth = 127;

// Fails with ErrorKind::InvalidInput and the message above.
Result<JsonValue> read_json(std::string_view text);

}  // namespace zok
