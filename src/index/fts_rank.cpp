/*
 * Scores full-text matches in two independent ways. fts_row_weight works from term positions
 * already looked up, while bm25_score tokenizes the document itself. Neither uses statistics of
 * the whole collection: the average length is a constant and rare terms get no extra weight.
 */
#include "index/fts_rank.h"

#include "index/fts_tokenize.h"

#include <algorithm>
#include <unordered_map>

namespace zok {
namespace {

// The position bonus is at most 1, so for up to ten query terms one more term found outweighs any
// earlier position.
constexpr double kCoverageWeight = 10.0;
constexpr double kBm25K1 = 1.2;
constexpr double kBm25B = 0.75;
constexpr double kBm25AverageLength = 50.0;
// The numerator factor of the term-frequency part.
constexpr double kBm25TfFactor = kBm25K1 + 1.0;

}  // namespace

// Returns one entry per input row, in input order and unsorted; a row without known positions gets
// 0.
std::vector<std::pair<double, RowId>> fts_row_weight(const std::vector<RowId>& rows,
                                                     const std::vector<TermMap>& maps,
                                                     std::size_t term_count) {
  std::vector<std::pair<double, RowId>> out;
  out.reserve(rows.size());
  for (const RowId& row : rows) {
    std::size_t found = 0;
    uint16_t earliest = UINT16_MAX;
    for (const TermMap& map : maps) {
      const auto it = map.find(row);
      if (it == map.end() || it->second.empty()) continue;
      ++found;
      earliest = std::min(earliest, *std::min_element(it->second.begin(), it->second.end()));
    }
    double weight = 0.0;
    if (found != 0 && term_count != 0) {
      // One of two terms found, at position 0, gives 5 + 1 = 6; both found, the earliest at 9,
      // give 10.1.
      weight = (static_cast<double>(found) / static_cast<double>(term_count)) * kCoverageWeight +
               1.0 / (static_cast<double>(earliest) + 1.0);
    }
    out.emplace_back(weight, row);
  }
  return out;
}

double bm25_score(std::string_view document, const std::vector<std::string>& terms) {
  if (terms.empty()) return 0.0;
  // Count only the query's terms; every other token adds to the length.
  std::unordered_map<std::string_view, uint64_t> tf;
  // Entering every term up front lets the scoring loop dereference find() unchecked.
  for (const std::string& t : terms) tf.emplace(t, 0);
  uint64_t length = 0;
  TokenCursor cursor(document);
  std::string_view token;
  while (cursor.next(token)) {
    ++length;
    const auto it = tf.find(token);
    if (it != tf.end()) ++it->second;
  }
  if (length == 0) return 0.0;
  // At 50 tokens k is 1.2 and a single occurrence scores 2.2 / 2.2 = 1; at 100 tokens k is 2.1 and
  // it scores about 0.71.
  const double k = (static_cast<double>(length) * kBm25B / kBm25AverageLength + (1.0 - kBm25B)) * kBm25K1;
  double score = 0.0;
  // A term repeated in the query adds its share again each time.
  for (const std::string& t : terms) {
    const uint64_t count = tf.find(t)->second;
    if (count == 0) continue;
    const auto f = static_cast<double>(count);
    score += (f * kBm25TfFactor) / (k + f);
  }
  return score;
}

}  // namespace zok
