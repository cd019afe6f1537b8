/*
 * Checks graph inserts, the two graph walks and the exact scan against slow, plainly written
 * walks, hand-worked answers and each other. Graphs are built from fixed seeds through
 * graph_insert, and their links are read back in stored order. The two literal walks restate the
 * searches with full sorts, so results can be compared node by node and score by score. row_of
 * ties a row to its insertion index, which leads from an answer back to its vector.
 */
#include "index/nsw_graph.h"

#include "types/merge_sort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace zok {
namespace {

using Vec = std::vector<float>;

Vec random_vec(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  Vec v(dim);
  for (float& x : v) x = d(rng);
  return v;
}

// Packs 100 insertion indexes to a page, so page * 100 + slot gives the index back: 512 becomes
// page 5, slot 12.
RowId row_of(std::size_t i) { return RowId{static_cast<uint32_t>(i / 100), static_cast<uint16_t>(i % 100)}; }

NswGraph random_graph(std::size_t nodes, std::size_t dim, Metric metric, uint32_t seed, std::vector<Vec>* kept = nullptr) {
  std::mt19937 rng(seed);
  NswGraph g(dim, 64, 16, metric);
  for (std::size_t i = 0; i < nodes; ++i) {
    Vec v = random_vec(rng, dim);
    // The copy has to be taken before the move below, which may leave v empty.
    if (kept) kept->push_back(v);
    graph_insert(g, std::move(v), row_of(i));
  }
  return g;
}

// Keeps the stored order, so comparing two results checks order as well as membership, and a
// snapshot stays as it was while the graph grows.
std::vector<std::vector<uint32_t>> lists_of(const NswGraph& g) {
  std::vector<std::vector<uint32_t>> out;
  for (std::size_t i = 0; i < g.size(); ++i) out.emplace_back(g.neighbours(i).begin(), g.neighbours(i).end());
  return out;
}

// The walks exactly as written: full stable sorts of whole lists after each
// expansion. The engine's merge-based walks must give the same answers.
std::vector<ScoredNode> literal_insertion_search(const NswGraph& g, const Vec& q, std::size_t n, std::size_t ef,
                                                 std::size_t keep) {
  // cand is sorted ascending so that the best is popped from the back, res descending so that the
  // best leads. The sorts are stable: of two equal scores the later found is expanded first, but
  // the earlier found ranks first in the result.
  auto asc = [](const ScoredNode& a, const ScoredNode& b) { return a.score < b.score; };
  auto desc = [](const ScoredNode& a, const ScoredNode& b) { return b.score < a.score; };
  std::vector<bool> visited(n, false);
  std::vector<ScoredNode> cand, res;
  const float s0 = metric_score(g.metric(), q, g.vector(0));
  cand.push_back({0, s0});
  res.push_back({0, s0});
  visited[0] = true;
  while (!cand.empty()) {
    const uint32_t c = cand.back().node;
    cand.pop_back();
    for (uint32_t j : g.neighbours(c)) {
      // Nodes numbered n and above are passed over even when a list names them, so a finished
      // graph can be searched over its first n nodes alone. The range test comes first because
      // visited has just n flags.
      if (j >= n || visited[j]) continue;
      visited[j] = true;
      const float s = metric_score(g.metric(), q, g.vector(j));
      cand.push_back({j, s});
      res.push_back({j, s});
    }
    stable_merge_sort(cand, asc);
    // The worst candidates are at the front, so this keeps the ef best. No poor score stops the
    // walk; it ends when cand is empty.
    if (cand.size() > ef) cand.erase(cand.begin(), cand.end() - static_cast<std::ptrdiff_t>(ef));
    // Results are cut in batches: with ef 8, 16 entries stay but 17 become 8. The final list can
    // therefore be longer than ef.
    if (res.size() > 2 * ef) {
      stable_merge_sort(res, desc);
      res.resize(ef);
    }
  }
  stable_merge_sort(res, desc);
  if (res.size() > keep) res.resize(keep);
  return res;
}

// Returns at most min(k, ef) scores, best first. The walk starts at node 0, so the graph must not
// be empty.
std::vector<float> literal_graph_search_scores(const NswGraph& g, const Vec& q, std::size_t k) {
  auto asc = [](const ScoredNode& a, const ScoredNode& b) { return a.score < b.score; };
  const std::size_t ef = g.ef();
  std::vector<bool> visited(g.size(), false);
  std::vector<ScoredNode> cand;
  std::vector<float> kept;  // scores only: rows among equal scores are unspecified
  const float s0 = metric_score(g.metric(), q, g.vector(0));
  cand.push_back({0, s0});
  kept.push_back(s0);
  visited[0] = true;
  while (!cand.empty()) {
    const uint32_t c = cand.back().node;
    cand.pop_back();
    for (uint32_t j : g.neighbours(c)) {
      if (visited[j]) continue;
      visited[j] = true;
      const float s = metric_score(g.metric(), q, g.vector(j));
      cand.push_back({j, s});
      if (kept.size() < ef) {
        kept.push_back(s);
      } else {
        auto smallest = std::min_element(kept.begin(), kept.end());
        if (s > *smallest) *smallest = s;
      }
    }
    stable_merge_sort(cand, asc);
    if (cand.size() > ef) cand.erase(cand.begin(), cand.end() - static_cast<std::ptrdiff_t>(ef));
  }
  stable_merge_sort(kept, [](float a, float b) { return b < a; });
  if (kept.size() > k) kept.resize(k);
  return kept;
}

TEST(NswGraph, FirstNodesLinkToEveryEarlierNodeAndBack) {
  NswGraph g(3, 64, 16, Metric::L2);
  graph_insert(g, {1, 2, 3}, row_of(0));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_TRUE(g.neighbours(0).empty());
  graph_insert(g, {1, 2, 4}, row_of(1));
  EXPECT_EQ(lists_of(g), (std::vector<std::vector<uint32_t>>{{1}, {0}}));

  // With 17 nodes and m 16, the last node just fills its own links. Node i has i own links and 16
  // - i back-links: node 5 leads with 0 to 4 in some order and goes on with 6 to 16.
  const NswGraph h = random_graph(17, 8, Metric::Cosine, 3);
  for (uint32_t i = 0; i < 17; ++i) {
    std::vector<uint32_t> list(h.neighbours(i).begin(), h.neighbours(i).end());
    ASSERT_EQ(list.size(), 16u) << i;
    // Its own links (every earlier node, best first) lead; back-links follow in insertion order.
    std::vector<uint32_t> own(list.begin(), list.begin() + i), back(list.begin() + i, list.end());
    std::sort(own.begin(), own.end());
    for (uint32_t k = 0; k < i; ++k) EXPECT_EQ(own[k], k);
    for (uint32_t k = 0; k < back.size(); ++k) EXPECT_EQ(back[k], i + 1 + k);
  }
}

TEST(NswGraph, ListsNeverPassTwiceMAndFullListsKeepTheirFirstLinks) {
  std::mt19937 rng(21);
  NswGraph g(4, 64, 16, Metric::DotProduct);
  std::vector<std::vector<uint32_t>> snapshot;
  for (std::size_t i = 0; i < 900; ++i) {
    // Few distinct directions: popular hubs fill their lists quickly.
    Vec v = random_vec(rng, 4);
    if (i % 3 == 0) v = {1, 1, 1, 1};
    graph_insert(g, std::move(v), row_of(i));
    // Holds 401 nodes; the 499 inserts still to come must leave the lists already full untouched.
    if (i == 400) snapshot = lists_of(g);
  }
  std::size_t full = 0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    ASSERT_LE(g.neighbours(i).size(), 32u) << i;
    if (i < snapshot.size() && snapshot[i].size() == 32) {
      ++full;
      EXPECT_EQ(std::vector<uint32_t>(g.neighbours(i).begin(), g.neighbours(i).end()), snapshot[i]) << i;
    }
  }
  // With no full list in the snapshot, the comparison above would have checked nothing.
  EXPECT_GT(full, 0u);
}

