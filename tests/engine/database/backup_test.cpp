// BACKUP over real files: the copy opens with the same rows and index
// answers, replaces what was at the destination with its stale files, and
// is refused for destinations that would destroy the live database, beside
// open transactions and when the copy cannot be written.
#include "engine/access/heap_walk.h"
#include "engine/database/database.h"
#include "engine/executor/executor_fixture.h"
#include "engine/executor/maintenance.h"
#include "index/vann.h"
#include "index/vector_index.h"
#include "platform/file.h"
#include "storage/cipher.h"
#include "support/index_oracle.h"
#include "wal/reader.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace zok::test {
namespace {

using Answers = std::vector<std::string>;
namespace fs = std::filesystem;

// Four statements, hence the four "Affected 1" answers in fill_docs. One table carries a key on
// id, a plain index on tag, a full-text index on body and a vector index on emb, so a single copy
// exercises each of these kinds.
constexpr std::string_view kDocs =
    "create schema Docs =\n    id int64\n    tag text\n    body text\n    note text\n    emb vector_3\nindex by id\n"
    "create index on Docs by tag\ncreate fts index Docs by body\ncreate index Docs by emb vector [3] metric l2";

// Members are destroyed in reverse order, so ex goes before dir and its directory. path is built
// from dir and must stay declared after it. The key is kept so that a reopen uses the same one.
struct Db {
  TempDir dir;
  std::string path = dir.file("db.zok");
  std::optional<PageKey> key;
  std::unique_ptr<Executor> ex;

  explicit Db(std::optional<PageKey> k = std::nullopt) : key(std::move(k)) { open(); }
  // A void function because ASSERT_TRUE returns from its caller, which a constructor cannot do.
  // After a failed open ex is still null, and run() needs a non-null ex.
  void open() {
    auto opened = open_executor(path, key);
    ASSERT_TRUE(opened) << opened.error().message;
    ex = std::move(*opened);
  }
  // May be called twice: the second call finds ex null and does nothing.
  void close() {
    if (ex) close_executor(*ex);
    ex.reset();
  }
  Answers run(std::string_view script) { return describe_all(run_script(*ex, script)); }
};

void fill_docs(Db& db, int n) {
  ASSERT_EQ(db.run(kDocs), (Answers{"Affected 1", "Affected 1", "Affected 1", "Affected 1"}));
  for (int id = 1; id <= n; ++id) {
    // Ids divisible by 5 get a 9000-byte note, the others five bytes, so both long and short
    // values are copied. Id 5 gives 'f' repeated, id 30 gives 'e' (30 % 26 = 4).
    const std::string note = id % 5 == 0 ? std::string(9000, static_cast<char>('a' + id % 26)) : "short";
    ASSERT_EQ(db.run(fmt::format("insert Docs =\n    id = {}\n    tag = t{}\n    body = word{} common\n    note = {}\n"
                                 "    emb = [{}, {}, 1]",
                                 id, id % 7, id, note, id, id % 3)),
              (Answers{"Affected 1"}))
        << id;
  }
}

// A file that cannot be opened reads as an empty string, so callers that need to tell a missing
// file from an empty one also check file_exists.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is flushed and closed on return, so the next reader finds the whole text.
void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Rows by id, and every tree's (key, row) entries, as the executor holds them.
struct Picture {
  std::map<std::string, std::string> rows;
  std::map<std::string, std::vector<KeyRowId>> trees;
  std::vector<RowId> nearest;
  std::size_t vectors = 0;
  // Compares row ids too, in trees and nearest: a copy with equal values at other row ids would
  // not be equal.
  friend bool operator==(const Picture&, const Picture&) = default;
};

// Uses EXPECT with an early return because ASSERT cannot leave a function that returns a value.
// Without the schema the picture is empty.
Picture picture(Executor& ex) {
  Picture p;
  const TableSchema* docs = find_schema(ex, "Docs");
  EXPECT_TRUE(docs);
  if (!docs) return p;
  for (RowId rid : heap_row_ids(*ex.tx_manager, docs->first_data_page, kNoTransaction)) {
    auto row = oracle_detail::stored_version(ex, rid);
    EXPECT_TRUE(row);
    // emplace keeps the first row of a repeated id, so rows.size() counts distinct ids.
    if (row) p.rows.emplace(value_debug_text(row->at("id")), oracle_detail::row_text(*row));
  }
  for (const auto& [name, tree] : ex.index_map.at("Docs")) p.trees.emplace(name, all_entries(tree.tree));
  const VectorIndex& vectors = ex.vector_indexes.at("Docs").at("emb");
  p.vectors = vectors.vectors.size();
  // In squared distance ids 3 and 4 tie at 1, then come id 2 at 2, id 1 at 4 and id 5 at 5; id 6
  // is already at 10. The five hits are therefore ids 1 to 5.
  const std::vector<float> query{3, 1, 1};
  for (const ScoredRow& hit : search_vector_index(vectors, query, 5)) p.nearest.push_back(hit.row);
  return p;
}

TEST(Backup, TheCopyOpensWithTheSameRowsAndIndexAnswers) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    std::optional<PageKey> key;
    if (sealed) key = parse_key_hex(std::string(64, '7'));
    Db db(key);
    fill_docs(db, 60);
    const std::string dest = db.dir.file("copy.zok");
    EXPECT_EQ(db.run(fmt::format("backup \"{}\"", dest)), (Answers{"Ok \"backup\""}));
    // Checked before the copy is opened, since an open database may have files of its own beside
    // it.
    EXPECT_FALSE(file_exists(backup_temp_path(dest)));
    EXPECT_FALSE(file_exists(wal_path_for_database(dest)));
    // Taken before id 100 is inserted below, so it shows the rows the backup saw.
    const Picture live = picture(*db.ex);
    EXPECT_EQ(live.rows.size(), 60u);
    // The copy has no side files: its vector index is built from its rows.
    EXPECT_FALSE(file_exists(vann_path(dest, "Docs", "vec_docs_emb")));

