/*
 * Writes index trees and the catalog to their pages inside a transaction the caller has begun, and
 * keeps the recorded roots in step with what was written. A commit first gathers the schemas to
 * write, then writes each tree, whose new root goes into the passed catalog, and then writes the
 * catalog itself if a root moved. Each tree write is noted in the transaction's index log, which
 * the failure path uses to undo it. Dirty marks are cleared last, so a failure on the way leaves
 * them for the next attempt.
 */
#include "engine/executor/persistence.h"

#include "engine/catalog/catalog_pages.h"
#include "engine/executor/index_log.h"
#include "engine/executor/transactions.h"
#include "fault/fault.h"
#include "index/persist.h"
#include "wal/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace zok {

namespace {

constexpr uint8_t kIndexPageKind = static_cast<uint8_t>(WalKind::IndexPage);
constexpr uint8_t kCatalogPageKind = static_cast<uint8_t>(WalKind::CatalogPage);

// The schema must have a key field, since it is dereferenced unchecked; callers test it first. The
// definition is built afresh on each call, and its root comes from key_root, not from an index
// definition.
IndexDef implicit_key_index(const TableSchema& schema) {
  IndexDef def;
  def.fields = {*schema.key_field};
  def.name = btree_index_name(schema.name, def.fields);
  def.root_page = schema.key_root;
  return def;
}

// A snapshot: the pool lock ends with the return, so the file can grow afterwards.
uint32_t file_page_count(Executor& ex) {
  auto pool = ex.tx_manager->lock_pool();
  return pool->file().page_count();
}

IndexTree* tree_entry(Executor& ex, std::string_view schema, std::string_view index) {
  auto s = ex.index_map.find(schema);
  if (s == ex.index_map.end()) return nullptr;
  auto t = s->second.find(index);
  return t == s->second.end() ? nullptr : &t->second;
}

std::optional<std::string> first_field(const IndexDef& def) {
  if (def.fields.empty()) return std::nullopt;
  return def.fields.front();
}

// W1-W6 for one definition.
Result<void> write_definition(Executor& ex, SchemaMap& catalog, std::string_view schema_name, const IndexDef& def,
                              uint64_t txid, uint32_t page_count, bool& roots_changed) {
  // With no tree in memory there is nothing to write, and the catalog keeps the root it had.
  IndexTree* entry = tree_entry(ex, schema_name, def.name);
  if (!entry) return {};
  BTree& tree = entry->tree;
  std::vector<PageImage> images;
  ZOK_TRY(uint32_t root, with_committed_view(ex, txid, schema_name, def.name, [&]() -> Result<uint32_t> {
            auto pool = ex.tx_manager->lock_pool();
            return persist_btree(*pool, tree, def.root_page, true, images);
          }));
  // Noted before the page write below, so that if the write fails the undo already knows which
  // tree is affected and which roots to put back. The old key root is kept only when this index
  // leads with the schema's key field, the one case in which key_root is overwritten further down.
  if (!images.empty()) {
    // An abort puts the pages' old images back: the tree must then forget
    // them, whatever root it ends with, and so must the recorded roots.
    TreeWrite write{std::string(schema_name), def.name, def.root_page, std::nullopt};
    if (auto s = catalog.find(schema_name); s != catalog.end() && first_field(def) == schema_key_field(s->second)) {
      write.replaced_key_root = s->second.key_root;
    }
    ensure_index_log(ex, txid).tree_writes.push_back(std::move(write));
  }
  if (!images.empty()) {
    ZOK_TRY_VOID(ex.tx_manager->durable_write_raw_pages(txid, kIndexPageKind, std::move(images),
                                                        [] { crash_point("persist_index_page"); }));
  }
  // Only ever raised: with 55 pages in the file, a next_id of 40 becomes 55 and one of 60 stays.
  if (tree.next_id < page_count) tree.next_id = page_count;
  entry->def.root_page = root;

  auto found = catalog.find(schema_name);
  if (found == catalog.end()) return {};
  TableSchema& schema = found->second;
  const std::optional<std::string> key_field = schema_key_field(schema);
  auto named = std::find_if(schema.indexes.begin(), schema.indexes.end(),
                            [&](const IndexDef& d) { return d.name == def.name; });
  // The root is recorded where the definition came from: in the definition of that name, or in
  // key_root for an implicit key index. Without definitions, a key_root of 12 and a new root of 30
  // set roots_changed, which makes persist_for_commit write the catalog.
  if (named != schema.indexes.end()) {
    if (named->root_page != root) roots_changed = true;
    named->root_page = root;
  } else if (first_field(def) == key_field) {
    if (schema.key_root != root) roots_changed = true;
    schema.key_root = root;
  }
  // A named index that leads with the key field moves key_root as well, so both record the same
  // root.
  if (first_field(def) == key_field) {
    schema.key_root = root;
    schema.key_field = first_field(def);
  }
  return {};
}

void add_names(std::set<std::string>& out, const std::set<std::string>& names) { out.insert(names.begin(), names.end()); }

}  // namespace

