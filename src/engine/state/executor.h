// The engine state of one open database: the transaction manager that owns
// the file, the committed catalog, every index tree, the caches, the
// persistence bookkeeping, and the fields of the session whose statements
// are running (exchanged in and out with swap_session).
//
// Lock order, the one order of the whole engine (nothing is ever taken out
// of it):
//   session mutex
//   -> executor_lock (the database's reader-writer lock around this object)
//   -> at most one of: catalog_lock, the select-cache mutex, the
//      aggregate-cache mutex, the planner-store mutex
//   -> TransactionManager state mutex -> pool mutex -> log writer mutex
//   -> "wasm udf lock" (last; nothing is taken while it is held).
// A cache mutex guards one map operation and is never held across a call
// out of this file.
//
// Who may change what: everything in the Executor changes only under the
// exclusive executor_lock. Shared-lock roads (read-only scripts, lookups)
// get a `const Executor&`, and many of them run at once; in it only the two
// result caches are mutable, each behind its own mutex taken for one map
// operation (and the planner's store of walked statistics and select
// plans, likewise). Under the shared lock:
//   - parse_cache is not used (the read-only road parses on its own);
//   - plan_cache, covering_cache, index_map, vector_indexes, stats and the
//     catalogs are only read, through find (never operator[], which
//     inserts), and their B-trees are whole in memory (no node is loaded
//     lazily on a read);
//   - cte_rows is empty (a WITH runs on the exclusive road and clears it);
//   - the TransactionManager is reached only through its own state and pool
//     mutexes, taken below executor_lock in the order above.
//
// Per-session state: SessionState holds the fields of one session's open
// transaction. Between calls the Executor holds an empty SessionState; every
// exclusive call swaps the session's record in before it runs and back out
// after it, so one move exchanges all of them.
#pragma once

#include "engine/catalog/model.h"
#include "engine/result/result.h"
#include "engine/state/plan_stats_store.h"
#include "engine/state/select_cache_store.h"
#include "index/btree.h"
#include "types/bytes.h"
#include "index/vector_context.h"
#include "tx/manager.h"
#include "types/poison_mutex.h"
#include "types/row_id.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zok {

struct AccessPath;  // the planner's read plan of one table (engine/access)

// One B-tree or full-text tree with the definition it was built for. Upkeep
// maintains a tree by this definition, not by whatever catalog the writer
// sees, so a tree another open transaction created is kept up too.
struct IndexTree {
  IndexDef def;
  BTree tree;
};

// index name -> tree, for one schema.
using SchemaIndexes = NameMap<IndexTree>;
// schema name -> its trees. One map for all sessions: no staged copy.
using IndexMap = NameMap<SchemaIndexes>;

// Included values of covering indexes: schema -> index -> RowId -> values.
using CoveringRows = std::unordered_map<RowId, Row, RowIdHash>;
using CoveringCache = NameMap<NameMap<CoveringRows>>;

// A result cache split by schema, so that a write drops one bucket instead
// of scanning every key: schema name -> (cache key -> entry).
template <typename Entry>
using SchemaBuckets = NameMap<std::unordered_map<std::string, Entry>>;

// One aggregate answer and when it was last used, so a full cache drops
// the least recently used answer first.
struct AggregateCacheEntry {
  AggregateCacheEntry(Row r = {}, uint64_t used = 0) : row(std::move(r)), last_used(used) {}
  Row row;
  uint64_t last_used = 0;
};

// What a definition changed, so that a failed or aborted transaction can
// give it back. Replayed newest first.
struct TakeBackCreatedSchema {
  std::string name;
};
struct TakeBackCreatedIndex {
  std::string schema;
  std::string index;  // definition name
  bool vector = false;
  std::string vector_field;  // vector indexes
};
// The schema and every object that belonged to it, set aside by DROP SCHEMA
// until its transaction ends: put back on failure, discarded on success.
struct TakeBackDroppedSchema {
  TableSchema schema;
  std::optional<Statistics> stats;
  std::optional<SchemaIndexes> trees;
  std::optional<std::unordered_map<std::string, VectorIndex>> vectors;
  std::optional<NameMap<CoveringRows>> covering;
};
using TakeBackEntry = std::variant<TakeBackCreatedSchema, TakeBackCreatedIndex, TakeBackDroppedSchema>;

// The record of one transaction's definitions.
struct DdlLog {
  std::vector<std::string> created_schema_names;  // in creation order
  std::vector<TakeBackEntry> take_back;           // in the order made
};

