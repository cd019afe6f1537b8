/*
 * Checks the platform file layer against a real temporary directory: positioned reads and writes,
 * open modes, length changes, operations on paths, and the hook that injects faults. The helpers
 * read_all and write_file go through File as well, so setup and verification lean on the same
 * open, read_at and write_at that the first tests pin down. Fault plans are keyed by path rather
 * than held by a File, so they reach handles opened before or after arming. They also outlast the
 * handle, which is why those tests share a fixture that disarms.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zok {
namespace {

// Sizes the buffer from size() and fetches everything with one read_at, which fails as a whole on
// a short read. The checks are EXPECT because ASSERT needs a void function; a failed open
// therefore gives an empty string and marks the test failed.
std::string read_all(const std::string& path) {
  auto f = File::open(path, OpenMode::ReadOnly);
  EXPECT_TRUE(f.has_value());
  if (!f) return {};
  auto n = f->size();
  std::string out(static_cast<size_t>(*n), '\0');
  EXPECT_TRUE(f->read_at(0, out.data(), out.size()).has_value());
  return out;
}

// CreateTruncate discards old contents, so the file ends up holding exactly content. A failing
// ASSERT here returns from this helper only; the calling test runs on.
void write_file(const std::string& path, const std::string& content) {
  auto f = File::open(path, OpenMode::CreateTruncate);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write_at(0, content.data(), content.size()).has_value());
}

TEST(File, PositionedWritesAndReadsMeetAtTheirOffsets) {
  test::TempDir dir;
  auto f = File::open(dir.file("a"), OpenMode::CreateNew);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  // Writing the far offset first makes the file 10 + 5 = 15 bytes long and leaves bytes 5 to 9 as
  // a hole that the write at 0 does not fill.
  ASSERT_TRUE(f->write_at(10, "world", 5));
  ASSERT_TRUE(f->write_at(0, "hello", 5));
  EXPECT_EQ(*f->size(), 15u);

  std::string buf(15, 'x');
  ASSERT_TRUE(f->read_at(0, buf.data(), buf.size()));
  // The explicit length 15 is needed because the literal contains NUL bytes; without it the string
  // would end after "hello".
  EXPECT_EQ(buf, std::string("hello\0\0\0\0\0world", 15));

  // A read that runs past the end fails as a whole but read_up_to stops there.
  auto past = f->read_at(12, buf.data(), 5);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, ErrorKind::InvalidData);
  auto some = f->read_up_to(12, buf.data(), 5);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, 3u);
  EXPECT_EQ(buf.substr(0, 3), "rld");
}

// Large transfers cross the kernel's per-call limits for pipes and some file
// systems; the loop must still move every byte.
TEST(File, LargeTransfersMoveEveryByte) {
  test::TempDir dir;
  auto f = File::open(dir.file("big"), OpenMode::CreateNew);
  ASSERT_TRUE(f);
  std::string data(24 << 20, '\0');
  // The first term repeats every 256 bytes and the second changes every 8 KiB, so a chunk that
  // lands 8 KiB away from its place does not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 13));
  // With a nonzero start, file offset and buffer offset differ throughout, so a loop that mixes
  // them up after a partial transfer is caught.
  ASSERT_TRUE(f->write_at(4096, data.data(), data.size()));
  std::string back(data.size(), '\0');
  ASSERT_TRUE(f->read_at(4096, back.data(), back.size()));
  EXPECT_TRUE(back == data);
}

TEST(File, OpenModesCreateKeepOrEmptyAndReportOsErrors) {
  test::TempDir dir;
  const std::string existing = dir.file("existing");
  const std::string missing = dir.file("missing");
  // kind and message are compared only when ok is false, size_after only when it is true; the
  // other fields of a row are fillers.
  struct Case {
    OpenMode mode;
    const std::string* path;
    bool ok;
    ErrorKind kind;
    const char* message;
    uint64_t size_after;
  };
  const Case kCases[] = {
      {OpenMode::CreateNew, &existing, false, ErrorKind::Other, "File exists (os error 17)", 5},
      {OpenMode::ReadWrite, &missing, false, ErrorKind::NotFound, "No such file or directory (os error 2)", 0},
      {OpenMode::ReadOnly, &missing, false, ErrorKind::NotFound, "No such file or directory (os error 2)", 0},
      {OpenMode::ReadWrite, &existing, true, ErrorKind::Other, "", 5},
      {OpenMode::CreateOrOpen, &existing, true, ErrorKind::Other, "", 5},
      {OpenMode::CreateTruncate, &existing, true, ErrorKind::Other, "", 0},
      {OpenMode::CreateOrOpen, &missing, true, ErrorKind::Other, "", 0},
  };
  for (const auto& c : kCases) {
    // Each round starts with a 5-byte existing and no missing, so rows do not depend on their
    // order, even after one that truncates or creates.
    write_file(existing, "12345");
    (void)remove_file(missing);
    auto f = File::open(*c.path, c.mode);
    SCOPED_TRACE(*c.path + " mode " + std::to_string(static_cast<int>(c.mode)));
    ASSERT_EQ(f.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(f.error().kind, c.kind);
      EXPECT_EQ(f.error().message, c.message);
      continue;
    }
    EXPECT_EQ(*f->size(), c.size_after);
  }
  // The open itself succeeds; the operating system refuses the write because the descriptor lacks
  // write access, and that error comes back through write_at.
  auto ro = File::open(existing, OpenMode::ReadOnly);
  ASSERT_TRUE(ro);
  auto w = ro->write_at(0, "x", 1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "Bad file descriptor (os error 9)");
}

TEST(File, SetLengthShrinksAndGrowsWithZeros) {
  test::TempDir dir;
  const std::string p = dir.file("f");
  write_file(p, "abcdefgh");
  auto f = File::open(p, OpenMode::ReadWrite);
  ASSERT_TRUE(f);
  // Shrinking to 3 must really discard "defgh": after growing to 6, bytes 3 to 5 read as zeros and
  // not as the old "def".
  ASSERT_TRUE(f->set_length(3));
  ASSERT_TRUE(f->set_length(6));
  ASSERT_TRUE(f->sync());
  EXPECT_EQ(read_all(p), std::string("abc\0\0\0", 6));
  // A closed File remains an object that can be asked: is_open() turns false and size() returns an
  // error.
  f->close();
  EXPECT_FALSE(f->is_open());
  EXPECT_FALSE(f->size());
}

TEST(FilePaths, RenameReplacesTheTargetAndRemoveDeletes) {
  test::TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b");
  write_file(a, "new");
  write_file(b, "old contents");
  ASSERT_TRUE(rename_file(a, b));
  EXPECT_FALSE(file_exists(a));
  EXPECT_EQ(read_all(b), "new");
  // A rename changes directory entries rather than file contents, so the directory is what has to
  // be synced.
  ASSERT_TRUE(sync_directory(parent_directory(b)));

  ASSERT_TRUE(remove_file(b));
  EXPECT_FALSE(file_exists(b));
  // Removing an absent file is an error here; a caller that accepts absence has to check for
  // NotFound.
  auto again = remove_file(b);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(sync_directory(dir.file("nope")));
}

TEST(FilePaths, CopyReplacesALongerTarget) {
  test::TempDir dir;
  const std::string src = dir.file("src"), dst = dir.file("dst");
  std::string big(3 << 20, 'q');
  big[12345] = 'z';
  write_file(src, big);
  // The target is 2 MiB longer than the source, so a copy that overwrote without cutting would
  // leave a tail of 'x'.
  write_file(dst, std::string(5 << 20, 'x'));
  auto n = copy_file(src, dst);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, big.size());
  EXPECT_TRUE(read_all(dst) == big);
  EXPECT_FALSE(copy_file(dir.file("missing"), dst));

  // Copying a file onto itself, under any name, must not empty it.
  ASSERT_EQ(::link(src.c_str(), dir.file("hard").c_str()), 0);
  // Comparing path strings would miss the last two names, and resolving paths would still miss the
  // hard link, so the refusal has to rest on file identity.
  for (const std::string& same : {src, dir.path() + "/./src", dir.file("hard")}) {
    auto r = copy_file(src, same);
    ASSERT_FALSE(r) << same;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  }
  EXPECT_TRUE(read_all(src) == big);
}

TEST(FilePaths, MetadataFullPathAndParent) {
  test::TempDir dir;
  const std::string p = dir.file("m");
  write_file(p, "1234");
  auto md = file_metadata(p);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->size, 4u);
  EXPECT_TRUE(md->is_file);
  EXPECT_FALSE(md->is_directory);
  EXPECT_TRUE(file_metadata(dir.path())->is_directory);
  EXPECT_EQ(file_metadata(dir.file("none")).error().kind, ErrorKind::NotFound);

  ASSERT_EQ(::symlink(p.c_str(), dir.file("link").c_str()), 0);
  auto real = full_path(dir.path() + "/./link");
  ASSERT_TRUE(real);
  // Both sides are resolved because the temporary directory may itself lie behind a symbolic link,
  // in which case p would differ from its full path.
  EXPECT_EQ(*real, *full_path(p));
  EXPECT_EQ(real->find("link"), std::string::npos);
  EXPECT_FALSE(full_path(dir.file("none")));

  struct Case {
    const char* path;
    const char* parent;
  };
  // A bare name yields "." and a file in the root yields "/", so the result is never empty and can
  // go straight to sync_directory.
  const Case kCases[] = {{"/a/b/c.zok", "/a/b"}, {"c.zok", "."}, {"/c.zok", "/"}, {"d/c", "d"}};
  for (const auto& c : kCases) EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
}

// --- fault hook ------------------------------------------------------------

class FileFaultHook : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so no armed plan leaks into later tests.
  void TearDown() override { disarm_all_file_faults(); }
  test::TempDir dir_;
};

TEST_F(FileFaultHook, FailsTheNthWriteAndLetsATornPrefixLand) {
  const std::string p = dir_.file("w");
  auto f = File::open(p, OpenMode::CreateNew);  // opened before arming
  ASSERT_TRUE(f);
  arm_file_faults(p, FileFaultPlan{.fail_write_at = 2, .torn_write_bytes = 3});
  ASSERT_TRUE(f->write_at(0, "AAAAAA", 6));
  auto second = f->write_at(6, "BBBBBB", 6);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Input/output error (os error 5)");
  ASSERT_TRUE(f->write_at(12, "CC", 2));  // only the n-th write fails
  // Bytes 0 to 5 come from the first write, 6 to 8 are the torn prefix of the second, 9 to 11 are
  // a hole, and 12 to 13 come from the third.
  EXPECT_EQ(read_all(p), std::string("AAAAAABBB\0\0\0CC", 14));
  // The failed write is counted too.
  EXPECT_EQ(file_fault_counts(p).writes, 3u);

  // Other paths are untouched, and disarming stops the counting.
  auto other = File::open(dir_.file("other"), OpenMode::CreateNew);
  ASSERT_TRUE(other->write_at(0, "x", 1));
  disarm_file_faults(p);
  EXPECT_EQ(file_fault_counts(p).writes, 0u);
}

TEST_F(FileFaultHook, FailsTheNthSyncOnly) {
  const std::string p = dir_.file("s");
  // Armed before the file exists; the plan takes hold when a file is opened at this path.
  arm_file_faults(p, FileFaultPlan{.fail_sync_at = 2});
  auto f = File::open(p, OpenMode::CreateNew);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->sync());
  auto second = f->sync();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Input/output error (os error 5)");
  EXPECT_TRUE(f->sync());
  EXPECT_EQ(file_fault_counts(p).syncs, 3u);
}

// A simulated power loss undoes exactly the writes and length changes made
// since the last successful sync: overwrites, appends and truncations.
TEST_F(FileFaultHook, DroppingUnsyncedWritesRestoresTheLastSyncedState) {
  const std::string p = dir_.file("d");
  write_file(p, "0123456789");
  arm_file_faults(p, FileFaultPlan{.track_unsynced = true});
  auto f = File::open(p, OpenMode::ReadWrite);
  ASSERT_TRUE(f);

  ASSERT_TRUE(f->write_at(2, "ab", 2));
  ASSERT_TRUE(f->sync());  // "01ab456789" is durable
  ASSERT_TRUE(f->write_at(0, "ZZ", 2));
  ASSERT_TRUE(f->write_at(8, "YYYYYY", 6));  // overwrites the tail and extends
  ASSERT_TRUE(f->set_length(5));             // cuts durable bytes away
  ASSERT_TRUE(f->write_at(20, "W", 1));      // leaves a hole
  ASSERT_TRUE(f->write_at(1, "QQ", 2));      // overwrites an unsynced write
  // By now the file is "ZQQb4", fifteen zeros and "W", 21 bytes in all, so the drop has to restore
  // both contents and length.
  ASSERT_TRUE(drop_unsynced_writes(p));
  EXPECT_EQ(read_all(p), "01ab456789");

  // Nothing unsynced: dropping changes nothing; after a failed sync the
  // writes are still unsynced and go too.
  ASSERT_TRUE(drop_unsynced_writes(p));
  EXPECT_EQ(read_all(p), "01ab456789");
  // Arming again starts a new count: one sync already ran under the earlier plan, yet fail_sync_at
  // = 1 hits the next one. The same open handle keeps working after the drop.
  arm_file_faults(p, FileFaultPlan{.fail_sync_at = 1, .track_unsynced = true});
  ASSERT_TRUE(f->write_at(0, "XX", 2));
  ASSERT_FALSE(f->sync());
  ASSERT_TRUE(drop_unsynced_writes(p));
  EXPECT_EQ(read_all(p), "01ab456789");
}

}  // namespace
}  // namespace zok
