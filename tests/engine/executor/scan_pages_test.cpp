// Index scans over trees that exist only on their pages (persisted, clean,
// no node in memory) while this thread cannot take the pool without
// waiting: the in-memory tree is empty, so falling back to it would answer
// no rows. Each select must give the rows it gives with the pool free.
#include "../aggregate/answer_text.h"
#include "engine/executor/persistence.h"
#include "fault/fault.h"
#include "support/executor_db.h"
#include "support/index_oracle.h"

#include <gtest/gtest.h>

#include <string>

namespace zok {
namespace {

using test::run_one;

class ScanPagesTest : public ::testing::Test, public test::ExecutorDb {
 protected:
  void run_ok(const std::string& text) {
    const StatementResult r = run_one(ex(), text);
    ASSERT_FALSE(std::holds_alternative<StatementResult::Error>(r.v)) << text << ": " << test::error_of(r);
  }

  std::string answer(const std::string& select, bool sorted) { return test::answer_text(run_one(ex(), select), sorted); }

  void drop_nodes(const std::string& schema) {
    ASSERT_TRUE(flush_dirty_indexes(ex()));
    for (auto& [name, index] : ex().index_map.at(schema)) {
      ASSERT_TRUE(index.tree.page_backed && index.tree.dirty.empty()) << name;
      index.tree.nodes.clear();
    }
  }
};

TEST_F(ScanPagesTest, ABusyPoolNeverEmptiesAnIndexScanOfATreeOnlyOnPages) {
  ex().result_cache_enabled = false;
  run_ok("create schema Docs =\n    id int64\n    n int64\n    body text\nindex by id");
  run_ok("create index on Docs by n");
  run_ok("create fts index Docs by body");
  const char* bodies[] = {"quick brown fox", "lazy dog", "brown dog and fox", "nothing here", "fox"};
  for (int i = 1; i <= 60; ++i) {
    run_ok("insert Docs =\n    id = " + std::to_string(i) + "\n    n = " + std::to_string(i % 20) +
           "\n    body = " + bodies[i % 5]);
  }
  run_ok("analyze Docs");
  drop_nodes("Docs");

  // Full-text answers keep their rank order; a key scan that cannot be read
  // now reads the heap, so its rows are compared as a set.
  struct Case {
    std::string select;
    bool ranked;
  };
  const Case cases[] = {
      {"select Docs = id\nfilter match .body against fox", true},
      {"select Docs = id\nfilter match .body against \"brown fox\"", true},
      {"select Docs = id\nfilter .n >= 15", false},
      {"select Docs = id\nfilter .n = 7", false},
      {"select Docs = id\nfilter .id = 33", false},
      {"select Docs = count *\nfilter .n < 3", false},
  };
  for (const Case& c : cases) {
    const std::string free = answer(c.select, !c.ranked);
    EXPECT_TRUE(free.find("{id=") != std::string::npos || free.find("count(*)=Int64(") != std::string::npos)
        << c.select << " answers no rows: " << free;
    set_thread_io_fault_override(std::string(kFaultTryLockPool), 1);
    const std::string busy = answer(c.select, !c.ranked);
    clear_thread_io_fault_override();
    EXPECT_EQ(busy, free) << c.select;
  }
  // Under a limit the scan hands out its first ids only: from the heap when
  // the pages cannot be read now, still as many rows, each one matching.
  set_thread_io_fault_override(std::string(kFaultTryLockPool), 1);
  const StatementResult limited = run_one(ex(), "select Docs = n\nfilter .n >= 15\nlimit 4");
  clear_thread_io_fault_override();
  const auto* rows = std::get_if<StatementResult::Rows>(&limited.v);
  ASSERT_NE(rows, nullptr) << format_statement_result(limited);
  ASSERT_EQ(rows->rows.size(), 4u);
  for (const ResultRow& row : rows->rows) {
    const Row map = result_row_to_map(row);
    ASSERT_TRUE(map.contains("n"));
    EXPECT_GE(std::get<int64_t>(map.at("n").v), 15);
  }
  test::expect_indexes_match_rows(ex());
}

}  // namespace
}  // namespace zok
