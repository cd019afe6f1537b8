// DROP SCHEMA. Outside a session transaction the schema and everything it
// owns (trees, vector indexes, covering maps, statistics) are set aside in
// the take-back record: a failed commit puts them back, a committed one
// discards them with their side files. Inside a session transaction only the
// transaction's catalog and name sets change; the objects stay live for the
// other sessions, which still see the schema, until COMMIT discards them.
// The heap pages are not freed.
#include "engine/executor/ddl.h"

#include "engine/executor/statement_tx.h"
#include "index/vann.h"
#include "platform/file.h"

#include <fmt/format.h>

namespace zok {

namespace {

template <typename Map>
auto take_entry(Map& map, std::string_view key) -> std::optional<typename Map::mapped_type> {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  std::optional<typename Map::mapped_type> out(std::move(it->second));
  map.erase(it);
  return out;
}

}  // namespace

void discard_schema_objects(Executor& ex, std::string_view schema) {
  ex.index_map.erase(std::string(schema));
  if (auto it = ex.vector_indexes.find(std::string(schema)); it != ex.vector_indexes.end()) {
    // A side file that is already gone is what we want.
    for (const auto& [field, index] : it->second) (void)remove_file(vann_path(ex.db_path, schema, index.index_name));
    ex.vector_indexes.erase(it);
  }
  if (auto it = ex.covering_cache.find(schema); it != ex.covering_cache.end()) ex.covering_cache.erase(it);
  if (auto it = ex.stats.find(schema); it != ex.stats.end()) ex.stats.erase(it);
  invalidate_select_cache(ex, schema);
  invalidate_aggregate_cache(ex, schema);
}

StatementResult execute_drop_schema(Executor& ex, Statement::DropSchema& statement) {
  const std::string& name = statement.name;
  if (find_schema(ex, name) == nullptr) return StatementResult::error(fmt::format("схема '{}' не найдена", name));
  auto tx = take_statement_tx(ex);
  if (!tx) return StatementResult::error(tx.error().message);

  SchemaMap& catalog = catalog_in_effect(ex);
  auto schema = take_entry(catalog, name);
  if (tx->autocommit) {
    TakeBackDroppedSchema aside{std::move(*schema), take_entry(ex.stats, name), take_entry(ex.index_map, name),
                                std::nullopt, take_entry(ex.covering_cache, name)};
    if (auto it = ex.vector_indexes.find(name); it != ex.vector_indexes.end()) {
      aside.vectors = std::move(it->second);
      ex.vector_indexes.erase(it);
    }
    ddl_record(ex).take_back.push_back(std::move(aside));
  }
  ex.session.dropped_schemas.insert(name);
  ex.session.ddl_schemas.insert(name);
  ex.session.catalog_dirty = true;
  clear_statement_caches(ex);
  invalidate_select_cache(ex, name);
  invalidate_aggregate_cache(ex, name);
  return end_statement_tx(ex, *tx, StatementResult::affected(1));
}

}  // namespace zok
