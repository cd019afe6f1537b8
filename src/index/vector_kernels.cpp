/*
 * Scores a query against stored vectors, one pair at a time or in batches, with higher always
 * meaning closer. The single-pair functions fix the order in which floats are added, and the batch
 * kernels repeat that order in each SIMD lane. score_batch picks the kernel by metric, run_batches
 * cuts the list into full batches and a padded rest, and use_avx2 decides the width on each call.
 * A change to the order of additions in one form has to be made in the others too, or their
 * results stop matching.
 */
#include "index/vector_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZOK_HAVE_AVX2_KERNEL 1
#endif

namespace zok {
namespace {

// Elements per summation block, the same at either register width. The transposes below need four,
// and another size would round sums differently.
constexpr std::size_t kBlock = 4;

// Cleared only by tests (set_wide_kernels_allowed).
std::atomic<bool> wide_kernels_allowed{true};

// Takes the two roots separately because the product of the squared norms can overflow: 1e30 times
// 1e30 is infinite in a float, while 1e15 times 1e15 is not.
float cosine_from_parts(float dot, float na, float nb) {
  float den = std::sqrt(na) * std::sqrt(nb);
  // Written as a negated comparison so that NaN, for which every ordering test is false, also ends
  // up at the floor.
  if (!(den >= kCosineNormFloor)) den = kCosineNormFloor;
  return dot / den;
}

// Products (dot) or squared differences (L2) summed in blocks of four.
template <bool kSquaredDiff>
float block_sum(const float* a, const float* b, std::size_t n) {
  float total = 0.0f;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    float p[kBlock];
    for (std::size_t k = 0; k < kBlock; ++k) {
      if constexpr (kSquaredDiff) {
        const float d = a[i + k] - b[i + k];
        p[k] = d * d;
      } else {
        p[k] = a[i + k] * b[i + k];
      }
    }
    // The block is summed by itself before it joins the total. Adding the four products to the
    // total one by one would round differently, since float addition is not associative. With n 10
    // there are two such blocks and two single elements after them.
    total += ((p[0] + p[1]) + p[2]) + p[3];
  }
  for (; i < n; ++i) {
    if constexpr (kSquaredDiff) {
      const float d = a[i] - b[i];
      total += d * d;
    } else {
      total += a[i] * b[i];
    }
  }
  return total;
}

// Adds without blocks, as cosine_similarity does, so it can differ from block_sum in the last
// bits. Only the build without SSE2 calls it.
[[maybe_unused]] float sequential_dot(const float* a, const float* b, std::size_t n) {
  float dot = 0.0f;
  for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  return dot;
}

#if defined(__SSE2__)
// Lane j of every register belongs to stored vector j of a group of four;
// kGroups groups run side by side so the dependent additions of one lane
// overlap with those of the others. Each lane performs exactly the scalar
// operations in the scalar order, so the results are bit-identical.
// CosineNorm ignores the query and sums the squares of the stored vector.
enum class BatchKind { Dot, L2, CosineDot, CosineNorm };

// Reads 4 * kGroups pointers from v and writes as many floats to out, so callers must supply full
// groups.
template <BatchKind kKind, int kGroups>
void batch_kernel(const float* q, const float* const* v, std::size_t n, float* out) {
  __m128 total[kGroups];
  for (int g = 0; g < kGroups; ++g) total[g] = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    // Loaded for every kind, so q must point to n readable floats even when only norms are wanted.
    const __m128 qa = _mm_loadu_ps(q + i);
    for (int g = 0; g < kGroups; ++g) {
      __m128 r0 = _mm_loadu_ps(v[4 * g + 0] + i);
      __m128 r1 = _mm_loadu_ps(v[4 * g + 1] + i);
      __m128 r2 = _mm_loadu_ps(v[4 * g + 2] + i);
      __m128 r3 = _mm_loadu_ps(v[4 * g + 3] + i);
      if constexpr (kKind == BatchKind::CosineNorm) {
        r0 = _mm_mul_ps(r0, r0);
        r1 = _mm_mul_ps(r1, r1);
        r2 = _mm_mul_ps(r2, r2);
        r3 = _mm_mul_ps(r3, r3);
      } else if constexpr (kKind == BatchKind::L2) {
        r0 = _mm_sub_ps(qa, r0);
        r1 = _mm_sub_ps(qa, r1);
        r2 = _mm_sub_ps(qa, r2);
        r3 = _mm_sub_ps(qa, r3);
        r0 = _mm_mul_ps(r0, r0);
        r1 = _mm_mul_ps(r1, r1);
        r2 = _mm_mul_ps(r2, r2);
        r3 = _mm_mul_ps(r3, r3);
      } else {
        r0 = _mm_mul_ps(qa, r0);
        r1 = _mm_mul_ps(qa, r1);
        r2 = _mm_mul_ps(qa, r2);
        r3 = _mm_mul_ps(qa, r3);
      }
      // After the transpose register k holds element k of the block for
      // each of the four vectors.
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      // The cosine kinds add each element straight to the total, like the loop in
      // cosine_similarity; the others form the block's partial first, like block_sum. Merging the
      // two branches would change the low bits of one of them.
      if constexpr (kKind == BatchKind::CosineDot || kKind == BatchKind::CosineNorm) {
        total[g] = _mm_add_ps(total[g], r0);
        total[g] = _mm_add_ps(total[g], r1);
        total[g] = _mm_add_ps(total[g], r2);
        total[g] = _mm_add_ps(total[g], r3);
      } else {
        const __m128 partial = _mm_add_ps(_mm_add_ps(_mm_add_ps(r0, r1), r2), r3);
        total[g] = _mm_add_ps(total[g], partial);
      }
    }
  }
  // The at most three elements after the last block: element i of each vector is gathered into one
  // register and added singly, as in the scalar tail.
  for (; i < n; ++i) {
    const __m128 qi = _mm_set1_ps(q[i]);
    for (int g = 0; g < kGroups; ++g) {
      __m128 e = _mm_setr_ps(v[4 * g + 0][i], v[4 * g + 1][i], v[4 * g + 2][i], v[4 * g + 3][i]);
      if constexpr (kKind == BatchKind::CosineNorm) {
        e = _mm_mul_ps(e, e);
      } else if constexpr (kKind == BatchKind::L2) {
        e = _mm_sub_ps(qi, e);
        e = _mm_mul_ps(e, e);
      } else {
        e = _mm_mul_ps(qi, e);
      }
      total[g] = _mm_add_ps(total[g], e);
    }
  }
  for (int g = 0; g < kGroups; ++g) {
    // Gives the plain distance; score_batch turns the sign afterwards.
    if constexpr (kKind == BatchKind::L2) total[g] = _mm_sqrt_ps(total[g]);
    _mm_storeu_ps(out + 4 * g, total[g]);
  }
}

