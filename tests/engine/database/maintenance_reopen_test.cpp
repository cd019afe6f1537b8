// gc, VACUUM and VACUUM FULL over real files: pruning beside open
// transactions, the refusal of VACUUM beside them, statistics and format
// version, the insert position after a compaction, a persistence that fails
// after a purge, and crashes inside VACUUM. After every case the indexes
// match the rows in memory and after a reopen.
#include "engine/access/heap_walk.h"
#include "engine/database/database.h"
#include "engine/executor/analyze.h"
#include "engine/executor/executor_fixture.h"
#include "engine/executor/maintenance.h"
#include "fault/fault.h"
#include "platform/file.h"
#include "storage/data_file.h"
#include "support/child_process.h"
#include "support/index_oracle.h"
#include "types/key.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <random>
#include <unistd.h>
#include <unordered_set>

namespace zok::test {
namespace {

using Answers = std::vector<std::string>;
// Two statements, so a run of this answers "Affected 1" twice. It gives the table a unique key on
// id and a covering index on name, two trees that pruning has to keep in step with the rows.
constexpr std::string_view kUsers =
    "create schema Users =\n    id int64 unique\n    name text\nindex by id\ncreate index on Users by name include id";
// Says that vacuum is not possible while a transaction is open and that commit or abort must come
// first. The refusal test compares the whole answer with it, for vacuum and vacuum full alike, so
// any change of wording has to be made here too.
constexpr std::string_view kRefusal = "vacuum: нельзя при открытой транзакции (сначала commit или abort)";

// Members are destroyed in reverse order, so the executor goes before the directory that holds its
// file. path is initialised from dir and has to stay below it.
struct Db {
  TempDir dir;
  std::string path = dir.file("db.zok");
  std::unique_ptr<Executor> ex;

