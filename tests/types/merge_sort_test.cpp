/*
 * Checks the stable merge sort from two sides. One test sorts pairs by a key with many duplicates
 * and reads stability off the input index carried in each pair; the other hands the sort a
 * comparator that contradicts itself and checks only that each element comes out exactly once.
 * Both generators have fixed seeds, so a failure repeats.
 */
#include "types/merge_sort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace zok {
namespace {

TEST(StableMergeSort, SortsIntegersAndKeepsEqualElementsInInputOrder) {
  std::mt19937 rng(7);
  std::vector<std::pair<int, int>> items;
  // With 50 possible keys for 1000 items, equal keys must occur, and the index i lets the check
  // below see whether their input order held.
  for (int i = 0; i < 1000; ++i) items.push_back({static_cast<int>(rng() % 50), i});
  stable_merge_sort(items, [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < items.size(); ++i) {
    ASSERT_LE(items[i - 1].first, items[i].first);
    if (items[i - 1].first == items[i].first) {
      ASSERT_LT(items[i - 1].second, items[i].second);
    }
  }
}

// A comparator that is not a strict weak order (NaN is incomparable, mixed
// kinds compare inconsistently) must not make the sort read out of bounds or
// lose or duplicate elements.
TEST(StableMergeSort, ToleratesInconsistentComparatorOverMixedKinds) {
  using Item = std::variant<double, std::string, std::vector<float>>;
  std::mt19937 rng(11);
  std::vector<std::pair<Item, int>> items;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 3000; ++i) {
    switch (rng() % 4) {
      case 0: items.push_back({nan, i}); break;
      case 1: items.push_back({static_cast<double>(rng() % 100) - 50.0, i}); break;
      case 2: items.push_back({std::to_string(rng() % 100), i}); break;
      default: items.push_back({std::vector<float>(rng() % 12, 1.0f), i}); break;
    }
  }
  auto less = [&](const auto& a, const auto& b) {
    const Item& x = a.first;
    const Item& y = b.first;
    if (x.index() == 0 && y.index() == 0) return std::get<0>(x) < std::get<0>(y);
    // Drawing from the generator lets two calls on the same pair disagree.
    if (x.index() != y.index()) return (rng() & 1) != 0;  // deliberately inconsistent
    if (x.index() == 1) return std::get<1>(x) < std::get<1>(y);
    return std::get<2>(x).size() < std::get<2>(y).size();
  };
  stable_merge_sort(items, less);
  // Order means nothing under this comparator, so the ids are counted instead of compared.
  std::vector<int> seen(items.size(), 0);
  for (const auto& [item, id] : items) {
    ASSERT_GE(id, 0);
    ASSERT_LT(id, static_cast<int>(seen.size()));
    ++seen[id];
  }
  for (int count : seen) EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace zok
