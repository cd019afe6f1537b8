/*
 * Scores fetched rows against a query vector and orders them best first, fusing in a text ranking
 * when the filter also yields a text query. Until the order and the cut are final, rows are
 * handled as positions with scores; only then are they moved out. The same rank shares serve a
 * second entry point, which fuses two lists of row ids that arrive already ranked.
 */
#include "engine/select/knn_rank.h"

#include "engine/access/filter_clause.h"
#include "index/fts_rank.h"
#include "index/fts_tokenize.h"
#include "index/vector_kernels.h"
#include "types/merge_sort.h"
#include "wasm_udf/wasm_udf.h"

#include <cmath>
#include <unordered_map>

namespace zok {

namespace {

// pos indexes the rows passed to knn_rank_rows, which stay in place until the output is built.
struct Scored {
  std::size_t pos = 0;
  float score = 0.0f;
};

void sort_scored(std::vector<Scored>& list) {
  stable_merge_sort(list, [](const Scored& a, const Scored& b) { return score_before(a.score, b.score); });
}

// rank counts from 0: with c = 60 the first place is worth 1/61 (about 0.0164) and the second 1/62
// (about 0.0161).
float rrf_share(std::size_t rank, float c) {
  return 1.0f / (static_cast<float>(rank) + c + 1.0f);
}

// Built-in metric names win over user functions of the same name. None means that neither was
// found.
std::optional<float> score_of(std::string_view metric_name, std::span<const float> query,
                              std::span<const float> stored) {
  const uint8_t code = parse_metric(metric_name);
  if (code != kNoMetric) return metric_score(metric_from_code(code), query, stored);
  const WasmUdfScore udf = call_wasm_udf(metric_name, query, stored);
  if (!udf.found) return std::nullopt;
  return udf.score;
}

}  // namespace

// Two NaNs tie, since the first test returns false whichever way round they are given.
bool score_before(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

std::optional<std::vector<Row>> knn_rank_rows(const Executor& ex, const FilterExpr& filter, std::vector<Row> rows,
                                              std::optional<uint32_t> limit) {
  const FilterExpr::Knn* knn = find_knn_clause(filter);
  if (!knn) return std::nullopt;
  const std::optional<std::vector<float>> query = value_to_f32_vec(operand_value(knn->query, ex.session.params));
  if (!query) return std::nullopt;
  std::size_t k = limit ? *limit : rows.size();
  if (k == 0) k = 1;

  std::vector<Scored> vector_list;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value* v = resolve_field_path(rows[i], knn->field);
    if (!v) continue;
    const std::optional<std::vector<float>> stored = value_to_f32_vec(*v);
    // A row without a usable vector is passed over here, yet it can still enter the answer through
    // the text list below.
    if (!stored || stored->size() != query->size()) continue;
    const std::optional<float> score = score_of(knn->metric, *query, *stored);
    if (!score) continue;
    vector_list.push_back(Scored{i, *score});
  }
  if (vector_list.empty()) return std::nullopt;
  sort_scored(vector_list);

  std::vector<Scored> ranked;
  const FilterExpr::Match* match = find_match_in_filter(filter);
  const std::optional<MatchQuery> text_query = match ? match_query(*match, ex.session.params) : std::nullopt;
  if (!text_query) {
    ranked.assign(vector_list.begin(), vector_list.begin() + static_cast<std::ptrdiff_t>(std::min(k, vector_list.size())));
  } else {
    const std::vector<std::string> terms = tokenize(text_query->text);
    std::vector<Scored> text_list;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Value* v = resolve_field_path(rows[i], match->field);
      const std::string* text = v ? v->get_if<std::string>() : nullptr;
      if (!text) continue;
      const float score = static_cast<float>(bm25_score(*text, terms));
      // A row with no text score gets no place in the list; otherwise its rank alone would earn it
      // a share.
      if (score > 0.0f) text_list.push_back(Scored{i, score});
    }
    sort_scored(text_list);
    std::unordered_map<std::size_t, float> totals;
    std::vector<std::size_t> order;  // first-met order, so ties come out the same every run
    // Fusion looks at places, not scores, as the two scales do not compare. A row first by vector
    // and third by text gets 1/61 + 1/63, about 0.0323, and beats one that is first in a single
    // list with 0.0164.
    for (const std::vector<Scored>* list : {&vector_list, &text_list}) {
      for (std::size_t r = 0; r < list->size(); ++r) {
        auto [it, fresh] = totals.try_emplace((*list)[r].pos, 0.0f);
        if (fresh) order.push_back((*list)[r].pos);
        it->second += rrf_share(r, kRrfConstant);
      }
    }
    for (std::size_t pos : order) ranked.push_back(Scored{pos, totals[pos]});
    sort_scored(ranked);
    if (ranked.size() > k) ranked.resize(k);
  }

  std::vector<Row> out;
  out.reserve(ranked.size());
  for (const Scored& s : ranked) {
    // Each position occurs once in ranked, so no row is moved from twice. A field already named
    // "_score" is overwritten.
    Row row = std::move(rows[s.pos]);
    row.insert_or_assign("_score", Value::float64(static_cast<double>(s.score)));
    out.push_back(std::move(row));
  }
  return out;
}

// Both lists must come best first: the place is what counts, and the scores they carry are not
// read. Ties keep first-met order, with the first list ahead. Unlike knn_rank_rows, a limit of 0
// gives an empty list.
std::vector<ScoredRowId> rrf_fuse(const std::vector<ScoredRowId>& first, const std::vector<ScoredRowId>& second,
                                  std::size_t limit, float c) {
  std::unordered_map<RowId, float, RowIdHash> totals;
  std::vector<RowId> order;
  for (const std::vector<ScoredRowId>* list : {&first, &second}) {
    for (std::size_t r = 0; r < list->size(); ++r) {
      auto [it, fresh] = totals.try_emplace((*list)[r].first, 0.0f);
      if (fresh) order.push_back((*list)[r].first);
      it->second += rrf_share(r, c);
    }
  }
  std::vector<ScoredRowId> out;
  out.reserve(order.size());
  for (RowId id : order) out.emplace_back(id, totals[id]);
  stable_merge_sort(out, [](const ScoredRowId& a, const ScoredRowId& b) { return score_before(a.second, b.second); });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace zok
