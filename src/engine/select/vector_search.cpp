/*
 * Answers a Knn select, alone or beside a Match, from the field's vector index and returns
 * finished result rows. vector_search_select reads the query vector, visible_hits turns index hits
 * into rows the reader sees, and for a Match a second ranking by text is fused in. The hits are
 * then filtered, given their score and projected. Rows read on the way are kept by RowId, so the
 * last loop takes them over instead of reading them again.
 */
#include "engine/select/vector_search.h"

#include "engine/access/filter_clause.h"
#include "engine/access/scan.h"
#include "engine/optimizer/plan_cache.h"
#include "engine/select/eval_filter.h"
#include "engine/select/knn_rank.h"
#include "engine/select/projection.h"
#include "engine/select/row_read.h"
#include "engine/select/select_trace.h"
#include "engine/select/vector_search_text.h"
#include "index/fts_rank.h"
#include "index/fts_tokenize.h"
#include "index/vector_index.h"
#include "index/vector_kernels.h"
#include "types/merge_sort.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zok {

namespace {

// A visible hit with its row as read (long values read back).
struct Candidate {
  RowId id;
  float score = 0.0f;
  Row row;
};

const VectorIndex* index_of(const Executor& ex, std::string_view schema, std::string_view field) {
  auto by_schema = ex.vector_indexes.find(std::string(schema));
  if (by_schema == ex.vector_indexes.end()) return nullptr;
  auto by_field = by_schema->second.find(std::string(field));
  return by_field == by_schema->second.end() ? nullptr : &by_field->second;
}

// The best `wanted` visible hits, scored against the rows' present vectors.
std::vector<Candidate> visible_hits(const Executor& ex, const VectorIndex& index, std::string_view field,
                                    const std::vector<float>& query, uint64_t wanted, uint64_t reader) {
  const uint64_t held = index.vectors.size();
  std::vector<Candidate> found;
  std::unordered_set<RowId, RowIdHash> judged;
  std::vector<RowId> fresh;
  // With wanted 10 and 25 vectors held, the rounds ask for 10, 20 and 25 as long as too few rows
  // remain. The cap at held ends the loop and bounds the doubling; an empty index gives ask 0 and
  // no round.
  for (uint64_t ask = std::min(wanted, held); ask > 0; ask = std::min(ask * 2, held)) {
    fresh.clear();
    for (const ScoredRow& hit : search_vector_index(index, query, static_cast<std::size_t>(ask))) {
      // A larger ask can return the earlier hits again. Rows already judged, kept or not, are
      // dropped here, so none is read or counted twice.
      if (judged.insert(hit.row).second) fresh.push_back(hit.row);
    }
    const std::vector<bool> visible = ex.tx_manager->fetch_rows(reader, fresh);
    for (std::size_t i = 0; i < fresh.size() && i < visible.size(); ++i) {
      if (!visible[i]) continue;
      std::optional<Row> row = read_visible_row(ex, reader, fresh[i]);
      if (!row) continue;
      const Value* value = resolve_field_path(*row, field);
      const std::optional<std::vector<float>> stored = value ? value_to_f32_vec(*value) : std::nullopt;
      if (!stored || stored->size() != query.size()) continue;
      found.push_back(Candidate{fresh[i], metric_score(index.metric, query, *stored), std::move(*row)});
    }
    if (found.size() >= wanted || ask >= held) break;
  }
  // Scores were computed anew and rounds appended one after another, so the list is in order only
  // after this sort. A round can overshoot wanted, and cutting before the sort could drop better
  // hits.
  stable_merge_sort(found, [](const Candidate& a, const Candidate& b) { return score_before(a.score, b.score); });
  if (found.size() > wanted) found.resize(static_cast<std::size_t>(wanted));
  return found;
}

// Scores only the rows the vector search already found. A row scoring 0 or less stays out, since
// merely being listed would earn it a share in the rank fusion.
std::vector<ScoredRowId> bm25_text_list(const std::vector<Candidate>& hits, std::string_view field,
                                        const std::vector<std::string>& terms) {
  std::vector<ScoredRowId> out;
  for (const Candidate& hit : hits) {
    const Value* value = resolve_field_path(hit.row, field);
    const std::string* text = value ? value->get_if<std::string>() : nullptr;
    if (!text) continue;
    const float score = static_cast<float>(bm25_score(*text, terms));
    if (score > 0.0f) out.emplace_back(hit.id, score);
  }
  stable_merge_sort(out, [](const ScoredRowId& a, const ScoredRowId& b) { return score_before(a.second, b.second); });
  return out;
}

// Every conjunct of the top-level And chain holds, Knn and Match counting as
// true; a lone Knn lets every row pass; any other filter decides whole.
bool row_passes(const Executor& ex, const Row& row, const FilterExpr& filter, uint64_t reader, ExistsMemo& memo) {
  if (filter.kind() == FilterKind::Knn) return true;
  if (filter.kind() != FilterKind::And) return eval_filter(ex, row, filter, reader, &memo);
  // For (Knn And a) And Match the list pops the inner And, skips Knn, evaluates a and skips Match,
  // so a alone decides. Match is not tested because a hybrid hit may come from the vector list
  // with text that does not match.
  std::vector<const FilterExpr*> todo{&filter};
  while (!todo.empty()) {
    const FilterExpr* f = todo.back();
    todo.pop_back();
    if (f->kind() == FilterKind::And) {
      const auto& n = std::get<FilterExpr::And>(f->node);
      todo.push_back(&*n.right);  // the left side is tested first
      todo.push_back(&*n.left);
      continue;
    }
    if (f->kind() == FilterKind::Knn || f->kind() == FilterKind::Match) continue;
    if (!eval_filter(ex, row, *f, reader, &memo)) return false;
  }
  return true;
}

}  // namespace

