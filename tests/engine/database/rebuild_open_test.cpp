// The index rebuild at open: after a crash that left committed rows only in
// the heap and the log, after an upgrade that itself died, for the implicit
// key index, and the format upgrade of a cleanly closed file.
#include "engine/database/database.h"
#include "engine/executor/index_entries.h"
#include "engine/executor/persistence.h"
#include "engine/executor/script.h"
#include "fault/fault.h"
#include "index/btree.h"
#include "platform/file.h"
#include "storage/data_file.h"
#include "support/child_process.h"
#include "support/executor_db.h"
#include "support/index_oracle.h"
#include "support/row_of.h"
#include "support/temp_dir.h"
#include "wal/reader.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <signal.h>
#include <unistd.h>

namespace zok::test {
namespace {

constexpr std::string_view kUsers =
    "create schema Users =\n    id int64\n    name text\n    email text unique\nindex by id";
constexpr std::string_view kByName = "create index on Users by name include email";
constexpr std::string_view kFullText = "create fts index Users by name";

std::string insert_user(int id) {
  return fmt::format("insert Users = id = {}\n    name = user{}\n    email = e{}", id, id, id);
}

// Ends the child when a statement fails: the parent then sees exit code 9.
void run_or_exit(Executor& ex, std::string_view script) {
  for (const StatementResult& r : run_script(ex, script)) {
    if (std::holds_alternative<StatementResult::Error>(r.v)) {
      std::fprintf(stderr, "%s: %s\n", std::string(script).c_str(),
                   std::get<StatementResult::Error>(r.v).message.c_str());
      _exit(9);
    }
  }
}

std::unique_ptr<Executor> open_or_exit(const std::string& path) {
  auto ex = open_executor(path, std::nullopt);
  if (!ex) {
    std::fprintf(stderr, "open: %s\n", ex.error().message.c_str());
    _exit(8);
  }
  return std::move(*ex);
}

// Writes every dirty page to the file, as the page writer does.
void write_pages(Executor& ex) {
  if (!ex.tx_manager->sync_wal() || !ex.tx_manager->lock_pool()->flush_pool_and_sync()) _exit(7);
}

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void patch_file(const std::string& path, std::size_t offset, BytesView bytes) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(offset));
  io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint16_t file_version(const std::string& path) {
  const Bytes b = file_bytes(path);
  return b.size() >= kHeaderVersionOffset + 2 ? load_u16(b.data() + kHeaderVersionOffset) : 0;
}

std::size_t index_page_records(const std::string& db) {
  auto records = read_wal(wal_path_for_database(db), std::nullopt);
  std::size_t n = 0;
  if (records) {
    for (const WalRecord& r : *records) n += r.kind == WalKind::IndexPage ? 1 : 0;
  }
  return n;
}

bool tree_has(const IndexTree& t, BytesView key) { return !lookup_row_ids(t.tree, key).empty(); }

// Rows 1..n are found through the key, name and full-text trees, `lost`
// through none; after a rebuild the oracle holds and the covering values
// are back (an open that does not rebuild leaves the covering cache to its
// own refill).
void expect_users_indexed(Executor& ex, int n, int lost, bool rebuilt = true) {
  if (rebuilt) expect_indexes_match_rows(ex);
  const SchemaIndexes* trees = schema_trees(ex, "Users");
  ASSERT_NE(trees, nullptr);
  ASSERT_EQ(trees->size(), 3u);
  std::vector<std::pair<int, bool>> expected;
  for (int id = 1; id <= n; ++id) expected.emplace_back(id, true);
  expected.emplace_back(lost, false);
  for (const auto& [id, found] : expected) {
    SCOPED_TRACE(id);
    const std::string name = fmt::format("user{}", id);
    const Row row = row_of({{"id", Value::int64(id)}, {"name", Value::text(name)}});
    for (const auto& [index, t] : *trees) {
      SCOPED_TRACE(index);
      if (t.def.fts) {
        const auto terms = fts_entries_of_text(name);
        ASSERT_FALSE(terms.empty());
        EXPECT_EQ(tree_has(t, terms.front().key), found);
      } else {
        EXPECT_EQ(tree_has(t, index_key_of_row(t.def.fields, row)), found);
      }
    }
  }
  if (!rebuilt) return;
  // The covering values of every row are back.
  auto by_name = ex.covering_cache.find("Users");
  ASSERT_NE(by_name, ex.covering_cache.end());
  std::size_t covered = 0;
  for (const auto& [index, rows] : by_name->second) covered += rows.size();
  EXPECT_EQ(covered, static_cast<std::size_t>(n));
}

void create_users(Executor& ex) {
  run_or_exit(ex, kUsers);
  run_or_exit(ex, kByName);
  run_or_exit(ex, kFullText);
}

enum class Crash { At64thPersistence, KillAfterPagesWritten };

struct CrashCase {
  Crash crash;
  bool upgrade_dies;  // the first reopen dies in the upgrade
  std::string label() const {
    return fmt::format("{}{}", crash == Crash::At64thPersistence ? "64th insert dies persisting" : "SIGKILL after 30",
                       upgrade_dies ? ", upgrade dies" : "");
  }
};

// Leaves the file as the crash does and answers (committed rows, lost id).
std::pair<int, int> crash_child(const std::string& path, Crash crash) {
  if (crash == Crash::At64thPersistence) {
    const ChildOutcome out = run_in_child([&] {
      auto ex = open_or_exit(path);
      create_users(*ex);
      for (int id = 1; id <= 63; ++id) run_or_exit(*ex, insert_user(id));
      write_pages(*ex);
      // The 64th own commit persists the indexes; its second page write
      // never happens.
      set_thread_crash_override("persist_index_page", 2);
      run_or_exit(*ex, insert_user(64));
      _exit(6);
    });
    EXPECT_TRUE(out.signaled || out.exited);
    EXPECT_NE(out.stderr_text.find("ZOK_CRASH:persist_index_page"), std::string::npos) << out.stderr_text;
    return {63, 64};
  }
  const KillOutcome out = kill_where_paused([&] {
    auto ex = open_or_exit(path);
    create_users(*ex);
    // The index pages then list rows 1-10 only: the key index the open
    // loads holds some rows, not all.
    for (int id = 1; id <= 30; ++id) {
      run_or_exit(*ex, insert_user(id));
      if (id == 10 && !flush_dirty_indexes(*ex)) _exit(5);
    }
    write_pages(*ex);
    pause_for_kill();
  });
  EXPECT_TRUE(out.killed_at_pause);
  return {30, 31};
}

TEST(RebuildAtOpen, EveryCommittedRowIsIndexedAfterACrash) {
  const std::vector<CrashCase> cases = {{Crash::At64thPersistence, false},
                                        {Crash::At64thPersistence, true},
                                        {Crash::KillAfterPagesWritten, false},
                                        {Crash::KillAfterPagesWritten, true}};
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.label());
    TempDir dir;
    const std::string path = dir.file("db.zok");
    const auto [committed, lost] = crash_child(path, c.crash);
    if (c.upgrade_dies) {
      const ChildOutcome out = run_in_child([&] {
        ::setenv(kCrashEnvVar, "persist_index_page:1", 1);
        (void)open_executor(path, std::nullopt);
        _exit(6);
      });
      EXPECT_NE(out.stderr_text.find("ZOK_CRASH:persist_index_page"), std::string::npos) << out.stderr_text;
    }
    {
      auto ex = open_executor(path, std::nullopt);
      ASSERT_TRUE(ex) << ex.error().message;
      EXPECT_FALSE((*ex)->tx_manager->rebuild_pending.load());
      EXPECT_EQ(file_version(path), kFormatVersion);
      expect_users_indexed(**ex, committed, lost);
      close_executor(**ex);
    }
    // The rebuilt trees were persisted: a clean reopen loads the same.
    auto again = open_executor(path, std::nullopt);
    ASSERT_TRUE(again) << again.error().message;
    expect_users_indexed(**again, committed, lost, false);
  }
}

