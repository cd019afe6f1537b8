/*
 * Resolves names against the engine state and keeps its caches in step with changes. Schema
 * lookups go through the staged catalog when the session has one and otherwise the committed one,
 * and the key index is found by deriving its name from the schema and then looking that name up
 * among the registered trees. The cache functions take a const Executor because they touch only
 * the mutex-guarded members, except clear_statement_caches, which needs exclusive access.
 */
#include "engine/state/executor.h"

namespace zok {

Executor::Executor(std::unique_ptr<TransactionManager> manager, std::string path, Catalog catalog)
    : db_path(std::move(path)),
      tx_manager(std::move(manager)),
      committed_catalog(std::move(catalog.schemas)),
      stats(std::move(catalog.statistics)) {}

Executor::~Executor() = default;

void swap_session(Executor& ex, SessionState& other) { std::swap(ex.session, other); }

const SchemaMap& catalog_in_effect(const Executor& ex) {
  return ex.session.staged_catalog ? *ex.session.staged_catalog : ex.committed_catalog;
}

// Outside a transaction nothing is staged, so the caller then gets the committed catalog itself
// and its changes land there directly.
SchemaMap& catalog_in_effect(Executor& ex) {
  stage_catalog(ex);
  return ex.session.staged_catalog ? *ex.session.staged_catalog : ex.committed_catalog;
}

void stage_catalog(Executor& ex) {
  // The copy is taken at most once per transaction; a second one would overwrite the definitions
  // already staged.
  if (ex.session.current_tx && !ex.session.staged_catalog) ex.session.staged_catalog = ex.committed_catalog;
}

const TableSchema* find_schema(const Executor& ex, std::string_view name) {
  const SchemaMap& schemas = catalog_in_effect(ex);
  auto it = schemas.find(name);
  return it == schemas.end() ? nullptr : &it->second;
}

TableSchema* find_schema(Executor& ex, std::string_view name) {
  SchemaMap& schemas = ex.session.staged_catalog ? *ex.session.staged_catalog : ex.committed_catalog;
  auto it = schemas.find(name);
  return it == schemas.end() ? nullptr : &it->second;
}

uint64_t reader_id(const Executor& ex) {
  // The argument is the optional transaction id, not the Executor, so this call resolves to a
  // different overload and does not recurse.
  return zok::reader_id(ex.session.current_tx);
}

std::optional<std::string> key_index_name(const Executor& ex, std::string_view schema) {
  const TableSchema* found = find_schema(ex, schema);
  if (!found) return std::nullopt;
  if (!found->indexes.empty()) return found->indexes.front().name;
  if (found->key_field) {
    // Views the single key field as a one-element span without copying it.
    return btree_index_name(found->name, std::span<const std::string>(&*found->key_field, 1));
  }
  return std::nullopt;
}

const SchemaIndexes* schema_trees(const Executor& ex, std::string_view schema) {
  auto it = ex.index_map.find(schema);
  return it == ex.index_map.end() ? nullptr : &it->second;
}

// Null when the schema is unknown or has no key, when it has no registered trees, or when none of
// them bears the derived name.
const IndexTree* find_key_index(const Executor& ex, std::string_view schema) {
  const auto name = key_index_name(ex, schema);
  if (!name) return nullptr;
  const SchemaIndexes* trees = schema_trees(ex, schema);
  if (!trees) return nullptr;
  auto it = trees->find(*name);
  return it == trees->end() ? nullptr : &it->second;
}

IndexTree* find_key_index(Executor& ex, std::string_view schema) {
  // The cast to const selects the other overload; without it this would call itself forever.
  // Removing const afterwards is valid because ex was passed in as mutable.
  return const_cast<IndexTree*>(find_key_index(static_cast<const Executor&>(ex), schema));
}

std::vector<IndexDef> secondary_index_defs(const std::vector<IndexDef>& defs,
                                           const std::optional<std::string>& key_name) {
  std::vector<IndexDef> out;
  for (const IndexDef& def : defs) {
    // Without a key name every definition is kept.
    if (key_name && def.name == *key_name) continue;
    out.push_back(def);
  }
  return out;
}

bool schema_name_taken(const Executor& ex, std::string_view name) {
  return ex.committed_catalog.contains(name) || catalog_in_effect(ex).contains(name) ||
         ex.index_map.contains(name);
}

void invalidate_select_cache(const Executor& ex, std::string_view schema) {
  ex.select_cache.lock()->erase_schema(schema);
}

void invalidate_aggregate_cache(const Executor& ex, std::string_view schema) {
  auto cache = ex.aggregate_cache.lock();
  if (auto it = cache->find(schema); it != cache->end()) cache->erase(it);
}

void clear_query_caches(const Executor& ex) {
  // Each guard is a temporary that ends with its statement, so the two cache mutexes are never
  // held together, as the lock order demands.
  ex.select_cache.lock()->clear();
  ex.aggregate_cache.lock()->clear();
}

void clear_statement_caches(Executor& ex) {
  ex.parse_cache.clear();
  ex.plan_cache.clear();
  forget_plan_stats(ex);
}

void forget_plan_stats(const Executor& ex) {
  auto store = ex.plan_stats.lock();
  // The write counts and the generation counter stay, so a generation number handed out earlier is
  // not given to a later entry.
  store->schemas.clear();
  store->select_plans.clear();
}

void count_plan_write(const Executor& ex, std::string_view schema, uint64_t rows) {
  auto store = ex.plan_stats.lock();
  auto it = store->writes.find(schema);
  if (it == store->writes.end()) it = store->writes.emplace(std::string(schema), 0).first;
  // Compares against the room left because the sum itself could wrap: at UINT64_MAX - 5, adding 10
  // would give 4, while this test sees 10 > 5 and stops at the maximum.
  it->second = rows > UINT64_MAX - it->second ? UINT64_MAX : it->second + rows;
}

}  // namespace zok
