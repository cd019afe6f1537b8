/*
 * Checks the distance kernels for equality down to the last bit against scalar references that add
 * in a fixed order. Float sums depend on that order, so ref_blocks and ref_cosine define the
 * result and the kernels, single or batched, have to reproduce it. The batch test runs with wide
 * kernels allowed and then disallowed, and compares with metric_score, which the first test ties
 * to the references. Tables cover edge vectors and the parsing of metric names.
 */
#include "index/vector_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zok {
namespace {

using Vec = std::vector<float>;

// Comparing bits tells -0.0 from 0.0 and lets a NaN equal the same NaN, neither of which float
// comparison does.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The stated orders, written out independently of the engine's kernels.
float ref_blocks(const Vec& a, const Vec& b, bool squared_diff) {
  const std::size_t n = std::min(a.size(), b.size());
  auto term = [&](std::size_t i) {
    if (!squared_diff) return a[i] * b[i];
    const float d = a[i] - b[i];
    return d * d;
  };
  float total = 0;
  std::size_t i = 0;
  // Each block of four is summed by itself and then added to the total; what is left goes in one
  // by one. For n 6 that is ((t0 + t1) + t2) + t3, then t4, then t5. Adding straight through could
  // round differently.
  for (; i + 4 <= n; i += 4) {
    float partial = term(i) + term(i + 1);
    partial = partial + term(i + 2);
    partial = partial + term(i + 3);
    total = total + partial;
  }
  for (; i < n; ++i) total = total + term(i);
  return total;
}

float ref_cosine(const Vec& a, const Vec& b) {
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0, na = 0, nb = 0;
  // Cosine adds straight through, without the blocks of four used for the other two metrics.
  for (std::size_t i = 0; i < n; ++i) {
    dot = dot + a[i] * b[i];
    na = na + a[i] * a[i];
    nb = nb + b[i] * b[i];
  }
  float den = std::sqrt(na) * std::sqrt(nb);
  // NaN fails every comparison, so it needs its own test to reach the floor. For a zero vector the
  // floor turns 0 / 0 into 0 / 1e-12, which is 0.
  if (std::isnan(den) || den < 1e-12f) den = 1e-12f;
  return dot / den;
}

Vec random_vec(std::mt19937& rng, std::size_t n) {
  // Wide exponents make every reordering of a sum visible.
  std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exp(-12, 12);
  Vec v(n);
  for (float& x : v) x = std::ldexp(mant(rng), exp(rng));
  return v;
}

TEST(VectorKernels, MatchAReferenceInTheStatedOrderBitForBit) {
  std::mt19937 rng(5);
  // Lengths up to 37 give zero to nine full blocks, with each possible tail of zero to three.
  for (std::size_t n = 0; n <= 37; ++n) {
    for (int round = 0; round < 20; ++round) {
      const Vec a = random_vec(rng, n);
      // b is longer by 0, 1 or 2 elements in turn.
      const Vec b = random_vec(rng, n + round % 3);  // longer tail ignored
      ASSERT_EQ(bits(dot_product(a, b)), bits(ref_blocks(a, b, false))) << n;
      ASSERT_EQ(bits(l2_distance(a, b)), bits(std::sqrt(ref_blocks(a, b, true)))) << n;
      ASSERT_EQ(bits(cosine_similarity(a, b)), bits(ref_cosine(a, b))) << n;
      ASSERT_EQ(bits(metric_score(Metric::L2, a, b)), bits(-std::sqrt(ref_blocks(a, b, true))));
      ASSERT_EQ(bits(metric_score(Metric::DotProduct, a, b)), bits(ref_blocks(a, b, false)));
      ASSERT_EQ(bits(metric_score(Metric::Cosine, a, b)), bits(ref_cosine(a, b)));
    }
  }
}

// Both lane widths (eight where the processor has AVX2, four otherwise),
// over counts that fill one, two and several groups with and without
// padding.
TEST(VectorKernels, BatchScoresEqualSingleScoresForEveryMetricAndCount) {
  std::mt19937 rng(9);
  for (bool wide : {true, false}) {
    set_wide_kernels_allowed(wide);
    for (Metric metric : {Metric::Cosine, Metric::L2, Metric::DotProduct}) {
      for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 16u, 33u, 128u}) {
        for (std::size_t count = 1; count <= 35; ++count) {
          const Vec q = random_vec(rng, n);
          std::vector<Vec> stored;
          std::vector<const float*> ptrs;
          std::vector<float> norms;
          for (std::size_t i = 0; i < count; ++i) stored.push_back(random_vec(rng, n));
          // Puts a NaN or a zero vector among ordinary ones, so a lane that spills into its
          // neighbours would show.
          if (count == 5) stored[2].assign(n, std::numeric_limits<float>::quiet_NaN());
          if (count == 6) stored[1].assign(n, 0.0f);
          for (const Vec& v : stored) {
            ptrs.push_back(v.data());
            // Norms are taken after the special vectors are in place; earlier ones would not
            // belong to the data scored.
            norms.push_back(cosine_norm_sq(v));
          }
          const PreparedQuery prepared = prepare_query(metric, q);
          std::vector<float> with_norms(count), without(count);
          score_batch(prepared, ptrs.data(), norms.data(), count, with_norms.data());
          // Without stored norms the batch has to get them itself, and the bits must still agree.
          score_batch(prepared, ptrs.data(), nullptr, count, without.data());
          for (std::size_t i = 0; i < count; ++i) {
            const float expected = metric_score(metric, q, stored[i]);
            ASSERT_EQ(bits(with_norms[i]), bits(expected))
                << static_cast<int>(metric) << " n=" << n << " i=" << i << " wide=" << wide;
            ASSERT_EQ(bits(without[i]), bits(expected));
          }
        }
      }
    }
  }
  // Puts the setting back to allowed, so that tests run later in the same process do not inherit
  // the narrow kernels.
  set_wide_kernels_allowed(true);
}

