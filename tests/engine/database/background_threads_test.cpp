// The database's own threads, on real databases: names, periods and pauses,
// skipped turns while the lock is held, the close beside a turn in flight, a
// thread the OS refuses, a fatal failure inside a turn, and background work
// beside an open transaction. No timing assertions: every wait is bounded
// and watches the threads' counters or the files.
#include "engine/database/database.h"
#include "engine/executor/executor_fixture.h"
#include "fault/fault.h"
#include "platform/file.h"
#include "support/child_process.h"
#include "support/index_oracle.h"
#include "support/temp_dir.h"
#include "wal/reader.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace zok::test {
namespace {

using std::chrono::milliseconds;

// Polls `done` until it holds or a generous bound passes; the bound only
// keeps a broken build from hanging.
bool eventually(const std::function<bool()>& done, milliseconds bound = milliseconds(60'000)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

uint64_t load(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// The names the OS holds for this process's threads.
std::multiset<std::string> os_thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

std::size_t zok_threads() {
  std::size_t n = 0;
  for (const std::string& name : os_thread_names()) n += name.rfind("zok-", 0) == 0;
  return n;
}

std::shared_ptr<DatabaseShared> open_with(const std::string& path, const BackgroundOptions& options = {}) {
  auto db = open_database(path, std::nullopt, options);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return db ? std::move(*db) : nullptr;
}

constexpr const char* kSchema =
    "create schema Items =\n    id int64\n    name text\n    tag text\nindex by id\n"
    "create unique index Items by name\ncreate index Items by tag include id";

std::string insert_text(int id) {
  return "insert Items =\n    id = " + std::to_string(id) + "\n    name = n" + std::to_string(id) +
         "\n    tag = t" + std::to_string(id % 7);
}

std::size_t row_count(DatabaseShared& db, const std::string& filter = "") {
  auto results = run_on_default_session(db, "select Items = id" + filter);
  if (results.size() != 1) return SIZE_MAX;
  const auto* rows = std::get_if<StatementResult::Rows>(&results[0].v);
  return rows ? rows->rows.size() : SIZE_MAX;
}

void expect_oracle_holds(DatabaseShared& db) {
  auto ex = db.executor_lock.lock();
  expect_indexes_match_rows(**ex);
}

TEST(BackgroundThreads, TheThreeRunUnderTheirNamesAndAreGoneAfterTheClose) {
  TempDir dir;
  auto db = open_with(dir.file("db.zok"));
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->background_counters.gc.started);
  EXPECT_TRUE(db->background_counters.bgwriter.started);
  EXPECT_TRUE(db->background_counters.checkpointer.started);
  // The OS keeps 15 bytes of "zok-checkpointer".
  ASSERT_TRUE(eventually([] {
    auto names = os_thread_names();
    return names.count("zok-gc") == 1 && names.count("zok-bgwriter") == 1 && names.count("zok-checkpointe") == 1;
  }));
  db.reset();
  EXPECT_EQ(zok_threads(), 0u);
}

TEST(BackgroundThreads, APausedPageWriterWritesNothingAndResumesWhenSetAgain) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  BackgroundOptions paused;
  paused.bgwriter_interval_ms = 0;
  paused.checkpointer_interval_secs = 0;
  auto db = open_with(path, paused);
  ASSERT_TRUE(db);
  run_on_default_session(*db, kSchema);
  for (int i = 0; i < 50; ++i) run_on_default_session(*db, insert_text(i));
  // From one paused wake on, no turn of the writer can be in flight.
  const ThreadCounters& writer = db->background_counters.bgwriter;
  const uint64_t seen = load(writer.paused);
  ASSERT_TRUE(eventually([&] { return load(writer.paused) > seen; }));
  const uint64_t turns = load(writer.turns);
  arm_file_faults(path, FileFaultPlan{});
  // Five more looks at the setting: a full second paused.
  const uint64_t armed_at = load(writer.paused);
  ASSERT_TRUE(eventually([&] { return load(writer.paused) >= armed_at + 5; }));
  EXPECT_EQ(file_fault_counts(path).writes, 0u);
  EXPECT_EQ(load(writer.turns), turns);

  db->bgwriter_interval_ms = 200;
  EXPECT_TRUE(eventually([&] { return file_fault_counts(path).writes > 0 && load(writer.turns) > turns; }));
  disarm_file_faults(path);
  EXPECT_EQ(row_count(*db), 50u);
}

TEST(BackgroundThreads, TheCheckpointerTrimsTheLogAtOneSecondAndLeavesItAloneAtZero) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  const std::string log = wal_path_for_database(path);
  BackgroundOptions paused;
  paused.checkpointer_interval_secs = 0;
  auto db = open_with(path, paused);
  ASSERT_TRUE(db);
  run_on_default_session(*db, kSchema);
  for (int i = 0; i < 200; ++i) run_on_default_session(*db, insert_text(i));
  const uint64_t grown = std::filesystem::file_size(log);
  ASSERT_GT(grown, 0u);
  const ThreadCounters& checkpointer = db->background_counters.checkpointer;
  // Two paused looks (five seconds apart): nothing ran and the log stayed.
  ASSERT_TRUE(eventually([&] { return load(checkpointer.paused) >= 2; }));
  EXPECT_EQ(load(checkpointer.turns), 0u);
  EXPECT_EQ(std::filesystem::file_size(log), grown);

  db->checkpointer_interval_secs = 1;
  ASSERT_TRUE(eventually([&] { return load(checkpointer.turns) >= 1; }));
  EXPECT_LT(std::filesystem::file_size(log), grown);
  EXPECT_EQ(row_count(*db), 200u);
  db.reset();
  auto again = open_with(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(row_count(*again), 200u);
  expect_oracle_holds(*again);
}

// Held exclusive (a script) or shared (a reader) across several periods:
// every thread finds it taken and skips, none waits; afterwards turns come.
TEST(BackgroundThreads, NoTurnRunsWhileAnyoneHoldsTheLockAndTurnsResumeAfterwards) {
  TempDir dir;
  std::atomic<uint64_t> gc_work_runs{0};
  BackgroundOptions options;
  options.gc_period = milliseconds(1);
  options.gc_work = [&](Executor&) { gc_work_runs.fetch_add(1); };
  options.bgwriter_interval_ms = 1;
  options.checkpointer_interval_secs = 1;
  auto db = open_with(dir.file("db.zok"), options);
  ASSERT_TRUE(db);
  BackgroundCounters& c = db->background_counters;

  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    // Read once the lock is held: a turn in flight may still count itself.
    uint64_t runs = 0;
    uint64_t turns[3] = {};
    uint64_t busy[3] = {};
    auto while_held = [&](const std::function<void()>& body) {
      if (exclusive) {
        auto writer = db->executor_lock.lock();
        body();
      } else {
        auto reader = db->executor_lock.lock_shared();
        ASSERT_TRUE(reader);
        body();
      }
    };
    while_held([&] {
      runs = gc_work_runs.load();
      turns[0] = load(c.gc.turns), turns[1] = load(c.bgwriter.turns), turns[2] = load(c.checkpointer.turns);
      busy[0] = load(c.gc.busy), busy[1] = load(c.bgwriter.busy), busy[2] = load(c.checkpointer.busy);
      ASSERT_TRUE(eventually([&] {
        return load(c.gc.busy) >= busy[0] + 5 && load(c.bgwriter.busy) >= busy[1] + 5 &&
               load(c.checkpointer.busy) >= busy[2] + 2;
      }));
      EXPECT_EQ(load(c.gc.turns), turns[0]);
      EXPECT_EQ(load(c.bgwriter.turns), turns[1]);
      EXPECT_EQ(load(c.checkpointer.turns), turns[2]);
      EXPECT_EQ(gc_work_runs.load(), runs);
    });
    EXPECT_TRUE(eventually([&] {
      return load(c.gc.turns) > turns[0] && load(c.bgwriter.turns) > turns[1] &&
             load(c.checkpointer.turns) > turns[2];
    }));
    EXPECT_GT(gc_work_runs.load(), runs);
  }
}

TEST(BackgroundThreads, TheCloseWaitsForACheckpointInFlightThenEveryThreadIsGone) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  std::atomic<bool> in_turn{false};
  std::atomic<bool> let_go{false};
  std::atomic<bool> finished{false};
  BackgroundOptions options;
  options.checkpoint_work = [&](Executor& ex) {
    if (finished) return;
    in_turn = true;
    while (!let_go) std::this_thread::yield();
    background_checkpoint(ex);
    finished = true;
  };
  // Paused until the rows are in: the turn holds the lock until let go.
  options.checkpointer_interval_secs = 0;
  auto db = open_with(path, options);
  ASSERT_TRUE(db);
  run_on_default_session(*db, kSchema);
  for (int i = 0; i < 20; ++i) run_on_default_session(*db, insert_text(i));
  db->checkpointer_interval_secs = 1;
  ASSERT_TRUE(eventually([&] { return in_turn.load(); }));

