// A stable merge sort that stays in bounds for any comparator.
//
// The engine's value order, ORDER BY and the score orders of the vector and
// full-text code are not strict weak orders (NaN compares neither greater
// nor smaller), and std::sort with such a comparator is undefined behaviour.
// This sort only ever compares elements at valid positions, keeps every
// element exactly once, and is stable: equal or incomparable neighbours keep
// their input order.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace zok {

// Sorts `items` so that no element is placed before an earlier one unless
// less(later, earlier). O(n log n) comparisons, n extra moves of storage.
template <typename T, typename Less>
void stable_merge_sort(std::vector<T>& items, Less less) {
  const std::size_t n = items.size();
  if (n < 2) return;
  // Short runs are sorted by insertion, which is stable and in bounds.
  constexpr std::size_t kRun = 16;
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    const std::size_t hi = lo + kRun < n ? lo + kRun : n;
    for (std::size_t i = lo + 1; i < hi; ++i) {
      std::size_t j = i;
      while (j > lo && less(items[j], items[j - 1])) {
        std::swap(items[j], items[j - 1]);
        --j;
      }
    }
  }
  if (n <= kRun) return;
  std::vector<T> buffer;
  buffer.reserve(n);
  for (std::size_t width = kRun; width < n; width *= 2) {
    buffer.clear();
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = lo + width < n ? lo + width : n;
      const std::size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      std::size_t i = lo, j = mid;
      while (i < mid && j < hi) {
        // Take from the right only when strictly less: keeps stability.
        if (less(items[j], items[i])) {
          buffer.push_back(std::move(items[j++]));
        } else {
          buffer.push_back(std::move(items[i++]));
        }
      }
      while (i < mid) buffer.push_back(std::move(items[i++]));
      while (j < hi) buffer.push_back(std::move(items[j++]));
    }
    items.swap(buffer);
  }
}

}  // namespace zok