TEST(NswGraph, WalksEqualTheLiteralAlgorithm) {
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::DotProduct}) {
    std::vector<Vec> vecs;
    const NswGraph g = random_graph(800, 12, metric, 17 + static_cast<uint32_t>(metric), &vecs);
    std::mt19937 rng(2);
    for (int round = 0; round < 10; ++round) {
      const Vec q = random_vec(rng, 12);
      // The limit of 700 puts nodes 700 to 799 out of reach, even where a list names them.
      const auto got = insertion_search(g, q, 700, 128, 16);
      const auto want = literal_insertion_search(g, q, 700, 128, 16);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].node, want[i].node);
        EXPECT_EQ(got[i].score, want[i].score);
      }
      // Keeping more than the width takes the list as written.
      const auto wide = insertion_search(g, q, 800, 8, 40);
      // With ef 8 the literal list ends with at most 16 entries, so a keep of 40 cuts nothing.
      const auto wide_want = literal_insertion_search(g, q, 800, 8, 40);
      ASSERT_EQ(wide.size(), wide_want.size()) << got.size() << " " << want.size();
      for (std::size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(wide[i].node, wide_want[i].node);
      const auto found = graph_search(g, q, 40);
      const auto scores = literal_graph_search_scores(g, q, 40);
      ASSERT_EQ(found.size(), scores.size());
      for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].score, scores[i]);
        // Each answer is a node whose vector gives that score.
        const std::size_t node = found[i].row.page * 100u + found[i].row.slot;
        // The score is computed afresh from the kept vector, so a right score under the wrong row
        // is caught too.
        EXPECT_EQ(metric_score(metric, q, vecs[node]), found[i].score);
      }
    }
  }
}

