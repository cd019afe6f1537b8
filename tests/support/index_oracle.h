// The index oracle: checks every schema's rows, as a fresh reader sees them
// on a heap walk, against every index structure the executor keeps.
//
//   1. each visible row's entries are in each of its schema's trees;
//   2. every tree entry names a stored version (visible or not: dead
//      versions keep their entries until garbage collection, and open
//      transactions' versions share the trees) whose own entries include
//      it, so none is left for an emptied or reused slot;
//   3. the covering cache holds exactly the visible rows' included values
//      (entries of stored but invisible versions are allowed);
//   4. every visible row's vector is in its vector index;
//   5. no two visible rows share a unique key (a key with a Null part is
//      not compared);
//   6. a clean page-backed tree equals the tree loaded from its recorded
//      root, entry for entry.
//
// Header-only: the support library links only the types component, while
// the executor test programs link everything this needs.
#pragma once

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "buffer/pool.h"
#include "engine/access/covering.h"
#include "engine/access/heap_walk.h"
#include "engine/executor/index_entries.h"
#include "engine/executor/persistence.h"
#include "engine/state/executor.h"
#include "index/btree.h"
#include "index/persist.h"
#include "storage/page.h"
#include "support/hex.h"
#include "tx/snapshot.h"
#include "tx/toast.h"
#include "types/value.h"

namespace zok::test {

namespace oracle_detail {

inline std::string rid_text(RowId r) { return fmt::format("({}, {})", r.page, r.slot); }

// Hex of at most 32 bytes, so a long key keeps a report readable.
inline std::string short_hex(BytesView bytes) {
  constexpr std::size_t kShown = 32;
  if (bytes.size() <= kShown) return hex(bytes);
  return fmt::format("{} … ({} bytes)", hex(bytes.substr(0, kShown)), bytes.size());
}

inline std::string entry_text(BytesView key, RowId row, BytesView payload) {
  return fmt::format("key [{}] row {} payload [{}]", short_hex(key), rid_text(row), short_hex(payload));
}

using EntryKey = std::tuple<Bytes, RowId, Bytes>;

// Every entry of the tree in key order, reading nodes that are not resident
// from their pages. A child link that leads nowhere or back is reported.
inline std::vector<IndexEntry> tree_entries(Executor& ex, const BTree& tree, const std::string& where,
                                            std::vector<std::string>& out) {
  std::vector<IndexEntry> entries;
  std::unordered_set<uint32_t> seen;
  BTree scratch;  // holds nodes read from pages
  scratch.page_backed = true;
  std::vector<uint32_t> stack{tree.root};
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) {
      out.push_back(fmt::format("{}: node {} reached twice", where, id));
      continue;
    }
    const BTreeNode* node = nullptr;
    if (auto it = tree.nodes.find(id); it != tree.nodes.end()) {
      node = &it->second;
    } else if (tree.page_backed) {
      auto pool = ex.tx_manager->lock_pool();
      auto loaded = load_node(scratch, *pool, id);
      if (loaded && *loaded) node = &scratch.nodes.at(id);
    }
    if (node == nullptr) {
      out.push_back(fmt::format("{}: node {} missing", where, id));
      continue;
    }
    if (node->is_leaf()) {
      for (std::size_t i = 0; i < std::min(node->keys.size(), node->entries.size()); ++i) {
        entries.push_back(IndexEntry{node->keys[i], node->entries[i].row, node->entries[i].payload});
      }
    } else {
      for (auto c = node->children.rbegin(); c != node->children.rend(); ++c) stack.push_back(*c);
    }
  }
  return entries;
}

inline std::optional<Row> decode_document(BytesView payload) {
  auto decoded = decode_value(payload);
  auto* value = std::get_if<DecodedValue>(&decoded);
  if (value == nullptr) return std::nullopt;
  auto* doc = value->value.get_if<Value::Document>();
  if (doc == nullptr) return std::nullopt;
  return std::move(*doc);
}

// The version stored at the address, whatever its visibility, decoded and
// with its out-of-line values read back; none for an empty slot, a slot
// beyond the directory, a page off the heap, or bytes that do not decode.
inline std::optional<Row> stored_version(Executor& ex, RowId rid) {
  auto pool = ex.tx_manager->lock_pool();
  auto pin = fetch_pinned(*pool, rid.page);
  if (!pin) return std::nullopt;
  const SlottedPage& page = pin->page();
  if (page.page_type != static_cast<uint8_t>(PageType::Data) || is_toast_marker(page.link)) return std::nullopt;
  if (rid.slot >= page.slot_count || version_at(page, rid.slot) == nullptr) return std::nullopt;
  auto row = decode_document(page.record(rid.slot).substr(kVersionHeaderSize));
  if (!row) return std::nullopt;
  auto detoasted = detoast_row(*pool, std::move(*row));
  if (!detoasted) return std::nullopt;
  return std::move(*detoasted);
}

