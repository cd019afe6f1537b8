#include "index/fts_postings.h"

#include "types/merge_sort.h"

#include <algorithm>
#include <iterator>
#include <numeric>

namespace zok {
namespace {

// Longer lists are searched by galloping instead of stepped through: the
// result is the same merge, the rare term bounds the work.
constexpr std::size_t kGallopRatio = 16;

// (page, slot) as one integer with the same order.
uint64_t row_key(const RowId& r) { return (static_cast<uint64_t>(r.page) << 16) | r.slot; }

// Keeps in `acc` (ascending, distinct) the RowIds also in `other`.
void intersect_into(PostingList& acc, const PostingList& other) {
  std::size_t out = 0;
  if (other.size() >= acc.size() * kGallopRatio) {
    auto lo = other.begin();
    for (const RowId& r : acc) {
      // Exponential probe from the last match, then a binary search.
      std::size_t step = 1;
      auto hi = lo;
      while (hi != other.end() && *hi < r) {
        lo = hi;
        const auto left = static_cast<std::size_t>(other.end() - hi);
        hi += static_cast<std::ptrdiff_t>(std::min(step, left));
        step *= 2;
      }
      lo = std::lower_bound(lo, hi, r);
      if (lo == other.end()) break;
      if (*lo == r) acc[out++] = r;
    }
  } else {
    // Branch-free stepping: the lower side advances, both on a match.
    std::size_t i = 0, j = 0;
    const std::size_t na = acc.size(), nb = other.size();
    while (i < na && j < nb) {
      const uint64_t a = row_key(acc[i]);
      const uint64_t b = row_key(other[j]);
      acc[out] = acc[i];
      out += a == b;
      i += a <= b;
      j += b <= a;
    }
  }
  acc.resize(out);
}

}  // namespace

PostingList union_row_ids(const std::vector<PostingList>& lists) {
  // Posting lists are sorted and distinct, so merging them gives the set's
  // sorted members without hashing; a list out of order falls back to one
  // sort of everything, which gives the same set.
  const bool all_sorted = std::all_of(lists.begin(), lists.end(), [](const PostingList& list) {
    return std::adjacent_find(list.begin(), list.end(), [](const RowId& a, const RowId& b) { return !(a < b); }) ==
           list.end();
  });
  if (all_sorted) {
    // Merged in pairs, round by round: each round reads every row once, so
    // many terms cost log(lists) passes instead of one pass per list.
    if (lists.empty()) return {};
    std::vector<PostingList> round(lists.begin(), lists.end());
    while (round.size() > 1) {
      std::vector<PostingList> next;
      next.reserve((round.size() + 1) / 2);
      for (std::size_t i = 0; i + 1 < round.size(); i += 2) {
        PostingList& merged = next.emplace_back();
        merged.reserve(round[i].size() + round[i + 1].size());
        std::set_union(round[i].begin(), round[i].end(), round[i + 1].begin(), round[i + 1].end(),
                       std::back_inserter(merged));
      }
      if (round.size() % 2 != 0) next.push_back(std::move(round.back()));
      round.swap(next);
    }
    return std::move(round.front());
  }
  std::size_t total = 0;
  for (const auto& list : lists) total += list.size();
  PostingList out;
  out.reserve(total);
  for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

PostingList intersect_postings(const std::vector<PostingList>& lists) {
  if (lists.empty()) return {};
  for (const auto& list : lists) {
    if (list.empty()) return {};
  }
  std::vector<std::size_t> order(lists.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  stable_merge_sort(order, [&](std::size_t a, std::size_t b) { return lists[a].size() < lists[b].size(); });
  PostingList acc = lists[order[0]];
  for (std::size_t i = 1; i < order.size() && !acc.empty(); ++i) intersect_into(acc, lists[order[i]]);
  return acc;
}

bool row_has_phrase(const std::vector<std::string>& terms, const std::vector<TermMap>& maps, RowId row) {
  std::vector<const std::vector<uint16_t>*> lists;
  lists.reserve(maps.size());
  for (const TermMap& map : maps) {
    const auto it = map.find(row);
    if (it == map.end()) return false;
    // No positions known: the phrase cannot be refuted.
    if (it->second.empty()) return true;
    lists.push_back(&it->second);
  }
  if (maps.size() != terms.size()) return true;
  if (terms.empty()) return false;
  if (terms.size() == 1) return true;
  constexpr uint32_t kMaxPosition = 65535;
  for (uint16_t p : *lists[0]) {
    bool all = true;
    for (std::size_t k = 1; k < lists.size() && all; ++k) {
      const auto want = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{p} + k, kMaxPosition));
      all = std::binary_search(lists[k]->begin(), lists[k]->end(), want);
    }
    if (all) return true;
  }
  return false;
}

}  // namespace zok