TEST(NswGraph, SmallGraphsAnswerExactlyAndLargeOnesAtMostEf) {
  std::vector<Vec> vecs;
  NswGraph g = random_graph(512, 8, Metric::L2, 5, &vecs);
  std::vector<VectorItem> items;
  for (std::size_t i = 0; i < vecs.size(); ++i) items.push_back({row_of(i), vecs[i]});
  std::mt19937 rng(8);
  // k 100 is above the width of 64, so a walk could not fill it, and k 600 is above the node
  // count, so 512 rows come back.
  for (std::size_t k : {1u, 10u, 100u, 600u}) {
    const Vec q = random_vec(rng, 8);
    const auto got = graph_search(g, q, k);
    const auto want = exact_top_k(Metric::L2, q, items, k);
    ASSERT_EQ(got.size(), std::min<std::size_t>(k, 512));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].row, want[i].row);
      EXPECT_EQ(got[i].score, want[i].score);
      if (i > 0) {
        EXPECT_GE(got[i - 1].score, got[i].score);
      }
    }
  }
  EXPECT_TRUE(graph_search(g, random_vec(rng, 8), 0).empty());
  EXPECT_TRUE(graph_search(NswGraph(8, 64, 16, Metric::L2), random_vec(rng, 8), 5).empty());

  // The 513th node ends the exact answers: k 100 now yields 64 rows, the width of the walk.
  graph_insert(g, random_vec(rng, 8), row_of(512));
  const auto capped = graph_search(g, random_vec(rng, 8), 100);
  EXPECT_EQ(capped.size(), 64u);
}

TEST(ExactTopK, SkipsOtherLengthsAndKeepsTheFirstOfEqualScores) {
  const Vec a = {1, 0}, b = {0, 1}, same_as_a = {2, 0}, longer = {1, 0, 0};
  const std::vector<VectorItem> items = {
      {RowId{1, 0}, b}, {RowId{2, 0}, a}, {RowId{3, 0}, longer}, {RowId{4, 0}, same_as_a}};
  const Vec q = {1, 0};
  // Cosine ignores length, so {2, 0} scores the same 1 as {1, 0}, while row 1 scores 0.
  const auto top = exact_top_k(Metric::Cosine, q, items, 1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].row, (RowId{2, 0}));  // rows 2 and 4 tie at 1; the first met stays
  const auto all = exact_top_k(Metric::Cosine, q, items, 10);
  ASSERT_EQ(all.size(), 3u);
  for (const auto& r : all) EXPECT_NE(r.row, (RowId{3, 0}));
  EXPECT_TRUE(exact_top_k(Metric::Cosine, q, items, 0).empty());
  EXPECT_TRUE(exact_top_k(Metric::Cosine, q, {}, 3).empty());
}

