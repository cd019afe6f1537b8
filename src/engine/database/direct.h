// The direct operations under the database lock: the searches exclusive on
// the resting state (their select may fill caches), the lookup shared,
// beside other readers. No session is involved in either.
#pragma once

#include "engine/database/database.h"
#include "engine/executor/direct_ops.h"

namespace zok {

StatementResult knn_search_locked(DatabaseShared& db, std::string_view schema, std::string_view field,
                                  std::vector<float> query, uint32_t k, std::optional<std::string_view> metric);
StatementResult hybrid_search_locked(DatabaseShared& db, std::string_view schema, std::string_view text_field,
                                     std::string_view query_text, std::string_view vector_field,
                                     std::vector<float> query, uint32_t k, std::optional<std::string_view> metric);
// A poisoned lock ends the process, as on the exclusive road.
Result<std::optional<Row>> lookup_eq_read_locked(DatabaseShared& db, std::string_view schema, std::string_view field,
                                                 const Value& value);

}  // namespace zok
