// The definitions through run_script and execute_statement: results, the
// catalog and the index map they leave.
#include "engine/executor/ddl.h"

#include "engine/executor/script.h"
#include "session_util.h"
#include "support/executor_db.h"
#include "support/index_oracle.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

using test::affected_one;
using test::error_of;
using test::ExecutorDb;
using test::run_one;

std::vector<std::string> texts_of(const std::vector<StatementResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(format_statement_result(r));
  return out;
}

// The pool is held only until the return, so statements can run between two calls.
uint64_t page_count(Executor& ex) {
  auto pool = ex.tx_manager->lock_pool();
  return pool->file().page_count();
}

// One schema is followed from creation through a refused second creation, then compared with a
// schema without fields and one with an unknown type. The page count is taken around each refusal,
// since a page allocated too early would be lost to the file.
TEST(CreateSchema, ScriptsGiveTheirResultsAndState) {
  ExecutorDb db;
  Executor& ex = db.ex();
  const std::string users = "create schema Users =\n    id int64 required\n    name text\nindex by id";

  EXPECT_EQ(texts_of(run_script(ex, users)), (std::vector<std::string>{"затронуто 1 записей"}));
  const TableSchema* schema = find_schema(ex, "Users");
  ASSERT_TRUE(schema);
  // Declared fields make the schema relational; Notes below declares none and becomes dynamic.
  EXPECT_EQ(schema->mode, SchemaMode::Relational);
  ASSERT_EQ(schema->fields.size(), 2u);
  EXPECT_EQ(schema->fields[0], (FieldDef{"id", std::nullopt, FieldType{FieldTypeTag::Int64}, true, false}));
  EXPECT_EQ(schema->fields[1], (FieldDef{"name", std::nullopt, FieldType{FieldTypeTag::Text}, false, false}));
  ASSERT_EQ(schema->indexes.size(), 1u);
  EXPECT_EQ(schema->indexes[0].name, "idx_users_id");
  EXPECT_EQ(schema->indexes[0].fields, (std::vector<std::string>{"id"}));
  // A new schema starts with a single data page, which is both the first and the last of its
  // chain. Page 0 would mean that none was allocated.
  EXPECT_EQ(schema->first_data_page, schema->last_data_page);
  EXPECT_NE(schema->first_data_page, 0u);
  ASSERT_TRUE(ex.index_map.contains("Users"));
  ASSERT_TRUE(ex.index_map["Users"].contains("idx_users_id"));
  EXPECT_TRUE(all_entries(ex.index_map["Users"]["idx_users_id"].tree).empty());
  EXPECT_EQ(key_index_name(ex, "Users"), "idx_users_id");
  // Its own commit wrote the catalog and the key index, whose root it records.
  EXPECT_FALSE(ex.session.catalog_dirty);
  EXPECT_NE(schema->indexes[0].root_page, 0u);
  // A definition of its own transaction leaves no names behind.
  EXPECT_TRUE(ex.session.ddl_schemas.empty());
  EXPECT_TRUE(ex.session.dropped_schemas.empty());

  const uint64_t pages = page_count(ex);
  // A copy by value: comparing through the pointer after the second script could end up comparing
  // the catalog with itself.
  const TableSchema before = *schema;
  EXPECT_EQ(texts_of(run_script(ex, users)), (std::vector<std::string>{"ошибка: схема 'Users' уже существует"}));
  EXPECT_EQ(page_count(ex), pages);
  EXPECT_EQ(find_schema(ex, "Users")->first_data_page, before.first_data_page);
  EXPECT_EQ(find_schema(ex, "Users")->fields, before.fields);

  EXPECT_EQ(texts_of(run_script(ex, "create schema Notes")), (std::vector<std::string>{"затронуто 1 записей"}));
  const TableSchema* notes = find_schema(ex, "Notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->mode, SchemaMode::Dynamic);
  EXPECT_TRUE(notes->indexes.empty());
  EXPECT_FALSE(notes->key_field);
  EXPECT_FALSE(key_index_name(ex, "Notes"));

  const uint64_t pages_now = page_count(ex);
  EXPECT_EQ(texts_of(run_script(ex, "create schema Bad =\n    x money")),
            (std::vector<std::string>{"ошибка: неподдерживаемый тип поля 'money'"}));
  EXPECT_EQ(page_count(ex), pages_now);
  EXPECT_FALSE(find_schema(ex, "Bad"));
  // A refused type must not leave an empty bucket in the index map either, so the test uses
  // contains, which adds nothing.
  EXPECT_FALSE(ex.index_map.contains("Bad"));
  test::expect_indexes_match_rows(ex);
}

// A script gives one result for each statement, and a failing statement does not stop those after
// it: the missing schema in the first case yields an error between the two prints. A syntax error
// yields a single error result, and an empty script yields none.
TEST(Definitions, ScriptTable) {
  struct Case {
    std::string script;
    std::vector<std::string> results;
  };
  const Case cases[] = {
      {"print a\ndrop schema Missing\nprint b", {"a", "ошибка: схема 'Missing' не найдена", "b"}},
      {"drop schema", {"ошибка: синтаксическая ошибка: ZEQ syntax: expected идентификатор, got Eof"}},
      {"", {}},
      {"print f a b", {"a b"}},
  };
  // All the cases share this database, which works because none of them creates a schema.
  ExecutorDb db;
  for (const Case& c : cases) EXPECT_EQ(texts_of(run_script(db.ex(), c.script)), c.results) << c.script;
  // Three blanks are not an empty script: they are read as an indent of 3 and end in one syntax
  // error. It stands outside the table because only the end of its message is compared.
  auto blanks = run_script(db.ex(), "   ");
  ASSERT_EQ(blanks.size(), 1u);
  EXPECT_TRUE(error_of(blanks[0]).ends_with("got Indent(3)")) << error_of(blanks[0]);
  test::expect_indexes_match_rows(db.ex());
}

// The parameter is resolved when the schema is created, so the stored check holds the value 18 and
// no reference to $min. It has to be so, because the parameters are gone from the session once the
// script ends, while the check lives on with the schema.
TEST(CreateSchema, ChecksBindParametersOnceAndKeepTheirOperator) {
  ExecutorDb db;
  NameMap<Value> params;
  params.emplace("min", Value::int64(18));
  auto results = run_script_with_params(db.ex(), "create schema P =\n    age int64\ncheck age >= $min", params);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(affected_one(results[0])) << format_statement_result(results[0]);
  const TableSchema* p = find_schema(db.ex(), "P");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->checks.size(), 1u);
  EXPECT_EQ(p->checks[0].field, "age");
  EXPECT_EQ(p->checks[0].op, CheckOp::GtEq);
  EXPECT_TRUE(value_eq(p->checks[0].value, Value::int64(18)));
  EXPECT_TRUE(db.ex().session.params.empty());
  test::expect_indexes_match_rows(db.ex());
}

