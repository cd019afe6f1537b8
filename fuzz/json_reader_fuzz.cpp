// Any input either fails with one "... at line L column C" message or reads
// to a value whose written text reads back to the same value and the same text.
#include "json/json_reader.h"
#include "json/json_writer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = zok::read_json(text);
  if (!first) {
    if (first.error().message.find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string written = zok::to_json_text(*first);
  auto second = zok::read_json(written);
  if (!second || !(*second == *first)) std::abort();
  if (zok::to_json_text(*second) != written) std::abort();
  return 0;
}
