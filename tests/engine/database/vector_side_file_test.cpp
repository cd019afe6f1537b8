// Vector side files: never older than the index they describe (the first
// change removes the file, close and CREATE INDEX write it again), and
// sealed beside a sealed database.
#include "engine/database/database.h"
#include "engine/executor/script.h"
#include "index/vann.h"
#include "platform/file.h"
#include "storage/cipher.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <set>
#include <sys/stat.h>

namespace zok::test {
namespace {

constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kSchema =
    "create schema Docs =\n    id int64\n    note text\n    emb vector\nindex by id\n"
    "create index Docs by emb vector [3]";

std::optional<PageKey> key_for(bool sealed) { return sealed ? parse_key_hex(kKeyHex) : std::nullopt; }

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<float> vector_of(int id) {
  return {static_cast<float>(id) + 0.25f, -7.5f * static_cast<float>(id), 3.0f};
}

bool insert_doc(DatabaseShared& db, int id) {
  const std::vector<float> v = vector_of(id);
  const auto results = run_on_default_session(
      db, fmt::format("insert Docs =\n    id = {}\n    note = MarkerNote{}\n    emb = [{}, {}, {}]", id, id, v[0], v[1], v[2]));
  return results.size() == 1 && std::holds_alternative<StatementResult::Affected>(results[0].v);
}

std::string side_file(const std::string& db_path) { return vann_path(db_path, "Docs", "vec_docs_emb"); }

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The index holds exactly the vectors of ids 1..n, and a search for each
// finds it first.
void expect_vectors(DatabaseShared& db, int n) {
  auto guard = db.executor_lock.lock();
  Executor& ex = **guard;
  ASSERT_TRUE(ex.vector_indexes.contains("Docs"));
  ASSERT_TRUE(ex.vector_indexes.at("Docs").contains("emb"));
  const VectorIndex& index = ex.vector_indexes.at("Docs").at("emb");
  EXPECT_EQ(index.vectors.size(), static_cast<std::size_t>(n));
  std::set<std::vector<float>> held;
  for (const auto& [row, v] : index.vectors) held.insert(v);
  for (int id = 1; id <= n; ++id) {
    const std::vector<float> v = vector_of(id);
    EXPECT_TRUE(held.contains(v)) << id;
    const auto found = search_vector_index(index, v, 1);
    ASSERT_EQ(found.size(), 1u) << id;
    EXPECT_EQ(index.vectors.at(found[0].row), v) << id;
  }
}

std::shared_ptr<DatabaseShared> open_or_fail(const std::string& path, bool sealed) {
  auto db = open_database(path, key_for(sealed));
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return db ? std::move(*db) : nullptr;
}

// Rows committed after the side file was written, their data pages on disk
// (so recovery redoes nothing), then SIGKILL: the reopen must not trust the
// old file.
TEST(VectorSideFile, CommittedVectorsSurviveAKillAfterTheirPagesReachedTheFile) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    TempDir dir;
    const std::string path = dir.file("db.zok");
    {
      auto db = open_or_fail(path, sealed);
      ASSERT_TRUE(db);
      ASSERT_EQ(run_on_default_session(*db, kSchema).size(), 2u);
      for (int id = 1; id <= 5; ++id) ASSERT_TRUE(insert_doc(*db, id));
    }
    ASSERT_TRUE(file_exists(side_file(path)));
    const KillOutcome out = kill_where_paused([&] {
      auto db = open_database(path, key_for(sealed));
      if (!db) _exit(3);
      if (!file_exists(side_file(path))) _exit(4);
      for (int id = 6; id <= 10; ++id) {
        if (!insert_doc(**db, id)) _exit(5);
      }
      if (file_exists(side_file(path))) _exit(6);  // the first change removed it
      {
        auto guard = (*db)->executor_lock.lock();
        TransactionManager& tm = *(**guard).tx_manager;
        if (!tm.sync_wal() || !tm.background_write(1u << 20)) _exit(7);
      }
      pause_for_kill();
    });
    ASSERT_TRUE(out.killed_at_pause) << "child exit " << out.ended.exit_code;
    {
      auto db = open_or_fail(path, sealed);
      ASSERT_TRUE(db);
      EXPECT_EQ(last_open_report_for_test().vector_builds, 1u);
      expect_vectors(*db, 10);
    }
    // A clean close wrote it again: the next open loads it as it is.
    const ino_t written = inode_of(side_file(path));
    ASSERT_NE(written, 0u);
    auto db = open_or_fail(path, sealed);
    ASSERT_TRUE(db);
    EXPECT_EQ(last_open_report_for_test().vector_builds, 0u);
    expect_vectors(*db, 10);
    EXPECT_EQ(inode_of(side_file(path)), written);
  }
}