    auto copy = open_executor(dest, key);
    ASSERT_TRUE(copy) << copy.error().message;
    EXPECT_EQ(picture(**copy), live);
    expect_indexes_match_rows(**copy);
    close_executor(**copy);
    // Destroys the copy's executor before the same file is opened again.
    copy->reset();
    if (sealed) {
      // Without the key the copy must not open, so sealing carries over to it.
      EXPECT_FALSE(open_executor(dest, std::nullopt));
    }
    // The live database goes on.
    EXPECT_EQ(db.run("insert Docs =\n    id = 100\n    tag = x\n    body = b\n    note = n\n    emb = [1, 1, 1]"),
              (Answers{"Affected 1"}));
    expect_indexes_match_rows(*db.ex);
  }
}

TEST(Backup, ReplacesAnExistingFileAndRemovesItsStaleLogAndSideFiles) {
  Db db;
  fill_docs(db, 10);
  const std::string dest = db.dir.file("old.zok");
  const std::string stale_log = wal_path_for_database(dest);
  const std::string stale_side = vann_path(dest, "Docs", "vec_docs_emb");
  write_text(dest, "not a database");
  write_text(stale_log, "a foreign log");
  write_text(stale_side, "a foreign graph");
  // The three foreign texts are unusable as database files, so an equal picture below shows that
  // none of them was read into the copy.
  ASSERT_TRUE(backup(*db.ex, dest));
  EXPECT_FALSE(file_exists(stale_log));
  EXPECT_FALSE(file_exists(stale_side));
  EXPECT_NE(file_text(dest), "not a database");
  auto copy = open_executor(dest, std::nullopt);
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(picture(**copy), picture(*db.ex));
  close_executor(**copy);
}

TEST(Backup, AStaleLogThatCannotBeDeletedIsTheErrorAndLeavesTheDestination) {
  Db db;
  fill_docs(db, 5);
  const std::string dest = db.dir.file("old.zok");
  write_text(dest, "previous content");
  const std::string stale_log = wal_path_for_database(dest);
  // A non-empty directory under the log's name cannot be removed by a plain file delete, so the
  // failure does not depend on permissions.
  fs::create_directory(stale_log);
  write_text(stale_log + "/inside", "x");
  auto done = backup(*db.ex, dest);
  ASSERT_FALSE(done);
  // Only the start is compared; the reason after the colon is left open.
  EXPECT_TRUE(done.error().message.starts_with(
      fmt::format("backup: не удалось удалить устаревший файл '{}': ", stale_log)))
      << done.error().message;
  // The old content survives, so the stale log must be dealt with before the destination is
  // replaced.
  EXPECT_EQ(file_text(dest), "previous content");
  EXPECT_FALSE(file_exists(backup_temp_path(dest)));
}

