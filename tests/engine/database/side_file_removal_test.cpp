// A vector side file that cannot be removed: the change it would outdate is
// not reported as committed (a crash or a failed save would leave the file
// to reload without it), and a close that can neither save nor remove it
// leaves the rebuild mark.
#include "engine/database/database.h"
#include "engine/executor/bulk_insert.h"
#include "engine/executor/script.h"
#include "index/vann.h"
#include "platform/file.h"
#include "storage/data_file.h"
#include "support/child_process.h"
#include "support/index_oracle.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <functional>
#include <set>

namespace zok::test {
namespace {

constexpr std::string_view kSchema =
    "create schema Docs =\n    id int64\n    emb vector\nindex by id\n"
    "create index Docs by emb vector [3]";
constexpr std::string_view kRefusal = "cannot remove the outdated vector index file";

std::vector<float> vector_of(int id) { return {static_cast<float>(id), 1.0f, -0.5f * static_cast<float>(id)}; }

std::string insert_text(int id) {
  const std::vector<float> v = vector_of(id);
  return fmt::format("insert Docs =\n    id = {}\n    emb = [{}, {}, {}]", id, v[0], v[1], v[2]);
}

std::string side_file(const std::string& db_path) { return vann_path(db_path, "Docs", "vec_docs_emb"); }

std::string error_of(const StatementResult& r) {
  const auto* e = std::get_if<StatementResult::Error>(&r.v);
  return e ? e->message : std::string();
}

bool affected(const std::vector<StatementResult>& results) {
  return !results.empty() && std::holds_alternative<StatementResult::Affected>(results.back().v);
}

// The ids a fresh reader sees, and the vector index holding exactly theirs;
// then the index oracle.
void expect_docs(DatabaseShared& db, const std::set<int64_t>& ids) {
  const auto results = run_on_default_session(db, "select Docs = id");
  ASSERT_EQ(results.size(), 1u);
  const auto* rows = std::get_if<StatementResult::Rows>(&results[0].v);
  ASSERT_NE(rows, nullptr) << error_of(results[0]);
  std::set<int64_t> seen;
  for (const ResultRow& row : rows->rows) {
    const Value* id = result_row_get(row, "id");
    ASSERT_NE(id, nullptr);
    ASSERT_NE(id->get_if<int64_t>(), nullptr);
    seen.insert(*id->get_if<int64_t>());
  }
  EXPECT_EQ(seen, ids);
  auto guard = db.executor_lock.lock();
  Executor& ex = **guard;
  const VectorIndex& index = ex.vector_indexes.at("Docs").at("emb");
  std::set<std::vector<float>> held;
  for (const auto& [row, v] : index.vectors) held.insert(v);
  std::set<std::vector<float>> expected;
  for (int64_t id : ids) expected.insert(vector_of(static_cast<int>(id)));
  EXPECT_EQ(held, expected);
  expect_indexes_match_rows(ex);
}

std::shared_ptr<DatabaseShared> open_or_fail(const std::string& path) {
  auto db = open_database(path, std::nullopt);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return db ? std::move(*db) : nullptr;
}

// Docs with row 1, closed: its side file written.
void make_database(const std::string& path) {
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  ASSERT_EQ(run_on_default_session(*db, kSchema).size(), 2u);
  ASSERT_TRUE(affected(run_on_default_session(*db, insert_text(1))));
}

struct Road {
  std::string name;
  // Writes row 2 and answers what the caller is told last.
  std::function<StatementResult(DatabaseShared&)> write;
  // That answer's variant when the write commits.
  std::size_t committed = StatementResult{StatementResult::Affected{}}.v.index();
};

const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"autocommit insert",
       [](DatabaseShared& db) { return run_on_default_session(db, insert_text(2)).back(); }},
      {"session transaction",
       [](DatabaseShared& db) {
         EXPECT_TRUE(affected(run_on_default_session(db, "begin\n" + insert_text(2))));
         return run_on_default_session(db, "commit").back();
       },
       StatementResult{StatementResult::Ok{}}.v.index()},
      {"bulk load",
       [](DatabaseShared& db) {
         auto guard = db.executor_lock.lock();
         Row row;
         row.emplace("id", Value::int64(2));
         row.emplace("emb", Value::vector(vector_of(2)));
         std::vector<Row> rows;
         rows.push_back(std::move(row));
         return insert_rows(**guard, "Docs", std::move(rows), false);
       }},
  };
  return all;
}

