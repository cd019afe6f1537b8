// The operations the host reaches without writing ZEQ: k-NN and hybrid
// search, built as one fixed select text with the query values bound as
// parameters (so equal searches share one parse-cache entry), and the
// equality lookup of one row through an index.
//
// The caller's schema, field and metric names go into the text as they
// are, so each must lex alone as exactly one identifier: a name holding a
// blank, a line feed, "$", "." or a keyword would change what the text means
// or add statements to it, and is refused before anything runs.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "types/error.h"
#include "types/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

inline constexpr std::string_view kDefaultSearchMetric = "cosine";
inline constexpr std::string_view kDefaultSearchProjection = "id, body, _score";

// None when the name lexes as exactly one ZEQ identifier; else the refusal
// "search name '{}' must be one ZEQ identifier".
std::optional<std::string> search_name_refusal(std::string_view name);

// "id, body, _score" without a projection, "*" for ["*"], else the names
// joined with ", ".
std::string knn_projection_text(const std::optional<std::vector<std::string>>& projection);

// Runs the search's text under the caller's exclusive lock on the resting
// state and keeps the last result; an Error is retried once with the
// projection "*". k is at least 1.
StatementResult knn_search(Executor& ex, std::string_view schema, std::string_view field, std::vector<float> query,
                           uint32_t k, std::optional<std::string_view> metric,
                           const std::optional<std::vector<std::string>>& projection = std::nullopt);
StatementResult hybrid_search(Executor& ex, std::string_view schema, std::string_view text_field,
                              std::string_view query_text, std::string_view vector_field, std::vector<float> query,
                              uint32_t k, std::optional<std::string_view> metric,
                              const std::optional<std::vector<std::string>>& projection = std::nullopt);

// The first visible row whose `field` equals `value` loosely, found through
// the first index whose first field is `field`; its long values read back
// in full. Runs under the shared lock.
Result<std::optional<Row>> lookup_eq(const Executor& ex, std::string_view schema, std::string_view field,
                                     const Value& value);

}  // namespace zok
