#include "engine/database/database.h"
#include "engine/executor/script.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zok::test {
namespace {

std::shared_ptr<DatabaseShared> open_or_fail(const std::string& path) {
  auto db = open_database(path, std::nullopt);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return db ? std::move(*db) : nullptr;
}

// The rows' "name" values of a select, in order; an error as "error: …".
std::vector<std::string> names_of(const std::vector<StatementResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    if (const auto* e = std::get_if<StatementResult::Error>(&r.v)) out.push_back("error: " + e->message);
    if (const auto* rows = std::get_if<StatementResult::Rows>(&r.v)) {
      for (const auto& row : rows->rows) {
        const Value* v = result_row_get(row, "name");
        const std::string* text = v ? v->get_if<std::string>() : nullptr;
        out.push_back(text ? *text : "?");
      }
    }
  }
  return out;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kSchema =
    "create schema Users =\n    id int64\n    name text\nindex by id\ncreate index Users by name";

TEST(ScriptRouting, OnlyReadOnlyScriptsOutsideATransactionTakeTheReadOnlyRoad) {
  TempDir dir;
  auto db = open_or_fail(dir.file("db.zok"));
  ASSERT_TRUE(db);
  run_on_default_session(*db, kSchema);
  struct Case {
    const char* script;
    ScriptRoad road;
  };
  const Case cases[] = {
      {"select Users = id, name\nfilter .id = 1", ScriptRoad::ReadOnly},
      {"print a\nselect Users = id", ScriptRoad::ReadOnly},
      {"explain select Users = id", ScriptRoad::ReadOnly},
      {"select Users = id\ninsert Users =\n    id = 9\n    name = Z", ScriptRoad::Exclusive},
      {"select Users = ", ScriptRoad::Exclusive},
      {"sql SELECT id FROM Users", ScriptRoad::Exclusive},
      {"analyze Users", ScriptRoad::Exclusive},
      {"", ScriptRoad::Exclusive},
  };
  for (const Case& c : cases) {
    run_on_default_session(*db, c.script);
    EXPECT_EQ(last_script_road_for_test(), c.road) << c.script;
  }
  run_on_default_session(*db, "begin");
  run_on_default_session(*db, "select Users = id");
  EXPECT_EQ(last_script_road_for_test(), ScriptRoad::Exclusive);
  run_on_default_session(*db, "abort");
}

TEST(Connections, AnOpenTransactionIsSeenOnlyByItsOwnConnectionUntilCommit) {
  TempDir dir;
  auto db = open_or_fail(dir.file("db.zok"));
  ASSERT_TRUE(db);
  run_on_default_session(*db, kSchema);
  Connection a(db, take_session_id(*db));
  Connection b(db, take_session_id(*db));
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(b.id, 2u);
  run_on_connection(a, "begin");
  run_on_connection(a, "insert Users =\n    id = 1\n    name = Ann");
  const char* by_key = "select Users = name\nfilter .id = 1";
  const char* by_index = "select Users = name\nfilter .name = Ann";
  EXPECT_EQ(names_of(run_on_connection(a, by_key)), std::vector<std::string>{"Ann"});
  EXPECT_EQ(names_of(run_on_connection(a, by_index)), std::vector<std::string>{"Ann"});
  for (const char* script : {by_key, by_index, "select Users = name"}) {
    EXPECT_TRUE(names_of(run_on_connection(b, script)).empty()) << script;
    EXPECT_TRUE(names_of(run_on_default_session(*db, script)).empty()) << script;
  }
  run_on_connection(a, "commit");
  EXPECT_EQ(names_of(run_on_connection(b, by_index)), std::vector<std::string>{"Ann"});
  EXPECT_EQ(names_of(run_on_default_session(*db, by_key)), std::vector<std::string>{"Ann"});
}

TEST(Connections, DropRollsBackAnOpenTransactionAndWithoutOneTakesNoDatabaseLock) {
  TempDir dir;
  auto db = open_or_fail(dir.file("db.zok"));
  ASSERT_TRUE(db);
  run_on_default_session(*db, kSchema);
  {
    Connection a(db, take_session_id(*db));
    run_on_connection(a, "begin\ninsert Users =\n    id = 1\n    name = Ann");
    drop_connection(a);
  }
  EXPECT_TRUE(names_of(run_on_default_session(*db, "select Users = name")).empty());
  // Another holder of the exclusive lock does not hold up a drop with
  // nothing to roll back.
  Connection idle(db, take_session_id(*db));
  auto held = db->executor_lock.lock();
  std::thread dropper([&] { drop_connection(idle); });
  dropper.join();
  held.release();
}

TEST(Connections, ABatchRunsEveryScriptInOrderUnderOneLock) {
  TempDir dir;
  auto db = open_or_fail(dir.file("db.zok"));
  ASSERT_TRUE(db);
  Connection c(db, take_session_id(*db));
  auto results = run_batch_on_connection(c, {"print a", "drop schema X", "print b\nprint c"});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(std::get<StatementResult::Ok>(results[0].v).message, "a");
  EXPECT_TRUE(std::holds_alternative<StatementResult::Error>(results[1].v));
  EXPECT_EQ(std::get<StatementResult::Ok>(results[3].v).message, "c");
  // The session's transaction spans the scripts of a batch.
  run_batch_on_connection(c, {"begin", kSchema, "insert Users =\n    id = 4\n    name = Dan"});
  EXPECT_TRUE(c.session.lock()->current_tx.has_value());
  EXPECT_EQ(names_of(run_on_connection(c, "select Users = name")), std::vector<std::string>{"Dan"});
  drop_connection(c);
}

TEST(DatabaseClose, TheDefaultSessionsOpenTransactionIsRolledBackBeforeTheIndexesAreWritten) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  {
    auto db = open_or_fail(path);
    ASSERT_TRUE(db);
    run_on_default_session(*db, kSchema);
    run_on_default_session(*db, "insert Users =\n    id = 1\n    name = Ann");
    run_on_default_session(*db, "begin");
    for (int i = 2; i <= 6; ++i) {
      run_on_default_session(*db, "insert Users =\n    id = " + std::to_string(i) + "\n    name = Lost");
    }
  }
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(names_of(run_on_default_session(*db, "select Users = name")), std::vector<std::string>{"Ann"});
  EXPECT_TRUE(names_of(run_on_default_session(*db, "select Users = name\nfilter .name = Lost")).empty());
  EXPECT_TRUE(names_of(run_on_default_session(*db, "select Users = name\nfilter .id = 3")).empty());
  // New rows take the emptied slots; lookups find exactly them.
  for (int i = 2; i <= 6; ++i) {
    run_on_default_session(*db, "insert Users =\n    id = " + std::to_string(i + 10) + "\n    name = N" +
                                    std::to_string(i));
  }
  for (int i = 2; i <= 6; ++i) {
    const std::string n = "N" + std::to_string(i);
    EXPECT_EQ(names_of(run_on_default_session(*db, "select Users = name\nfilter .id = " + std::to_string(i + 10))),
              std::vector<std::string>{n});
    EXPECT_EQ(names_of(run_on_default_session(*db, "select Users = name\nfilter .name = " + n)),
              std::vector<std::string>{n});
  }
}

