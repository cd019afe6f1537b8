#include "index/nsw_graph.h"

#include "types/fatal.h"
#include "types/merge_sort.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace zok {
namespace {

// Width of the insertion walk: min(p, max(8 M, 32)).
constexpr std::size_t kInsertWidthPerLink = 8;
constexpr std::size_t kMinInsertWidth = 32;

// The order of every list and heap over scores. A NaN score (a stored vector
// may hold any bit pattern) ranks below every number: it never displaces an
// entry, and a held NaN entry is the first to be displaced, so one bad vector
// cannot freeze a top-k. For numbers this is plain `<`.
bool score_below(float a, float b) { return a < b || (std::isnan(a) && !std::isnan(b)); }

// The same order as one integer comparison: order_key(a) < order_key(b)
// exactly when score_below(a, b). Numbers map monotonically (both zeros to
// 0), every NaN to the one key below all of them. The candidate list
// compares on every insertion, and the float test's NaN branches were a
// tenth of a walk's time.
int32_t order_key(float score) {
  if (std::isnan(score)) return std::numeric_limits<int32_t>::min();
  const auto bits = std::bit_cast<int32_t>(score);
  return bits >= 0 ? bits : -(bits & std::numeric_limits<int32_t>::max());
}

// The candidate list of the walks. Written as a list kept ascending by
// score (stable, so equal scores stay in append order), cut to the best ef
// after each expansion, and popped from its best end. Held here reversed,
// best first from `head`: popping the best is one step, cutting the worst is
// a pop from the back, and a new entry goes in front of the entries of equal
// score (it was appended after them). Same order, same cut, same pops.
class CandidateQueue {
 public:
  struct Entry {
    uint32_t node;
    int32_t key;  // order_key of the score
  };

  void reset(std::size_t width) {
    items_.clear();
    head_ = 0;
    width_ = width;
  }
  bool empty() const { return head_ == items_.size(); }
  // The node that pop_best will answer next; the list must not be empty.
  uint32_t peek_best() const { return items_[head_].node; }
  uint32_t pop_best() {
    const uint32_t best = items_[head_++].node;
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
    return best;
  }
  // The walk's entry node goes in whatever the width.
  void add_entry_node(uint32_t node, float score) { items_.push_back({node, order_key(score)}); }
  // Appends one entry and re-applies the cut (doing it per entry drops the
  // same ones as doing it once per expansion).
  void add(uint32_t node, float score) {
    const Entry entry{node, order_key(score)};
    // A full list drops an entry worse than its worst at once.
    if (items_.size() - head_ >= width_ && (width_ == 0 || entry.key < items_.back().key)) return;
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(head_);
    const auto pos =
        std::partition_point(first, items_.end(), [&](const Entry& held) { return entry.key < held.key; });
    if (static_cast<std::size_t>(pos - first) >= width_) return;
    if (head_ > 0 && pos == first) {
      items_[--head_] = entry;
    } else {
      items_.insert(pos, entry);
    }
    if (items_.size() - head_ > width_) items_.pop_back();
  }

 private:
  std::vector<Entry> items_;
  std::size_t head_ = 0;
  std::size_t width_ = 0;
};

// Per-thread scratch of the walks, reused so that a search allocates nothing
// per visited node. Visited flags are one-byte epoch tags: bumping the epoch
// clears them all, and only every 255th walk rewrites the array.
struct WalkScratch {
  std::vector<uint8_t> visit_tags;
  uint8_t epoch = 0;
  CandidateQueue candidates;
  std::vector<uint32_t> ids;
  std::vector<const float*> ptrs;
  std::vector<float> norms;
  std::vector<float> scores;

  void begin(std::size_t nodes, std::size_t width) {
    if (visit_tags.size() < nodes) visit_tags.resize(nodes, 0);
    if (++epoch == 0) {
      std::fill(visit_tags.begin(), visit_tags.end(), 0);
      epoch = 1;
    }
    candidates.reset(width);
  }
  // Marks the node; false when it was marked already.
  bool visit(uint32_t node) {
    if (visit_tags[node] == epoch) return false;
    visit_tags[node] = epoch;
    return true;
  }
};

WalkScratch& walk_scratch() {
  thread_local WalkScratch scratch;
  return scratch;
}

// Scores the nodes `ids` against the query into `scores`, in order.
void score_nodes(const NswGraph& graph, const PreparedQuery& query, std::span<const uint32_t> ids,
                 WalkScratch& s, std::vector<float>& scores) {
  scores.resize(ids.size());
  if (query.size != graph.dim()) {
    // Another length scores over the common prefix, one by one.
    const std::span<const float> q(query.data, query.size);
    for (std::size_t i = 0; i < ids.size(); ++i) scores[i] = metric_score(graph.metric(), q, graph.vector(ids[i]));
    return;
  }
  s.ptrs.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) s.ptrs[i] = graph.vector_data(ids[i]);
  // Only the cosine reads the stored norms: no extra memory touched otherwise.
  const float* norms = nullptr;
  if (query.metric == Metric::Cosine) {
    s.norms.resize(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) s.norms[i] = graph.norm_sq(ids[i]);
    norms = s.norms.data();
  }
  score_batch(query, s.ptrs.data(), norms, ids.size(), scores.data());
}