  Db() { open(); }
  // ASSERT_TRUE can stand only in a function that returns void, not in a constructor, so the
  // constructor calls this one. A failed open leaves ex as it was.
  void open() {
    auto opened = open_executor(path, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    ex = std::move(*opened);
  }
  // The old executor is closed and destroyed before the path is opened again. Pointers into its
  // catalog or trees dangle afterwards, so callers fetch them anew.
  void reopen() {
    if (ex) close_executor(*ex);
    ex.reset();
    open();
  }
  // Gives one string per statement, such as "Affected 1" or "Rows [id] 3". The statements use
  // whatever session the executor holds at the moment, which is why tests wrap calls in as_session
  // to speak for another one.
  Answers run(std::string_view script) { return describe_all(run_script(*ex, script)); }
};

// Id 5 with the default length gives the name n5xxxxxxxx. The digits end where the x's begin, so
// different ids never share a name. A length of 200 makes the rows big enough to fill several
// pages with a few dozen inserts.
std::string insert_user(int id, std::size_t name_len = 8) {
  return fmt::format("insert Users =\n    id = {}\n    name = n{}{}", id, id, std::string(name_len, 'x'));
}

// Both ends are included: 1 to 3 inserts three rows, each in a script of its own.
void insert_users(Db& db, int from, int to, std::size_t name_len = 8) {
  for (int id = from; id <= to; ++id) ASSERT_EQ(db.run(insert_user(id, name_len)), (Answers{"Affected 1"})) << id;
}

// Reads the key tree itself and not through a select, so an entry whose row is already deleted
// still shows up. That is how the tests tell a pruned entry from one that is merely invisible.
std::vector<RowId> rows_of_id(Executor& ex, int64_t id) {
  const IndexTree* key = find_key_index(ex, "Users");
  EXPECT_TRUE(key);
  return key ? lookup_row_ids(key->tree, encode_key(Value::int64(id))) : std::vector<RowId>{};
}

// Deletes the versions in a committed transaction of its own, leaving their
// entries for garbage collection to prune, as a DELETE does.
void delete_versions(Executor& ex, const std::vector<RowId>& rows, std::optional<uint64_t> in_tx = std::nullopt) {
  // Goes straight to the transaction manager, past the statement layer. With in_tx the caller owns
  // the transaction and this neither begins nor commits one; the deletes then stay uncommitted
  // until the caller ends it.
  TransactionManager& m = *ex.tx_manager;
  const uint64_t tx = in_tx ? *in_tx : *m.begin_transaction();
  for (RowId r : rows) ASSERT_TRUE(m.delete_record(tx, r.page, r.slot)) << r.page << ":" << r.slot;
  if (!in_tx) {
    ASSERT_TRUE(m.commit_transaction(tx));
  }
}

// Every chain reaches only data pages, and every row it holds decodes.
void expect_chains_sound(Executor& ex) {
  for (const auto& [name, schema] : ex.committed_catalog) {
    // Page 0 ends a chain. Without the set, a link back to an earlier page would keep the walk
    // going for ever instead of failing the test.
    std::unordered_set<uint32_t> seen;
    for (uint32_t page = schema.first_data_page; page != 0;) {
      ASSERT_TRUE(seen.insert(page).second) << name << ": chain loops at " << page;
      auto pool = ex.tx_manager->lock_pool();
      auto image = pool->read_page_image(page);
      ASSERT_TRUE(image) << name << ": page " << page;
      // The type is checked before the link is followed, because the link offset is only known to
      // mean the next heap page on a data page. A chain that still leads to a freed or reused page
      // stops here.
      ASSERT_EQ(static_cast<uint8_t>((*image)[kPageTypeOffset]), static_cast<uint8_t>(PageType::Data))
          << name << ": chain reaches page " << page;
      page = load_u32(image->data() + kLinkOffset);
    }
  }
}

// The first half checks the trees as the running executor holds them, the second what a fresh open
// makes of the file. A fault that only memory hides, or only the disk, shows up in one of them,
// and the trace says which.
void expect_sound_now_and_after_reopen(Db& db) {
  {
    SCOPED_TRACE("in memory");
    expect_chains_sound(*db.ex);
    expect_indexes_match_rows(*db.ex);
  }
  db.reopen();
  SCOPED_TRACE("after reopen");
  expect_chains_sound(*db.ex);
  expect_indexes_match_rows(*db.ex);
}

// Counts by walking the heap outside any transaction, so uncommitted rows of open sessions and
// index faults do not affect the number. A missing table counts as 0.
std::size_t visible_rows(Executor& ex) {
  const TableSchema* s = find_schema(ex, "Users");
  return s ? heap_row_ids(*ex.tx_manager, s->first_data_page, kNoTransaction).size() : 0;
}

// Reads the header from the file, not a remembered value. A failed read gives 0, which matches
// neither of the versions the tests expect.
uint16_t header_version(Executor& ex) {
  auto header = ex.tx_manager->lock_pool()->file().read_header();
  EXPECT_TRUE(header);
  return header ? header->version : 0;
}

// Covers each state a version can be in when gc runs: 1 and 3 are live, 2 is deleted and
// committed, 5 is written by an open transaction, and 6 is written and deleted by that same
// transaction.
TEST(GcPrune, KeepsTheEntriesOfOpenTransactionsAndDropsPurgedOnes) {
  Db db;
  ASSERT_EQ(db.run(kUsers), (Answers{"Affected 1", "Affected 1"}));
  insert_users(db, 1, 3);
  delete_versions(*db.ex, rows_of_id(*db.ex, 2));

  SessionState a;
  as_session(*db.ex, a, [&] {
    EXPECT_EQ(db.run("begin\n" + insert_user(5) + "\n" + insert_user(6)),
              (Answers{"Ok \"begin\"", "Affected 1", "Affected 1"}));
    // A row the open transaction wrote and deleted again.
    delete_versions(*db.ex, rows_of_id(*db.ex, 6), db.ex->session.current_tx);
  });

  auto report = gc(*db.ex);
  ASSERT_TRUE(report) << report.error().message;
  // Only row 2 counts. The delete of 6 is not committed, so an abort could still undo it and its
  // entry has to stay.
  EXPECT_EQ(report->versions_removed, 1u);
  EXPECT_TRUE(rows_of_id(*db.ex, 2).empty());
  for (int id : {1, 3, 5, 6}) EXPECT_EQ(rows_of_id(*db.ex, id).size(), 1u) << id;

  as_session(*db.ex, a, [&] { EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""})); });
  EXPECT_EQ(db.run("select Users = id\nfilter .id = 5"), (Answers{"Rows [id] 1"}));
  // The duplicate is refused only if the unique key still holds the entry for 5. Had gc dropped it
  // as belonging to no committed row, this insert would go through.
  EXPECT_EQ(db.run(insert_user(5)).front().starts_with("Error"), true);
  EXPECT_EQ(db.run("select Users = id\nfilter .id = 2"), (Answers{"Rows [id] 0"}));
  expect_sound_now_and_after_reopen(db);
  // Rows 1, 3 and 5 remain; 6 went with the commit of its own delete.
  EXPECT_EQ(visible_rows(*db.ex), 3u);
}

