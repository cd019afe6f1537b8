// The JSON writer: compact text, object keys in ascending byte order (the
// order a JsonObject keeps), integers in decimal, floats in the form of
// json_number.h. Strings escape exactly the quote, the backslash and the
// bytes below 0x20 (\b \t \n \f \r by name, the rest as \u00xx); everything
// else, the slash and non-ASCII included, is written as it is.
#pragma once

#include "json/json_value.h"

#include <string>
#include <string_view>

namespace zok {

// Appends the text of the value. A float that is NaN or infinite has no JSON
// form and is written as null (the value mappings never hand one over).
void write_json(const JsonValue& value, std::string& out);
std::string to_json_text(const JsonValue& value);

// Appends the string between quotation marks, escaped as above.
void append_json_string(std::string_view s, std::string& out);

}  // namespace zok
