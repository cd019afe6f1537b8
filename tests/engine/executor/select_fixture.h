// Selects through the script runner over a real database file, with the
// helpers the select suites share: a column of an answer as debug texts,
// and record writes that leave old index entries as DELETE and UPDATE do.
#pragma once

#include "engine/access/heap_walk.h"
#include "engine/executor/executor_fixture.h"
#include "engine/executor/index_upkeep.h"
#include "engine/select/select_trace.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zok::test {

struct SelectTest : ExecutorTest {
  void script(std::string_view text) {
    for (const StatementResult& r : run_script(*ex, text)) {
      ASSERT_FALSE(std::holds_alternative<StatementResult::Error>(r.v)) << describe(r) << "\n" << text.substr(0, 200);
    }
  }

  StatementResult one(std::string_view text) { return run_one(*ex, text); }

  // The column's values as debug texts ("-" for a missing one), in row order.
  std::vector<std::string> column(std::string_view text, std::string_view name) {
    const StatementResult r = one(text);
    const auto* rows = std::get_if<StatementResult::Rows>(&r.v);
    EXPECT_NE(rows, nullptr) << describe(r) << " for " << text;
    std::vector<std::string> out;
    if (!rows) return out;
    for (const ResultRow& row : rows->rows) {
      const Value* v = result_row_get(row, name);
      out.push_back(v ? value_debug_text(*v) : "-");
    }
    return out;
  }
  std::vector<std::string> sorted_column(std::string_view text, std::string_view name) {
    auto out = column(text, name);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The visible record whose `field` equals `value`.
  std::optional<std::pair<RowId, Row>> find_record(std::string_view schema, std::string_view field,
                                                   const Value& value) {
    const TableSchema* s = find_schema(*ex, schema);
    if (!s) return std::nullopt;
    for (RowId id : heap_row_ids(*ex->tx_manager, s->first_data_page, reader_id(*ex))) {
      auto row = ex->tx_manager->read_row(reader_id(*ex), id.page, id.slot);
      if (!row || !*row) continue;
      auto it = (*row)->find(field);
      if (it != (*row)->end() && value_debug_text(it->second) == value_debug_text(value)) {
        return std::make_pair(id, std::move(**row));
      }
    }
    return std::nullopt;
  }

  void delete_record(std::string_view schema, std::string_view field, const Value& value) {
    auto found = find_record(schema, field, value);
    ASSERT_TRUE(found);
    auto tx = ex->tx_manager->begin_transaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(ex->tx_manager->delete_record(*tx, found->first.page, found->first.slot));
    ASSERT_TRUE(ex->tx_manager->commit_transaction(*tx));
  }

  // A new version with `changes` applied; the new version's entries are
  // added and the old ones stay until garbage collection.
  void update_record(std::string_view schema, std::string_view field, const Value& value, const Row& changes) {
    auto found = find_record(schema, field, value);
    ASSERT_TRUE(found);
    Row row = found->second;
    for (const auto& [k, v] : changes) row.insert_or_assign(k, v);
    auto tx = ex->tx_manager->begin_transaction();
    ASSERT_TRUE(tx);
    auto moved = ex->tx_manager->update_record(*tx, found->first.page, found->first.slot, encode_row(row), 0);
    ASSERT_TRUE(moved) << moved.error().message;
    index_new_row(*ex, *tx, schema, row, moved->row);
    ASSERT_TRUE(ex->tx_manager->commit_transaction(*tx));
  }
};

}  // namespace zok::test