std::vector<IndexDef> persisted_definitions(const TableSchema& schema) {
  if (!schema.indexes.empty()) return schema.indexes;
  if (schema.key_field) return {implicit_key_index(schema)};
  return {};
}

Result<void> persist_schema_indexes(Executor& ex, SchemaMap& catalog, std::string_view schema, uint64_t txid,
                                    bool& roots_changed) {
  auto found = catalog.find(schema);
  if (found == catalog.end()) return {};
  // A copy, because write_definition changes the roots inside the catalog while this loop runs.
  const std::vector<IndexDef> defs = persisted_definitions(found->second);
  const uint32_t page_count = file_page_count(ex);
  for (const IndexDef& def : defs) {
    ZOK_TRY_VOID(write_definition(ex, catalog, schema, def, txid, page_count, roots_changed));
  }
  return {};
}

Result<void> persist_index(Executor& ex, SchemaMap& catalog, std::string_view schema, std::string_view index,
                           uint64_t txid, bool& roots_changed) {
  auto found = catalog.find(schema);
  if (found == catalog.end()) return {};
  const TableSchema& s = found->second;
  IndexDef def;
  // An unknown name is an error when the schema has definitions. Without them, a name other than
  // the implicit key index's succeeds and writes nothing.
  if (!s.indexes.empty()) {
    auto it = std::find_if(s.indexes.begin(), s.indexes.end(), [&](const IndexDef& d) { return d.name == index; });
    if (it == s.indexes.end()) {
      return make_error(ErrorKind::NotFound, fmt::format("индекс '{}' не найден в схеме '{}'", index, schema));
    }
    def = *it;
  } else {
    if (!s.key_field) return make_error(ErrorKind::NotFound, fmt::format("схема '{}' без индекса {}", schema, index));
    def = implicit_key_index(s);
    if (def.name != index) return {};
  }
  const uint32_t page_count = file_page_count(ex);
  IndexTree* entry = tree_entry(ex, schema, index);
  if (!entry) return {};
  // A root of 0 means none is recorded yet, so the tree is written even when clean. A tree that
  // another transaction has changed is also written, through the committed view, although its own
  // dirty set is empty.
  if (def.root_page != 0 && entry->tree.page_backed && entry->tree.dirty.empty() &&
      !others_changed_tree(ex, txid, schema, index)) {
    return {};
  }
  return write_definition(ex, catalog, schema, def, txid, page_count, roots_changed);
}

std::vector<std::string> schemas_to_persist(const Executor& ex, const SchemaMap& catalog, uint64_t txid) {
  // The set removes duplicates and sorts. With b dirty, a in ddl_schemas, b and c in the log, and
  // a catalog of a and b, the result is a, b.
  std::set<std::string> names(ex.dirty_indexes.begin(), ex.dirty_indexes.end());
  add_names(names, ex.session.ddl_schemas);
  if (auto it = ex.index_logs.find(txid); it != ex.index_logs.end()) {
    for (const IndexChange& c : it->second.changes) names.insert(c.schema);
    for (const auto& [schema, index] : it->second.persist_requests) names.insert(schema);
    add_names(names, it->second.touched_schemas);
  }
  // A definition alone adds no schema: its own schemas are in ddl_schemas
  // and its trees in the persist requests, and every schema holding index
  // changes not yet on its pages is in dirty_indexes or in this log. The
  // others' trees equal their pages, whose roots the catalog write records
  // again as they are; rewriting them cost a root image per schema.
  if (ex.all_indexes_dirty) {
    for (const auto& [name, schema] : catalog) names.insert(name);
  }
  // Only schemas of the catalog being written have definitions to write.
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (catalog.contains(name)) out.push_back(name);
  }
  return out;
}