// A scored node with its append order, for the bounded result heap.
struct SeqNode {
  uint32_t node;
  float score;
  uint64_t seq;
};

// Better: higher score (a NaN score is never better).
struct ScoreBetter {
  template <typename Entry>
  bool operator()(const Entry& a, const Entry& b) const {
    return score_below(b.score, a.score);
  }
};

// Better: higher score, or equal score and appended earlier.
struct SeqBetter {
  bool operator()(const SeqNode& a, const SeqNode& b) const {
    if (score_below(b.score, a.score)) return true;
    if (score_below(a.score, b.score)) return false;
    return a.seq < b.seq;
  }
};

void sort_best_first(std::vector<ScoredNode>& items) { stable_merge_sort(items, ScoreBetter{}); }

// At most `k` entries, the best seen by `Better`: a heap whose root is the
// worst held. Every step compares only entries in bounds, so it stays safe
// whatever the scores. A new entry replaces the root only when strictly
// better: with ScoreBetter an equal or NaN score never displaces a held
// entry; with SeqBetter the later entry loses every tie.
template <typename Entry, typename Better = ScoreBetter>
class TopScored {
 public:
  explicit TopScored(std::size_t k) : k_(k) { heap_.reserve(k); }

  void offer(Entry e) {
    if (heap_.size() < k_) {
      push(e);
    } else if (!heap_.empty() && Better{}(e, heap_[0])) {
      replace_worst(e);
    }
  }
  // Unconditional insertion (the walk's entry node).
  void push(Entry e) {
    heap_.push_back(e);
    std::size_t i = heap_.size() - 1;
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!worse(heap_[i], heap_[parent])) break;
      std::swap(heap_[i], heap_[parent]);
      i = parent;
    }
  }
  // Best first, at most `limit`.
  std::vector<Entry> take_sorted(std::size_t limit) {
    stable_merge_sort(heap_, Better{});
    if (heap_.size() > limit) heap_.resize(limit);
    return std::move(heap_);
  }

 private:
  static bool worse(const Entry& a, const Entry& b) { return Better{}(b, a); }

  void replace_worst(Entry e) {
    heap_[0] = e;
    const std::size_t n = heap_.size();
    std::size_t i = 0;
    while (true) {
      const std::size_t l = 2 * i + 1, r = l + 1;
      std::size_t w = i;
      if (l < n && worse(heap_[l], heap_[w])) w = l;
      if (r < n && worse(heap_[r], heap_[w])) w = r;
      if (w == i) break;
      std::swap(heap_[i], heap_[w]);
      i = w;
    }
  }

  std::size_t k_;
  std::vector<Entry> heap_;
};

// Rows are looked up only for the answer, not for every node scored.
std::vector<ScoredRow> rows_of(const NswGraph& graph, const std::vector<ScoredNode>& nodes) {
  std::vector<ScoredRow> out;
  out.reserve(nodes.size());
  for (const ScoredNode& n : nodes) out.push_back({graph.row(n.node), n.score});
  return out;
}

// Exact scan over every node of the graph, with the stored norms.
std::vector<ScoredRow> exact_over_nodes(const NswGraph& graph, std::span<const float> query, std::size_t k) {
  if (query.size() != graph.dim()) return {};
  const PreparedQuery prepared = prepare_query(graph.metric(), query);
  WalkScratch& s = walk_scratch();
  s.ids.resize(graph.size());
  for (std::size_t i = 0; i < graph.size(); ++i) s.ids[i] = static_cast<uint32_t>(i);
  score_nodes(graph, prepared, s.ids, s, s.scores);
  TopScored<ScoredNode> top(k);
  for (std::size_t i = 0; i < graph.size(); ++i) top.offer({static_cast<uint32_t>(i), s.scores[i]});
  return rows_of(graph, top.take_sorted(k));
}

