#include "engine/database/database.h"
#include "engine/executor/script.h"
#include "support/child_process.h"
#include "support/index_oracle.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The "name" of every row a fresh reader sees (the committed rows), sorted.
std::vector<std::string> committed_names(DatabaseShared& db, std::string_view schema_name) {
  auto guard = db.executor_lock.lock();
  Executor& ex = **guard;
  std::vector<std::string> out;
  const TableSchema* schema = find_schema(ex, schema_name);
  if (!schema) return out;
  for (RowId rid : heap_row_ids(*ex.tx_manager, schema->first_data_page, kNoTransaction)) {
    auto row = oracle_detail::stored_version(ex, rid);
    const Value* name = nullptr;
    if (row) {
      for (const auto& [field, value] : *row) {
        if (field == "name") name = &value;
      }
    }
    const std::string* text = name ? name->get_if<std::string>() : nullptr;
    out.push_back(text ? *text : "?");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Entries of each of the schema's trees; with the oracle's checks that every
// entry names a stored version whose own entries include it.
std::vector<std::size_t> index_entry_counts(DatabaseShared& db, const std::string& schema) {
  auto guard = db.executor_lock.lock();
  Executor& ex = **guard;
  std::vector<std::size_t> counts;
  std::vector<std::string> problems;
  if (auto it = ex.index_map.find(schema); it != ex.index_map.end()) {
    for (const auto& [name, tree] : it->second) {
      counts.push_back(oracle_detail::tree_entries(ex, tree.tree, name, problems).size());
    }
  }
  for (const std::string& p : index_oracle_violations(ex)) ADD_FAILURE() << "index oracle: " << p;
  EXPECT_TRUE(problems.empty());
  return counts;
}

std::string only_error(const std::vector<StatementResult>& results) {
  if (results.size() != 1) return "<" + std::to_string(results.size()) + " results>";
  const auto* e = std::get_if<StatementResult::Error>(&results[0].v);
  return e ? e->message : "<not an error>";
}

using Names = std::vector<std::string>;

// Without the background threads, for tests that compare file bytes: a
// page writer turn between two readings would change them.
std::shared_ptr<DatabaseShared> open_without_threads(const std::string& path) {
  BackgroundOptions quiet;
  quiet.refuse_start = [](std::string_view) { return true; };
  auto db = open_database(path, std::nullopt, quiet);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return db ? std::move(*db) : nullptr;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kSchema =
    "create schema Users =\n    id int64\n    name text\nindex by id\ncreate unique index Users by name";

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
      {"selekt Users = id", ScriptRoad::Exclusive},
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
  // A's row is in the shared trees under its transaction, and not in the
  // committed view the other sessions read.
  EXPECT_TRUE(committed_names(*db, "Users").empty());
  EXPECT_TRUE(a.session.lock()->current_tx.has_value());
  EXPECT_FALSE(b.session.lock()->current_tx.has_value());
  run_on_connection(a, "commit");
  EXPECT_EQ(committed_names(*db, "Users"), Names{"Ann"});
  EXPECT_EQ(index_entry_counts(*db, "Users"), (std::vector<std::size_t>{1, 1}));
  // B's insert of the same unique name meets A's committed entry.
  EXPECT_EQ(only_error(run_on_connection(b, "insert Users =\n    id = 2\n    name = Ann")),
            "нарушено unique-ограничение поля 'name'");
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
  EXPECT_TRUE(committed_names(*db, "Users").empty());
  EXPECT_EQ(index_entry_counts(*db, "Users"), (std::vector<std::size_t>{0, 0}));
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
  drop_connection(c);
  EXPECT_EQ(find_schema(**db->executor_lock.lock(), "Users"), nullptr);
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
  EXPECT_EQ(committed_names(*db, "Users"), Names{"Ann"});
  EXPECT_EQ(index_entry_counts(*db, "Users"), (std::vector<std::size_t>{1, 1}));
  // New rows take the emptied slots; every index holds exactly them.
  for (int i = 2; i <= 6; ++i) {
    run_on_default_session(*db, "insert Users =\n    id = " + std::to_string(i + 10) + "\n    name = N" +
                                    std::to_string(i));
  }
  EXPECT_EQ(committed_names(*db, "Users"), (Names{"Ann", "N2", "N3", "N4", "N5", "N6"}));
  EXPECT_EQ(index_entry_counts(*db, "Users"), (std::vector<std::size_t>{6, 6}));
  EXPECT_EQ(only_error(run_on_default_session(*db, "insert Users =\n    id = 40\n    name = N4")),
            "нарушено unique-ограничение поля 'name'");
  EXPECT_EQ(only_error(run_on_default_session(*db, "insert Users =\n    id = 41\n    name = Lost")), "<not an error>");
  EXPECT_EQ(committed_names(*db, "Users").size(), 7u);
}

TEST(DatabaseClose, ThePoisonedLockLeavesBothFilesUnchanged) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  auto db = open_without_threads(path);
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
  // The log brings the committed row back (the indexes come from the
  // open's rebuild after recovery).
  EXPECT_EQ(committed_names(*again, "Users"), Names{"Ann"});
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
  auto db = open_without_threads(path);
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

// The kernel drops a dead holder's lock: a killed process leaves a file
// that opens and recovers its commits.
TEST(DatabaseLock, AHolderKilledMidWorkLeavesAFileThatOpensAndRecovers) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  const KillOutcome outcome = kill_where_paused([&] {
    auto db = open_database(path, std::nullopt);
    if (!db) _exit(3);
    run_on_default_session(**db, kSchema);
    run_on_default_session(**db, "insert Users =\n    id = 1\n    name = Ann");
    pause_for_kill();
  });
  ASSERT_TRUE(outcome.killed_at_pause);
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(committed_names(*db, "Users"), Names{"Ann"});
}

TEST(Keys, NoKeyOutlivesACloseOrAFailedOpenAndNoFileHoldsTheMarkerInTheClear) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::size_t before = live_page_keys_for_test();
  {
    auto db = open_database(path, parse_key_hex(hex));
    ASSERT_TRUE(db) << db.error().message;
    run_on_default_session(**db, kSchema);
    run_on_default_session(**db, "insert Users =\n    id = 1\n    name = MarkerTextInTheClear");
  }
  EXPECT_EQ(live_page_keys_for_test(), before);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(file_bytes(entry.path().string()).find("MarkerTextInTheClear"), std::string::npos) << entry.path();
  }
  const std::optional<PageKey> wrong = parse_key_hex(std::string(63, '0') + "1");
  const std::size_t with_wrong = live_page_keys_for_test();  // the test's own copy
  EXPECT_FALSE(open_database(path, wrong));
  EXPECT_EQ(live_page_keys_for_test(), with_wrong);
  EXPECT_FALSE(open_database(path, std::nullopt));
  EXPECT_EQ(live_page_keys_for_test(), with_wrong);
  auto db = open_database(path, parse_key_hex(hex));
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(committed_names(**db, "Users"), Names{"MarkerTextInTheClear"});
}

// A value the insert path cannot store is its error, not a failure of the
// call: the session and the database go on.
TEST(Parameters, ADocumentWithAKeyTooLongToStoreGetsTheInsertError) {
  TempDir dir;
  auto db = open_or_fail(dir.file("db.zok"));
  ASSERT_TRUE(db);
  Value::Document doc;
  doc.emplace(std::string(70000, 'k'), Value::int64(1));
  NameMap<Value> params;
  params.emplace("p", Value::document(std::move(doc)));
  auto results = run_with_params_on_default_session(*db, "insert T =\n    d = $p", std::move(params));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<StatementResult::Error>(results[0].v));
  EXPECT_EQ(std::get<StatementResult::Ok>(run_on_default_session(*db, "print alive")[0].v).message, "alive");
}

}  // namespace
}  // namespace zok::test