#if defined(ZOK_HAVE_AVX2_KERNEL)
// The same lanes eight wide, for processors that have AVX2 (chosen at run
// time; the build targets the baseline). Each block of four elements loads
// vector j into lane j of the low half and vector j + 4 into the high half,
// and the in-half transpose leaves element k of the block for all eight
// vectors in register k; the query element is then broadcast, so every lane
// runs the scalar operations in the scalar order. No fused multiply-add is
// enabled, so each product is rounded before it is added, as in the scalar
// code.
template <BatchKind kKind, int kGroups>
__attribute__((target("avx2"))) void batch_kernel_avx2(const float* q, const float* const* v, std::size_t n,
                                                      float* out) {
  __m256 total[kGroups];
  for (int g = 0; g < kGroups; ++g) total[g] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    for (int g = 0; g < kGroups; ++g) {
      const float* const* w = v + 8 * g;
      __m256 r[kBlock];
      for (std::size_t k = 0; k < kBlock; ++k) {
        // The cast leaves the upper half undefined, and the insert fills it with vector k + 4
        // before anything reads it.
        r[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(w[k] + i)), _mm_loadu_ps(w[k + 4] + i), 1);
      }
      // Within a half, call vectors 0 to 3 a, b, c and d. The unpacks give t0 = a0 b0 a1 b1 and t2
      // = c0 d0 c1 d1; shuffle 0x44 joins their lower pairs to a0 b0 c0 d0, and 0xEE their upper
      // pairs to a1 b1 c1 d1. t1 and t3 yield elements 2 and 3 the same way.
      const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
      const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
      const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
      const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
      r[0] = _mm256_shuffle_ps(t0, t2, 0x44);
      r[1] = _mm256_shuffle_ps(t0, t2, 0xEE);
      r[2] = _mm256_shuffle_ps(t1, t3, 0x44);
      r[3] = _mm256_shuffle_ps(t1, t3, 0xEE);
      for (std::size_t k = 0; k < kBlock; ++k) {
        if constexpr (kKind == BatchKind::CosineNorm) {
          r[k] = _mm256_mul_ps(r[k], r[k]);
        } else if constexpr (kKind == BatchKind::L2) {
          const __m256 d = _mm256_sub_ps(_mm256_set1_ps(q[i + k]), r[k]);
          r[k] = _mm256_mul_ps(d, d);
        } else {
          r[k] = _mm256_mul_ps(_mm256_set1_ps(q[i + k]), r[k]);
        }
      }
      // The same split as in the four-wide kernel: element by element for the cosine kinds, a
      // partial per block for the others.
      if constexpr (kKind == BatchKind::CosineDot || kKind == BatchKind::CosineNorm) {
        for (std::size_t k = 0; k < kBlock; ++k) total[g] = _mm256_add_ps(total[g], r[k]);
      } else {
        const __m256 partial = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(r[0], r[1]), r[2]), r[3]);
        total[g] = _mm256_add_ps(total[g], partial);
      }
    }
  }
  for (; i < n; ++i) {
    const __m256 qi = _mm256_set1_ps(q[i]);
    for (int g = 0; g < kGroups; ++g) {
      const float* const* w = v + 8 * g;
      __m256 e = _mm256_setr_ps(w[0][i], w[1][i], w[2][i], w[3][i], w[4][i], w[5][i], w[6][i], w[7][i]);
      if constexpr (kKind == BatchKind::CosineNorm) {
        e = _mm256_mul_ps(e, e);
      } else if constexpr (kKind == BatchKind::L2) {
        e = _mm256_sub_ps(qi, e);
        e = _mm256_mul_ps(e, e);
      } else {
        e = _mm256_mul_ps(qi, e);
      }
      total[g] = _mm256_add_ps(total[g], e);
    }
  }
  for (int g = 0; g < kGroups; ++g) {
    if constexpr (kKind == BatchKind::L2) total[g] = _mm256_sqrt_ps(total[g]);
    _mm256_storeu_ps(out + 8 * g, total[g]);
  }
}

