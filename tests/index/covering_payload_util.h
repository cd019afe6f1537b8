// Builders of covering payloads for the index tests.
#pragma once

#include "types/bytes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zok::test {

// One item: u16 name length, the name, u32 value length, the value bytes.
inline void put_covering_item(Bytes& out, std::string_view name, BytesView value) {
  put_u16(out, static_cast<uint16_t>(name.size()));
  out.append(name);
  put_u32(out, static_cast<uint32_t>(value.size()));
  out.append(value);
}

// A whole payload: the item count, then the items in order.
inline Bytes covering_payload(const std::vector<std::pair<std::string, Bytes>>& items) {
  Bytes out;
  put_u16(out, static_cast<uint16_t>(items.size()));
  for (const auto& [name, value] : items) put_covering_item(out, name, value);
  return out;
}

}  // namespace zok::test
