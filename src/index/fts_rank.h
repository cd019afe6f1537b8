// Weights of full-text matches: the coverage and proximity weight that orders
// a full-text scan, and the term-frequency score of hybrid ranking.
#pragma once

#include "index/fts_postings.h"
#include "types/row_id.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zok {

// For each row, in input order: (j / n) * 10 + 1 / (m + 1), where j counts
// the term maps holding the row with positions and m is the earliest of
// those positions; 0 when j or n is 0.
std::vector<std::pair<double, RowId>> fts_row_weight(const std::vector<RowId>& rows,
                                                     const std::vector<TermMap>& maps,
                                                     std::size_t term_count);

// BM25 term frequency part: k1 1.2, b 0.75, average length fixed at 50
// tokens, no inverse document frequency. A term listed twice counts twice.
double bm25_score(std::string_view document, const std::vector<std::string>& terms);

}  // namespace zok