TEST(GcPrune, KeepsEntriesAnOlderOpenSnapshotStillSees) {
  Db db;
  ASSERT_EQ(db.run(kUsers), (Answers{"Affected 1", "Affected 1"}));
  insert_users(db, 1, 3);
  SessionState reader;
  // The select inside the transaction sees all three rows, so the delete that follows commits
  // after this reader's view was established.
  as_session(*db.ex, reader, [&] {
    EXPECT_EQ(db.run("begin\nselect Users = id"), (Answers{"Ok \"begin\"", "Rows [id] 3"}));
  });
  delete_versions(*db.ex, rows_of_id(*db.ex, 3));
  auto report = gc(*db.ex);
  ASSERT_TRUE(report);
  // The delete of row 3 is committed, yet the reader may still ask for it. Both the version and
  // its index entries must stay, or the lookup by id below would answer no rows.
  EXPECT_EQ(report->versions_removed, 0u);
  EXPECT_EQ(prune_index_entries(*db.ex, "Users"), 0u);
  as_session(*db.ex, reader, [&] {
    EXPECT_EQ(db.run("select Users = id\nfilter .id = 3"), (Answers{"Rows [id] 1"}));
    EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
  });
  // With the reader gone, the same call now removes the version it had to leave before.
  report = gc(*db.ex);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->versions_removed, 1u);
  EXPECT_TRUE(rows_of_id(*db.ex, 3).empty());
  expect_sound_now_and_after_reopen(db);
}

TEST(GcPrune, NothingToPurgeBeginsNoMaintenanceTransaction) {
  Db db;
  ASSERT_EQ(db.run(kUsers), (Answers{"Affected 1", "Affected 1"}));
  insert_users(db, 1, 3);
  // Taken right before gc, so the difference afterwards is exactly the number of ids gc used.
  const uint64_t next = db.ex->tx_manager->peek_next_txid();
  auto report = gc(*db.ex);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->versions_removed, 0u);
  // Shows that the pass really looked at the heap and found nothing, rather than returning early.
  EXPECT_GT(report->pages_examined, 0u);
  // Only the purge pass's own transaction took an id.
  EXPECT_EQ(db.ex->tx_manager->peek_next_txid(), next + 1);
  EXPECT_EQ(db.run("gc"), (Answers{"Ok \"gc\""}));
  expect_sound_now_and_after_reopen(db);
}