// An aborted transaction's vectors also removed the file; the close saves
// what the index holds, without them.
TEST(VectorSideFile, AnAbortedChangeLeavesNoStaleFileAndTheCloseSavesTheIndex) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  {
    auto db = open_or_fail(path, false);
    ASSERT_TRUE(db);
    ASSERT_EQ(run_on_default_session(*db, kSchema).size(), 2u);
    ASSERT_TRUE(insert_doc(*db, 1));
  }
  {
    auto db = open_or_fail(path, false);
    ASSERT_TRUE(db);
    EXPECT_EQ(last_open_report_for_test().vector_builds, 0u);
    run_on_default_session(*db, "begin");
    ASSERT_TRUE(insert_doc(*db, 2));
    EXPECT_FALSE(file_exists(side_file(path)));
    run_on_default_session(*db, "abort");
    EXPECT_FALSE(file_exists(side_file(path)));
    expect_vectors(*db, 1);
  }
  EXPECT_TRUE(file_exists(side_file(path)));
  auto db = open_or_fail(path, false);
  ASSERT_TRUE(db);
  EXPECT_EQ(last_open_report_for_test().vector_builds, 0u);
  expect_vectors(*db, 1);
}

// With a key: neither the marker nor the vector's 12 bytes lie in any file
// of the directory; the side file is one sealed frame, loaded without a
// rebuild with the key and damaged without it; a file that is not a frame,
// or one that does not open, is rebuilt from the rows.
TEST(VectorSideFile, BesideASealedDatabaseTheSideFileIsOneSealedFrame) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  const std::vector<float> v = {1.25f, -7.5f, 3.0f};
  std::string raw(12, '\0');
  std::memcpy(raw.data(), v.data(), raw.size());
  {
    auto db = open_or_fail(path, true);
    ASSERT_TRUE(db);
    ASSERT_EQ(run_on_default_session(*db, kSchema).size(), 2u);
    ASSERT_TRUE(insert_doc(*db, 1));  // vector_of(1) is v
  }
  ASSERT_EQ(vector_of(1), v);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string bytes = file_bytes(entry.path().string());
    EXPECT_EQ(bytes.find("MarkerNote1"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(raw), std::string::npos) << entry.path();
  }
  const std::string side = side_file(path);
  const std::string sealed_bytes = file_bytes(side);
  EXPECT_EQ(sealed_bytes.substr(0, kWalFrameMagic.size()), kWalFrameMagic);
  EXPECT_FALSE(read_vann(side, nullptr));
  const auto key = parse_key_hex(kKeyHex);
  ASSERT_TRUE(read_vann(side, &*key));
  {
    auto db = open_or_fail(path, true);
    ASSERT_TRUE(db);
    EXPECT_EQ(last_open_report_for_test().vector_builds, 0u);
    expect_vectors(*db, 1);
  }

  struct Damage {
    std::string what;
    std::function<std::string(const std::string&)> make;
  };
  const std::vector<Damage> damages = {
      {"a byte of the sealed body flipped",
       [](const std::string& b) {
         std::string d = b;
         d[d.size() / 2] = static_cast<char>(d[d.size() / 2] ^ 1);
         return d;
       }},
      {"a byte after the frame", [](const std::string& b) { return b + "x"; }},
      {"the frame cut short", [](const std::string& b) { return b.substr(0, b.size() - 1); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    {
      std::ofstream outf(side, std::ios::binary | std::ios::trunc);
      const std::string bytes = d.make(sealed_bytes);
      outf.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto db = open_or_fail(path, true);
    ASSERT_TRUE(db);
    EXPECT_EQ(last_open_report_for_test().vector_builds, 1u);
    expect_vectors(*db, 1);
  }
  // A plain file in its place (what an unsealed database writes) is no
  // frame: rebuilt as well.
  SavedGraph plain;
  plain.dim = 3;
  ASSERT_TRUE(write_vann(plain, side, nullptr));
  auto db = open_or_fail(path, true);
  ASSERT_TRUE(db);
  EXPECT_EQ(last_open_report_for_test().vector_builds, 1u);
  expect_vectors(*db, 1);
}

}  // namespace
}  // namespace zok::test
