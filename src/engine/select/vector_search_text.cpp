/*
 * Builds the text ranking of a hybrid select: it walks the ids of a full-text scan in scan order,
 * keeps the first wanted ones whose visible row still matches, and sorts those by a score of their
 * present text. Rows come from the caller's lookup where it has them; kept rows that had to be
 * read here are handed back through read. The scores returned depend on the place in the sorted
 * list, not on the size of the text score.
 */
#include "engine/select/vector_search_text.h"

#include "engine/access/filter_clause.h"
#include "engine/access/scan.h"
#include "engine/select/row_read.h"
#include "index/fts_tokenize.h"
#include "types/merge_sort.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace zok {

namespace {

// The scan's score of `text` for its terms; `held` marks term i held and is
// reused across rows.
double score_with(std::string_view text, const FtsScan& scan, std::vector<char>& held) {
  if (scan.terms.empty()) return 0.0;
  held.assign(scan.terms.size(), 0);
  uint32_t first = std::numeric_limits<uint32_t>::max();
  TokenCursor cursor(text);
  std::string_view token;
  // Positions past the indexed ones are not in any posting either.
  for (uint32_t pos = 0; pos < kMaxIndexedTokens && cursor.next(token); ++pos) {
    // The loop goes on after a hit, so a term listed twice in the scan is marked at both places
    // and the share of held terms can still reach the full 10.
    for (std::size_t i = 0; i < scan.terms.size(); ++i) {
      if (token != scan.terms[i]) continue;
      held[i] = 1;
      first = std::min(first, pos);
    }
  }
  const auto holding = static_cast<double>(std::count(held.begin(), held.end(), 1));
  // With two terms of which one is held, first at position 3, the score is 10 * 1 / 2 + 1 / 4 =
  // 5.25. When no term occurs, first keeps its start value and the position part is left out.
  double score = 10.0 * holding / static_cast<double>(scan.terms.size());
  if (first != std::numeric_limits<uint32_t>::max()) score += 1.0 / (first + 1.0);
  return score;
}

struct Ranked {
  RowId id;
  double score = 0.0;
};

}  // namespace

std::vector<ScoredRowId> fts_text_list(const Executor& ex, const TableSchema& schema, const AccessPath& path,
                                       const FilterExpr& match, uint64_t wanted, uint64_t reader,
                                       const KnownRow& known, TextListRows& read) {
  // Throws when the path is no FtsScan, so the caller has to check its kind first, as
  // vector_search_select does.
  const auto& scan = std::get<FtsScan>(path.node);
  const auto* clause = std::get_if<FilterExpr::Match>(&match.node);
  if (!clause) return {};
  const std::vector<RowId> ids = exec_access_path(ex, schema, reader, path);
  std::vector<Ranked> kept;
  std::vector<RowId> batch;
  std::vector<char> held;
  // Batches grow, so a list whose head is mostly dead costs a few rounds,
  // and a live head costs one visibility batch of `wanted` ids.
  std::size_t size = static_cast<std::size_t>(std::max<uint64_t>(wanted, 1));
  // With wanted 40 and 100 ids the batches are 40 and then the remaining 60. The step adds the
  // length of the batch just handled; the doubled size applies to the next one.
  for (std::size_t at = 0; at < ids.size() && kept.size() < wanted; at += batch.size(), size *= 2) {
    const std::size_t n = std::min(size, ids.size() - at);
    batch.assign(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    const std::vector<bool> visible = ex.tx_manager->fetch_rows(reader, batch);
    for (std::size_t i = 0; i < batch.size() && i < visible.size() && kept.size() < wanted; ++i) {
      if (!visible[i]) continue;
      const Row* row = known ? known(batch[i]) : nullptr;
      std::optional<Row> fresh;
      if (!row) {
        fresh = read_visible_row(ex, reader, batch[i]);
        if (!fresh) continue;  // unreadable: a read error of that record
        row = &*fresh;
      }
      if (!eval_filter_rows(*row, match, ex.session.params)) continue;
      const Value* value = resolve_field_path(*row, clause->field);
      const std::string* text = value ? value->get_if<std::string>() : nullptr;
      if (!text) continue;
      kept.push_back(Ranked{batch[i], score_with(*text, scan, held)});
      // row and text may point into fresh, so this move has to come after the scoring. Rows
      // supplied by known are not added, as the caller already holds them.
      if (fresh) read.insert_or_assign(batch[i], std::move(*fresh));
    }
  }
  // Equal scores go to the lower RowId, so the order does not depend on the scan's.
  stable_merge_sort(kept, [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  });
  std::vector<ScoredRowId> out;
  out.reserve(kept.size());
  // out.size() is read before the entry is added, so the scores run 1, 1/2, 1/3 and so on.
  for (const Ranked& r : kept) out.emplace_back(r.id, 1.0f / (1.0f + static_cast<float>(out.size())));
  return out;
}

}  // namespace zok
