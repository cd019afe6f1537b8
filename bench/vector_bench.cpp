// Our vector index against hnswlib on the same generated data: build time,
// single-thread queries per second (and milliseconds per k=10 query) and
// recall@10 against an exact scan. A third row times that exact scan itself
// (`exact_top_k` over every vector), the floor any graph walk must beat.
//
//   vector_bench [vectors] [queries] [only]   (defaults 100000, 1000, all)
//
// `only` limits the run to one case, e.g. "uniform-l2" or "clustered-cosine".
//
// Both sides: M 16, ef_construction 128, search ef 64; dimension 128;
// uniform data and 10 Gaussian clusters; cosine and L2. hnswlib's cosine is
// its inner-product space over normalised copies, as that library intends.
#include "index/vector_index.h"

#include <hnswlib/hnswlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using zok::Metric;
using zok::RowId;

// Vectors lie back to back in flat float arrays, so vector i starts at offset i * kDim.
constexpr std::size_t kDim = 128;
// kM, kEfConstruction and kEf are passed only to hnswlib and the printed header; the calls that
// build and search the zok index take none of them, so changing them here changes one side only.
constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 128;
constexpr std::size_t kEf = 64;
constexpr std::size_t kRecallAt = 10;
constexpr std::size_t kClusters = 10;
// The noise puts a point about 0.05 * sqrt(128) = 0.57 from its centre, while two uniform centres
// lie about sqrt(128 / 6) = 4.6 apart, so clusters stay well separated.
constexpr float kClusterSigma = 0.05f;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Row i of the data set; the inverse of index_of.
RowId row_of(std::size_t i) { return RowId{static_cast<uint32_t>(i >> 8), static_cast<uint16_t>(i & 0xFF)}; }
// Inverts row_of: index 1000 becomes page 3, slot 232, and 3 * 256 + 232 is 1000 again.
std::size_t index_of(RowId r) { return (static_cast<std::size_t>(r.page) << 8) | r.slot; }

std::vector<float> generate(std::size_t count, bool clustered, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(0.0f, 1.0f);
  std::vector<float> data(count * kDim);
  if (!clustered) {
    for (float& x : data) x = uni(rng);
    return data;
  }
  std::mt19937 centre_rng(4242);  // the same centres for data and queries
  std::vector<float> centres(kClusters * kDim);
  for (float& x : centres) x = uni(centre_rng);
  std::normal_distribution<float> noise(0.0f, kClusterSigma);
  for (std::size_t i = 0; i < count; ++i) {
    // Cluster choice and noise draw from the same generator, so the order of these calls is part
    // of what a seed reproduces.
    const std::size_t c = rng() % kClusters;
    for (std::size_t d = 0; d < kDim; ++d) data[i * kDim + d] = centres[c * kDim + d] + noise(rng);
  }
  return data;
}

std::vector<float> normalised(const std::vector<float>& data) {
  std::vector<float> out = data;
  for (std::size_t i = 0; i < out.size(); i += kDim) {
    // The squares are summed in double to limit rounding over the kDim terms.
    double s = 0;
    for (std::size_t d = 0; d < kDim; ++d) s += double(out[i + d]) * out[i + d];
    // A zero vector has no direction; factor 0 leaves it zero instead of dividing by zero.
    const float inv = s > 0 ? static_cast<float>(1.0 / std::sqrt(s)) : 0.0f;
    for (std::size_t d = 0; d < kDim; ++d) out[i + d] *= inv;
  }
  return out;
}

// The exact scan builds nothing, so its build_s stays 0.
struct Row {
  std::string engine;
  double build_s = 0;
  double qps = 0;
  double recall = 0;
};

// Share of the true neighbours that were found, over all queries together: 9,500 hits out of 1,000
// * 10 give 0.95. Order within a result does not count, a result that is too short counts as
// misses, and got needs a list for each query in truth.
double recall_of(const std::vector<std::vector<std::size_t>>& got, const std::vector<std::vector<std::size_t>>& truth) {
  std::size_t hit = 0, total = 0;
  for (std::size_t q = 0; q < truth.size(); ++q) {
    for (std::size_t t : truth[q]) {
      ++total;
      if (std::find(got[q].begin(), got[q].end(), t) != got[q].end()) ++hit;
    }
  }
  return total ? static_cast<double>(hit) / static_cast<double>(total) : 0.0;
}