TEST(SideFileRemoval, AChangeWhoseSideFileStaysIsRefusedAndTheNextOneCommits) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    TempDir dir;
    const std::string path = dir.file("db.zok");
    make_database(path);
    ASSERT_TRUE(file_exists(side_file(path)));
    {
      auto db = open_or_fail(path);
      ASSERT_TRUE(db);
      arm_file_faults(side_file(path), FileFaultPlan{.fail_removes = true});
      const StatementResult answer = road.write(*db);
      EXPECT_NE(error_of(answer).find(kRefusal), std::string::npos) << error_of(answer);
      EXPECT_TRUE(file_exists(side_file(path)));
      expect_docs(*db, {1});
      disarm_file_faults(side_file(path));
      // Nothing was refused for good: the same write now removes the file
      // and commits.
      const StatementResult again = road.write(*db);
      EXPECT_EQ(again.v.index(), road.committed) << error_of(again);
      EXPECT_FALSE(file_exists(side_file(path)));
      expect_docs(*db, {1, 2});
    }
    auto db = open_or_fail(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(last_open_report_for_test().vector_builds, 0u);
    expect_docs(*db, {1, 2});
  }
}

// The refused write leaves the old file describing the committed rows
// exactly: a crash after it reloads the file and misses nothing.
TEST(SideFileRemoval, AKillAfterTheRefusalReloadsAFileThatMissesNoCommittedRow) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  make_database(path);
  const KillOutcome out = kill_where_paused([&] {
    auto db = open_database(path, std::nullopt);
    if (!db) _exit(3);
    arm_file_faults(side_file(path), FileFaultPlan{.fail_removes = true});
    if (run_on_default_session(**db, insert_text(2)).back().v.index() != 4) _exit(4);
    {
      auto guard = (*db)->executor_lock.lock();
      TransactionManager& tm = *(**guard).tx_manager;
      if (!tm.sync_wal() || !tm.background_write(1u << 20)) _exit(5);
    }
    pause_for_kill();
  });
  ASSERT_TRUE(out.killed_at_pause) << "child exit " << out.ended.exit_code;
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(last_open_report_for_test().vector_builds, 0u);
  expect_docs(*db, {1});
}

// An aborted change could not remove the file, and the close can neither
// save the index nor remove the file: the file is marked for a rebuild,
// which the next open does.
TEST(SideFileRemoval, ACloseThatCanNeitherSaveNorRemoveLeavesTheRebuildMark) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  make_database(path);
  {
    auto db = open_or_fail(path);
    ASSERT_TRUE(db);
    arm_file_faults(side_file(path), FileFaultPlan{.fail_removes = true});
    arm_file_faults(side_file(path) + ".tmp", FileFaultPlan{.fail_write_at = 1});
    ASSERT_TRUE(affected(run_on_default_session(*db, "begin\n" + insert_text(2))));
    run_on_default_session(*db, "abort");
    expect_docs(*db, {1});
  }
  disarm_all_file_faults();
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(last_open_report_for_test().indexes_rebuilt);
  EXPECT_EQ(last_open_report_for_test().vector_builds, 1u);
  expect_docs(*db, {1});
  ASSERT_TRUE(affected(run_on_default_session(*db, insert_text(3))));
  expect_docs(*db, {1, 3});
}

}  // namespace
}  // namespace zok::test
