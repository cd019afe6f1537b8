#include "platform/large_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace zok {
namespace {

// A vector grows through small blocks into large ones and back to a small
// one (shrink_to_fit): every block must come back to the heap it came from
// (the sanitizer build catches a mismatch), contents survive each move, and
// large blocks start on a huge-page boundary.
TEST(LargeAlloc, VectorsGrowAcrossTheBlockSizeAndKeepTheirContents) {
  std::vector<uint32_t, LargeAllocator<uint32_t>> v;
  const std::size_t count = 3 * kLargeBlockBytes / sizeof(uint32_t) + 7;
  for (std::size_t i = 0; i < count; ++i) v.push_back(static_cast<uint32_t>(i));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % kLargeBlockBytes, 0u);
  std::vector<uint32_t> expected(count);
  std::iota(expected.begin(), expected.end(), 0u);
  EXPECT_TRUE(std::equal(v.begin(), v.end(), expected.begin(), expected.end()));
  v.resize(10);
  v.shrink_to_fit();
  EXPECT_EQ(v.back(), 9u);
  v.clear();
  v.shrink_to_fit();
  EXPECT_TRUE(v.empty());
}

}  // namespace
}  // namespace zok