// Runs sixteen vectors per call, then the rest in one padded call. A count of 37 makes two full
// calls and leaves 5, which fit a single group of eight with three lanes of padding.
template <BatchKind kKind>
void run_batches_avx2(const float* q, const float* const* v, std::size_t n, std::size_t count, float* out) {
  constexpr std::size_t kWide = 16;
  std::size_t i = 0;
  for (; i + kWide <= count; i += kWide) batch_kernel_avx2<kKind, 2>(q, v + i, n, out + i);
  if (i == count) return;
  const float* pad[kWide];
  float res[kWide];
  const std::size_t rest = count - i;
  // Padding lanes need a pointer to n readable floats, and the query is one that is at hand. Their
  // results stay in res.
  for (std::size_t j = 0; j < kWide; ++j) pad[j] = j < rest ? v[i + j] : q;
  if (rest <= 8) {
    batch_kernel_avx2<kKind, 1>(q, pad, n, res);
  } else {
    batch_kernel_avx2<kKind, 2>(q, pad, n, res);
  }
  // Copies only the real lanes, so out is not written past count.
  std::copy(res, res + rest, out + i);
}

#endif

bool use_avx2() {
#if defined(ZOK_HAVE_AVX2_KERNEL)
  // The processor is asked once, on the first call; the test switch is read on every call, so it
  // can be flipped at any time.
  static const bool present = __builtin_cpu_supports("avx2");
  return present && wide_kernels_allowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

// The four-wide path works in steps of eight vectors. A count of 21 makes two full calls and
// leaves 5, more than one group of four holds, so two groups run with three padded lanes.
template <BatchKind kKind>
void run_batches(const float* q, const float* const* v, std::size_t n, std::size_t count, float* out) {
#if defined(ZOK_HAVE_AVX2_KERNEL)
  if (use_avx2()) {
    run_batches_avx2<kKind>(q, v, n, count, out);
    return;
  }
#endif
  constexpr std::size_t kWide = 8;
  std::size_t i = 0;
  for (; i + kWide <= count; i += kWide) batch_kernel<kKind, 2>(q, v + i, n, out + i);
  if (i == count) return;
  // Pad the last batch with the query itself; those lanes are dropped.
  const float* pad[kWide];
  float res[kWide];
  const std::size_t rest = count - i;
  for (std::size_t j = 0; j < kWide; ++j) pad[j] = j < rest ? v[i + j] : q;
  if (rest <= 4) {
    batch_kernel<kKind, 1>(q, pad, n, res);
  } else {
    batch_kernel<kKind, 2>(q, pad, n, res);
  }
  std::copy(res, res + rest, out + i);
}
#endif

}  // namespace