// Builds the statement without the parser, so that the executor's own checks can be reached with
// input such as an empty field list or unique together with fts.
Statement create_index(std::string schema, std::vector<std::string> fields, bool unique = false, bool fts = false,
                       bool vector = false) {
  Statement::CreateIndex c;
  c.schema = std::move(schema);
  c.fields = std::move(fields);
  c.unique = unique;
  c.fts = fts;
  c.vector = vector;
  return Statement{std::move(c)};
}

// The cases run in order against one database, and later ones lean on earlier ones: both
// duplicates are refused only because the composite index was made before them.
TEST(CreateIndex, ChecksNamesAndDuplicates) {
  ExecutorDb db;
  Executor& ex = db.ex();
  ASSERT_TRUE(affected_one(run_one(ex, "create schema Orders")));
  ASSERT_TRUE(affected_one(run_one(ex, "create schema Заказы")));
  struct Case {
    std::string what;
    std::function<Statement()> statement;
    std::string error;       // empty: Affected 1
    std::string index_name;  // expected new definition
  };
  // Names are built from a prefix, the schema and the fields, in lower case and joined by
  // underscores. Fields a and b of Orders give idx_orders_a_b, and so does the single field A_B,
  // which is therefore refused though its fields differ. Unique and include do not enter the name,
  // while fts and vector change the prefix, so a full-text index over a is a new name.
  const Case cases[] = {
      {"unknown schema", [] { return create_index("Nope", {"a"}); }, "схема 'Nope' не найдена", ""},
      {"no field", [] { return create_index("Orders", {}); }, "index должен содержать хотя бы одно поле", ""},
      {"unique fts", [] { return create_index("Orders", {"a"}, true, true); }, "unique и fts нельзя комбинировать", ""},
      {"fts vector", [] { return parse_script_text("create fts index Orders by body vector")->front(); },
       "fts и vector нельзя комбинировать", ""},
      {"composite", [] { return parse_script_text("create index Orders by a, b")->front(); }, "", "idx_orders_a_b"},
      {"same name", [] { return parse_script_text("create index Orders by A_B")->front(); },
       "индекс для этого набора полей уже существует", ""},
      {"same fields", [] { return parse_script_text("create unique index Orders by a, b include c")->front(); },
       "индекс для этого набора полей уже существует", ""},
      {"fts over a", [] { return parse_script_text("create fts index Orders by a")->front(); }, "", "fts_orders_a"},
      {"vector", [] { return parse_script_text("create index Orders by emb vector [800] metric l2")->front(); }, "",
       "vec_orders_emb"},
      {"cyrillic", [] { return create_index("Заказы", {"Сумма"}); }, "", "idx_заказы_сумма"},
  };
  for (const Case& c : cases) {
    StatementResult r = execute_statement(ex, c.statement());
    if (c.error.empty()) {
      ASSERT_TRUE(affected_one(r)) << c.what << ": " << format_statement_result(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.what;
    }
  }
  std::vector<std::string> names;
  for (const IndexDef& def : find_schema(ex, "Orders")->indexes) names.push_back(def.name);
  // Definitions are listed in the order they were made, and the refused cases between them have
  // left nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"idx_orders_a_b", "fts_orders_a", "vec_orders_emb"}));
  EXPECT_EQ(find_schema(ex, "Заказы")->indexes.at(0).name, "idx_заказы_сумма");

  // Position 2 is the vector index by the order checked above. Its dimension and metric come from
  // the script text, 800 and l2.
  const IndexDef& vec = find_schema(ex, "Orders")->indexes[2];
  EXPECT_TRUE(vec.vector);
  EXPECT_EQ(vec.dim, 800u);
  EXPECT_EQ(vec.metric, "l2");
  // The vector index lives in vector_indexes only.
  EXPECT_FALSE(ex.index_map["Orders"].contains("vec_orders_emb"));
  ASSERT_TRUE(ex.vector_indexes["Orders"].contains("emb"));
  EXPECT_EQ(ex.vector_indexes["Orders"].at("emb").index_name, "vec_orders_emb");
  EXPECT_TRUE(ex.index_map["Orders"].contains("idx_orders_a_b"));
  EXPECT_TRUE(ex.index_map["Orders"].contains("fts_orders_a"));
  // Each definition's own commit wrote its tree and recorded the root.
  for (const auto& [schema, index] : std::vector<std::pair<std::string, std::string>>{
           {"Orders", "idx_orders_a_b"}, {"Orders", "fts_orders_a"}, {"Заказы", "idx_заказы_сумма"}}) {
    // Read from the committed catalog, because a root page known only to a session would be lost
    // to the others.
    const auto& defs = ex.committed_catalog.at(schema).indexes;
    auto def = std::find_if(defs.begin(), defs.end(), [&](const IndexDef& d) { return d.name == index; });
    // This has to stop the test, since the next line reads through the iterator.
    ASSERT_NE(def, defs.end()) << index;
    EXPECT_NE(def->root_page, 0u) << index;
  }
  // Each statement's commit must also close its index log; one left open would belong to a
  // transaction that has ended.
  EXPECT_TRUE(ex.index_logs.empty());
  // A full-text index first in the schema is its key index.
  ASSERT_TRUE(affected_one(run_one(ex, "create schema Docs")));
  ASSERT_TRUE(affected_one(run_one(ex, "create fts index Docs by body")));
  EXPECT_EQ(key_index_name(ex, "Docs"), "fts_docs_body");
  ASSERT_TRUE(find_key_index(ex, "Docs"));
  EXPECT_TRUE(find_key_index(ex, "Docs")->def.fts);
  test::expect_indexes_match_rows(ex);
}

// The new schema lives in the transaction's staged catalog and is noted in two places of the
// session, the log of definitions and the set of touched names. Until the commit neither the
// committed catalog nor another session shows it.
TEST(Definitions, ASchemaMadeInATransactionIsSeenOnlyByIt) {
  ExecutorDb db;
  Executor& ex = db.ex();
  SessionState b;
  test::begin_session_tx(ex);
  ASSERT_TRUE(affected_one(run_one(ex, "create schema S")));
  EXPECT_TRUE(find_schema(ex, "S"));
  EXPECT_EQ(ex.session.ddl_log->created_schema_names, (std::vector<std::string>{"S"}));
  EXPECT_EQ(ex.session.ddl_schemas, (std::set<std::string>{"S"}));
  EXPECT_FALSE(ex.committed_catalog.contains("S"));
  test::as_session(ex, b, [&] { EXPECT_FALSE(find_schema(ex, "S")); });
  // Maintenance is refused inside the transaction.
  EXPECT_EQ(error_of(run_one(ex, "checkpoint")), "checkpoint: нельзя при открытой транзакции (сначала commit или abort)");
  EXPECT_EQ(error_of(run_one(ex, "vacuum full")), "vacuum: нельзя при открытой транзакции (сначала commit или abort)");
  test::expect_indexes_match_rows(ex);
}

}  // namespace
}  // namespace zok
