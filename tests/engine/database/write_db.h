// A database over a real file opened as the open does, for the write
// statement suites: scripts, lookups straight through one tree's entries,
// covering values, and the index oracle in memory and after a clean reopen.
#pragma once

#include "engine/access/heap_walk.h"
#include "engine/database/database.h"
#include "engine/executor/executor_fixture.h"
#include "engine/executor/index_entries.h"
#include "support/index_oracle.h"
#include "types/key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zok::test {

using Answers = std::vector<std::string>;
using Ids = std::vector<int64_t>;

struct Db {
  TempDir dir;
  std::string path = dir.file("db.zok");
  std::unique_ptr<Executor> ex;

  Db() { open(); }
  void open() {
    auto opened = open_executor(path, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    ex = std::move(*opened);
  }
  void reopen() {
    close_executor(*ex);
    ex.reset();
    open();
  }
  Answers run(std::string_view script) { return describe_all(run_script(*ex, script)); }
  void setup(std::string_view script) {
    for (const std::string& a : run(script)) ASSERT_EQ(a.rfind("Error", 0), std::string::npos) << a;
  }

  // The ids of the rows the reader sees through the tree's entries of `key`,
  // sorted; the row is not checked against the key, so a stale entry of a
  // visible version shows.
  std::vector<int64_t> hits(std::string_view schema, std::string_view index, BytesView key) {
    const IndexTree& tree = ex->index_map.find(schema)->second.find(index)->second;
    std::vector<int64_t> out;
    const uint64_t reader = reader_id(*ex);
    for (RowId rid : lookup_row_ids(tree.tree, key)) {
      auto row = ex->tx_manager->read_row(reader, rid.page, rid.slot);
      if (!row || !*row) continue;
      auto it = (*row)->find("id");
      out.push_back(it != (*row)->end() && it->second.get_if<int64_t>() ? *it->second.get_if<int64_t>() : -1);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<int64_t> by_key(std::string_view schema, std::string_view index, const Value& v) {
    return hits(schema, index, encode_key(v));
  }
  std::vector<int64_t> by_term(std::string_view schema, std::string_view index, std::string_view text) {
    const std::vector<RowEntry> terms = fts_entries_of_text(text);
    EXPECT_EQ(terms.size(), 1u) << text;
    return terms.empty() ? std::vector<int64_t>{} : hits(schema, index, terms.front().key);
  }

  // The visible RowId whose id field is `id`, found on a heap walk.
  std::optional<RowId> rid_of(std::string_view schema, int64_t id) {
    const TableSchema* s = find_schema(*ex, schema);
    if (!s) return std::nullopt;
    const uint64_t reader = reader_id(*ex);
    for (RowId rid : heap_row_ids(*ex->tx_manager, s->first_data_page, reader)) {
      auto row = ex->tx_manager->read_row(reader, rid.page, rid.slot);
      if (!row || !*row) continue;
      auto it = (*row)->find("id");
      if (it != (*row)->end() && it->second.get_if<int64_t>() && *it->second.get_if<int64_t>() == id) return rid;
    }
    return std::nullopt;
  }
  std::size_t visible_rows(std::string_view schema) {
    const TableSchema* s = find_schema(*ex, schema);
    return s ? heap_row_ids(*ex->tx_manager, s->first_data_page, reader_id(*ex)).size() : 0;
  }

  // The covering values the cache holds for the row, as debug text.
  std::string covering_of(std::string_view schema, std::string_view index, RowId rid, std::string_view field) {
    auto s = ex->covering_cache.find(schema);
    if (s == ex->covering_cache.end()) return "-";
    auto i = s->second.find(index);
    if (i == s->second.end()) return "-";
    auto r = i->second.find(rid);
    if (r == i->second.end()) return "-";
    auto f = r->second.find(field);
    return f == r->second.end() ? "-" : value_debug_text(f->second);
  }

  // A select's one column as debug texts.
  std::vector<std::string> column(std::string_view script, std::string_view name) {
    const StatementResult r = run_one(*ex, script);
    const auto* rows = std::get_if<StatementResult::Rows>(&r.v);
    EXPECT_NE(rows, nullptr) << describe(r) << " for " << script;
    std::vector<std::string> out;
    if (!rows) return out;
    for (const ResultRow& row : rows->rows) {
      const Value* v = result_row_get(row, name);
      out.push_back(v ? value_debug_text(*v) : "-");
    }
    return out;
  }

  void expect_sound() {
    {
      SCOPED_TRACE("in memory");
      expect_indexes_match_rows(*ex);
    }
    reopen();
    SCOPED_TRACE("after reopen");
    expect_indexes_match_rows(*ex);
  }
};

}  // namespace zok::test
