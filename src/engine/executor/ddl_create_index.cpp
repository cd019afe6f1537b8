// CREATE INDEX: a B-tree, full-text or vector index over the rows already
// stored. The rows come from the heap walk, each RowId once (never from the
// key index, which a full-text first index would list once per term), with
// the readers an index build uses; the index is refused while another
// transaction runs, whose rows the build could not see and whose writes
// would miss the new index.
#include "engine/executor/ddl.h"

#include "engine/access/covering.h"
#include "engine/access/heap_walk.h"
#include "engine/catalog/catalog_pages.h"
#include "engine/executor/index_entries.h"
#include "engine/executor/index_log.h"
#include "engine/executor/statement_tx.h"
#include "engine/executor/vector_context.h"
#include "index/btree.h"
#include "index/covering_payload.h"
#include "index/vector_indexes.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace zok {

namespace {

constexpr std::string_view kDuplicateIndex = "индекс для этого набора полей уже существует";
constexpr std::string_view kOtherTransaction =
    "create index: нельзя при открытой транзакции другой сессии (сначала commit или abort)";

constexpr std::string_view kTooManyFields = "index: в ключе и include вместе не более 65535 различных полей";

// A covering payload counts its items and measures its names in 16 bits, so
// an index whose key and include names pass that count could never write one.
bool too_many_fields(const Statement::CreateIndex& s) {
  if (s.fields.size() + s.include.size() <= kCoveringMaxItems) return false;
  std::unordered_set<std::string_view> names;
  names.reserve(s.fields.size() + s.include.size());
  for (const std::string& name : s.fields) names.insert(name);
  for (const std::string& name : s.include) names.insert(name);
  return names.size() > kCoveringMaxItems;
}

std::string index_name_of(const Statement::CreateIndex& s) {
  if (s.fts) return fts_index_name(s.schema, s.fields.front());
  if (s.vector) return vector_index_name(s.schema, s.fields.front());
  return btree_index_name(s.schema, s.fields);
}

// A schema of the transaction's catalog that no longer exists anywhere else
// was dropped by another session since BEGIN.
bool schema_still_exists(const Executor& ex, std::string_view schema) {
  if (find_schema(ex, schema) == nullptr) return false;
  return ex.committed_catalog.contains(schema) || ex.index_map.contains(schema);
}

bool is_duplicate(const Executor& ex, const TableSchema& schema, const Statement::CreateIndex& s,
                  const std::string& name) {
  const bool plain = !s.fts && !s.vector;
  for (const IndexDef& def : schema.indexes) {
    if (def.name == name) return true;
    if (plain && !def.fts && !def.vector && def.fields == s.fields) return true;
  }
  // Trees and vector indexes another open transaction made are not in this
  // transaction's catalog, but creating them again would replace them.
  if (const SchemaIndexes* trees = schema_trees(ex, s.schema); trees && trees->contains(name)) return true;
  if (auto it = ex.vector_indexes.find(s.schema); it != ex.vector_indexes.end()) {
    if (s.vector && it->second.contains(s.fields.front())) return true;
    for (const auto& [field, index] : it->second) {
      if (index.index_name == name) return true;
    }
  }
  return false;
}

IndexDef definition_of(const Statement::CreateIndex& s, std::string name) {
  IndexDef def;
  def.name = std::move(name);
  def.fields = s.fields;
  if (s.vector) {
    def.metric = s.metric.empty() ? "cosine" : s.metric;
    def.dim = s.dim;
  } else {
    def.include = s.include;
    def.unique = s.unique;
  }
  def.fts = s.fts;
  def.vector = s.vector;
  return def;
}

// The entries of every row the build sees, sorted by key, and the covering
// values to cache; an error when a B-tree entry cannot be stored.
struct BuiltEntries {
  std::vector<IndexEntry> entries;
  CoveringRows covering;
};

Result<BuiltEntries> collect_entries(Executor& ex, std::string_view schema, const IndexDef& def) {
  BuiltEntries built;
  std::optional<EngineError> failure;
  for_each_index_build_row(ex, schema, [&](RowId rid, const Row& row) {
    if (failure) return;
    auto entries = index_entries_for_row(def, row);
    if (!entries) {
      failure = entries.error();
      return;
    }
    for (RowEntry& entry : *entries) {
      if (!def.fts && !entry_fits(entry.key.size(), entry.payload.size())) {
        failure = EngineError{ErrorKind::InvalidInput, entry_too_large_message(entry.key.size(), entry.payload.size())};
        return;
      }
      built.entries.push_back(IndexEntry{std::move(entry.key), rid, std::move(entry.payload)});
    }
    if (auto values = covering_values(def, row)) built.covering.insert_or_assign(rid, std::move(*values));
  });
  if (failure) return std::unexpected(std::move(*failure));
  // Keys are plain bytes, a strict order: no need for the tolerant sort.
  std::sort(built.entries.begin(), built.entries.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return key_less(a.key, b.key); });
  return built;
}

