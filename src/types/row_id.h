// Location of one stored record version: its data page and its slot there.
// B-tree entries, full-text postings and vector nodes store it; plans
// produce lists of it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zok {

struct RowId {
  uint32_t page = 0;
  uint16_t slot = 0;

  friend bool operator==(const RowId&, const RowId&) = default;
  // Page first, then slot: the physical order of a heap walk.
  friend auto operator<=>(const RowId&, const RowId&) = default;
};

struct RowIdHash {
  std::size_t operator()(const RowId& r) const noexcept {
    return std::hash<uint64_t>{}((static_cast<uint64_t>(r.page) << 16) | r.slot);
  }
};

}  // namespace zok