// One change a write made to the shared index state (see
// engine/executor/index_log.h). Trees are named by schema and index, never
// by node id: persistence may move a tree to other pages.
enum class IndexChangeKind : uint8_t {
  TreeInsert,      // (key, row, payload) entered the tree
  TreeDelete,      // (key, row, payload) left the tree
  RowIdMove,       // (key, row) became (key, new_row)
  CoveringPut,     // covering_cache[schema][index][row] set; `replaced` the values before
  CoveringRemove,  // covering_cache[schema][index][row] removed; `replaced` the values
  VectorAdd,       // vector_indexes[schema][index (the field)] took row's vector; `replaced_vector`
};

struct IndexChange {
  uint64_t seq = 0;
  IndexChangeKind kind = IndexChangeKind::TreeInsert;
  std::string schema;
  std::string index;
  Bytes key;
  RowId row;
  RowId new_row;
  Bytes payload;
  std::optional<Row> replaced;
  std::optional<std::vector<float>> replaced_vector;
};

// A tree a transaction wrote to pages, with the root its definition held
// before: an abort gives the root back and detaches the tree, whose pages
// the abort frees or restores.
struct TreeWrite {
  std::string schema;
  std::string index;
  uint32_t replaced_root = 0;
  // The schema's key_root before, when the tree is its key index: the open
  // loads an implicit key index from it.
  std::optional<uint32_t> replaced_key_root;
};

struct IndexLog {
  std::vector<IndexChange> changes;
  std::vector<std::pair<std::string, std::string>> persist_requests;
  std::set<std::string> touched_schemas;
  std::set<std::string> deferred_schemas;
  std::set<std::string> rebuild_at_commit;
  // The entries of this transaction's deferred indexes: schema -> index ->
  // entries in write order. They leave with the log, so an ABORT drops
  // exactly the deferring transaction's own.
  NameMap<NameMap<std::vector<IndexEntry>>> pending_keys;
  std::vector<TreeWrite> tree_writes;
};

// The fields of one session's open transaction.
struct SessionState {
  std::optional<uint64_t> current_tx;
  std::optional<DdlLog> ddl_log;
  std::set<std::string> ddl_schemas;
  std::set<std::string> dropped_schemas;
  NameMap<Value> params;
  std::optional<SchemaMap> staged_catalog;  // from the transaction's first definition on
  bool catalog_dirty = false;
};

inline constexpr std::string_view kCatalogLockPoisoned = "catalog_lock poisoned";
inline constexpr std::string_view kSelectCachePoisoned = "select_cache poisoned";
inline constexpr std::string_view kAggregateCachePoisoned = "aggregate_cache poisoned";
inline constexpr std::string_view kPlanStatsPoisoned = "plan_stats poisoned";

// Bounds of the caches.
inline constexpr std::size_t kParseCacheEntries = 256;
inline constexpr std::size_t kParseCacheMaxText = 64 * 1024;  // longer texts are parsed, not kept
inline constexpr std::size_t kPlanCacheEntries = 4096;
inline constexpr std::size_t kAggregateCacheEntries = 4096;

struct Executor {
  Executor(std::unique_ptr<TransactionManager> manager, std::string path, Catalog catalog);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  ~Executor();

  // The session whose statements run now (per session).
  SessionState session;

  // Engine objects (shared).
  std::string db_path;
  std::unique_ptr<TransactionManager> tx_manager;
  SchemaMap committed_catalog;
  NameMap<Statistics> stats;
  IndexMap index_map;
  VectorIndexMap vector_indexes;
  CoveringCache covering_cache;

  // Caches (shared).
  std::unordered_map<std::string, std::vector<Statement>> parse_cache;
  std::unordered_map<std::string, std::shared_ptr<const AccessPath>> plan_cache;
  NameMap<std::vector<Row>> cte_rows;
  mutable PoisonMutex<SelectCacheStore> select_cache{kSelectCachePoisoned};
  mutable PoisonMutex<SchemaBuckets<AggregateCacheEntry>> aggregate_cache{kAggregateCachePoisoned};
  // The planner's walked statistics and the plans of selects (see
  // plan_stats_store.h): written under the shared lock too.
  mutable PoisonMutex<PlanStatsStore> plan_stats{kPlanStatsPoisoned};