Result<BTree> build_tree(const IndexDef& def, std::vector<IndexEntry> entries) {
  if (!def.fts) return bulk_build(std::move(entries));
  BTree tree = new_btree();
  // entries are cut to fit, so only a damaged path could refuse one; it is
  // skipped.
  for (IndexEntry& e : entries) {
    (void)btree_insert(tree, std::move(e.key), e.row.page, e.row.slot, std::move(e.payload));
  }
  return tree;
}

void note_definition(Executor& ex, const std::string& schema) {
  ex.session.ddl_schemas.insert(schema);
  ex.session.catalog_dirty = true;
  clear_statement_caches(ex);
}

}  // namespace

StatementResult execute_create_index(Executor& ex, Statement::CreateIndex& statement) {
  const std::string& schema_name = statement.schema;
  if (!schema_still_exists(ex, schema_name)) {
    return StatementResult::error(fmt::format("схема '{}' не найдена", schema_name));
  }
  if (statement.fields.empty()) return StatementResult::error("index должен содержать хотя бы одно поле");
  if (statement.unique && statement.fts) return StatementResult::error("unique и fts нельзя комбинировать");
  if (statement.fts && statement.vector) return StatementResult::error("fts и vector нельзя комбинировать");
  if (too_many_fields(statement)) return StatementResult::error(std::string(kTooManyFields));
  std::string name = index_name_of(statement);
  const TableSchema& schema = *find_schema(ex, schema_name);
  if (is_duplicate(ex, schema, statement, name)) return StatementResult::error(std::string(kDuplicateIndex));
  IndexDef def = definition_of(statement, std::move(name));
  {
    TableSchema changed = schema;
    changed.indexes.push_back(def);
    if (auto storable = check_schema_storable(changed); !storable) {
      return StatementResult::error(storable.error().message);
    }
  }
  if (ex.tx_manager->has_other_active(ex.session.current_tx.value_or(0))) {
    return StatementResult::error(std::string(kOtherTransaction));
  }

  auto tx = take_statement_tx(ex);
  if (!tx) return StatementResult::error(tx.error().message);

  if (def.vector) {
    find_schema(ex, schema_name)->indexes.push_back(def);
    ddl_record(ex).take_back.push_back(TakeBackCreatedIndex{schema_name, def.name, true, def.fields.front()});
    ExecutorVectorContext ctx(ex);
    build_vector_index(ctx, schema_name, def.name, def.fields.front(), def.dim, def.metric);
    note_definition(ex, schema_name);
    return end_statement_tx(ex, *tx, StatementResult::affected(1));
  }

  auto built = collect_entries(ex, schema_name, def);
  if (!built) return fail_statement_tx(ex, *tx, built.error().message);
  auto tree = build_tree(def, std::move(built->entries));
  if (!tree) return fail_statement_tx(ex, *tx, tree.error().message);
  detach_from_pages(*tree);

  ex.index_map[schema_name].emplace(def.name, IndexTree{def, std::move(*tree)});
  if (!built->covering.empty()) ex.covering_cache[schema_name][def.name] = std::move(built->covering);
  find_schema(ex, schema_name)->indexes.push_back(def);
  // The request belongs to the statement's transaction: an abort drops it
  // with the index.
  ensure_index_log(ex, tx->id).persist_requests.emplace_back(schema_name, def.name);
  ddl_record(ex).take_back.push_back(TakeBackCreatedIndex{schema_name, def.name, false, {}});
  note_definition(ex, schema_name);
  return end_statement_tx(ex, *tx, StatementResult::affected(1));
}

}  // namespace zok