TEST(VectorKernels, EdgeVectorsScoreAsStated) {
  const Vec empty;
  struct Case {
    const char* what;
    float got;
    float expected;
  };
  // The dot case stops at four elements, 1 + 2 + 3 + 4 = 10, and leaves out the fifth.
  const Case kCases[] = {
      {"cosine over the common prefix", cosine_similarity(Vec{1, 0, 5}, Vec{1, 0}), 1.0f},
      {"cosine of empties", cosine_similarity(empty, empty), 0.0f},
      {"l2 of empties", l2_distance(empty, empty), 0.0f},
      {"dot of empties", dot_product(empty, empty), 0.0f},
      {"zero vector cosine", cosine_similarity(Vec{0, 0, 0}, Vec{3, 4, 5}), 0.0f},
      {"dot over the common prefix", dot_product(Vec{1, 2, 3, 4, 5}, Vec{1, 1, 1, 1}), 10.0f},
      {"l2 3-4-5", l2_distance(Vec{0, 0}, Vec{3, 4}), 5.0f},
  };
  for (const auto& c : kCases) EXPECT_EQ(bits(c.got), bits(c.expected)) << c.what;
  // The best L2 score is minus zero.
  const float self = metric_score(Metric::L2, Vec{1.5f, -2, 7}, Vec{1.5f, -2, 7});
  // This holds for -0.0 as well, so the sign needs the check that follows.
  EXPECT_EQ(self, 0.0f);
  EXPECT_TRUE(std::signbit(self));
  EXPECT_EQ(bits(metric_score(Metric::L2, empty, empty)), bits(-0.0f));
  // A NaN norm product falls back to the floor; the dot stays NaN.
  EXPECT_TRUE(std::isnan(cosine_similarity(Vec{NAN, 1}, Vec{1, 1})));
}

TEST(ParseMetric, LowerCasesAsciiOnlyAndTrimsNothing) {
  struct Case {
    std::string name;
    uint8_t code;
  };
  // Code 3 means no match. One space too many is enough for it, and the capital Ç is not lowered
  // because it lies outside ASCII.
  const Case kCases[] = {
      {"cos", 0},       {"COSINE", 0},  {"Cosine", 0},   {"l2", 1},       {"L2", 1},
      {"Euclidean", 1}, {"IP", 2},      {"dot", 2},      {"Inner_Product", 2},
      {"", 3},          {"cosine ", 3}, {" cos", 3},     {"cosinus", 3},  {"inner product", 3},
      {"ÇOS", 3},
  };
  for (const auto& c : kCases) EXPECT_EQ(parse_metric(c.name), c.code) << c.name;
  EXPECT_EQ(metric_from_code(kNoMetric), Metric::Cosine);
  EXPECT_EQ(metric_from_code(1), Metric::L2);
  EXPECT_EQ(metric_from_code(2), Metric::DotProduct);
  // A code outside the known ones falls back to cosine, just as an unmatched name does.
  EXPECT_EQ(metric_from_code(7), Metric::Cosine);
}

}  // namespace
}  // namespace zok
