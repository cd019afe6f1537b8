// Any input either fails with one "... at line L column C" message that
// points at a byte of the input (a line's terminating line feed included) or
// at its end, or reads to a value whose written text reads back to the same
// value and the same text.
#include "json/json_reader.h"
#include "json/json_writer.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Column 0 only at the end of the input, on an empty last line; otherwise a
// column within its line, counting the line feed that ends it.
bool position_is_in_text(std::string_view text, const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  unsigned long long line = 0;
  unsigned long long column = 0;
  if (std::sscanf(message.c_str() + at, " at line %llu column %llu", &line, &column) != 2) return false;
  const auto lines = static_cast<unsigned long long>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (line < 1 || line > lines) return false;
  std::size_t start = 0;
  for (unsigned long long l = 1; l < line; ++l) start = text.find('\n', start) + 1;
  const std::size_t lf = text.find('\n', start);
  const std::size_t length = lf == std::string_view::npos ? text.size() - start : lf + 1 - start;
  if (column > length) return false;
  return column > 0 || (line == lines && length == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = zok::read_json(text);
  if (!first) {
    const std::string& message = first.error().message;
    if (message.find(" at line ") == std::string::npos) std::abort();
    if (!position_is_in_text(text, message)) std::abort();
    return 0;
  }
  const std::string written = zok::to_json_text(*first);
  auto second = zok::read_json(written);
  if (!second || !(*second == *first)) std::abort();
  if (zok::to_json_text(*second) != written) std::abort();
  return 0;
}