std::optional<StatementResult> vector_search_select(const Executor& ex, const SelectStatement& select,
                                                    uint64_t reader) {
  if (!select.filter) return std::nullopt;
  const FilterExpr& filter = *select.filter;
  const FilterExpr::Knn* knn = find_knn_clause(filter);
  if (!knn) return std::nullopt;
  const std::optional<std::vector<float>> query = value_to_f32_vec(operand_value(knn->query, ex.session.params));
  if (!query) return std::nullopt;
  const uint64_t k = select.limit ? std::max<uint64_t>(*select.limit, 1) : kDefaultKnnResults;
  const VectorIndex* index = index_of(ex, select.schema, knn->field);
  if (!index) return std::nullopt;

  const FilterExpr::Match* match = find_match_in_filter(filter);
  // With a Match, k = 10 asks for max(40, 32) = 40 candidates and k = 5 for max(20, 32) = 32. The
  // surplus gives the fusion rows that stand low in one list and high in the other.
  const uint64_t wanted = match ? std::max(kHybridCandidateFactor * k, kHybridMinCandidates) : k;
  std::vector<Candidate> candidates = visible_hits(ex, *index, knn->field, *query, wanted, reader);

  // Holds positions in candidates, not rows, so candidates must not be reordered or resized from
  // here on.
  std::unordered_map<RowId, std::size_t, RowIdHash> read;
  for (std::size_t i = 0; i < candidates.size(); ++i) read.emplace(candidates[i].id, i);
  std::vector<ScoredRowId> hits;
  TextListRows text_rows;
  if (!match) {
    for (std::size_t i = 0; i < candidates.size() && i < k; ++i) hits.emplace_back(candidates[i].id, candidates[i].score);
  } else {
    const std::optional<MatchQuery> text_query = match_query(*match, ex.session.params);
    const std::vector<std::string> terms = text_query ? tokenize(text_query->text) : std::vector<std::string>{};
    std::vector<ScoredRowId> text_list;
    if (text_query) {
      // The Match is planned as a filter of its own, so that no other clause of the select can
      // steer the choice of the path.
      const FilterExpr alone = FilterExpr::match(match->field, std::string(text_query->text), text_query->phrase);
      const AccessPath path = cached_access_path(ex, select.schema, &alone);
      const TableSchema* schema = find_schema(ex, select.schema);
      if (schema && path.kind() == AccessKind::FtsScan) {
        // Lends out the rows already read, so the text list need not read them again. The pointers
        // stay good because candidates is left untouched until the last loop.
        const KnownRow known = [&](RowId id) -> const Row* {
          auto at = read.find(id);
          return at == read.end() ? nullptr : &candidates[at->second].row;
        };
        text_list = fts_text_list(ex, *schema, path, alone, kHybridCandidateFactor * k, reader, known, text_rows);
      }
    }
    if (text_list.empty()) text_list = bm25_text_list(candidates, match->field, terms);
    std::vector<ScoredRowId> vector_list;
    for (const Candidate& c : candidates) vector_list.emplace_back(c.id, c.score);
    // Vector and text scores lie on different scales, so the lists are fused by position. The
    // fused value replaces the vector score in hits and is what ends up in _score.
    hits = rrf_fuse(vector_list, text_list, static_cast<std::size_t>(k), kRrfConstant);
  }

  // Shared by all hits, so that Exists results can be reused from row to row; a memo per row would
  // lose them.
  ExistsMemo memo;
  std::vector<ResultRow> out;
  for (const auto& [id, score] : hits) {
    std::optional<Row> row;
    if (auto at = read.find(id); at != read.end()) {
      // The move empties the candidate, so hits has to name each id only once.
      row = std::move(candidates[at->second].row);
    } else if (auto text_at = text_rows.find(id); text_at != text_rows.end()) {
      row = std::move(text_at->second);
    } else {
      row = read_visible_row(ex, reader, id);
    }
    if (!row || !row_passes(ex, *row, filter, reader, memo)) continue;
    // Set after the filter test, so the filter sees the row as read, and before the projection, so
    // an item can name _score. A stored field of that name is replaced.
    row->insert_or_assign("_score", Value::float64(static_cast<double>(score)));
    out.push_back(build_projection_row(ex, std::move(*row), select.projection, reader));
  }
  // The filter can empty the list even when the index had hits. The road is noted only past this
  // return, so a decline leaves no note.
  if (out.empty()) return std::nullopt;
  note_road(SelectRoad::VectorSearch);
  std::vector<std::string> columns = result_columns(select.projection, out);
  return StatementResult::rows(std::move(columns), std::move(out));
}

}  // namespace zok