// The purge commits, the index persistence after it fails on an index page
// write: every schema's trees were pruned in memory before anything was
// written and stay dirty, so the slots the purge freed, which new rows then
// reuse, are never reached under an old key, in whichever schema the
// failure came first.
TEST(GcPrune, AFailedPersistenceKeepsThePrunedTreesOfEverySchema) {
  Db db;
  const std::vector<std::string> schemas = {"Users", "Items", "Tags"};
  for (const std::string& schema : schemas) {
    ASSERT_EQ(db.run(fmt::format("create schema {} =\n    id int64 unique\n    name text\nindex by id\n"
                                 "create index on {} by name include id",
                                 schema, schema)),
              (Answers{"Affected 1", "Affected 1"}));
    for (int id = 1; id <= 40; ++id) {
      ASSERT_EQ(db.run(fmt::format("insert {} =\n    id = {}\n    name = n{}", schema, id, id)), (Answers{"Affected 1"}));
    }
  }
  ASSERT_TRUE(checkpoint(*db.ex));
  for (const std::string& schema : schemas) {
    std::vector<RowId> doomed;
    const IndexTree* key = find_key_index(*db.ex, schema);
    ASSERT_TRUE(key);
    // The odd ids 1 to 39, twenty rows in each schema. The twenty inserts of 100 to 119 later
    // match that number.
    for (int id = 1; id <= 40; id += 2) {
      for (RowId r : lookup_row_ids(key->tree, encode_key(Value::int64(id)))) doomed.push_back(r);
    }
    delete_versions(*db.ex, doomed);
  }

  // Armed once the deletes are committed and disarmed before the first assertion that can leave
  // the test, so the fault touches gc alone and not the inserts or the reopen that follow.
  arm_file_faults(db.path, FileFaultPlan{.fail_write_at = 1});
  auto report = gc(*db.ex);
  disarm_file_faults(db.path);
  ASSERT_FALSE(report);
  for (const std::string& schema : schemas) {
    SCOPED_TRACE(schema);
    // The dirty mark is what makes a later persistence write the pruned tree. If it were lost, the
    // file would keep the old entries and a reopen would bring them back.
    EXPECT_TRUE(db.ex->dirty_indexes.contains(schema));
    const IndexTree* key = find_key_index(*db.ex, schema);
    ASSERT_TRUE(key);
    for (int id = 1; id <= 40; id += 2) EXPECT_TRUE(lookup_row_ids(key->tree, encode_key(Value::int64(id))).empty()) << id;
    // New rows take the purged slots.
    for (int id = 100; id <= 119; ++id) {
      ASSERT_EQ(db.run(fmt::format("insert {} =\n    id = {}\n    name = n{}", schema, id, id)), (Answers{"Affected 1"}));
    }
  }
  const auto expect_lookups = [&] {
    for (const std::string& schema : schemas) {
      for (int id : {1, 2, 3, 39, 40, 100, 119}) {
        // Of the ids tried, 2 and 40 survive as even and 100 and 119 are new, while 1, 3 and 39
        // were deleted. A stale entry for 1 pointing at a reused slot could make its lookup answer
        // a row.
        const bool present = (id <= 40 && id % 2 == 0) || id >= 100;
        EXPECT_EQ(db.run(fmt::format("select {} = id\nfilter .id = {}", schema, id)),
                  (Answers{present ? "Rows [id] 1" : "Rows [id] 0"}))
            << schema << " " << id;
      }
    }
  };
  expect_lookups();
  expect_sound_now_and_after_reopen(db);
  expect_lookups();
}

TEST(Vacuum, RefusedWhileAnotherSessionHasATransactionOpen) {
  Db db;
  ASSERT_EQ(db.run(kUsers), (Answers{"Affected 1", "Affected 1"}));
  insert_users(db, 1, 60, 200);
  // Leaves a dead version with its entry, so a vacuum that ran in spite of the open transaction
  // would leave a trace.
  delete_versions(*db.ex, rows_of_id(*db.ex, 60));
  SessionState b;
  as_session(*db.ex, b, [&] {
    EXPECT_EQ(db.run("begin\n" + insert_user(70)), (Answers{"Ok \"begin\"", "Affected 1"}));
  });
  const uint32_t last = db.ex->committed_catalog.at("Users").last_data_page;
  const uint32_t pages = db.ex->tx_manager->lock_pool()->file().page_count();
  EXPECT_EQ(db.run("vacuum"), (Answers{"Error \"" + std::string(kRefusal) + "\""}));
  EXPECT_EQ(db.run("vacuum full"), (Answers{"Error \"" + std::string(kRefusal) + "\""}));
  // The functions refuse by themselves too, not just the statements that call them.
  EXPECT_FALSE(vacuum(*db.ex));
  EXPECT_FALSE(vacuum_full(*db.ex));
  // The refusal must come before any work: the last page, the file length and the dead entry for
  // 60 are all as they were.
  EXPECT_EQ(db.ex->committed_catalog.at("Users").last_data_page, last);
  EXPECT_EQ(db.ex->tx_manager->lock_pool()->file().page_count(), pages);
  EXPECT_EQ(rows_of_id(*db.ex, 60).size(), 1u);
  as_session(*db.ex, b, [&] { EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""})); });
  EXPECT_EQ(db.run("vacuum"), (Answers{"Ok \"vacuum\""}));
  EXPECT_TRUE(rows_of_id(*db.ex, 60).empty());
  expect_sound_now_and_after_reopen(db);
  // Sixty inserted, row 60 deleted, row 70 committed by the other session: 60 again.
  EXPECT_EQ(visible_rows(*db.ex), 60u);
}

