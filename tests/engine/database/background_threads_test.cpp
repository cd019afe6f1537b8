// The database's own threads, on real databases: names, periods and pauses,
// skipped turns while the lock is held, the close beside a turn in flight, a
// thread the OS refuses, a fatal failure inside a turn, and background work
// beside an open transaction. No timing assertions: every wait is bounded
// and watches the threads' counters or the files.
#include "engine/database/database.h"
#include "fault/fault.h"
#include "platform/file.h"
#include "support/child_process.h"
#include "support/index_oracle.h"
#include "support/temp_dir.h"
#include "wal/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Connection A writes inside one transaction while every thread works at
// its shortest period: pages of uncommitted rows are written, checkpoints
// cut the log beside it, and gc turns come and go.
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
    for (int i = 0; i < 10; ++i) run_on_default_session(*db, insert_text(i));
    Connection a(db, take_session_id(*db));
    run_on_connection(a, "begin");
    for (int i = 100; i < 1100; ++i) run_on_connection(a, insert_text(i));
    BackgroundCounters& c = db->background_counters;
    const uint64_t turns[3] = {load(c.gc.turns), load(c.bgwriter.turns), load(c.checkpointer.turns)};
    ASSERT_TRUE(eventually([&] {
      return load(c.gc.turns) >= turns[0] + 2 && load(c.bgwriter.turns) >= turns[1] + 3 &&
             load(c.checkpointer.turns) >= turns[2] + 2;
    }));
    run_on_connection(a, commit ? "commit" : "abort");
    const std::size_t expected = commit ? 1010 : 10;
    EXPECT_EQ(row_count(*db), expected);
    // Each index answers alone: the key, the unique name, the covering tag.
    EXPECT_EQ(row_count(*db, "\nfilter .id = 500"), commit ? 1u : 0u);
    EXPECT_EQ(row_count(*db, "\nfilter .name = n500"), commit ? 1u : 0u);
    EXPECT_EQ(row_count(*db, "\nfilter .tag = t3"), commit ? 144u : 1u);
    expect_oracle_holds(*db);
    if (!commit) {
      // New rows may take the aborted rows' slots; each is found exactly.
      for (int i = 2000; i < 2100; ++i) run_on_default_session(*db, insert_text(i));
      EXPECT_EQ(row_count(*db), 110u);
      EXPECT_EQ(row_count(*db, "\nfilter .name = n2050"), 1u);
      expect_oracle_holds(*db);
    }
    a.shared.reset();
    db.reset();
    auto again = open_with(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(row_count(*again), commit ? 1010u : 110u);
    EXPECT_EQ(row_count(*again, "\nfilter .name = n500"), commit ? 1u : 0u);
    expect_oracle_holds(*again);
  }
}

}  // namespace
}  // namespace zok::test