TEST(DatabaseClose, ThePoisonedLockLeavesBothFilesUnchanged) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  run_on_default_session(*db, kSchema);
  run_on_default_session(*db, "insert Users =\n    id = 1\n    name = Ann");
  const std::string data = file_bytes(path);
  const std::string log = file_bytes(dir.file("db.zok-wal"));
  db->executor_lock.poison_for_test();
  db.reset();
  EXPECT_EQ(file_bytes(path), data);
  EXPECT_EQ(file_bytes(dir.file("db.zok-wal")), log);
  auto again = open_or_fail(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(names_of(run_on_default_session(*again, "select Users = name\nfilter .id = 1")),
            std::vector<std::string>{"Ann"});
}

TEST(DatabaseClose, TheLastReleaseWaitsForARunningTurnAndClosesOnTheReleasingThread) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  std::atomic<bool> in_turn{false};
  std::atomic<bool> let_go{false};
  std::atomic<bool> turn_done{false};
  ASSERT_TRUE(db->start_worker("zok-test", std::chrono::milliseconds(1), [&](DatabaseShared& shared) {
    if (turn_done) return;
    auto held = shared.executor_lock.try_lock();
    if (!held) return;
    in_turn = true;
    while (!let_go) std::this_thread::yield();
    turn_done = true;
  }));
  while (!in_turn) std::this_thread::yield();
  std::atomic<bool> released{false};
  std::thread::id releaser_id;
  std::thread releaser([&] {
    releaser_id = std::this_thread::get_id();
    db.reset();
    released = true;
  });
  EXPECT_FALSE(released.load());  // the turn still holds the lock
  let_go = true;
  releaser.join();
  EXPECT_TRUE(turn_done.load());
  EXPECT_EQ(last_close_thread_for_test(), releaser_id);
  // Closed and unlocked: the file opens again at once.
  EXPECT_TRUE(open_or_fail(path));
}

TEST(DatabaseLock, ASecondOpenOfTheSameFileFailsUnderAnyNameAndChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  run_on_default_session(*db, kSchema);
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_symlink(path, dir.file("link.zok"));
  const std::string data = file_bytes(path);
  const std::string log = file_bytes(dir.file("db.zok-wal"));
  for (const std::string& other : {path, dir.file("link.zok"), dir.file("sub/../db.zok")}) {
    auto second = open_database(other, std::nullopt);
    ASSERT_FALSE(second) << other;
    EXPECT_EQ(second.error().message,
              "database file " + other + " is already open (locked by this or another process)");
  }
  EXPECT_EQ(file_bytes(path), data);
  EXPECT_EQ(file_bytes(dir.file("db.zok-wal")), log);
  db.reset();
  EXPECT_TRUE(open_or_fail(dir.file("link.zok")));
}

}  // namespace
}  // namespace zok::test
