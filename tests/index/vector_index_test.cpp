/*
 * Checks a vector index as a whole: the map from row to vector, the live graph searched beside it,
 * and the rules that choose between a graph walk and an exact scan. filled adds seeded random
 * vectors through add_vector, and exact_answer scans the index's own map to give the reference
 * ranking. The sizes used fall on both sides of the limits at which the way of answering changes.
 */
#include "index/vector_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace zok {
namespace {

using Vec = std::vector<float>;

Vec random_vec(std::mt19937& rng, std::size_t dim) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  Vec v(dim);
  for (float& x : v) x = d(rng);
  return v;
}

// Pages start at 1 and hold 50 rows, so 600 becomes page 13, slot 0.
RowId row_of(std::size_t i) { return RowId{static_cast<uint32_t>(1 + i / 50), static_cast<uint16_t>(i % 50)}; }

VectorIndex filled(std::size_t count, std::size_t dim, Metric metric, uint32_t seed) {
  std::mt19937 rng(seed);
  VectorIndex index = new_vector_index("body", "vec_docs_body", dim, metric);
  for (std::size_t i = 0; i < count; ++i) add_vector(index, row_of(i), random_vec(rng, dim));
  return index;
}

// Reads the map and not the graph, so a row added twice counts once here, with its latest vector.
std::vector<ScoredRow> exact_answer(const VectorIndex& index, const Vec& q, std::size_t k) {
  std::vector<VectorItem> items;
  for (const auto& [row, v] : index.vectors) items.push_back({row, v});
  return exact_top_k(index.metric, q, items, k);
}

TEST(VectorIndex, NewIndexIsEmptyWithItsNamesAndAGraphOfAtLeastOneDimension) {
  const VectorIndex index = new_vector_index("body", "vec_docs_body", 0, Metric::L2);
  EXPECT_EQ(index.field, "body");
  EXPECT_EQ(index.index_name, "vec_docs_body");
  EXPECT_EQ(index.dim, 0u);
  // The graphs are given one dimension as a placeholder while index.dim stays 0, which marks the
  // length as still open.
  EXPECT_EQ(index.live.dim(), 1u);
  EXPECT_EQ(index.live.ef(), 64u);
  EXPECT_EQ(index.live.m(), 16u);
  EXPECT_EQ(index.saved.dim, 1u);
  EXPECT_FALSE(index.saved.file_synced);
  EXPECT_FALSE(index.dirty);
  EXPECT_FALSE(index.path.has_value());
}

TEST(VectorIndex, DegenerateSearchesAnswerNothing) {
  const VectorIndex empty = new_vector_index("f", "vec_s_f", 3, Metric::Cosine);
  const VectorIndex some = filled(20, 3, Metric::Cosine, 1);
  struct Case {
    const char* what;
    const VectorIndex* index;
    Vec query;
    std::size_t k;
  };
  const Case kCases[] = {
      {"k 0", &some, {1, 2, 3}, 0},
      {"empty query", &some, {}, 5},
      {"empty index", &empty, {1, 2, 3}, 5},
      {"shorter query", &some, {1, 2}, 5},
      {"longer query", &some, {1, 2, 3, 4}, 5},
  };
  for (const auto& c : kCases) EXPECT_TRUE(search_vector_index(*c.index, c.query, c.k).empty()) << c.what;
}

TEST(VectorIndex, FirstVectorFixesAZeroDimensionAndOtherLengthsAreIgnored) {
  VectorIndex index = new_vector_index("f", "vec_s_f", 0, Metric::L2);
  add_vector(index, row_of(0), {1, 2, 3});
  EXPECT_EQ(index.dim, 3u);
  EXPECT_EQ(index.live.dim(), 3u);
  EXPECT_EQ(index.saved.dim, 3u);
  EXPECT_TRUE(index.dirty);
  // Once the length is 3, a vector of 2 is dropped from the map and the graph alike, with no
  // error. A query of that length finds nothing.
  add_vector(index, row_of(1), {1, 2});
  EXPECT_EQ(index.vectors.size(), 1u);
  EXPECT_EQ(index.live.size(), 1u);
  EXPECT_TRUE(search_vector_index(index, Vec{1, 2}, 3).empty());
  const auto hit = search_vector_index(index, Vec{1, 2, 3}, 3);
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].row, row_of(0));
}

TEST(VectorIndex, AnswersExactlyWhileSmallAndFromTheWalkWhenLarge) {
  std::mt19937 rng(77);
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::DotProduct}) {
    const VectorIndex index = filled(600, 8, metric, 3);
    const Vec q = random_vec(rng, 8);
    // k 10: the walk answers in full.
    EXPECT_EQ(search_vector_index(index, q, 10).size(), 10u);
    // k 100: the walk yields at most 64, so the exact scan answers.
    const auto got = search_vector_index(index, q, 100);
    // Rows are compared as well as scores, so the fallback must rank just as the plain scan does.
    const auto want = exact_answer(index, q, 100);
    ASSERT_EQ(got.size(), 100u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].row, want[i].row);
      EXPECT_EQ(got[i].score, want[i].score);
    }
  }
  // Above 2048 vectors there is no exact fallback.
  const VectorIndex large = filled(2100, 4, Metric::L2, 9);
  const auto capped = search_vector_index(large, random_vec(rng, 4), 100);
  EXPECT_LE(capped.size(), 64u);
  EXPECT_GE(capped.size(), 1u);
}

TEST(VectorIndex, ARowAddedTwiceIsOneMapEntryAndTwoNodes) {
  VectorIndex index = new_vector_index("f", "vec_s_f", 2, Metric::L2);
  add_vector(index, row_of(0), {1, 0});
  add_vector(index, row_of(0), {0, 1});
  add_vector(index, row_of(1), {5, 5});
  EXPECT_EQ(index.vectors.size(), 2u);
  // The second add replaces the map's vector, but the node of the first stays in the graph and can
  // still be found.
  EXPECT_EQ(index.vectors.at(row_of(0)), (Vec{0, 1}));
  EXPECT_EQ(index.live.size(), 3u);
  // Both nodes of row 0 rank.
  const auto hits = search_vector_index(index, Vec{0.5f, 0.5f}, 3);
  ASSERT_EQ(hits.size(), 3u);
  // Both nodes of row 0 lie about 0.71 from the query and row 1 about 6.4, so the repeated row
  // fills the first two places.
  EXPECT_EQ(hits[0].row, row_of(0));
  EXPECT_EQ(hits[1].row, row_of(0));
}

TEST(VectorIndex, NaNQueriesAndVectorsAreSafe) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The three counts take different routes: an exact answer from a small graph, a walk with the
  // exact scan behind it, and a walk alone above 2048 vectors.
  for (std::size_t count : {100u, 600u, 2100u}) {
    VectorIndex index = filled(count, 8, Metric::Cosine, 5);
    add_vector(index, row_of(count), Vec(8, nan));
    const auto r = search_vector_index(index, Vec(8, nan), 20);
    // A NaN query has no true ranking, so only the upper bound is checked. The finite query after
    // it must fill all 20 places without the NaN row.
    EXPECT_LE(r.size(), 20u);
    const auto finite = search_vector_index(index, Vec(8, 0.5f), 20);
    ASSERT_EQ(finite.size(), 20u);
    for (const auto& hit : finite) EXPECT_FALSE(std::isnan(hit.score)) << count;
  }
}

}  // namespace
}  // namespace zok