  // Write bookkeeping and persistence policy (shared).
  std::optional<std::tuple<std::string, uint32_t, uint64_t>> insert_hint;  // schema, page, free bytes
  std::set<std::string> dirty_indexes;
  bool all_indexes_dirty = false;
  std::set<std::string> touched_schemas;
  uint32_t commits_since_checkpoint = 0;
  uint32_t commits_since_index_persist = 0;
  PoisonMutex<std::monostate> catalog_lock{kCatalogLockPoisoned};
  // A deferral outside a session transaction: it lives only for one
  // insert_rows call (one exclusive call), whose chunks commit each in a
  // transaction of their own. A session transaction's deferral is in its
  // index log.
  std::set<std::string> deferred_schemas;
  std::set<std::string> rebuild_at_commit;
  NameMap<NameMap<std::vector<IndexEntry>>> pending_keys;
  bool result_cache_enabled = true;
  // Off: every select fast path declines and the general path answers (tests
  // compare the two).
  bool fast_paths_enabled = true;
  bool bulk_mode = false;

  // The take-back record of a statement's own transaction (outside a
  // session transaction); the session's ddl_log serves inside one.
  DdlLog statement_ddl;

  // The index log of every open transaction, by transaction id.
  std::unordered_map<uint64_t, IndexLog> index_logs;
  uint64_t index_change_seq = 0;
  // Set when a commit failed after the manager marked its transaction
  // finished: its Commit record may still reach the log, so only recovery
  // knows the outcome. Every later write and persistence is refused with
  // this message until the database is reopened.
  std::optional<std::string> write_refusal;
};

// Adds one to a counter, stopping at its maximum.
inline void saturating_increment(uint32_t& counter) {
  if (counter != UINT32_MAX) ++counter;
}

// Exchanges the running session's fields with `other` (one move each way).
void swap_session(Executor& ex, SessionState& other);

// The staged catalog while a session transaction has one, else the
// committed catalog.
//
// A session transaction takes its copy of the committed catalog at its
// first definition (stage_catalog), not at BEGIN: copying every schema at
// BEGIN made each transaction cost as much as the catalog is large. Until
// then it reads the committed definitions, whose physical parts (heap-chain
// ends, key field, roots) it shares anyway. The mutable catalog_in_effect
// stages, so whoever changes definitions through it changes the copy; the
// mutable find_schema does not, and serves the physical changes that belong
// in the committed definition (and, when staged, in the copy too).
const SchemaMap& catalog_in_effect(const Executor& ex);
SchemaMap& catalog_in_effect(Executor& ex);
void stage_catalog(Executor& ex);
const TableSchema* find_schema(const Executor& ex, std::string_view name);
TableSchema* find_schema(Executor& ex, std::string_view name);

// The transaction id every read of the running statement judges visibility
// by: the open session transaction, else kNoTransaction (a fresh snapshot of
// what is committed, owning no version).
uint64_t reader_id(const Executor& ex);

// The first index definition whatever its kind, else "idx_{schema}_{key}"
// for a declared key field, else none.
std::optional<std::string> key_index_name(const Executor& ex, std::string_view schema);
const IndexTree* find_key_index(const Executor& ex, std::string_view schema);
IndexTree* find_key_index(Executor& ex, std::string_view schema);
// The trees registered under a schema, or null.
const SchemaIndexes* schema_trees(const Executor& ex, std::string_view schema);
// The definitions other than the key index, as copies, in catalog order.
std::vector<IndexDef> secondary_index_defs(const std::vector<IndexDef>& defs,
                                           const std::optional<std::string>& key_name);

// A name is taken when the committed catalog, the catalog in effect or the
// index map holds it: a schema made by another open transaction keeps its
// trees there before its catalog is committed.
bool schema_name_taken(const Executor& ex, std::string_view name);

// Result caches. Each call takes the cache's mutex for one map operation.
void invalidate_select_cache(const Executor& ex, std::string_view schema);
void invalidate_aggregate_cache(const Executor& ex, std::string_view schema);
void clear_query_caches(const Executor& ex);
// Empties the parse and plan caches, as every definition does.
void clear_statement_caches(Executor& ex);
// The planner's walked statistics and select plans: forgotten whole, by
// definitions and by whatever rewrites heap chains; a write to a schema is
// counted, so its kept estimates are taken again in time.
void forget_plan_stats(const Executor& ex);
void count_plan_write(const Executor& ex, std::string_view schema, uint64_t rows);

}  // namespace zok