  std::atomic<bool> released{false};
  std::thread::id releaser_id;
  std::thread releaser([&] {
    releaser_id = std::this_thread::get_id();
    db.reset();
    released = true;
  });
  // The turn holds the lock, so the close cannot have run yet.
  EXPECT_FALSE(released.load());
  let_go = true;
  releaser.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(last_close_thread_for_test(), releaser_id);
  EXPECT_EQ(zok_threads(), 0u);
  auto again = open_with(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(row_count(*again), 20u);
}

TEST(BackgroundThreads, AThreadRefusedAtStartLeavesTheDatabaseWorking) {
  for (std::string_view refused : {kGcThreadName, kBgwriterThreadName, kCheckpointerThreadName}) {
    SCOPED_TRACE(std::string(refused));
    TempDir dir;
    BackgroundOptions options;
    options.refuse_start = [&](std::string_view name) { return name == refused; };
    auto db = open_with(dir.file("db.zok"), options);
    ASSERT_TRUE(db);
    const BackgroundCounters& c = db->background_counters;
    EXPECT_EQ(c.gc.started.load(), refused != kGcThreadName);
    EXPECT_EQ(c.bgwriter.started.load(), refused != kBgwriterThreadName);
    EXPECT_EQ(c.checkpointer.started.load(), refused != kCheckpointerThreadName);
    run_on_default_session(*db, kSchema);
    for (int i = 0; i < 10; ++i) run_on_default_session(*db, insert_text(i));
    EXPECT_EQ(row_count(*db), 10u);
    ASSERT_TRUE(eventually([] { return zok_threads() == 2; }));
    EXPECT_EQ(os_thread_names().count(std::string(refused).substr(0, kOsThreadNameMax)), 0u);
    expect_oracle_holds(*db);
  }
}

// The checkpointer dies at a crash point inside its flush; the host thread
// never checkpoints. Only that thread ends; the next call that takes the
// lock ends the process; the log brings every commit back.
TEST(BackgroundThreads, AFatalFailureInATurnEndsOnlyThatThreadAndTheNextCallEndsTheProcess) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  constexpr int kRows = 40;
  const ChildOutcome outcome = run_in_child([&] {
    // Set before any thread starts: the checkpointer reads the environment
    // at its crash point, and a later setenv would race that read. Nothing
    // before the checkpointer's turn passes that point.
    setenv(kCrashEnvVar, "checkpoint_mid_flush:1", 1);
    BackgroundOptions paused;
    paused.bgwriter_interval_ms = 0;
    paused.checkpointer_interval_secs = 0;
    auto opened = open_database(path, std::nullopt, paused);
    if (!opened) _exit(3);
    DatabaseShared& db = **opened;
    run_on_default_session(db, kSchema);
    for (int i = 0; i < kRows; ++i) run_on_default_session(db, insert_text(i));
    db.checkpointer_interval_secs = 1;
    if (!eventually([&] { return db.background_counters.checkpointer.ended_by_fatal.load(); })) _exit(4);
    if (!db.executor_lock.is_poisoned()) _exit(5);
    std::fputs("checkpointer ended, process alive\n", stderr);
    std::fflush(stderr);
    run_on_default_session(db, "select Items = id");
    _exit(6);  // not reached: the poisoned lock ends the process
  });
  ASSERT_TRUE(outcome.signaled) << "exit " << outcome.exit_code << ": " << outcome.stderr_text;
  EXPECT_EQ(outcome.signal, SIGABRT);
  EXPECT_NE(outcome.stderr_text.find("checkpointer ended, process alive"), std::string::npos);
  EXPECT_NE(outcome.stderr_text.find("ZokDatabase rwlock poisoned"), std::string::npos) << outcome.stderr_text;
  auto db = open_with(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(row_count(*db), static_cast<std::size_t>(kRows));
  expect_oracle_holds(*db);
}

// The rows of Items by id: (name, tag).
using ItemRows = std::map<int, std::pair<std::string, std::string>>;

// What a select of id, name and tag answered, by id; an id answered twice
// or an answer that is no set of rows gives an entry under -1.
ItemRows item_rows(DatabaseShared& db, const std::string& filter = "") {
  ItemRows out;
  auto results = run_on_default_session(db, "select Items = id, name, tag" + filter);
  const auto* rows = results.size() == 1 ? std::get_if<StatementResult::Rows>(&results[0].v) : nullptr;
  if (!rows) return {{-1, {"no rows", ""}}};
  for (const ResultRow& row : rows->rows) {
    const Value* id = result_row_get(row, "id");
    const Value* name = result_row_get(row, "name");
    const Value* tag = result_row_get(row, "tag");
    const int64_t* n = id ? id->get_if<int64_t>() : nullptr;
    const std::string* a = name ? name->get_if<std::string>() : nullptr;
    const std::string* t = tag ? tag->get_if<std::string>() : nullptr;
    if (!n || !a || !t || !out.emplace(static_cast<int>(*n), std::pair{*a, *t}).second) out[-1] = {"bad row", ""};
  }
  return out;
}

// Every row by a scan, and every tenth row, each retired name and each tag
// through its own index.
void expect_items(DatabaseShared& db, const ItemRows& want, const std::set<std::string>& retired) {
  EXPECT_EQ(item_rows(db), want);
  std::map<std::string, ItemRows> by_tag;
  for (const auto& [id, fields] : want) {
    by_tag[fields.second].emplace(id, fields);
    if (id % 10 != 0) continue;
    const ItemRows one{{id, fields}};
    EXPECT_EQ(item_rows(db, fmt::format("\nfilter .id = {}", id)), one) << id;
    EXPECT_EQ(item_rows(db, fmt::format("\nfilter .name = {}", fields.first)), one) << fields.first;
  }
  for (const std::string& name : retired) {
    EXPECT_EQ(item_rows(db, fmt::format("\nfilter .name = {}", name)), ItemRows{}) << name;
  }
  for (const std::string tag : {"t0", "t3", "t6", "u1", "u4"}) {
    EXPECT_EQ(item_rows(db, fmt::format("\nfilter .tag = {}", tag)), by_tag[tag]) << tag;
  }
}

// Connection A inserts, updates and deletes inside one transaction, its own
// rows and rows committed before it (some of which others rewrote and
// deleted just before, so gc has versions to purge), while every thread
// works at its shortest period: pages of uncommitted versions are written,
// checkpoints cut the log beside it, and gc turns come and go. Midway and at
// the end it waits for turns of each thread.
TEST(BackgroundThreads, WorkBesideAnOpenTransactionKeepsEveryIndexExactAfterCommitOrAbort) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "abort");
    TempDir dir;
    const std::string path = dir.file("db.zok");
    BackgroundOptions options;
    options.gc_period = milliseconds(1000);
    options.gc_work = [](Executor& ex) { ZOK_ASSERT(!ex.session.current_tx); };
    options.bgwriter_interval_ms = 1;
    options.checkpointer_interval_secs = 1;
    auto db = open_with(path, options);
    ASSERT_TRUE(db);
    run_on_default_session(*db, kSchema);
    ItemRows before;
    std::set<std::string> retired_before;
    for (int i = 0; i < 200; ++i) {
      run_on_default_session(*db, insert_text(i));
      before[i] = {"n" + std::to_string(i), "t" + std::to_string(i % 7)};
    }
    // Garbage for gc to purge beside the transaction.
    for (int i = 150; i < 200; ++i) {
      if (i < 190) {
        EXPECT_EQ(describe_all(run_on_default_session(*db, fmt::format("update Items filter .id = {}\nset name = g{}", i, i))),
                  std::vector<std::string>{"Affected 1"});
        retired_before.insert(before[i].first);
        before[i].first = "g" + std::to_string(i);
      } else {
        EXPECT_EQ(describe_all(run_on_default_session(*db, fmt::format("delete Items filter .id = {}", i))),
                  std::vector<std::string>{"Affected 1"});
        retired_before.insert(before[i].first);
        before.erase(i);
      }
    }
    ItemRows after = before;
    std::set<std::string> retired_after = retired_before;
    std::set<std::string> never;  // names only the transaction gave
    Connection a(db, take_session_id(*db));
    ASSERT_EQ(describe_all(run_on_connection(a, "begin")), std::vector<std::string>{"Ok \"begin\""});
    BackgroundCounters& c = db->background_counters;
    auto wait_for_turns = [&] {
      const uint64_t turns[3] = {load(c.gc.turns), load(c.bgwriter.turns), load(c.checkpointer.turns)};
      return eventually([&] {
        return load(c.gc.turns) >= turns[0] + 2 && load(c.bgwriter.turns) >= turns[1] + 3 &&
               load(c.checkpointer.turns) >= turns[2] + 2;
      });
    };
    auto expect_one = [&](const std::string& script) {
      EXPECT_EQ(describe_all(run_on_connection(a, script)), std::vector<std::string>{"Affected 1"}) << script;
    };
    auto rename = [&](int id, int i) {
      const std::string name = "m" + std::to_string(i), tag = "u" + std::to_string(i % 7);
      expect_one(fmt::format("update Items filter .id = {}\nset name = {}\n    tag = {}", id, name, tag));
      retired_after.insert(after[id].first);
      never.insert(name);
      after[id] = {name, tag};
    };
    auto remove = [&](int id, bool by_name) {
      expect_one(by_name ? fmt::format("delete Items filter .name = {}", after[id].first)
                         : fmt::format("delete Items filter .id = {}", id));
      retired_after.insert(after[id].first);
      after.erase(id);
    };
    for (int i = 0; i < 1000; ++i) {
      const int own = 1000 + i;
      switch (i % 5) {
        case 0:
        case 1:
          run_on_connection(a, insert_text(own));
          after[own] = {"n" + std::to_string(own), "t" + std::to_string(own % 7)};
          never.insert(after[own].first);
          break;
        case 2:
          // A row committed before BEGIN, rewritten once or twice.
          rename(i / 5 % 150, i);
          break;
        case 3:
          // Every fourth time a row committed before BEGIN (one of those
          // rewritten before it, which no rename here touches), else the own
          // row inserted three steps ago.
          if (i % 20 == 3 && i / 20 < 40) {
            remove(150 + i / 20, i % 40 == 3);
          } else {
            remove(own - 3, i % 2 == 0);
          }
          break;
        default:
          rename(own - 3, i);  // the own row inserted three steps ago
          break;
      }
      if (i == 499) {
        ASSERT_TRUE(wait_for_turns());
      }
    }
    ASSERT_TRUE(wait_for_turns());
    ASSERT_EQ(describe_all(run_on_connection(a, commit ? "commit" : "abort")),
              std::vector<std::string>{commit ? "Ok \"commit\"" : "Ok \"abort\""});
    const ItemRows& want = commit ? after : before;
    std::set<std::string> retired = commit ? retired_after : retired_before;
    if (!commit) retired.insert(never.begin(), never.end());
    for (const auto& [id, fields] : want) retired.erase(fields.first);
    expect_items(*db, want, retired);
    expect_oracle_holds(*db);
    ItemRows end = want;
    if (!commit) {
      // New rows may take the aborted versions' slots; each is found exactly.
      for (int i = 2000; i < 2100; ++i) {
        run_on_default_session(*db, insert_text(i));
        end[i] = {"n" + std::to_string(i), "t" + std::to_string(i % 7)};
      }
      for (const auto& [id, fields] : end) retired.erase(fields.first);
      expect_items(*db, end, retired);
      expect_oracle_holds(*db);
    }
    a.shared.reset();
    db.reset();
    auto again = open_with(path);
    ASSERT_TRUE(again);
    expect_items(*again, end, retired);
    expect_oracle_holds(*again);
  }
}

}  // namespace
}  // namespace zok::test
