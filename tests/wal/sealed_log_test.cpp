// Logs written with a page key: sealed frames, mixed files and key errors.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "wal/reader.h"
#include "wal/writer.h"
#include "wal_test_util.h"

namespace zok {
namespace {

using test::make_insert;
using test::read_lsns;

// These tests write logs under a page key and check them both through the reader and as raw bytes
// in the file. A missing or wrong key and an altered frame fail the whole read, while a frame cut
// short at the end only ends it, and the records before it are returned. Plain and sealed records
// may stand in one file, and a rewrite seals the kept records anew. key_of makes a key from one
// hex digit repeated 64 times, so a test can tell its keys apart by a letter; a digit the parser
// refuses makes value() throw.
PageKey key_of(char digit) { return parse_key_hex(std::string(64, digit)).value(); }

class SealedLogTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Built from dir_, which must therefore be declared first. Each test gets its own fixture
  // object, and with it its own log.
  std::string path_ = dir_.file("db.zok-wal");
};

TEST_F(SealedLogTest, KeyedWriterSealsEveryRecord) {
  auto w = std::move(open_wal_writer(path_, 1, key_of('a')).value());
  std::vector<WalRecord> written;
  for (int i = 0; i < 3; ++i) {
    WalRecord r = make_insert(1, i, 40, 'S');
    // The LSN is stored in the local copy, because the comparison at the end covers whole records.
    r.lsn = w->wal_append(r).value();
    written.push_back(r);
  }
  std::vector<WalRecord> batch = {make_insert(2, 1, 10), make_insert(2, 2, 10)};
  ASSERT_TRUE(w->wal_append_batch(batch));
  // Copied only after the append, which fills the LSNs into the batch itself.
  written.insert(written.end(), batch.begin(), batch.end());
  ASSERT_TRUE(w->wal_sync());

  const Bytes raw = test::read_file_bytes(path_);
  std::size_t want_size = 0;
  // The overhead is counted once for each of the five records, so a batch sealed as a single frame
  // would give a smaller file.
  for (const auto& r : written) want_size += wal_record_size(r) + kWalFrameOverhead;
  EXPECT_EQ(raw.size(), want_size);
  EXPECT_TRUE(raw.starts_with("WENC"));
  EXPECT_EQ(raw.find(std::string(40, 'S')), std::string::npos);  // no plain payload

  auto back = read_wal(path_, key_of('a'));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, written);
}

TEST_F(SealedLogTest, MixedPlainAndSealedItemsReadCompletely) {
  Bytes file;
  std::vector<WalRecord> want;
  for (uint64_t lsn = 1; lsn <= 6; ++lsn) {
    WalRecord r = make_insert(lsn, static_cast<uint32_t>(lsn), lsn * 11);
    r.lsn = lsn;
    const Bytes plain = wal_record_bytes(r);
    // Records 3 and 6 are plain and the others sealed, so the reader meets a change in both
    // directions, two sealed frames in a row and a plain record at the end.
    file += lsn % 3 == 0 ? plain : seal_wal_record(plain, key_of('b')).value();
    want.push_back(r);
  }
  test::write_file_bytes(path_, file);
  auto back = read_wal(path_, key_of('b'));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, want);
  // A keyed writer appends behind them.
  auto w = std::move(open_wal_writer(path_, 7, key_of('b')).value());
  ASSERT_TRUE(w->wal_append(make_insert(1, 1, 1)));
  ASSERT_TRUE(w->wal_sync());
  EXPECT_EQ(read_lsns(path_, key_of('b')), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(SealedLogTest, SealedFrameWithoutTheRightKeyFailsTheWholeRead) {
  {
    auto plain = std::move(open_wal_writer(path_, 1, std::nullopt).value());
    ASSERT_TRUE(plain->wal_append(make_insert(1, 1, 5)));
    ASSERT_TRUE(plain->wal_sync());
    // The plain writer is still open here; its sync has already put record 1 into the file that
    // this writer continues at LSN 2.
    auto sealed = std::move(open_wal_writer(path_, 2, key_of('c')).value());
    ASSERT_TRUE(sealed->wal_append(make_insert(1, 2, 5)));
    ASSERT_TRUE(sealed->wal_sync());
  }
  struct Case {
    const char* name;
    std::optional<PageKey> key;
    std::string message;
  };
  const Case kCases[] = {
      {"no key", std::nullopt, "encrypted WAL requires key"},
      {"wrong key", key_of('d'), "wal open failed"},
  };
  for (const auto& c : kCases) {
    // Record 1 is plain and readable in both cases, yet the result is an error and not a log of
    // one record.
    auto recs = read_wal(path_, c.key);
    ASSERT_FALSE(recs) << c.name;
    EXPECT_EQ(recs.error(), (EngineError{ErrorKind::InvalidData, c.message})) << c.name;
    // A writer cannot be opened behind a frame it cannot read either, and
    // the file is left alone.
    const Bytes before = test::read_file_bytes(path_);
    EXPECT_FALSE(open_wal_writer(path_, 9, c.key)) << c.name;
    EXPECT_EQ(test::read_file_bytes(path_), before) << c.name;
  }
  // An altered frame is refused with the key too.
  Bytes raw = test::read_file_bytes(path_);
  // Flips one bit inside the last frame. The length stays the same, so the frame is complete but
  // does not open, which gives the same message as a wrong key.
  raw[raw.size() - 5] ^= 1;
  test::write_file_bytes(path_, raw);
  auto altered = read_wal(path_, key_of('c'));
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message, "wal open failed");
}

TEST_F(SealedLogTest, CutFrameEndsTheReadQuietly) {
  auto w = std::move(open_wal_writer(path_, 1, key_of('e')).value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->wal_append(make_insert(1, i, 30)));
  ASSERT_TRUE(w->wal_sync());
  w.reset();
  const Bytes raw = test::read_file_bytes(path_);
  // Seven bytes are fewer than the last frame holds, so the cut falls inside record 3 and leaves
  // records 1 and 2 whole.
  test::write_file_bytes(path_, raw.substr(0, raw.size() - 7));
  EXPECT_EQ(read_lsns(path_, key_of('e')), (std::vector<uint64_t>{1, 2}));
}

TEST_F(SealedLogTest, RewriteResealsWithFreshNonces) {
  auto w = std::move(open_wal_writer(path_, 1, key_of('f')).value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->wal_append(make_insert(1, i, 30)));
  ASSERT_TRUE(w->wal_sync());
  const Bytes before = test::read_file_bytes(path_);
  // LSNs start at 1, so keeping from 0 drops nothing. The records and the file size stay the same,
  // and a difference in the bytes can only come from the new sealing.
  ASSERT_TRUE(w->rewrite_wal(0));
  const Bytes after = test::read_file_bytes(path_);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_NE(after, before);
  EXPECT_EQ(read_lsns(path_, key_of('f')), (std::vector<uint64_t>{1, 2, 3}));
}

// Sealed records cannot be mistaken for frames, so a keyed writer uses
// every LSN.
TEST_F(SealedLogTest, KeyedWriterDoesNotSkipWencLsns) {
  // The writer starts exactly at this LSN, so a skip would show in the value returned by the first
  // append.
  auto w = std::move(open_wal_writer(path_, kWencLsnLow, key_of('1')).value());
  EXPECT_EQ(w->wal_append(make_insert(1, 1, 0)).value(), kWencLsnLow);
  ASSERT_TRUE(w->wal_sync());
  EXPECT_EQ(read_lsns(path_, key_of('1')), (std::vector<uint64_t>{kWencLsnLow}));
}

}  // namespace
}  // namespace zok
