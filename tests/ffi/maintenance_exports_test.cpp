// The maintenance exports through the public header: their answers, the
// refusals beside another connection's open transaction, and the copy a
// backup leaves.
#include "engine/database/database.h"
#include "support/index_oracle.h"
#include "platform/file.h"
#include "support/temp_dir.h"
#include "wal/reader.h"
#include "zok_engine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>

namespace zok::test {
namespace {

// Copies the answer and frees the original, so the tests handle plain strings. A null answer is
// recorded as a failure and becomes "", which the callers can still search and compare.
std::string take(char* answer) {
  EXPECT_NE(answer, nullptr);
  if (!answer) return "";
  std::string text(answer);
  zok_free_str(answer);
  return text;
}

// Gives the table three kinds of index: the one declared with the schema, a unique one, and one
// that carries an extra included column. The maintenance calls then have to keep all of them in
// step with the rows.
constexpr const char* kSchema[] = {"create schema Users =\n    id int64\n    name text\n    age int64\nindex by id",
                                   "create unique index Users by name", "create index Users by age include name"};

// Each test gets its own database file with 20 committed rows. A test may close and reopen db_ as
// long as it stores the new handle there, because TearDown closes whatever db_ holds.
class MaintenanceExports : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("db.zok");
    db_ = zok_open(path_.c_str());
    ASSERT_NE(db_, nullptr);
    for (const char* script : kSchema) ASSERT_EQ(take(zok_run(db_, script)).find("error"), std::string::npos) << script;
    // Names n1 to n20 are distinct, as the unique index demands. Ages are i % 5, so each value
    // from 0 to 4 occurs four times and the age index holds duplicates.
    for (int i = 1; i <= 20; ++i) {
      take(zok_run(db_, fmt::format("insert Users =\n    id = {}\n    name = n{}\n    age = {}", i, i, i % 5).c_str()));
    }
  }
  void TearDown() override {
    // A test that fails to reopen leaves db_ null and stops at its assertion, so there may be
    // nothing to close.
    if (db_) zok_close(db_);
  }
  // Goes past the public header to the engine itself. The executor lock is held until the
  // comparison ends, so code that takes the same lock cannot change rows halfway through.
  void expect_indexes_exact() {
    auto executor = db_->shared->executor_lock.lock();
    expect_indexes_match_rows(**executor);
  }

  TempDir dir_;
  std::string path_;
  ZokDatabase* db_ = nullptr;
};

