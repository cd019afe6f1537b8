// Interleaved sessions on one Executor over a real file: after each scenario
// the indexes match the rows in memory, and again after a clean reopen.
#include "engine/access/heap_walk.h"
#include "engine/database/database.h"
#include "engine/executor/executor_fixture.h"
#include "engine/executor/index_log.h"
#include "engine/executor/persistence.h"
#include "fault/fault.h"
#include "index/persist.h"
#include "platform/file.h"
#include "support/child_process.h"
#include "support/index_oracle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace zok::test {
namespace {

using Answers = std::vector<std::string>;
constexpr std::string_view kItems = "create schema Items =\n    id int64\n    name text\nindex by id";

struct ReopenDb {
  TempDir dir;
  std::string path = dir.file("db.zok");
  std::unique_ptr<Executor> ex;

  ReopenDb() { open(); }
  void open() {
    auto opened = open_executor(path, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    ex = std::move(*opened);
  }
  void close() {
    if (!ex) return;
    close_executor(*ex);
    ex.reset();
  }
  void reopen() {
    close();
    open();
  }
  Answers run(std::string_view script) { return describe_all(run_script(*ex, script)); }
  std::size_t rows(const std::string& schema) {
    const TableSchema* s = find_schema(*ex, schema);
    EXPECT_TRUE(s) << schema;
    return s ? heap_row_ids(*ex->tx_manager, s->first_data_page, kNoTransaction).size() : 0;
  }
  // The entries the pages hold from the recorded root of the index.
  std::vector<IndexEntry> page_entries(const std::string& schema, const std::string& index) {
    const TableSchema& s = ex->committed_catalog.at(schema);
    uint32_t root = 0;
    for (const IndexDef& d : persisted_definitions(s)) {
      if (d.name == index) root = d.root_page;
    }
    EXPECT_NE(root, 0u) << index;
    if (root == 0) return {};
    BTree loaded;
    {
      auto pool = ex->tx_manager->lock_pool();
      loaded = load_btree(*pool, root);
    }
    std::vector<std::string> problems;
    auto entries = oracle_detail::tree_entries(*ex, loaded, index, problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    return entries;
  }
};

void insert_ids(ReopenDb& db, int from, int to) {
  for (int i = from; i <= to; ++i) {
    ASSERT_EQ(db.run("insert Items =\n    id = " + std::to_string(i) + "\n    name = n" + std::to_string(i)),
              (Answers{"Affected 1"}))
        << i;
  }
}

// The oracle now and after a clean reopen.
void expect_sound_now_and_after_reopen(ReopenDb& db) {
  {
    SCOPED_TRACE("in memory");
    expect_indexes_match_rows(*db.ex);
  }
  db.reopen();
  SCOPED_TRACE("after reopen");
  expect_indexes_match_rows(*db.ex);
}

TEST(OwnDefinition, TheFixtureReopensWithItsIndexAtTheRecordedRoot) {
  ReopenDb db;
  ASSERT_EQ(db.run(kItems), (Answers{"Affected 1"}));
  const uint32_t root = db.ex->committed_catalog.at("Items").indexes.at(0).root_page;
  EXPECT_NE(root, 0u);
  expect_sound_now_and_after_reopen(db);
  ASSERT_TRUE(db.ex->committed_catalog.contains("Items"));
  const TableSchema& items = db.ex->committed_catalog.at("Items");
  ASSERT_EQ(items.indexes.size(), 1u);
  EXPECT_EQ(items.indexes.front().name, "idx_items_id");
  EXPECT_EQ(items.indexes.front().root_page, root);
  EXPECT_EQ(db.ex->index_map.at("Items").at("idx_items_id").tree.root, root);
}

// B's abort takes nothing of A's bookkeeping: A's commit still drops the
// select cache of what it touched, and its rows are indexed.
TEST(Interleavings, AnotherSessionsAbortLeavesTheBookkeepingOfAnOpenTransaction) {
  ReopenDb db;
  ASSERT_EQ(db.run(kItems), (Answers{"Affected 1"}));
  ASSERT_EQ(db.run("begin\ninsert Items = id = 1"), (Answers{"Ok \"begin\"", "Affected 1"}));
  const uint64_t a = *db.ex->session.current_tx;
  ASSERT_TRUE(index_log_of(*db.ex, a));
  const IndexLog before = *index_log_of(*db.ex, a);
  SessionState b;
  as_session(*db.ex, b, [&] {
    EXPECT_EQ(db.run("begin\ninsert Items = id = 2\nabort"), (Answers{"Ok \"begin\"", "Affected 1", "Ok \"abort\""}));
  });
  ASSERT_TRUE(index_log_of(*db.ex, a));
  const IndexLog& after = *index_log_of(*db.ex, a);
  EXPECT_EQ(after.touched_schemas, before.touched_schemas);
  EXPECT_EQ(after.changes.size(), before.changes.size());
  EXPECT_EQ(after.persist_requests, before.persist_requests);
  db.ex->select_cache.lock()->store("Items", "sel:Items:x", StatementResult::ok("cached"));
  EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
  EXPECT_FALSE(db.ex->select_cache.lock()->contains("Items"));
  expect_sound_now_and_after_reopen(db);
  EXPECT_EQ(db.rows("Items"), 1u);
}

TEST(Interleavings, AnAbortAfterAnotherSessionsCommitTakesOnlyItsOwnEntry) {
  ReopenDb db;
  ASSERT_EQ(db.run(kItems), (Answers{"Affected 1"}));
  SessionState b;
  ASSERT_EQ(db.run("begin"), (Answers{"Ok \"begin\""}));
  as_session(*db.ex, b, [&] {
    EXPECT_EQ(db.run("begin\ninsert Items = id = 2\ncommit"), (Answers{"Ok \"begin\"", "Affected 1", "Ok \"commit\""}));
  });
  EXPECT_EQ(db.run("insert Items = id = 1\nabort"), (Answers{"Affected 1", "Ok \"abort\""}));
  // The emptied slot goes to the next row, which is found under its own key.
  EXPECT_EQ(db.run("insert Items = id = 3"), (Answers{"Affected 1"}));
  EXPECT_EQ(db.rows("Items"), 2u);
  EXPECT_TRUE(db.ex->index_logs.empty());
  expect_sound_now_and_after_reopen(db);
  EXPECT_EQ(db.rows("Items"), 2u);
}

TEST(Interleavings, AnAbortKeepsAnotherSessionsCommittedEntry) {
  ReopenDb db;
  ASSERT_EQ(db.run(kItems), (Answers{"Affected 1"}));
  SessionState b;
  ASSERT_EQ(db.run("begin"), (Answers{"Ok \"begin\""}));
  as_session(*db.ex, b, [&] { EXPECT_EQ(db.run("insert Items = id = 2"), (Answers{"Affected 1"})); });
  EXPECT_EQ(db.run("abort"), (Answers{"Ok \"abort\""}));
  EXPECT_EQ(db.rows("Items"), 1u);
  expect_sound_now_and_after_reopen(db);
  EXPECT_EQ(db.rows("Items"), 1u);
}

TEST(Interleavings, AnotherSessionsPersistenceWritesNoUncommittedEntry) {
  ReopenDb db;
  ASSERT_EQ(db.run(kItems), (Answers{"Affected 1"}));
  db.ex->tx_manager->sync_mode = 1;
  db.ex->commits_since_index_persist = 0;
  SessionState a;
  as_session(*db.ex, a, [&] { EXPECT_EQ(db.run("begin\ninsert Items = id = 1"), (Answers{"Ok \"begin\"", "Affected 1"})); });
  insert_ids(db, 100, 163);  // the 64th persists
  EXPECT_EQ(db.ex->commits_since_index_persist, 0u);
  EXPECT_EQ(db.page_entries("Items", "idx_items_id").size(), 64u);
  // Also the background flush on the resting state.
  db.ex->all_indexes_dirty = true;
  ASSERT_TRUE(flush_dirty_indexes(*db.ex));
  EXPECT_EQ(db.page_entries("Items", "idx_items_id").size(), 64u);
  as_session(*db.ex, a, [&] { EXPECT_EQ(db.run("abort"), (Answers{"Ok \"abort\""})); });
  EXPECT_EQ(db.page_entries("Items", "idx_items_id").size(), 64u);
  // A new row may take k1's slot: it is found under its own key only.
  EXPECT_EQ(db.run("insert Items = id = 500"), (Answers{"Affected 1"}));
  expect_sound_now_and_after_reopen(db);
  EXPECT_EQ(db.rows("Items"), 65u);
}

// Everything a failed statement must leave as it was.
std::string shape_of(ReopenDb& db) {
  Executor& ex = *db.ex;
  std::string out;
  std::map<std::string, const TableSchema*> sorted;
  for (const auto& [name, s] : ex.committed_catalog) sorted.emplace(name, &s);
  for (const auto& [name, s] : sorted) {
    out += fmt::format("schema {} rows {} key_root {} last {}\n", name, db.rows(name), s->key_root, s->last_data_page);
    for (const IndexDef& d : s->indexes) out += fmt::format("  def {} root {}\n", d.name, d.root_page);
  }
  std::map<std::string, std::string> trees;
  for (const auto& [schema, indexes] : ex.index_map) {
    for (const auto& [index, it] : indexes) {
      std::vector<std::string> problems;
      std::string text;
      const auto entries = oracle_detail::tree_entries(ex, it.tree, index, problems);
      for (const IndexEntry& e : entries) text += oracle_detail::entry_text(e.key, e.row, e.payload) + ";";
      // A digest keeps a failure's report short.
      trees.emplace(schema + "." + index, fmt::format("{} entries, digest {:x}", entries.size(),
                                                      std::hash<std::string>{}(text)));
    }
  }
  for (const auto& [name, text] : trees) out += "tree " + name + ": " + text + "\n";
  std::map<std::string, std::size_t> side;
  for (const auto& [schema, indexes] : ex.covering_cache) {
    for (const auto& [index, rows] : indexes) side.emplace("covering " + schema + "." + index, rows.size());
  }
  for (const auto& [schema, fields] : ex.vector_indexes) {
    for (const auto& [field, vi] : fields) side.emplace("vectors " + schema + "." + field, vi.vectors.size());
  }
  for (const auto& [name, n] : side) out += fmt::format("{} {}\n", name, n);
  return out;
}

// Arms the log to fail its next write at the n-th index image of the
// statement, so that the image's own write fails.
void fail_log_write_at_image(const std::string& wal, uint64_t n) {
  set_thread_crash_pause(std::string(kFaultPersistIndexPage), n,
                         [wal] { arm_file_faults(wal, FileFaultPlan{.fail_write_at = 1}); });
}

// Runs the statement with its n-th index image failing, for n = 1, 2, ...
// until it succeeds: every failure answers the write's error and leaves the
// shape as it was; trees an earlier attempt wrote and then gave back are
// written whole by the one that succeeds.
void fail_each_image_until_it_passes(ReopenDb& db, const std::string& script, int& failures) {
  const std::string wal = db.ex->tx_manager->wal_path();
  for (uint64_t n = 1; n < 100; ++n) {
    const std::string before = shape_of(db);
    fail_log_write_at_image(wal, n);
    const auto results = run_script(*db.ex, script);
    clear_thread_crash_pause();
    disarm_file_faults(wal);
    ASSERT_EQ(results.size(), 1u);
    if (!std::holds_alternative<StatementResult::Error>(results[0].v)) {
      EXPECT_EQ(describe(results[0]), "Affected 1") << script;
      return;
    }
    ++failures;
    EXPECT_NE(error_of(results[0]).find("os error 5"), std::string::npos) << script << " n=" << n << ": "
                                                                          << error_of(results[0]);
    EXPECT_EQ(shape_of(db), before) << script << " n=" << n;
    EXPECT_TRUE(db.ex->index_logs.empty()) << script << " n=" << n;
    expect_indexes_match_rows(*db.ex);
  }
  ADD_FAILURE() << script << " never passed";
}

TEST(Interleavings, AFailedPersistenceLeavesEverythingAsBefore) {
  ReopenDb db;
  ASSERT_EQ(db.run(kItems), (Answers{"Affected 1"}));
  ASSERT_EQ(db.run("create index Items by name"), (Answers{"Affected 1"}));
  ASSERT_EQ(db.run("create schema Docs =\n    id int64\nindex by id\ncreate index Docs by emb vector"),
            (Answers{"Affected 1", "Affected 1"}));
  ASSERT_EQ(db.run("insert Docs =\n    id = 1\n    emb = [1, 0]"), (Answers{"Affected 1"}));
  db.ex->tx_manager->sync_mode = 1;
  db.ex->commits_since_index_persist = 0;
  insert_ids(db, 1, 63);
  int failures = 0;
  {
    SCOPED_TRACE("the 64th insert");
    fail_each_image_until_it_passes(db, "insert Items =\n    id = 64\n    name = n64", failures);
  }
  EXPECT_EQ(db.ex->commits_since_index_persist, 0u);
  {
    SCOPED_TRACE("create schema");
    fail_each_image_until_it_passes(db, "create schema S =\n    id int64\nindex by id", failures);
  }
  {
    SCOPED_TRACE("create index");
    fail_each_image_until_it_passes(db, "create index Items by tag", failures);
  }
  EXPECT_GE(failures, 3);
  // The next own commit persists without error.
  db.ex->all_indexes_dirty = true;
  EXPECT_EQ(db.run("insert Items = id = 65"), (Answers{"Affected 1"}));
  expect_sound_now_and_after_reopen(db);
  EXPECT_EQ(db.rows("Items"), 65u);
  ASSERT_TRUE(db.ex->committed_catalog.contains("S"));
  EXPECT_EQ(db.ex->committed_catalog.at("Items").indexes.size(), 3u);
}

// A statement that answers the failure of its commit's log write must not
// commit later, when the next write takes the buffered record to the file.
// Known fault, disabled until the executor refuses every write after a
// failed commit_transaction: the Commit record stays in the log writer's
// buffer after a failed write, the statement answers the error and its index
// entries are undone, yet the next statement's write takes the record to
// the file, so the row is committed without index entries.
TEST(FailedCommitWrite, AfterItsImagesEveryLaterWriteIsRefusedAndTheReopenSettlesIt) {
  ReopenDb db;
  ASSERT_EQ(db.run(kItems), (Answers{"Affected 1"}));
  db.ex->tx_manager->sync_mode = 1;
  db.ex->commits_since_index_persist = 0;
  insert_ids(db, 1, 63);
  const std::string wal = db.ex->tx_manager->wal_path();
  // The image's write goes through; the commit's, the next, fails.
  set_thread_crash_pause(std::string(kFaultPersistIndexPage), 1,
                         [wal] { arm_file_faults(wal, FileFaultPlan{.fail_write_at = 2}); });
  const Answers failed = db.run("insert Items = id = 64");
  clear_thread_crash_pause();
  disarm_file_faults(wal);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("os error 5"), std::string::npos) << failed[0];
  // Its Commit record may still reach the log: until recovery settles the
  // outcome at the next open, nothing else is written.
  const Answers refused = db.run("insert Items = id = 65\ncreate schema Other\nbegin");
  ASSERT_EQ(refused.size(), 3u);
  for (const std::string& answer : refused) EXPECT_EQ(answer, failed[0]);
  db.reopen();
  EXPECT_FALSE(db.ex->write_refusal);
  // Whatever the log decided, every index equals the rows, and the refused
  // insert is not there.
  expect_indexes_match_rows(*db.ex);
  EXPECT_GE(db.rows("Items"), 63u);
  EXPECT_LE(db.rows("Items"), 64u);
  EXPECT_EQ(db.run("insert Items = id = 65"), (Answers{"Affected 1"}));
}

TEST(FailedCommitWrite, TheStatementIsNotCommittedByTheNextWrite) {
  ReopenDb db;
  ASSERT_EQ(db.run(kItems), (Answers{"Affected 1"}));
  db.ex->tx_manager->sync_mode = 1;
  db.ex->commits_since_index_persist = 0;
  const std::string wal = db.ex->tx_manager->wal_path();
  arm_file_faults(wal, FileFaultPlan{.fail_write_at = 1});
  const Answers failed = db.run("insert Items = id = 1");
  disarm_file_faults(wal);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("os error 5"), std::string::npos) << failed[0];
  EXPECT_EQ(db.run("insert Items = id = 2"), (Answers{"Affected 1"}));
  expect_sound_now_and_after_reopen(db);
  EXPECT_EQ(db.rows("Items"), 1u);
}

TEST(Interleavings, ACommitFailingAtAnImageWriteEndsTheTransactionAndLeavesNothing) {
  ReopenDb db;
  ASSERT_EQ(db.run(kItems), (Answers{"Affected 1"}));
  insert_ids(db, 1, 3);
  const std::string wal = db.ex->tx_manager->wal_path();
  for (uint64_t k = 1; k < 100; ++k) {
    ASSERT_EQ(db.run("begin\ncreate schema S =\n    id int64\nindex by id\ncreate index Items by name"),
              (Answers{"Ok \"begin\"", "Affected 1", "Affected 1"}));
    const std::string before_defs = fmt::format("{}", db.ex->committed_catalog.at("Items").indexes.size());
    fail_log_write_at_image(wal, k);
    const Answers answer = db.run("commit");
    clear_thread_crash_pause();
    disarm_file_faults(wal);
    if (answer == Answers{"Ok \"commit\""}) {
      EXPECT_GT(k, 1u);
      break;
    }
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_NE(answer[0].find("os error 5"), std::string::npos) << answer[0];
    EXPECT_FALSE(db.ex->session.current_tx.has_value()) << k;
    EXPECT_FALSE(db.ex->committed_catalog.contains("S")) << k;
    EXPECT_FALSE(db.ex->index_map.contains("S")) << k;
    EXPECT_FALSE(db.ex->index_map.at("Items").contains("idx_items_name")) << k;
    EXPECT_EQ(fmt::format("{}", db.ex->committed_catalog.at("Items").indexes.size()), before_defs);
    EXPECT_TRUE(db.ex->index_logs.empty());
    expect_indexes_match_rows(*db.ex);
  }
  ASSERT_TRUE(db.ex->committed_catalog.contains("S"));
  expect_sound_now_and_after_reopen(db);
  EXPECT_TRUE(db.ex->committed_catalog.contains("S"));
  EXPECT_TRUE(db.ex->index_map.at("Items").contains("idx_items_name"));
}

TEST(Interleavings, ACommitKeepsAnotherSessionsHeapEndRootsAndDrop) {
  ReopenDb db;
  ASSERT_EQ(db.run(kItems), (Answers{"Affected 1"}));
  ASSERT_EQ(db.run("create schema Other\ncreate schema Drafts"), (Answers{"Affected 1", "Affected 1"}));
  db.ex->tx_manager->sync_mode = 1;
  db.ex->commits_since_index_persist = 0;
  ASSERT_EQ(db.run("begin\ncreate index Other by a"), (Answers{"Ok \"begin\"", "Affected 1"}));
  SessionState b;
  const uint32_t last_before = db.ex->committed_catalog.at("Items").last_data_page;
  as_session(*db.ex, b, [&] {
    const std::string name(300, 'x');
    for (int i = 1; i <= 64; ++i) {
      ASSERT_EQ(db.run("insert Items =\n    id = " + std::to_string(i) + "\n    name = " + name), (Answers{"Affected 1"}));
    }
    EXPECT_EQ(db.run("drop schema Drafts"), (Answers{"Affected 1"}));
  });
  const TableSchema items = db.ex->committed_catalog.at("Items");
  EXPECT_NE(items.last_data_page, last_before);
  EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
  EXPECT_EQ(db.ex->committed_catalog.at("Items").last_data_page, items.last_data_page);
  EXPECT_EQ(db.ex->committed_catalog.at("Items").indexes.front().root_page, items.indexes.front().root_page);
  EXPECT_FALSE(db.ex->committed_catalog.contains("Drafts"));
  expect_sound_now_and_after_reopen(db);
  EXPECT_EQ(db.ex->committed_catalog.at("Items").last_data_page, items.last_data_page);
  EXPECT_FALSE(db.ex->committed_catalog.contains("Drafts"));
  EXPECT_EQ(db.rows("Items"), 64u);
  EXPECT_EQ(db.ex->committed_catalog.at("Other").indexes.size(), 1u);
}

TEST(Interleavings, AnIndexCreatedInATransactionHoldsRowsInsertedMeanwhile) {
  ReopenDb db;
  ASSERT_EQ(db.run(kItems), (Answers{"Affected 1"}));
  insert_ids(db, 1, 3);
  ASSERT_EQ(db.run("begin\ncreate index Items by name"), (Answers{"Ok \"begin\"", "Affected 1"}));
  SessionState b;
  as_session(*db.ex, b, [&] { insert_ids(db, 4, 6); });
  EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
  EXPECT_EQ(db.page_entries("Items", "idx_items_name").size(), 6u);
  expect_sound_now_and_after_reopen(db);
  EXPECT_EQ(db.page_entries("Items", "idx_items_name").size(), 6u);
}

// A child ends at the n-th index image of a definition; the reopened file
// holds the whole statement or none of it. A fast insert before it leaves
// Items' trees unwritten, so each definition's persistence writes at least
// two images: a definition writes its own trees and the unwritten ones.
struct DdlCase {
  const char* label;
  const char* script;
};

TEST(DdlAllOrNothing, ACrashAtAnIndexImageKeepsTheWholeStatementOrNone) {
  const DdlCase cases[] = {
      {"create schema", "create schema S =\n    id int64\nindex by id"},
      {"create index", "create index Items by name"},
      {"session commit", "begin\ncreate schema S =\n    id int64\nindex by id\ncreate index Items by name\ncommit"},
  };
  for (const DdlCase& c : cases) {
    for (const char* crash : {"persist_index_page:1", "persist_index_page:2"}) {
      SCOPED_TRACE(std::string(c.label) + " at " + crash);
      ReopenDb db;
      ASSERT_EQ(db.run(kItems), (Answers{"Affected 1"}));
      insert_ids(db, 1, 5);
      db.close();
      const std::string path = db.path;
      const ChildOutcome out = run_in_child([&] {
        ::setenv("ZOK_CRASH", crash, 1);
        auto ex = open_executor(path, std::nullopt);
        if (!ex) std::_Exit(3);
        (*ex)->commits_since_index_persist = 0;
        if (describe_all(run_script(**ex, "insert Items =\n    id = 6\n    name = n6")) != Answers{"Affected 1"}) {
          std::_Exit(5);
        }
        (void)run_script(**ex, c.script);
        std::_Exit(4);  // the crash point was not reached
      });
      EXPECT_NE(out.stderr_text.find("ZOK_CRASH:persist_index_page"), std::string::npos) << out.stderr_text;
      EXPECT_FALSE(out.exited && out.exit_code == 4);
      db.open();
      const bool has_s = db.ex->committed_catalog.contains("S");
      const bool has_name = db.ex->index_map.at("Items").contains("idx_items_name");
      if (std::string_view(c.label) == "session commit") {
        EXPECT_EQ(has_s, has_name);
      }
      if (has_s) {
        const TableSchema& s = db.ex->committed_catalog.at("S");
        ASSERT_EQ(s.indexes.size(), 1u);
        EXPECT_NE(s.indexes.front().root_page, 0u);
        EXPECT_TRUE(db.ex->index_map.contains("S"));
      } else {
        EXPECT_FALSE(db.ex->index_map.contains("S"));
      }
      const auto& defs = db.ex->committed_catalog.at("Items").indexes;
      EXPECT_EQ(has_name, std::any_of(defs.begin(), defs.end(), [](const IndexDef& d) { return d.name == "idx_items_name"; }));
      // The fast insert's row is there when its record reached the log.
      const std::size_t rows = db.rows("Items");
      EXPECT_TRUE(rows == 5u || rows == 6u) << rows;
      if (has_name) {
        EXPECT_EQ(db.page_entries("Items", "idx_items_name").size(), rows);
      }
      expect_sound_now_and_after_reopen(db);
    }
  }
}

}  // namespace
}  // namespace zok::test