void run(const char* data_name, bool clustered, Metric metric, std::size_t n, std::size_t nq) {
  const std::vector<float> data = generate(n, clustered, 1);
  // A different seed from the data, so the queries are new points; clustered ones still fall
  // around the same centres.
  const std::vector<float> queries = generate(nq, clustered, 2);
  // Returns a view, not a copy, so the array passed in must outlive it.
  auto vec = [&](const std::vector<float>& v, std::size_t i) { return std::span<const float>(v.data() + i * kDim, kDim); };

  // Ground truth: exact scan with the engine's scores.
  std::vector<std::vector<std::size_t>> truth(nq);
  std::vector<Row> rows;
  {
    Row r{"exact"};
    std::vector<zok::VectorItem> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back({row_of(i), vec(data, i)});
    // The item list is filled before the clock starts, so only the scans are timed.
    const auto t = Clock::now();
    for (std::size_t q = 0; q < nq; ++q) {
      for (const auto& hit : zok::exact_top_k(metric, vec(queries, q), items, kRecallAt)) truth[q].push_back(index_of(hit.row));
    }
    r.qps = static_cast<double>(nq) / seconds_since(t);
    // 1 by definition, since this scan's results are the truth for the other two rows.
    r.recall = 1.0;
    rows.push_back(r);
  }

  {
    Row r{"zok nsw"};
    auto t = Clock::now();
    zok::VectorIndex index = zok::new_vector_index("v", "vec_bench_v", kDim, metric);
    for (std::size_t i = 0; i < n; ++i) {
      auto v = vec(data, i);
      // Each vector is copied into its own std::vector inside the timed build, so build_s includes
      // that copy.
      zok::add_vector(index, row_of(i), std::vector<float>(v.begin(), v.end()));
    }
    r.build_s = seconds_since(t);
    std::vector<std::vector<std::size_t>> got(nq);
    t = Clock::now();
    for (std::size_t q = 0; q < nq; ++q) {
      for (const auto& hit : zok::search_vector_index(index, vec(queries, q), kRecallAt)) got[q].push_back(index_of(hit.row));
    }
    r.qps = static_cast<double>(nq) / seconds_since(t);
    r.recall = recall_of(got, truth);
    rows.push_back(r);
  }
  {
    Row r{"hnswlib"};
    const bool cosine = metric == Metric::Cosine;
    // Inner product over unit vectors ranks like cosine. Normalising happens before the clock
    // starts and is in neither the build nor the query time.
    const std::vector<float> base = cosine ? normalised(data) : data;
    const std::vector<float> probes = cosine ? normalised(queries) : queries;
    // Declared before the index, and so destroyed after it, because hnswlib keeps a pointer into
    // the space for its distance function.
    std::unique_ptr<hnswlib::SpaceInterface<float>> space;
    if (cosine) {
      space = std::make_unique<hnswlib::InnerProductSpace>(kDim);
    } else {
      space = std::make_unique<hnswlib::L2Space>(kDim);
    }
    auto t = Clock::now();
    // n is the fixed capacity, which the loop below fills exactly.
    hnswlib::HierarchicalNSW<float> hnsw(space.get(), n, kM, kEfConstruction);
    // The label is the plain data index, so results compare with truth without going through
    // index_of.
    for (std::size_t i = 0; i < n; ++i) hnsw.addPoint(base.data() + i * kDim, i);
    r.build_s = seconds_since(t);
    // Affects searches only; construction used kEfConstruction.
    hnsw.setEf(kEf);
    std::vector<std::vector<std::size_t>> got(nq);
    t = Clock::now();
    for (std::size_t q = 0; q < nq; ++q) {
      auto heap = hnsw.searchKnn(probes.data() + q * kDim, kRecallAt);
      // The heap yields the farthest neighbour first, which is fine because recall_of ignores
      // order.
      while (!heap.empty()) {
        got[q].push_back(heap.top().second);
        heap.pop();
      }
    }
    r.qps = static_cast<double>(nq) / seconds_since(t);
    r.recall = recall_of(got, truth);
    rows.push_back(r);
  }
  for (const Row& r : rows) {
    // Milliseconds per query is the inverse of the rate: 2,000 queries/s prints as 0.500.
    fmt::print("| {:<9} | {:<6} | {:<8} | {:>10.2f} | {:>11.0f} | {:>8.3f} | {:>9.4f} |\n", data_name,
               metric == Metric::Cosine ? "cosine" : "l2", r.engine, r.build_s, r.qps, 1000.0 / r.qps, r.recall);
  }
  // Flushed after each case so finished rows show up during a long run even when the output is
  // piped.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t nq = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  fmt::print("{} vectors, dim {}, {} queries, M {}, ef_construction {}, ef {}, one thread\n", n, kDim, nq, kM,
             kEfConstruction, kEf);
  fmt::print("| data      | metric | engine   | build (s)  | queries/s   | ms/query | recall@10 |\n");
  fmt::print("|-----------|--------|----------|------------|-------------|----------|-----------|\n");
  // Arguments are positional, so naming a case requires giving both counts first.
  const std::string only = argc > 3 ? argv[3] : "";
  for (bool clustered : {false, true}) {
    for (Metric metric : {Metric::Cosine, Metric::L2}) {
      const std::string name = fmt::format("{}-{}", clustered ? "clustered" : "uniform", metric == Metric::L2 ? "l2" : "cosine");
      // The match is exact; a name that fits no case prints just the header.
      if (!only.empty() && only != name) continue;
      run(clustered ? "clustered" : "uniform", clustered, metric, n, nq);
    }
  }
  return 0;
}