// A key field without index definitions: the implicit key index is rebuilt
// under its name and its root recorded, with the rows inserted after the
// last persistence.
TEST(RebuildAtOpen, TheImplicitKeyIndexIsRebuiltAndItsRootRecorded) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  constexpr int kRows = 20;
  // A catalog of an older file: the key field without a definition, rows
  // committed on the heap, no index page ever written for them.
  const ChildOutcome out = run_in_child([&] {
    auto ex = open_or_exit(path);
    run_or_exit(*ex, "create schema Fresh =\n    id int64\n    v int64");
    TableSchema& schema = ex->committed_catalog.at("Fresh");
    if (!schema.indexes.empty()) _exit(4);
    schema.key_field = "id";
    auto tx = ex->tx_manager->begin_transaction();
    if (!tx || !persist_catalog(*ex, ex->committed_catalog, true, *tx) || !ex->tx_manager->commit_transaction(*tx)) {
      _exit(5);
    }
    std::vector<Row> rows;
    for (int id = 1; id <= kRows; ++id) rows.push_back(row_of({{"id", Value::int64(id)}, {"v", Value::int64(id)}}));
    write_rows(*ex, "Fresh", rows);
    write_pages(*ex);
    _exit(0);
  });
  ASSERT_TRUE(out.exited && out.exit_code == 0) << out.stderr_text;
  for (int open_no = 0; open_no < 2; ++open_no) {
    SCOPED_TRACE(open_no);
    auto ex = open_executor(path, std::nullopt);
    ASSERT_TRUE(ex) << ex.error().message;
    const TableSchema* schema = find_schema(**ex, "Fresh");
    ASSERT_NE(schema, nullptr);
    ASSERT_TRUE(schema->indexes.empty());
    ASSERT_EQ(schema->key_field, std::optional<std::string>("id"));
    EXPECT_NE(schema->key_root, 0u);
    const IndexTree* key = find_key_index(**ex, "Fresh");
    ASSERT_NE(key, nullptr);
    const std::vector<std::string> key_fields = {"id"};
    EXPECT_EQ(key->def.name, btree_index_name("Fresh", key_fields));
    EXPECT_EQ(key->def.root_page, schema->key_root);
    for (int id = 1; id <= kRows; ++id) {
      EXPECT_TRUE(tree_has(*key, index_key_of_row(key->def.fields, row_of({{"id", Value::int64(id)}})))) << id;
    }
    expect_indexes_match_rows(**ex);
    close_executor(**ex);
  }
}

