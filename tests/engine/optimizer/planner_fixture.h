// Schemas, indexes and filters built by hand for the planner's tests, and an
// Executor over a fresh database whose rows are written with the transaction
// manager and whose trees are put into the index map directly.
#pragma once

#include "engine/catalog/model.h"
#include "engine/state/executor.h"
#include "index/btree.h"
#include "support/temp_dir.h"
#include "tx/manager.h"
#include "types/key.h"
#include "zeq/parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zok::test {

inline FieldDef field_of(std::string name, FieldTypeTag tag) {
  FieldDef f;
  f.name = std::move(name);
  f.type.tag = tag;
  return f;
}

inline IndexDef btree_index(std::string name, std::vector<std::string> fields,
                            std::vector<std::string> include = {}) {
  IndexDef def;
  def.name = std::move(name);
  def.fields = std::move(fields);
  def.include = std::move(include);
  return def;
}

inline IndexDef fts_index(std::string name, std::string field) {
  IndexDef def = btree_index(std::move(name), {std::move(field)});
  def.fts = true;
  return def;
}

inline IndexDef vector_index(std::string name, std::string field) {
  IndexDef def = btree_index(std::move(name), {std::move(field)});
  def.vector = true;
  def.dim = 3;
  return def;
}

// Relational when fields are given, else dynamic.
inline TableSchema table_of(std::string name, std::vector<FieldDef> fields, std::vector<IndexDef> indexes,
                            std::optional<std::string> key_field = std::nullopt) {
  TableSchema s;
  s.name = std::move(name);
  s.mode = fields.empty() ? SchemaMode::Dynamic : SchemaMode::Relational;
  s.fields = std::move(fields);
  s.indexes = std::move(indexes);
  s.key_field = std::move(key_field);
  return s;
}

inline std::vector<Statement> parse_or_fail(std::string_view text) {
  auto parsed = parse_script(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed) return {};
  return std::move(*parsed);
}

inline Statement parse_statement_text(std::string_view text) {
  auto statements = parse_or_fail(text);
  EXPECT_EQ(statements.size(), 1u) << text;
  if (statements.empty()) return Statement{Statement::Begin{}};
  return std::move(statements.front());
}

inline SelectStatement parse_select_text(std::string_view text) {
  Statement st = parse_statement_text(text);
  if (auto* select = std::get_if<SelectStatement>(&st.node)) return std::move(*select);
  ADD_FAILURE() << "not a select: " << text;
  return {};
}

// The filter of «select t = * filter {text}».
inline FilterExpr filter_of(std::string_view text) {
  SelectStatement select = parse_select_text("select t = * filter " + std::string(text));
  if (!select.filter) {
    ADD_FAILURE() << "no filter: " << text;
    return FilterExpr::clause({});
  }
  return std::move(*select.filter);
}

inline std::vector<ProjectionItem> fields_projection(std::vector<std::string> names) {
  std::vector<ProjectionItem> items;
  for (auto& n : names) items.push_back(ProjectionItem::simple(std::move(n)));
  return items;
}

// An Executor over a fresh database in a temporary directory.
struct PlannerDb : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Executor> ex;

  PlannerDb() {
    const std::string path = dir.file("db.zok");
    auto manager = TransactionManager::create_for_tests(path, std::nullopt);
    EXPECT_TRUE(manager.has_value());
    ex = std::make_unique<Executor>(std::move(*manager), path, Catalog{});
  }

  uint32_t new_page() {
    auto page = ex->tx_manager->new_data_page();
    EXPECT_TRUE(page.has_value());
    return page ? *page : 0;
  }

  // Registers the schema in the committed catalog, with a heap page when it
  // has none yet.
  TableSchema& add_schema(TableSchema schema, bool with_page = true) {
    if (with_page && schema.first_data_page == 0) {
      schema.first_data_page = schema.last_data_page = new_page();
    }
    const std::string name = schema.name;
    ex->committed_catalog.insert_or_assign(name, std::move(schema));
    return ex->committed_catalog.at(name);
  }

  // Writes `count` rows onto `page` in one committed transaction.
  void write_rows(uint32_t page, int count) {
    auto tx = ex->tx_manager->begin_transaction();
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < count; ++i) {
      Row row;
      row.emplace("id", Value::int64(i));
      ASSERT_TRUE(ex->tx_manager->insert_record(*tx, page, encode_row(row)).has_value());
    }
    ASSERT_TRUE(ex->tx_manager->commit_transaction(*tx).has_value());
  }

  // Puts a tree holding `keys` (one entry each) into the index map.
  void add_tree(const std::string& schema, const IndexDef& def, const std::vector<Value>& keys) {
    IndexTree tree{def, new_btree()};
    uint16_t slot = 0;
    for (const Value& key : keys) {
      ASSERT_TRUE(btree_insert(tree.tree, encode_key(key), 1, slot++, {}).has_value());
    }
    ex->index_map[schema].insert_or_assign(def.name, std::move(tree));
  }

  void set_row_count(const std::string& schema, uint64_t rows) { ex->stats[schema].row_count = rows; }
};

}  // namespace zok::test