// Returns a code rather than a Metric so that an unknown name stays distinguishable as kNoMetric
// until metric_from_code folds it into Cosine.
uint8_t parse_metric(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  if (lower == "cos" || lower == "cosine") return static_cast<uint8_t>(Metric::Cosine);
  if (lower == "l2" || lower == "euclidean") return static_cast<uint8_t>(Metric::L2);
  if (lower == "ip" || lower == "dot" || lower == "inner_product") return static_cast<uint8_t>(Metric::DotProduct);
  return kNoMetric;
}

// Goes through a switch instead of a cast, so an unexpected byte cannot become a Metric value that
// the switches elsewhere do not handle.
Metric metric_from_code(uint8_t code) {
  switch (code) {
    case static_cast<uint8_t>(Metric::L2):
      return Metric::L2;
    case static_cast<uint8_t>(Metric::DotProduct):
      return Metric::DotProduct;
    default:
      return Metric::Cosine;
  }
}

// Accumulates the dot product and both norms without blocks. score_batch relies on this when it
// combines a separately computed dot with stored norms.
float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return cosine_from_parts(dot, na, nb);
}

float l2_distance(std::span<const float> a, std::span<const float> b) {
  return std::sqrt(block_sum<true>(a.data(), b.data(), std::min(a.size(), b.size())));
}

float dot_product(std::span<const float> a, std::span<const float> b) {
  return block_sum<false>(a.data(), b.data(), std::min(a.size(), b.size()));
}

float metric_score(Metric metric, std::span<const float> query, std::span<const float> stored) {
  switch (metric) {
    case Metric::L2:
      // Negated so that nearer ranks higher: a distance of 3 scores -3 and beats a distance of 5
      // at -5.
      return -l2_distance(query, stored);
    case Metric::DotProduct:
      return dot_product(query, stored);
    case Metric::Cosine:
      break;
  }
  return cosine_similarity(query, stored);
}

float cosine_norm_sq(std::span<const float> a) {
  float s = 0.0f;
  for (float x : a) s += x * x;
  return s;
}

// Keeps only a pointer to the query's floats, so the caller's buffer must outlive the prepared
// query. The norm is computed for every metric, though only Cosine reads it.
PreparedQuery prepare_query(Metric metric, std::span<const float> query) {
  return PreparedQuery{metric, query.data(), query.size(), cosine_norm_sq(query)};
}

// Relaxed order is enough: the flag guards no other data, and a thread that sees the change late
// still gets the same scores.
void set_wide_kernels_allowed(bool allowed) { wide_kernels_allowed.store(allowed, std::memory_order_relaxed); }

void score_batch(const PreparedQuery& query, const float* const* stored, const float* norms_sq,
                 std::size_t count, float* out) {
  const float* q = query.data;
  const std::size_t n = query.size;
#if defined(__SSE2__)
  switch (query.metric) {
    case Metric::L2:
      run_batches<BatchKind::L2>(q, stored, n, count, out);
      for (std::size_t i = 0; i < count; ++i) out[i] = -out[i];
      return;
    case Metric::DotProduct:
      run_batches<BatchKind::Dot>(q, stored, n, count, out);
      return;
    case Metric::Cosine: {
      // Leaves the raw dot products in out; the loop below replaces each with its cosine in place.
      run_batches<BatchKind::CosineDot>(q, stored, n, count, out);
      // Norms that were not passed in are computed in pieces that fit a fixed stack buffer: 150
      // vectors are handled as 64, 64 and 22.
      constexpr std::size_t kChunk = 64;
      float computed[kChunk];
      for (std::size_t i = 0; i < count; i += kChunk) {
        const std::size_t len = std::min(kChunk, count - i);
        const float* norms = norms_sq ? norms_sq + i : computed;
        if (!norms_sq) run_batches<BatchKind::CosineNorm>(q, stored + i, n, len, computed);
        for (std::size_t j = 0; j < len; ++j) out[i + j] = cosine_from_parts(out[i + j], query.norm_sq, norms[j]);
      }
      return;
    }
  }
#else
  // Without SSE2 each vector is scored alone, with the same scalar sums that the single-pair
  // functions use.
  for (std::size_t i = 0; i < count; ++i) {
    switch (query.metric) {
      case Metric::L2:
        out[i] = -std::sqrt(block_sum<true>(q, stored[i], n));
        break;
      case Metric::DotProduct:
        out[i] = block_sum<false>(q, stored[i], n);
        break;
      case Metric::Cosine:
        out[i] = cosine_from_parts(sequential_dot(q, stored[i], n), query.norm_sq,
                                   norms_sq ? norms_sq[i] : cosine_norm_sq({stored[i], n}));
        break;
    }
  }
#endif
}

}  // namespace zok