// Asks for every cache line of a node's vector at once, so the misses of
// the few nodes an expansion scores overlap instead of coming one by one.
inline void prefetch_vector(const NswGraph& graph, uint32_t node) {
  constexpr std::size_t kLine = 64;
  const char* p = reinterpret_cast<const char*>(graph.vector_data(node));
  const std::size_t bytes = graph.dim() * sizeof(float);
  for (std::size_t off = 0; off < bytes; off += kLine) __builtin_prefetch(p + off);
}

// The best-first walk both searches share: from node 0, over nodes below
// `limit`, candidate width `ef`, until the candidates run dry. `scored` sees
// every scored node in order (node 0 first); `expanded` runs after each
// expansion.
template <typename Scored, typename Expanded>
void best_first_walk(const NswGraph& graph, std::span<const float> query, std::size_t limit, std::size_t ef,
                     Scored&& scored, Expanded&& expanded) {
  const PreparedQuery prepared = prepare_query(graph.metric(), query);
  WalkScratch& s = walk_scratch();
  s.begin(graph.size(), ef);
  CandidateQueue& candidates = s.candidates;
  const std::size_t size = graph.size();
  {
    const uint32_t entry = 0;
    score_nodes(graph, prepared, {&entry, 1}, s, s.scores);
    s.visit(0);
    candidates.add_entry_node(0, s.scores[0]);
    scored(0, s.scores[0]);
  }
  // No list is longer than 2M: fixed room for one expansion's nodes.
  s.ids.resize(std::max<std::size_t>(2 * graph.m(), 1));
  uint32_t* ids = s.ids.data();
  uint8_t* tags = s.visit_tags.data();
  const uint8_t epoch = s.epoch;
  while (!candidates.empty()) {
    const uint32_t c = candidates.pop_best();
    // The next candidate's list is most likely the next one read.
    if (!candidates.empty()) __builtin_prefetch(graph.neighbours(candidates.peek_best()).data());
    std::size_t count = 0;
    for (uint32_t j : graph.neighbours(c)) {
      // Every link names a node; anything else is a broken graph.
      ZOK_ASSERT(j < size);
      if (j >= limit || tags[j] == epoch) continue;
      tags[j] = epoch;
      ids[count++] = j;
      prefetch_vector(graph, j);
    }
    if (count == 0) continue;
    score_nodes(graph, prepared, {ids, count}, s, s.scores);
    const float* scores = s.scores.data();
    for (std::size_t i = 0; i < count; ++i) {
      candidates.add(ids[i], scores[i]);
      scored(ids[i], scores[i]);
    }
    expanded();
  }
}

}  // namespace

NswGraph::NswGraph(std::size_t dim, std::size_t ef, std::size_t m, Metric metric)
    : dim_(dim), ef_(ef), m_(m), metric_(metric), slots_(2 * m) {}

uint32_t NswGraph::append_node(std::span<const float> vector, RowId row) {
  // Callers check lengths; a wrong one here would misalign every later node.
  ZOK_ASSERT(vector.size() == dim_);
  ZOK_ASSERT(rows_.size() < UINT32_MAX);
  const auto node = static_cast<uint32_t>(rows_.size());
  vectors_.insert(vectors_.end(), vector.begin(), vector.end());
  norms_sq_.push_back(cosine_norm_sq(vector));
  rows_.push_back(row);
  links_.resize(links_.size() + slots_);
  link_counts_.push_back(0);
  return node;
}

void NswGraph::add_link(uint32_t node, uint32_t target) {
  uint32_t& count = link_counts_[node];
  if (count >= slots_) return;
  links_[node * slots_ + count] = target;
  ++count;
}

void graph_insert(NswGraph& graph, std::vector<float> vector, RowId row) {
  const uint32_t p = graph.append_node(vector, row);
  if (p == 0) return;
  std::vector<uint32_t> chosen;
  if (p <= kBruteForceLinkNodes) {
    const PreparedQuery query = prepare_query(graph.metric(), graph.vector(p));
    WalkScratch& s = walk_scratch();
    s.ids.resize(p);
    for (uint32_t i = 0; i < p; ++i) s.ids[i] = i;
    score_nodes(graph, query, s.ids, s, s.scores);
    std::vector<ScoredNode> scored(p);
    for (uint32_t i = 0; i < p; ++i) scored[i] = {i, s.scores[i]};
    sort_best_first(scored);
    const std::size_t keep = std::min<std::size_t>(graph.m(), p);
    for (std::size_t i = 0; i < keep; ++i) chosen.push_back(scored[i].node);
  } else {
    const std::size_t width = std::min<std::size_t>(p, std::max(kInsertWidthPerLink * graph.m(), kMinInsertWidth));
    for (const ScoredNode& n : insertion_search(graph, graph.vector(p), p, width, graph.m())) chosen.push_back(n.node);
  }
  link_neighbours(graph, p, chosen);
}

