// Similarity kernels of k-nearest-neighbour search. Every score is
// higher-is-better: the Euclidean distance enters rankings negated.
//
// Summation order is part of the result (single precision, sums from 0):
// dot and L2 add the four products of each block of four left to right and
// that partial to the running total, then the at most three elements after
// the last block one at a time; the cosine adds element by element in one
// pass. The batch forms below give bit-identical results, four or eight
// stored vectors at a time (one per SIMD lane, each lane in that order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zok {

enum class Metric : uint8_t {
  Cosine = 0,
  L2 = 1,
  DotProduct = 2,
};

// What parse_metric answers for a name that is no metric.
inline constexpr uint8_t kNoMetric = 3;
// Below this (or NaN) the cosine's norm product is replaced by it, so a zero
// vector scores 0 instead of dividing by zero.
inline constexpr float kCosineNormFloor = 1e-12f;

// Exact names after ASCII lower-casing; no trimming.
uint8_t parse_metric(std::string_view name);
// The metric of a code, code 3 (and anything unknown) taken as Cosine.
Metric metric_from_code(uint8_t code);

// All work on the common length of a and b.
float cosine_similarity(std::span<const float> a, std::span<const float> b);
float l2_distance(std::span<const float> a, std::span<const float> b);
float dot_product(std::span<const float> a, std::span<const float> b);
// The query comes first: cosine, minus the L2 distance, or the dot product.
float metric_score(Metric metric, std::span<const float> query, std::span<const float> stored);

// Sum of squares in the cosine's element order: what its pass accumulates
// for one side, so a stored vector's share can be computed once.
float cosine_norm_sq(std::span<const float> a);

// A query prepared for scoring many stored vectors of its own length.
struct PreparedQuery {
  Metric metric = Metric::Cosine;
  const float* data = nullptr;
  std::size_t size = 0;
  float norm_sq = 0;  // cosine_norm_sq of the query
};
PreparedQuery prepare_query(Metric metric, std::span<const float> query);

// Scores `count` stored vectors, each of query.size floats, whose cosine
// norms (cosine_norm_sq) are `norms_sq` (read only for Cosine; null means
// compute them here). out[i] == metric_score(metric, query, stored[i]) bit for bit.
void score_batch(const PreparedQuery& query, const float* const* stored, const float* norms_sq,
                 std::size_t count, float* out);

// score_batch runs eight lanes wide where the processor has AVX2, else four
// wide. False keeps it four wide, so tests cover both on any machine; the
// answers are the same either way.
void set_wide_kernels_allowed(bool allowed);

}  // namespace zok
