// Any text is either refused with a message or translated into ZEQ text
// that parses to exactly one select.
#include "zeq/mql.h"
#include "zeq/parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto zeq = zok::mql_to_zeq(text);
  if (!zeq) {
    if (zeq.error().message.empty()) std::abort();
    return 0;
  }
  auto parsed = zok::parse_script(*zeq);
  if (!parsed || parsed->size() != 1 || (*parsed)[0].kind() != zok::StatementKind::Select) {
    std::abort();
  }
  return 0;
}