TEST(Vacuum, DropsStatisticsAndCachesAndWritesVersionTwoOnlyWhenDue) {
  struct Case {
    const char* script;
    bool rebuild_pending;
    const char* answer;
    uint16_t version_after;
  };
  const std::vector<Case> cases = {{"vacuum", false, "Ok \"vacuum\"", 1},
                                   {"vacuum", true, "Ok \"vacuum\"", 2},
                                   {"vacuum full", false, "Ok \"vacuum_full\"", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, rebuild pending {}", c.script, c.rebuild_pending));
    Db db;
    ASSERT_EQ(db.run(kUsers), (Answers{"Affected 1", "Affected 1"}));
    insert_users(db, 1, 20);
    ASSERT_TRUE(analyze(*db.ex, "Users"));
    // Sets the version to 1 by hand, so a 2 in the header afterwards comes from the statement
    // under test. Plain vacuum has to leave 1 alone unless a rebuild is pending, while vacuum full
    // always raises it.
    ASSERT_TRUE(db.ex->tx_manager->lock_pool()->set_format_version(1));
    ASSERT_FALSE(db.ex->tx_manager->rebuild_pending.load());
    db.ex->tx_manager->rebuild_pending.store(c.rebuild_pending);
    db.run("select Users = id\nfilter .id = 3");
    EXPECT_EQ(db.run(c.script), (Answers{c.answer}));
    EXPECT_TRUE(db.ex->stats.empty());
    EXPECT_TRUE(db.ex->plan_cache.empty());
    EXPECT_TRUE(db.ex->parse_cache.empty());
    EXPECT_EQ(header_version(*db.ex), c.version_after);
    EXPECT_FALSE(db.ex->tx_manager->rebuild_pending.load());
    expect_sound_now_and_after_reopen(db);
    // The statistics must be gone from the file as well, or the open would load them again.
    EXPECT_TRUE(db.ex->stats.empty());
    EXPECT_EQ(visible_rows(*db.ex), 20u);
  }
}

TEST(Vacuum, AnInsertAfterTheHintedPageWasFreedLandsOnTheChain) {
  Db db;
  ASSERT_EQ(db.run(kUsers), (Answers{"Affected 1", "Affected 1"}));
  insert_users(db, 1, 60, 200);
  ASSERT_TRUE(db.ex->insert_hint);
  const uint32_t hinted = std::get<1>(*db.ex->insert_hint);
  const uint32_t first = db.ex->committed_catalog.at("Users").first_data_page;
  // If all rows fitted on the first page, the hinted page would be the head of the chain and the
  // case would not arise.
  ASSERT_NE(hinted, first);
  std::vector<RowId> on_hinted;
  // Collects every row on the hinted page, since vacuum can free the page only when nothing live
  // is left on it.
  for (RowId r : heap_row_ids(*db.ex->tx_manager, first, kNoTransaction)) {
    if (r.page == hinted) on_hinted.push_back(r);
  }
  ASSERT_FALSE(on_hinted.empty());
  delete_versions(*db.ex, on_hinted);
  ASSERT_EQ(db.run("vacuum"), (Answers{"Ok \"vacuum\""}));
  // Both records of where to insert next must let go of the freed page. A row put there would lie
  // outside the chain, where a heap walk never finds it.
  EXPECT_FALSE(db.ex->insert_hint && std::get<1>(*db.ex->insert_hint) == hinted);
  EXPECT_NE(db.ex->committed_catalog.at("Users").last_data_page, hinted);

  insert_users(db, 100, 102);
  std::unordered_set<uint32_t> chain;
  for (uint32_t page = first; page != 0;) {
    chain.insert(page);
    auto link = db.ex->tx_manager->page_slots_and_link(page);
    ASSERT_TRUE(link);
    page = link->second;
  }
  for (int id = 100; id <= 102; ++id) {
    const std::vector<RowId> found = rows_of_id(*db.ex, id);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(chain.contains(found.front().page)) << id;
  }
  // With 10 rows on the hinted page, for example, 60 - 10 + 3 gives 53.
  const std::size_t expected = 60 - on_hinted.size() + 3;
  EXPECT_EQ(visible_rows(*db.ex), expected);
  expect_sound_now_and_after_reopen(db);
  EXPECT_EQ(visible_rows(*db.ex), expected);
}

// A database whose vacuum has pages to free: rows on several pages, every
// other page emptied.
void prepare_sparse(Executor& ex) {
  // Runs in a child process, where a failed assertion would not reach the parent, so trouble ends
  // the child with a code: 9 for a statement, 7 for a transaction step, 8 in the callers for the
  // open.
  auto run_or_exit = [&](const std::string& script) {
    for (const StatementResult& r : run_script(ex, script)) {
      if (std::holds_alternative<StatementResult::Error>(r.v)) _exit(9);
    }
  };
  run_or_exit(std::string(kUsers));
  for (int id = 1; id <= 150; ++id) run_or_exit(insert_user(id, 200));
  const uint32_t first = ex.committed_catalog.at("Users").first_data_page;
  std::vector<RowId> doomed;
  for (RowId r : heap_row_ids(*ex.tx_manager, first, kNoTransaction)) {
    // The first page and the odd-numbered ones keep their rows, so survivors remain for the checks
    // after the crash.
    if (r.page != first && r.page % 2 == 0) doomed.push_back(r);
  }
  TransactionManager& m = *ex.tx_manager;
  auto tx = m.begin_transaction();
  if (!tx) _exit(7);
  for (RowId r : doomed) {
    if (!m.delete_record(*tx, r.page, r.slot)) _exit(7);
  }
  if (!m.commit_transaction(*tx)) _exit(7);
}

void expect_sound_after_crash(const std::string& path, std::size_t min_rows) {
  Db db;
  // The constructor has already opened a file in its own directory. With path replaced, open puts
  // an executor for the crashed file in its place, and later reopens follow path too.
  db.path = path;
  db.open();
  expect_chains_sound(*db.ex);
  expect_indexes_match_rows(*db.ex);
  EXPECT_GE(visible_rows(*db.ex), min_rows);
  // The database goes on: a vacuum and more rows, then a clean reopen.
  EXPECT_EQ(db.run("vacuum"), (Answers{"Ok \"vacuum\""}));
  insert_users(db, 1000, 1010);
  expect_sound_now_and_after_reopen(db);
}

TEST(VacuumCrash, CrashRightAfterTheFirstPageIsFreed) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "vacuum full" : "vacuum");
    // Belongs to the parent, so the file outlives the child that dies with it open.
    TempDir dir;
    const std::string path = dir.file("db.zok");
    const ChildOutcome out = run_in_child([&] {
      auto ex = open_executor(path, std::nullopt);
      if (!ex) _exit(8);
      prepare_sparse(**ex);
      // Set after the preparation and on the thread that runs the vacuum, so that the first
      // passage counted is the vacuum's own.
      set_thread_crash_override(std::string(kFaultCompactHeapFree), 1);
      (void)(full ? vacuum_full(**ex) : vacuum(**ex));
      _exit(3);  // not reached: the crash point ends the process
    });
    // A child that left through one of its exit codes did not crash and fails here; the text on
    // stderr then proves that the signal came from this crash point.
    ASSERT_TRUE(out.signaled) << out.stderr_text;
    EXPECT_NE(out.stderr_text.find("ZOK_CRASH:compact_heap_free"), std::string::npos) << out.stderr_text;
    expect_sound_after_crash(path, 1);
  }
}

