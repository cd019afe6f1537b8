/*
 * Runs two searches and one equality lookup against the shared executor, each holding its guard on
 * db.executor_lock until the result is built, so callers must not already hold that lock.
 */
#include "engine/database/direct.h"

namespace zok {

StatementResult knn_search_locked(DatabaseShared& db, std::string_view schema, std::string_view field,
                                  std::vector<float> query, uint32_t k, std::optional<std::string_view> metric) {
  auto executor = db.executor_lock.lock();
  return knn_search(**executor, schema, field, std::move(query), k, metric);
}

StatementResult hybrid_search_locked(DatabaseShared& db, std::string_view schema, std::string_view text_field,
                                     std::string_view query_text, std::string_view vector_field,
                                     std::vector<float> query, uint32_t k, std::optional<std::string_view> metric) {
  auto executor = db.executor_lock.lock();
  return hybrid_search(**executor, schema, text_field, query_text, vector_field, std::move(query), k, metric);
}

Result<std::optional<Row>> lookup_eq_read_locked(DatabaseShared& db, std::string_view schema, std::string_view field,
                                                 const Value& value) {
  auto reader = db.executor_lock.lock_shared();
  if (!reader) {
    // Poisoned: the exclusive side reports it and ends the process.
    auto executor = db.executor_lock.lock();
    return lookup_eq(**executor, schema, field, value);
  }
  // One more dereference than on the exclusive path, because reader wraps the guard and is known
  // to be filled here. The row goes back by value, so it does not depend on the guard that is
  // released on return.
  return lookup_eq(***reader, schema, field, value);
}

}  // namespace zok
