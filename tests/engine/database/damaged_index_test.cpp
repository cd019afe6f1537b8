// An index page that no longer reads as a node: the open must not trust the
// partial tree (it would hide rows from lookups and unique checks), so it
// rebuilds every index from the rows and persists them; a rebuild that
// cannot be written fails the open and leaves the file as it was.
#include "engine/database/database.h"
#include "engine/executor/index_entries.h"
#include "engine/executor/script.h"
#include "index/btree.h"
#include "platform/file.h"
#include "storage/cipher.h"
#include "storage/page.h"
#include "support/index_oracle.h"
#include "support/temp_dir.h"
#include "wal/reader.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <fstream>
#include <iterator>

namespace zok::test {
namespace {

constexpr int kRows = 600;
constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kSchema =
    "create schema Users =\n    id int64\n    name text\n    city text\nindex by id\n"
    "create unique index Users by name, city";

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void overwrite_page(const std::string& path, uint32_t page) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(page) * static_cast<std::streamoff>(kPageSize));
  const std::string junk(kPageSize, '\x5a');
  io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

std::optional<PageKey> key_for(bool sealed) {
  return sealed ? parse_key_hex(kKeyHex) : std::nullopt;
}

std::string only_message(const std::vector<StatementResult>& results) {
  if (results.size() != 1) return fmt::format("<{} results>", results.size());
  if (const auto* e = std::get_if<StatementResult::Error>(&results[0].v)) return e->message;
  return "<not an error>";
}

Row user_row(int id) {
  Row row;
  row.emplace("id", Value::int64(id));
  row.emplace("name", Value::text(fmt::format("user{}", id)));
  row.emplace("city", Value::text(fmt::format("c{}", id % 7)));
  return row;
}

void fill(const std::string& path, bool sealed) {
  auto db = open_database(path, key_for(sealed));
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_EQ(run_on_default_session(**db, kSchema).size(), 2u);
  for (int id = 1; id <= kRows; ++id) {
    const auto results = run_on_default_session(
        **db, fmt::format("insert Users =\n    id = {}\n    name = user{}\n    city = c{}", id, id, id % 7));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<StatementResult::Affected>(results[0].v)) << id;
  }
}

enum class Target { KeyLeaf, KeyRoot, UniqueLeaf };

// The page to damage: a leaf that is not the root (the tree loads partly),
// or the root itself (nothing loads).
uint32_t target_page(const std::string& path, bool sealed, Target target) {
  auto ex = open_executor(path, key_for(sealed));
  EXPECT_TRUE(ex) << ex.error().message;
  if (!ex) return 0;
  const SchemaIndexes* trees = schema_trees(**ex, "Users");
  EXPECT_NE(trees, nullptr);
  if (!trees) return 0;
  const bool unique = target == Target::UniqueLeaf;
  for (const auto& [name, t] : *trees) {
    if (t.def.unique != unique) continue;
    if (target == Target::KeyRoot) return t.tree.root;
    for (const auto& [id, node] : t.tree.nodes) {
      if (id != t.tree.root && node.is_leaf()) return id;
    }
  }
  ADD_FAILURE() << "no page to damage";
  return 0;
}

// Every row through both trees, the oracle over all of them, and the unique
// check sees an existing pair.
void expect_every_row_indexed(DatabaseShared& db) {
  {
    auto guard = db.executor_lock.lock();
    Executor& ex = **guard;
    expect_indexes_match_rows(ex);
    const SchemaIndexes* trees = schema_trees(ex, "Users");
    ASSERT_NE(trees, nullptr);
    ASSERT_EQ(trees->size(), 2u);
    for (const auto& [name, t] : *trees) {
      int found = 0;
      for (int id = 1; id <= kRows; ++id) {
        found += lookup_row_ids(t.tree, index_key_of_row(t.def.fields, user_row(id))).size() == 1 ? 1 : 0;
      }
      EXPECT_EQ(found, kRows) << name;
    }
  }
  EXPECT_EQ(only_message(run_on_default_session(db, "insert Users =\n    id = 100000\n    name = user5\n    city = c5")),
            "нарушено unique-ограничение индекса (name, city)");
}

TEST(DamagedIndexAtOpen, APartialTreeRebuildsEveryIndexAndTheNextOpenLoadsThemWhole) {
  for (const bool sealed : {false, true}) {
    for (const Target target : {Target::KeyLeaf, Target::KeyRoot, Target::UniqueLeaf}) {
      SCOPED_TRACE(fmt::format("sealed {} target {}", sealed, static_cast<int>(target)));
      TempDir dir;
      const std::string path = dir.file("db.zok");
      fill(path, sealed);
      const uint32_t page = target_page(path, sealed, target);
      ASSERT_GT(page, 1u);
      overwrite_page(path, page);
      {
        auto db = open_database(path, key_for(sealed));
        ASSERT_TRUE(db) << db.error().message;
        const OpenReport report = last_open_report_for_test();
        EXPECT_GE(report.partial_trees, 1u);
        EXPECT_TRUE(report.indexes_rebuilt);
        expect_every_row_indexed(**db);
      }
      auto db = open_database(path, key_for(sealed));
      ASSERT_TRUE(db) << db.error().message;
      const OpenReport report = last_open_report_for_test();
      EXPECT_EQ(report.partial_trees, 0u);
      EXPECT_FALSE(report.indexes_rebuilt);
      expect_every_row_indexed(**db);
    }
  }
}

TEST(DamagedIndexAtOpen, ARebuildThatCannotBeLoggedFailsTheOpenAndWritesNoPage) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    TempDir dir;
    const std::string path = dir.file("db.zok");
    fill(path, sealed);
    overwrite_page(path, target_page(path, sealed, Target::KeyLeaf));
    const std::string before = file_bytes(path);
    const std::string wal = wal_path_for_database(path);
    arm_file_faults(wal, FileFaultPlan{.fail_write_at = 1});
    EXPECT_FALSE(open_database(path, key_for(sealed)));
    disarm_file_faults(wal);
    EXPECT_TRUE(last_open_report_for_test().indexes_rebuilt);
    // Pages may have been allocated at the end; none that existed changed
    // (the header aside, whose free-list fields an allocation moves).
    const std::string after = file_bytes(path);
    ASSERT_GE(after.size(), before.size());
    for (std::size_t at = kPageSize; at < before.size(); at += kPageSize) {
      EXPECT_TRUE(after.compare(at, kPageSize, before, at, kPageSize) == 0) << "page " << at / kPageSize;
    }
    // The damage is still seen, and now the rebuild goes through.
    auto db = open_database(path, key_for(sealed));
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_GE(last_open_report_for_test().partial_trees, 1u);
    expect_every_row_indexed(**db);
  }
}

}  // namespace
}  // namespace zok::test