// SIGKILL at a seeded passage of the log appends, the index page writes or
// the closing checkpoint's page writes inside VACUUM: whatever step it
// lands on, the reopened file is sound.
TEST(VacuumCrash, KilledAtRandomStepsOfVacuum) {
  // The fixed seed draws the same passages on every run, so a failing round can be repeated.
  std::mt19937 rng(2612);
  int killed = 0;
  for (int round = 0; round < 8; ++round) {
    const bool full = round % 2 == 1;
    // Rounds 0 to 3 stop at log appends, 4 and 5 at index pages, 6 and 7 at the checkpoint. Odd
    // rounds are full, so each point meets both kinds of vacuum.
    const char* point = round < 4 ? "wal_append" : round < 6 ? "persist_index_page" : "checkpoint_mid_flush";
    // Passages count from 1: a draw of 64 in an early round gives 1 + 64 % 30 = 5.
    const uint64_t passage = 1 + rng() % (round < 4 ? 30 : 4);
    SCOPED_TRACE(fmt::format("{} at {}:{}", full ? "vacuum full" : "vacuum", point, passage));
    TempDir dir;
    const std::string path = dir.file("db.zok");
    const KillOutcome out = kill_where_paused([&] {
      auto ex = open_executor(path, std::nullopt);
      if (!ex) _exit(8);
      prepare_sparse(**ex);
      set_thread_crash_pause(point, passage, [] { pause_for_kill(); });
      (void)(full ? vacuum_full(**ex) : vacuum(**ex));
      clear_thread_crash_pause();
      _exit(0);
    });
    // A vacuum may pass the point fewer times than the number drawn. The child then finishes with
    // 0, which is allowed, and the file still has to be sound.
    if (out.killed_at_pause) {
      ++killed;
    } else {
      EXPECT_TRUE(out.ended.exited) << "child ended otherwise";
      EXPECT_EQ(out.ended.exit_code, 0);
    }
    expect_sound_after_crash(path, 1);
  }
  // At most two of the eight rounds may miss their kill, or the test would prove little about
  // crashes.
  EXPECT_GE(killed, 6);
}