TEST(NswGraph, NaNQueriesAndVectorsStayInBounds) {
  std::vector<Vec> vecs;
  NswGraph g = random_graph(1200, 16, Metric::Cosine, 13, &vecs);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN compares false both ways, so these nodes can upset sorting and trimming. The checks that
  // follow are therefore mostly on sizes, not on order.
  for (std::size_t i = 0; i < 40; ++i) graph_insert(g, Vec(16, nan), row_of(1200 + i));
  Vec partly = vecs[3];
  partly[5] = nan;
  for (std::size_t i = 0; i < 100; ++i) graph_insert(g, i % 2 ? partly : vecs[i], row_of(1240 + i));
  for (std::size_t i = 0; i < g.size(); ++i) ASSERT_LE(g.neighbours(i).size(), 32u);
  const auto r = graph_search(g, Vec(16, nan), 100);
  EXPECT_LE(r.size(), 64u);
  EXPECT_GE(r.size(), 1u);
  EXPECT_EQ(graph_search(g, partly, 10).size(), 10u);
  const Vec all_nan(16, nan);
  std::vector<VectorItem> items;
  // Items 0, 7, 14 and so on are NaN, 172 of the 1200. The 1028 finite ones are enough to fill 50
  // places without a NaN.
  for (std::size_t i = 0; i < vecs.size(); ++i) items.push_back({row_of(i), i % 7 ? vecs[i] : all_nan});
  EXPECT_EQ(exact_top_k(Metric::L2, Vec(16, nan), items, 50).size(), 50u);
  EXPECT_EQ(exact_top_k(Metric::L2, vecs[0], items, 50).size(), 50u);
  // Item 0 is NaN: the best finite one is another row, never a NaN one.
  for (const auto& hit : exact_top_k(Metric::L2, vecs[0], items, 50)) EXPECT_FALSE(std::isnan(hit.score));
}

// One NaN vector met early must not freeze the held entries: it ranks below
// every number, so the scan still finds the true best rows.
TEST(ExactTopK, AnEarlyNaNVectorDoesNotFreezeTheResult) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Vec bad(2, nan), far = {5, 5}, near = {1, 0.1f}, best = {1, 0};
  const std::vector<VectorItem> items = {{RowId{1, 0}, bad}, {RowId{2, 0}, far}, {RowId{3, 0}, near}, {RowId{4, 0}, best}};
  // The NaN row is met first, while both places are free, and must give way later. Distances from
  // (1, 0) are 0 for row 4, 0.1 for row 3 and about 6.4 for row 2.
  const auto top = exact_top_k(Metric::L2, Vec{1, 0}, items, 2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].row, (RowId{4, 0}));
  EXPECT_EQ(top[1].row, (RowId{3, 0}));

  std::mt19937 rng(4);
  NswGraph g(2, 64, 16, Metric::L2);
  // The NaN vector becomes node 0, where the literal walks begin, and 600 nodes are too many for
  // an exact answer, so the walk must get past a NaN start. Vector i is (i, 0), which puts row 10
  // at distance 0.
  graph_insert(g, bad, RowId{0, 0});
  for (std::size_t i = 1; i < 600; ++i) graph_insert(g, Vec{i * 1.0f, 0}, row_of(i));
  const auto walk = graph_search(g, Vec{10, 0}, 3);
  ASSERT_EQ(walk.size(), 3u);
  EXPECT_EQ(walk[0].row, row_of(10));
}

TEST(SavedGraph, LinkedInsertionReproducesTheLiveLists) {
  std::vector<Vec> vecs;
  const NswGraph g = random_graph(700, 6, Metric::L2, 31, &vecs);
  SavedGraph s;
  s.dim = 6;
  s.m = 16;
  // Set first so that the check after the loop shows that an insert clears it.
  s.file_synced = true;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const auto list = g.neighbours(i);
    // Early nodes arrive with finished lists that name nodes not saved yet. The lists must come
    // out as given, with no link added or dropped.
    saved_graph_insert_linked(s, vecs[i], g.row(i), std::vector<uint32_t>(list.begin(), list.end()));
  }
  EXPECT_FALSE(s.file_synced);
  ASSERT_EQ(s.nodes.size(), g.size());
  EXPECT_EQ(s.neighbours, lists_of(g));
  for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(s.nodes[i].row, g.row(i));
}

}  // namespace
}  // namespace zok