TEST(Backup, RefusesDestinationsThatNameTheLiveDatabase) {
  Db db;
  fill_docs(db, 5);
  ASSERT_TRUE(checkpoint(*db.ex));
  // A log with content, so that its bytes can be compared.
  ASSERT_EQ(db.run("insert Docs =\n    id = 50\n    tag = x\n    body = b\n    note = n\n    emb = [1, 1, 1]"),
            (Answers{"Affected 1"}));
  // Brings the log file up to date before its bytes are read as the reference.
  ASSERT_TRUE(db.ex->tx_manager->sync_wal());
  const std::string wal = wal_path_for_database(db.path);
  const std::string side = vann_path(db.path, "Docs", "vec_docs_emb");
  // Gives the live file a second path through another directory name, which comparing path texts
  // would miss.
  fs::create_directory_symlink(db.dir.path(), db.dir.file("link"));

  const std::string live_msg = "backup: путь '{}' указывает на файл этой базы данных, её журнал или файл векторного индекса";
  const std::string log_msg = "backup: путь '{}' является именем журнала";
  struct Case {
    std::string dest;
    std::string message;
  };
  // Covers other spellings of the live path, its log and its side file. "db.bak" and "db" do not
  // exist but share the live file's stem and are refused as well. The live log is also a log name,
  // yet gets live_msg; log_msg is for a log name unrelated to this database.
  const std::vector<Case> cases = {
      {db.path, live_msg},
      {db.dir.path() + "/./db.zok", live_msg},
      {db.dir.file("link") + "/db.zok", live_msg},
      {wal, live_msg},
      {db.dir.file("x.zok-wal"), log_msg},
      {db.dir.file("db.bak"), live_msg},
      {db.dir.file("db"), live_msg},
      {side, live_msg},
  };
  const std::string db_bytes = file_text(db.path);
  const std::string wal_bytes = file_text(wal);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    auto done = backup(*db.ex, c.dest);
    ASSERT_FALSE(done);
    // The message quotes the destination as the caller spelled it, not a resolved form.
    EXPECT_EQ(done.error().message, fmt::format(fmt::runtime(c.message), c.dest));
    EXPECT_EQ(file_text(db.path), db_bytes);
    EXPECT_EQ(file_text(wal), wal_bytes);
  }
  EXPECT_FALSE(file_exists(db.dir.file("x.zok-wal")));
  EXPECT_FALSE(file_exists(db.dir.file("db.bak")));
  EXPECT_EQ(db.run(fmt::format("backup \"{}\"", db.path)).front().starts_with("Error \"backup: путь"), true);
  // Still working, also after a reopen.
  ASSERT_EQ(db.run("insert Docs =\n    id = 51\n    tag = x\n    body = b\n    note = n\n    emb = [1, 1, 1]"),
            (Answers{"Affected 1"}));
  db.close();
  db.open();
  // Five filled rows plus ids 50 and 51.
  EXPECT_EQ(picture(*db.ex).rows.size(), 7u);
  expect_indexes_match_rows(*db.ex);
}

TEST(Backup, RefusedBesideAnOpenTransactionAndCleanAfterAFailedCopy) {
  Db db;
  fill_docs(db, 5);
  const std::string dest = db.dir.file("copy.zok");
  write_text(dest, "previous content");

  SessionState other;
  // The transaction belongs to the other session; the current one has none, and its backup is
  // still refused.
  as_session(*db.ex, other, [&] { EXPECT_EQ(db.run("begin"), (Answers{"Ok \"begin\""})); });
  auto refused = backup(*db.ex, dest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "backup: нельзя при открытой транзакции (сначала commit или abort)");
  // Now the session's own transaction is in the way. The refusal leaves it open, which is why the
  // abort below succeeds.
  EXPECT_EQ(db.run("begin\nbackup \"x.zok\""),
            (Answers{"Ok \"begin\"", "Error \"backup: нельзя при открытой транзакции (сначала commit или abort)\""}));
  EXPECT_EQ(db.run("abort"), (Answers{"Ok \"abort\""}));
  as_session(*db.ex, other, [&] { EXPECT_EQ(db.run("abort"), (Answers{"Ok \"abort\""})); });
  EXPECT_EQ(file_text(dest), "previous content");

  // Faults are armed by path, so this must be the name the backup itself writes to, built on the
  // resolved directory.
  const std::string temp = backup_temp_path(*full_path(db.dir.path()) + "/copy.zok");
  arm_file_faults(temp, FileFaultPlan{.fail_write_at = 1});
  auto failed = backup(*db.ex, dest);
  // Disarmed before the assertions, since a failing ASSERT would return with the fault still
  // armed.
  disarm_file_faults(temp);
  ASSERT_FALSE(failed);
  EXPECT_EQ(file_text(dest), "previous content");
  EXPECT_FALSE(file_exists(temp));
  // The same call succeeds once writes work, so the failed attempt left nothing that blocks a
  // retry.
  EXPECT_TRUE(backup(*db.ex, dest));
  EXPECT_NE(file_text(dest), "previous content");
}

}  // namespace
}  // namespace zok::test
