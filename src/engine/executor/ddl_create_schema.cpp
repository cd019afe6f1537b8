// CREATE SCHEMA: checks, then the schema's first heap page, the schema in the
// catalog in effect and its (key index) trees in the index map.
#include "engine/executor/ddl.h"

#include "engine/access/filter_clause.h"
#include "engine/catalog/catalog_pages.h"
#include "engine/executor/statement_tx.h"
#include "index/btree.h"
#include "types/overloaded.h"

#include <fmt/format.h>

namespace zok {

namespace {

// The number of schemas once `name` is added: the committed ones and those of
// the catalog in effect, as COMMIT would merge them.
std::size_t schema_count_with_new(const Executor& ex) {
  const SchemaMap& effect = catalog_in_effect(ex);
  std::size_t count = effect.size() + 1;
  if (&effect != &ex.committed_catalog) {
    for (const auto& [name, schema] : ex.committed_catalog) {
      if (!effect.contains(name)) ++count;
    }
  }
  return count;
}

}  // namespace

StatementResult execute_create_schema(Executor& ex, Statement::CreateSchema& statement) {
  const std::string& name = statement.name;
  if (schema_name_taken(ex, name)) return StatementResult::error(fmt::format("схема '{}' уже существует", name));

  // Everything that can refuse the schema comes before its page is taken.
  const bool relational = !statement.fields.empty();
  auto fields = field_defs_from_specs(std::move(statement.fields));
  if (!fields) return StatementResult::error(fields.error().message);
  TableSchema schema = new_table_schema(name, 0);
  if (relational) {
    schema.mode = SchemaMode::Relational;
    schema.fields = std::move(*fields);
  }
  for (const FilterClause& clause : statement.checks) {
    schema.checks.push_back(
        CheckDef{clause.field, operand_value(clause.value, ex.session.params), static_cast<CheckOp>(clause.op)});
  }
  if (statement.key_field) set_key_field(schema, *statement.key_field);
  if (auto storable = check_schema_storable(schema); !storable) return StatementResult::error(storable.error().message);
  if (auto count = check_schema_count_storable(schema_count_with_new(ex)); !count) {
    return StatementResult::error(count.error().message);
  }

  auto tx = take_statement_tx(ex);
  if (!tx) return StatementResult::error(tx.error().message);
  auto page = ex.tx_manager->new_data_page();
  if (!page) return fail_statement_tx(ex, *tx, page.error().message);
  schema.first_data_page = *page;
  schema.last_data_page = *page;

  SchemaIndexes trees;
  if (!schema.indexes.empty()) {
    const IndexDef& key = schema.indexes.front();
    trees.emplace(key.name, IndexTree{key, new_btree()});
  }
  insert_schema(catalog_in_effect(ex), std::move(schema));
  ex.index_map.emplace(name, std::move(trees));
  ddl_record(ex).take_back.push_back(TakeBackCreatedSchema{name});
  if (ex.session.ddl_log) ex.session.ddl_log->created_schema_names.push_back(name);
  ex.session.ddl_schemas.insert(name);
  ex.session.dropped_schemas.erase(name);
  ex.session.catalog_dirty = true;
  clear_statement_caches(ex);
  return end_statement_tx(ex, *tx, StatementResult::affected(1));
}

}  // namespace zok