TEST(MaintenanceExportsNull, NullHandlesAndPathsAnswerNullPointer) {
  // Wrapping the calls in lambdas lets functions with different parameters share one table.
  const std::function<char*()> calls[] = {
      [] { return zok_checkpoint(nullptr); },  [] { return zok_gc(nullptr); },
      [] { return zok_vacuum(nullptr); },      [] { return zok_vacuum_full(nullptr); },
      [] { return zok_backup(nullptr, "x"); },
  };
  for (const auto& call : calls) EXPECT_EQ(take(call()), R"([{"error":"null pointer"}])");
  TempDir dir;
  ZokDatabase* db = zok_open(dir.file("db.zok").c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(take(zok_backup(db, nullptr)), R"([{"error":"null pointer"}])");
  // Needs a live handle: with a null one the answer would be "null pointer" and the path's
  // encoding would not show in it.
  EXPECT_EQ(take(zok_backup(db, "\xff\xfe.zok")), R"([{"error":"backup path is not valid UTF-8"}])");
  zok_close(db);
}

TEST_F(MaintenanceExports, EachAnswersItsObjectAndTheBackupOpensWithTheSameRows) {
  EXPECT_EQ(take(zok_checkpoint(db_)), R"([{"ok":"checkpoint"}])");
  EXPECT_EQ(take(zok_gc(db_)), R"([{"ok":"gc"}])");
  EXPECT_EQ(take(zok_vacuum(db_)), R"([{"ok":"vacuum"}])");
  EXPECT_EQ(take(zok_vacuum_full(db_)), R"([{"ok":"vacuum_full"}])");
  // Runs after all four calls, so it judges their combined effect on the indexes.
  expect_indexes_exact();

  const std::string copy = dir_.file("copy.zok");
  EXPECT_EQ(take(zok_backup(db_, copy.c_str())), R"([{"ok":"backup"}])");
  const std::string select = "select Users = id, name\nfilter .id = 7";
  // Nothing writes between the backup and this select, so the copy must give the same answer.
  const std::string live = take(zok_run(db_, select.c_str()));
  ZokDatabase* other = zok_open(copy.c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(take(zok_run(other, select.c_str())), live);
  // Compares the raw JSON, so the copy must return the same rows in the same order.
  EXPECT_EQ(take(zok_run(other, "select Users = id")), take(zok_run(db_, "select Users = id")));
  zok_close(other);
}

TEST_F(MaintenanceExports, GcAnswersTheFailureOfItsPass) {
  // A committed delete leaves versions for gc to purge, so the pass logs.
  ASSERT_EQ(take(zok_run(db_, "delete Users\nfilter .id < 4")), R"([{"affected":3}])");

  const std::string wal = wal_path_for_database(path_);
  // Armed after the delete has committed, so the fault falls on gc's own log write, and disarmed
  // straight after so that later calls meet a working file.
  arm_file_faults(wal, FileFaultPlan{.fail_write_at = 1});
  const std::string answer = take(zok_gc(db_));
  disarm_file_faults(wal);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the wording
  // of the error is left open.
  EXPECT_EQ(answer.rfind(R"([{"error":")", 0), 0u) << answer;
  // The purge may or may not be in the log: no lookup names an emptied
  // slot, and no new row may take one until a reopen settles it.
  expect_indexes_exact();
  // Id 2 is among the three deleted rows and the name "again" is new, so a duplicate cannot
  // explain this refusal.
  EXPECT_EQ(take(zok_run(db_, "insert Users =\n    id = 2\n    name = again\n    age = 1")).rfind(R"([{"error":")", 0),
            0u);
  zok_close(db_);
  db_ = zok_open(path_.c_str());
  ASSERT_NE(db_, nullptr);
  expect_indexes_exact();
  // An empty result shows both that the delete survived the reopen and that the refused insert
  // left no row. The same insert is then accepted.
  EXPECT_EQ(take(zok_run(db_, "select Users = id\nfilter .id = 2")), R"([{"columns":["id"],"data":[],"format":"columnar"}])");
  EXPECT_EQ(take(zok_run(db_, "insert Users =\n    id = 2\n    name = again\n    age = 1")), R"([{"affected":1}])");
  EXPECT_EQ(take(zok_run(db_, "select Users = name\nfilter .id = 2")),
            R"([{"columns":["name"],"data":[["again"]],"format":"columnar"}])");
  expect_indexes_exact();
}

TEST_F(MaintenanceExports, BesideAnOpenTransactionVacuumAndBackupRefuseAndCheckpointAndGcRun) {
  ZokConnection* conn = zok_connect(db_);
  ASSERT_NE(conn, nullptr);
  take(zok_conn_begin(conn));
  take(zok_conn_run(conn, "insert Users =\n    id = 50\n    name = open\n    age = 2"));

  // The raw string needs the delimiter j because the message itself contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  const std::string refused = R"j([{"error":"vacuum: нельзя при открытой транзакции (сначала commit или abort)"}])j";
  EXPECT_EQ(take(zok_vacuum(db_)), refused);
  EXPECT_EQ(take(zok_vacuum_full(db_)), refused);
  const std::string copy = dir_.file("copy.zok");
  EXPECT_EQ(take(zok_backup(db_, copy.c_str())),
            R"j([{"error":"backup: нельзя при открытой транзакции (сначала commit или abort)"}])j");
  // The refusal must come before the target file is created, so no partial copy is left behind.
  EXPECT_FALSE(std::filesystem::exists(copy));

  EXPECT_EQ(take(zok_checkpoint(db_)), R"([{"ok":"checkpoint"}])");
  EXPECT_EQ(take(zok_gc(db_)), R"([{"ok":"gc"}])");
  EXPECT_EQ(take(zok_conn_commit(conn)).find("error"), std::string::npos);
  // The connection is released before its database is closed further down.
  zok_disconnect(conn);

  // Row 50 was uncommitted while checkpoint and gc ran. Finding it by id and by name, both
  // indexed, shows that they neither lost it nor cut it off from its indexes.
  EXPECT_NE(take(zok_run(db_, "select Users = id\nfilter .id = 50")).find("[50]"), std::string::npos);
  EXPECT_NE(take(zok_run(db_, "select Users = id\nfilter .name = open")).find("[50]"), std::string::npos);
  expect_indexes_exact();
  zok_close(db_);
  db_ = zok_open(path_.c_str());
  ASSERT_NE(db_, nullptr);
  expect_indexes_exact();
}

}  // namespace
}  // namespace zok::test
