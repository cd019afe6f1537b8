// Spaced upper-case hex of a byte string ("80 00 01"), so expected encodings
// in tests read like a dump and a mismatch shows the differing byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zok::test {

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    const auto b = static_cast<uint8_t>(bytes[i]);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace zok::test