// A cleanly closed file of the old version: its header gets the current
// version and keeps every other byte; the next open loads every tree from
// its pages and writes none.
TEST(RebuildAtOpen, AnOldVersionFileIsUpgradedOnceAndKeepsItsHeader) {
  for (const bool with_schemas : {true, false}) {
    SCOPED_TRACE(with_schemas);
    TempDir dir;
    const std::string path = dir.file("db.zok");
    {
      auto ex = open_executor(path, std::nullopt);
      ASSERT_TRUE(ex) << ex.error().message;
      if (with_schemas) {
        for (std::string_view s : {kUsers, kByName, kFullText}) ASSERT_TRUE(!run_script(**ex, s).empty());
        for (int id = 1; id <= 10; ++id) run_script(**ex, insert_user(id));
      }
      close_executor(**ex);
    }
    patch_file(path, kHeaderVersionOffset, Bytes("\x01\x00", 2));
    const Bytes before = file_bytes(path).substr(0, kPageSize);
    {
      auto ex = open_executor(path, std::nullopt);
      ASSERT_TRUE(ex) << ex.error().message;
      const Bytes after = file_bytes(path).substr(0, kPageSize);
      ASSERT_EQ(after.size(), kPageSize);
      EXPECT_EQ(after.substr(kHeaderVersionOffset, 2), Bytes("\x02\x00", 2));
      EXPECT_EQ(after.substr(0, kHeaderVersionOffset), before.substr(0, kHeaderVersionOffset));  // magic
      EXPECT_EQ(after.substr(14, 4), before.substr(14, 4));                                     // page size
      EXPECT_EQ(after.substr(38), before.substr(38));
      if (with_schemas) expect_users_indexed(**ex, 10, 11);
      close_executor(**ex);
    }
    const Bytes file_before = file_bytes(path);
    const std::size_t images_before = index_page_records(path);
    {
      auto ex = open_executor(path, std::nullopt);
      ASSERT_TRUE(ex) << ex.error().message;
      EXPECT_TRUE((*ex)->dirty_indexes.empty());
      for (const auto& [schema, trees] : (*ex)->index_map) {
        for (const auto& [name, t] : trees) {
          EXPECT_TRUE(t.tree.page_backed) << name;
          EXPECT_NE(t.def.root_page, 0u) << name;
        }
      }
      if (with_schemas) expect_users_indexed(**ex, 10, 11, false);
      close_executor(**ex);
    }
    EXPECT_EQ(index_page_records(path), images_before);
    const Bytes file_after = file_bytes(path);
    ASSERT_GE(file_after.size(), file_before.size());
    for (std::size_t at = kPageSize; at + kPageSize <= file_before.size(); at += kPageSize) {
      if (static_cast<uint8_t>(file_before[at + kPageTypeOffset]) != static_cast<uint8_t>(PageType::Index)) continue;
      EXPECT_TRUE(file_after.substr(at, kPageSize) == file_before.substr(at, kPageSize))
          << "index page " << at / kPageSize << " rewritten";
    }
  }
}

}  // namespace
}  // namespace zok::test