void link_neighbours(NswGraph& graph, uint32_t p, std::span<const uint32_t> chosen) {
  // A new node chooses at most M links, so its own list fits its 2M slots.
  ZOK_ASSERT(graph.neighbours(p).size() + chosen.size() <= 2 * graph.m());
  for (uint32_t t : chosen) {
    ZOK_ASSERT(t < graph.size());
    graph.add_link(p, t);
    graph.add_link(t, p);
  }
}

void link_neighbours(SavedGraph& graph, uint32_t p, std::span<const uint32_t> chosen) {
  const std::size_t cap = 2 * graph.m;
  for (uint32_t t : chosen) {
    ZOK_ASSERT(t < graph.neighbours.size());
    graph.neighbours[p].push_back(t);
    auto& back = graph.neighbours[t];
    if (back.size() < cap) back.push_back(p);
  }
}

std::vector<ScoredNode> insertion_search(const NswGraph& graph, std::span<const float> query, std::size_t limit,
                                         std::size_t ef, std::size_t keep) {
  if (graph.size() == 0) return {};
  // The results list is cut to its best ef whenever it passes 2 ef after an
  // expansion, and the best `keep` are returned. With keep <= ef (every
  // insertion) that is the best `keep` by (score, append order) of all
  // scored nodes: a bounded heap gives them without re-sorting. Otherwise the
  // list is kept as written.
  const bool bounded = keep <= ef;
  TopScored<SeqNode, SeqBetter> top(bounded ? keep : 0);
  std::vector<ScoredNode> results;
  uint64_t seq = 0;
  best_first_walk(
      graph, query, limit, ef,
      [&](uint32_t node, float score) {
        if (bounded) {
          top.offer({node, score, seq++});
        } else {
          results.push_back({node, score});
        }
      },
      [&] {
        if (!bounded && results.size() > 2 * ef) {
          sort_best_first(results);
          results.resize(ef);
        }
      });
  if (bounded) {
    const std::vector<SeqNode> best = top.take_sorted(keep);
    results.reserve(best.size());
    for (const SeqNode& n : best) results.push_back({n.node, n.score});
    return results;
  }
  sort_best_first(results);
  if (results.size() > keep) results.resize(keep);
  return results;
}

void saved_graph_insert_linked(SavedGraph& graph, std::vector<float> vector, RowId row,
                               std::span<const uint32_t> given) {
  ZOK_ASSERT(vector.size() == graph.dim);
  graph.file_synced = false;
  const auto p = static_cast<uint32_t>(graph.nodes.size());
  graph.nodes.push_back({std::move(vector), row});
  graph.neighbours.emplace_back();
  if (p == 0) return;
  std::vector<uint32_t> chosen;
  for (uint32_t t : given) {
    if (chosen.size() >= graph.m) break;
    if (t < p) chosen.push_back(t);
  }
  link_neighbours(graph, p, chosen);
}

std::vector<ScoredRow> graph_search(const NswGraph& graph, std::span<const float> query, std::size_t k) {
  if (graph.size() == 0 || k == 0) return {};
  if (graph.size() <= kExactSearchNodes) return exact_over_nodes(graph, query, k);
  TopScored<ScoredNode> kept(graph.ef());
  bool entry = true;
  best_first_walk(
      graph, query, graph.size(), graph.ef(),
      [&](uint32_t node, float score) {
        // The entry node is kept whatever the width.
        if (entry) {
          kept.push({node, score});
          entry = false;
        } else {
          kept.offer({node, score});
        }
      },
      [] {});
  return rows_of(graph, kept.take_sorted(k));
}

std::vector<ScoredRow> exact_top_k(Metric metric, std::span<const float> query, std::span<const VectorItem> items,
                                   std::size_t k) {
  if (k == 0 || items.empty()) return {};
  const PreparedQuery prepared = prepare_query(metric, query);
  TopScored<ScoredRow> top(k);
  // Score in chunks so the batch kernel sees several vectors at once.
  constexpr std::size_t kChunk = 64;
  const float* ptrs[kChunk];
  RowId rows[kChunk];
  float scores[kChunk];
  std::size_t pending = 0;
  auto flush = [&] {
    score_batch(prepared, ptrs, nullptr, pending, scores);
    for (std::size_t i = 0; i < pending; ++i) top.offer({rows[i], scores[i]});
    pending = 0;
  };
  for (const VectorItem& item : items) {
    if (item.vector.size() != query.size()) continue;
    ptrs[pending] = item.vector.data();
    rows[pending] = item.row;
    if (++pending == kChunk) flush();
  }
  if (pending) flush();
  return top.take_sorted(k);
}

}  // namespace zok