// Stored versions read once each.
class VersionCache {
 public:
  explicit VersionCache(Executor& ex) : ex_(ex) {}
  const std::optional<Row>& at(RowId rid) {
    auto it = rows_.find(rid);
    if (it == rows_.end()) it = rows_.emplace(rid, stored_version(ex_, rid)).first;
    return it->second;
  }

 private:
  Executor& ex_;
  std::unordered_map<RowId, std::optional<Row>, RowIdHash> rows_;
};

inline bool rows_equal(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : a) {
    auto it = b.find(name);
    if (it == b.end() || !value_eq(value, it->second)) return false;
  }
  return true;
}

inline std::string row_text(const Row& row) {
  std::map<std::string, std::string> sorted;
  for (const auto& [name, value] : row) sorted.emplace(name, value_debug_text(value));
  std::string out = "{";
  for (const auto& [name, text] : sorted) out += fmt::format("{}{}: {}", out.size() > 1 ? ", " : "", name, text);
  return out + "}";
}

inline bool has_null(const std::vector<Value>& values) {
  for (const Value& v : values) {
    if (v.is_null()) return true;
  }
  return false;
}

inline void check_schema(Executor& ex, const TableSchema& schema, std::vector<std::string>& out) {
  const std::string& name = schema.name;
  VersionCache versions(ex);

  // The rows a fresh reader sees.
  std::vector<std::pair<RowId, Row>> visible;
  for (RowId rid : heap_row_ids(*ex.tx_manager, schema.first_data_page, kNoTransaction)) {
    const auto& row = versions.at(rid);
    if (!row) {
      out.push_back(fmt::format("{}: visible version {} does not decode", name, rid_text(rid)));
      continue;
    }
    visible.emplace_back(rid, *row);
  }
  std::unordered_set<RowId, RowIdHash> visible_ids;
  for (const auto& [rid, row] : visible) visible_ids.insert(rid);

  const std::vector<IndexDef> defs = persisted_definitions(schema);
  const SchemaIndexes* trees = schema_trees(ex, name);

  // 1, 2 and 6 over the trees.
  if (trees != nullptr) {
    for (const auto& [index_name, it] : *trees) {
      const std::string where = fmt::format("{}.{}", name, index_name);
      const std::vector<IndexEntry> entries = tree_entries(ex, it.tree, where, out);
      std::set<EntryKey> present;
      for (const IndexEntry& e : entries) present.emplace(e.key, e.row, e.payload);

      const IndexDef* catalog_def = nullptr;
      for (const IndexDef& d : defs) {
        if (d.name == index_name) catalog_def = &d;
      }

      // 1: each visible row's entries (for the catalog's definitions).
      if (catalog_def != nullptr) {
        for (const auto& [rid, row] : visible) {
          auto mine = index_entries_for_row(it.def, row);
          if (!mine) {
            out.push_back(fmt::format("{}: entries of visible row {} fail: {}", where, rid_text(rid),
                                      mine.error().message));
            continue;
          }
          for (const RowEntry& e : *mine) {
            if (!present.contains(EntryKey{e.key, rid, e.payload})) {
              out.push_back(fmt::format("{}: visible row {} lacks entry {}", where, rid_text(rid),
                                        entry_text(e.key, rid, e.payload)));
            }
          }
        }
      }

      // 2: every entry names a stored version that gives it.
      std::unordered_map<RowId, std::vector<RowEntry>, RowIdHash> own_entries;
      for (const IndexEntry& e : entries) {
        const auto& row = versions.at(e.row);
        if (!row) {
          out.push_back(fmt::format("{}: entry {} names no stored version", where,
                                    entry_text(e.key, e.row, e.payload)));
          continue;
        }
        auto found = own_entries.find(e.row);
        if (found == own_entries.end()) {
          auto mine = index_entries_for_row(it.def, *row);
          found = own_entries.emplace(e.row, mine ? std::move(*mine) : std::vector<RowEntry>{}).first;
        }
        bool given = false;
        for (const RowEntry& r : found->second) given = given || (r.key == e.key && r.payload == e.payload);
        if (!given) {
          out.push_back(fmt::format("{}: entry {} is not among the entries of its version {}", where,
                                    entry_text(e.key, e.row, e.payload), row_text(*row)));
        }
      }

      // 6: a clean page-backed tree equals its pages.
      if (catalog_def != nullptr && catalog_def->root_page != 0 && it.tree.page_backed && it.tree.dirty.empty()) {
        BTree loaded;
        {
          auto pool = ex.tx_manager->lock_pool();
          loaded = load_btree(*pool, catalog_def->root_page);
        }
        const std::vector<IndexEntry> from_pages = tree_entries(ex, loaded, where + " (pages)", out);
        if (from_pages != entries) {
          std::size_t i = 0;
          while (i < from_pages.size() && i < entries.size() && from_pages[i] == entries[i]) ++i;
          out.push_back(fmt::format(
              "{}: clean tree holds {} entries, its pages from root {} hold {}; first difference at {}", where,
              entries.size(), catalog_def->root_page, from_pages.size(), i));
        }
      }
    }
  }

  // 3: the covering cache.
  const NameMap<CoveringRows>* schema_cache = nullptr;
  if (auto c = ex.covering_cache.find(name); c != ex.covering_cache.end()) schema_cache = &c->second;
  if (trees != nullptr) {
    for (const auto& [index_name, it] : *trees) {
      if (it.def.include.empty() || it.def.fts || it.def.vector) continue;
      const std::string where = fmt::format("{}.{} covering", name, index_name);
      const CoveringRows* cached = nullptr;
      if (schema_cache != nullptr) {
        if (auto f = schema_cache->find(index_name); f != schema_cache->end()) cached = &f->second;
      }
      for (const auto& [rid, row] : visible) {
        auto want = covering_values(it.def, row);
        const Row* have = nullptr;
        if (cached != nullptr) {
          if (auto f = cached->find(rid); f != cached->end()) have = &f->second;
        }
        if (!want) {
          if (have != nullptr) {
            out.push_back(fmt::format("{}: row {} has no included values but the cache holds {}", where,
                                      rid_text(rid), row_text(*have)));
          }
        } else if (have == nullptr) {
          out.push_back(fmt::format("{}: visible row {} has no entry (want {})", where, rid_text(rid),
                                    row_text(*want)));
        } else if (!rows_equal(*want, *have)) {
          out.push_back(fmt::format("{}: row {} holds {}, want {}", where, rid_text(rid), row_text(*have),
                                    row_text(*want)));
        }
      }
      if (cached != nullptr) {
        for (const auto& [rid, values] : *cached) {
          if (!visible_ids.contains(rid) && !versions.at(rid)) {
            out.push_back(fmt::format("{}: entry {} names no stored version", where, rid_text(rid)));
          }
        }
      }
    }
  }

  // 4: vectors.
  for (const IndexDef& d : defs) {
    if (!d.vector || d.fields.empty()) continue;
    const std::string& field = d.fields.front();
    const std::string where = fmt::format("{}.{} vectors", name, d.name);
    const VectorIndex* vi = nullptr;
    if (auto s = ex.vector_indexes.find(name); s != ex.vector_indexes.end()) {
      if (auto f = s->second.find(field); f != s->second.end()) vi = &f->second;
    }
    for (const auto& [rid, row] : visible) {
      auto value = row.find(field);
      if (value == row.end()) continue;
      const auto* vec = value->second.get_if<Value::Vector>();
      if (vec == nullptr) continue;
      // A vector of another length than the index's is never added.
      if (vi != nullptr && vi->dim != 0 && vec->size() != vi->dim) continue;
      const std::vector<float>* have = nullptr;
      if (vi != nullptr) {
        if (auto f = vi->vectors.find(rid); f != vi->vectors.end()) have = &f->second;
      }
      if (have == nullptr) {
        out.push_back(fmt::format("{}: visible row {} has no vector", where, rid_text(rid)));
      } else if (*have != *vec) {
        out.push_back(fmt::format("{}: row {} holds another vector", where, rid_text(rid)));
      }
    }
  }

  // 5: unique keys.
  std::vector<std::pair<std::string, std::vector<std::string>>> unique_keys;
  for (const IndexDef& d : defs) {
    if (d.unique && !d.fts && !d.vector) unique_keys.emplace_back(d.name, d.fields);
  }
  for (const FieldDef& f : schema.fields) {
    if (f.unique) unique_keys.emplace_back("field " + f.name, std::vector<std::string>{f.name});
  }
  for (const auto& [label, fields] : unique_keys) {
    std::unordered_map<Bytes, RowId> first_of;
    for (const auto& [rid, row] : visible) {
      if (has_null(row_field_values(fields, row))) continue;
      auto [at, inserted] = first_of.emplace(index_key_of_row(fields, row), rid);
      if (!inserted) {
        out.push_back(fmt::format("{} unique {}: rows {} and {} share key [{}]", name, label, rid_text(at->second),
                                  rid_text(rid), short_hex(at->first)));
      }
    }
  }
}

}  // namespace oracle_detail

// One readable line per violation; empty when every index matches the rows.
inline std::vector<std::string> index_oracle_violations(Executor& ex) {
  std::vector<std::string> out;
  std::map<std::string, const TableSchema*> sorted;  // a stable report order
  for (const auto& [name, schema] : ex.committed_catalog) sorted.emplace(name, &schema);
  for (const auto& [name, schema] : sorted) oracle_detail::check_schema(ex, *schema, out);
  return out;
}

// Fails the running test once per violation.
inline void expect_indexes_match_rows(Executor& ex) {
  for (const std::string& v : index_oracle_violations(ex)) ADD_FAILURE() << "index oracle: " << v;
}

}  // namespace zok::test
