// An Executor over a real database in a temporary directory, and rows written
// straight through the transaction manager on a schema's heap (for suites
// that run before, or beside, the insert path).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/executor/script.h"
#include "engine/state/executor.h"
#include "support/temp_dir.h"
#include "tx/open.h"
#include "tx/toast.h"
#include "wal/reader.h"

namespace zok::test {

inline constexpr std::size_t kTestPoolFrames = 256;

class ExecutorDb {
 public:
  ExecutorDb() : path_(dir_.file("db.zok")) { reopen(); }

  // Drops the executor (nothing persisted) and opens the file again with an
  // empty catalog.
  void reopen() {
    ex_.reset();
    auto tm = open_transaction_manager(path_, wal_path_for_database(path_), kTestPoolFrames, std::nullopt);
    ASSERT_TRUE(tm) << tm.error().message;
    ex_ = std::make_unique<Executor>(std::move(*tm), path_, Catalog{});
  }

  Executor& ex() { return *ex_; }
  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Executor> ex_;
};

// The results of one script, which must be a single statement.
inline StatementResult run_one(Executor& ex, std::string_view text) {
  auto results = run_script(ex, text);
  EXPECT_EQ(results.size(), 1u) << text;
  return results.empty() ? StatementResult::error("no result") : std::move(results.front());
}

inline std::string error_of(const StatementResult& r) {
  auto* e = std::get_if<StatementResult::Error>(&r.v);
  return e ? e->message : std::string("<not an error: ") + format_statement_result(r) + ">";
}

inline bool affected_one(const StatementResult& r) {
  auto* a = std::get_if<StatementResult::Affected>(&r.v);
  return a && a->count == 1;
}

// Writes the rows in transaction `txid` (long values out of line) on the
// schema's last data page, linking fresh pages behind it when one is full.
// The schema is looked up in the catalog in effect.
inline std::vector<RowId> write_rows_in(Executor& ex, uint64_t txid, const std::string& schema,
                                        const std::vector<Row>& rows) {
  std::vector<RowId> out;
  TableSchema* found = find_schema(ex, schema);
  EXPECT_TRUE(found) << schema;
  if (!found) return out;
  TransactionManager& tm = *ex.tx_manager;
  for (const Row& row : rows) {
    Row stored = row;
    {
      auto pool = tm.lock_pool();
      auto toasted = toast_row(*pool, std::move(stored));
      EXPECT_TRUE(toasted);
      stored = std::move(*toasted);
    }
    const std::string bytes = encode_row(stored);
    auto slot = tm.insert_record(txid, found->last_data_page, bytes);
    if (!slot) {
      auto page = tm.new_data_page();
      EXPECT_TRUE(page);
      auto linked = tm.link_heap_page(found->first_data_page, *page, HeapLinkRoad::InTransaction, txid);
      EXPECT_TRUE(linked) << linked.error().message;
      found->last_data_page = *page;
      slot = tm.insert_record(txid, *page, bytes);
    }
    EXPECT_TRUE(slot) << slot.error().message;
    out.push_back(RowId{found->last_data_page, slot.value_or(0)});
  }
  return out;
}

// The same in a transaction of its own, committed.
inline std::vector<RowId> write_rows(Executor& ex, const std::string& schema, const std::vector<Row>& rows) {
  auto txid = ex.tx_manager->begin_transaction();
  EXPECT_TRUE(txid);
  auto out = write_rows_in(ex, *txid, schema, rows);
  EXPECT_TRUE(ex.tx_manager->commit_transaction(*txid));
  return out;
}

}  // namespace zok::test