// Every name in `schemas` must be in `catalog`, because the settling step looks it up with at();
// schemas_to_persist guarantees this by its final filter.
Result<void> persist_for_commit(Executor& ex, SchemaMap& catalog, const std::vector<std::string>& schemas,
                                uint64_t txid, bool catalog_changed) {
  bool roots_changed = false;
  for (const std::string& schema : schemas) {
    ZOK_TRY_VOID(persist_schema_indexes(ex, catalog, schema, txid, roots_changed));
  }
  // After the trees, so that the catalog pages carry the new roots.
  if (roots_changed || catalog_changed) ZOK_TRY_VOID(persist_catalog(ex, catalog, true, txid));

  // Marks settle only for what was written whole and holds nothing of
  // another open transaction.
  const ForeignTrees foreign = foreign_changed_trees(ex, txid);
  for (const std::string& schema : schemas) {
    const auto def_is_foreign = [&](const IndexDef& def) { return foreign.contains({schema, def.name}); };
    const TableSchema& written = catalog.at(schema);
    // One foreign tree holds back the whole schema: if another transaction changed only index b of
    // a schema with a and b, the schema stays dirty although both were written.
    const bool held = !foreign.empty() && (std::any_of(written.indexes.begin(), written.indexes.end(), def_is_foreign) ||
                                           (written.indexes.empty() && written.key_field &&
                                            def_is_foreign(implicit_key_index(written))));
    if (!held) ex.dirty_indexes.erase(schema);
  }
  if (ex.all_indexes_dirty) {
    // Every schema of the catalog was written (the names are distinct).
    std::set<std::string_view> written(schemas.begin(), schemas.end());
    if (std::all_of(catalog.begin(), catalog.end(), [&](const auto& entry) { return written.contains(entry.first); })) {
      ex.all_indexes_dirty = false;
    }
  }
  return {};
}

Result<void> persist_catalog(Executor& ex, const SchemaMap& catalog, bool logged, uint64_t txid) {
  std::vector<CatalogPageImage> images;
  {
    // The block releases the pool lock before any image is written; the unlogged path takes it
    // again for each page, so a failure there leaves the earlier pages installed.
    auto pool = ex.tx_manager->lock_pool();
    ZOK_TRY_VOID(save_catalog(*pool, catalog, ex.stats, images));
  }
  if (logged) return ex.tx_manager->durable_write_raw_pages(txid, kCatalogPageKind, std::move(images), [] {});
  for (CatalogPageImage& image : images) {
    auto pool = ex.tx_manager->lock_pool();
    ZOK_TRY_VOID(pool->install_index_page(image.first, image.second));
  }
  return {};
}

// The 0 is never read, since an unlogged write has no transaction.
void write_catalog_direct(Executor& ex) { (void)persist_catalog(ex, ex.committed_catalog, false, 0); }

Result<void> flush_dirty_indexes(Executor& ex) {
  if (ex.session.current_tx) return {};
  // Checked before writes_allowed, so a call with no dirty index succeeds even while writes are
  // refused. A changed catalog alone does not start a flush.
  if (ex.dirty_indexes.empty() && !ex.all_indexes_dirty) return {};
  ZOK_TRY_VOID(writes_allowed(ex));
  ZOK_TRY(uint64_t txid, ex.tx_manager->begin_transaction());
  const std::vector<std::string> schemas = schemas_to_persist(ex, ex.committed_catalog, txid);
  auto persisted = persist_for_commit(ex, ex.committed_catalog, schemas, txid, ex.session.catalog_dirty);
  if (!persisted) {
    (void)ex.tx_manager->abort_transaction(txid);
    // Makes the trees forget the pages this transaction wrote; their schemas are still marked
    // dirty, so a later flush tries again.
    undo_index_log(ex, txid);
    return std::unexpected(persisted.error());
  }
  // A failed commit leaves its outcome to the log (the writer refuses every
  // later write after a failed sync); the log of T stays until then.
  ZOK_TRY_VOID(commit_or_refuse(ex, txid));
  drop_index_log(ex, txid);
  ex.commits_since_index_persist = 0;
  ex.session.catalog_dirty = false;
  return {};
}

}  // namespace zok