TEST(AnalyzeReopen, StatisticsOutliveAnAbortAndAReopen) {
  Db db;
  ASSERT_EQ(db.run("create schema Plain =\n    id int64\n    name text"), (Answers{"Affected 1"}));
  ASSERT_EQ(db.run("insert Plain =\n    id = 1\n    name = a"), (Answers{"Affected 1"}));
  ASSERT_EQ(db.run(kUsers), (Answers{"Affected 1", "Affected 1"}));
  insert_users(db, 1, 5);
  EXPECT_EQ(db.run("begin"), (Answers{"Ok \"begin\""}));
  // Analyzed inside a transaction that is then aborted; the result must stay all the same.
  EXPECT_EQ(db.run("analyze Users"), (Answers{"Affected 1"}));
  EXPECT_EQ(db.run("abort"), (Answers{"Ok \"abort\""}));
  EXPECT_EQ(db.run("analyze Plain"), (Answers{"Affected 1"}));
  EXPECT_EQ(db.run("analyze Nope"), (Answers{"Error \"schema not found\""}));
  // A copy, because the reopen destroys the executor that owns the original. The failed analyze of
  // Nope adds nothing, so there are two entries.
  const NameMap<Statistics> before = db.ex->stats;
  ASSERT_EQ(before.size(), 2u);
  db.reopen();
  EXPECT_EQ(db.ex->stats, before);
  // Ids 1 to 5 are all different, giving five distinct values and five histogram entries.
  EXPECT_EQ(db.ex->stats.at("Users").distinct.at("id"), 5u);
  EXPECT_EQ(db.ex->stats.at("Users").histogram.at("id").size(), 5u);
  expect_indexes_match_rows(*db.ex);
}

}  // namespace
}  // namespace zok::test
