/*
 * Checks how the bytes of a log become records again, and where reading stops when they are cut or
 * damaged. plain_log builds one sound byte string and notes where each record starts, and the
 * tests cut or alter copies of it at those offsets. A bad tail gives no error, so the number of
 * records returned, or the end offset of scan_wal_bytes, shows where reading stopped.
 */
#include "wal/reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"
#include "wal_test_util.h"

namespace zok {
namespace {

using test::make_insert;

// Five plain records of different sizes, LSNs 1..5, and where each starts.
struct PlainLog {
  Bytes bytes;
  std::vector<WalRecord> records;
  // starts[i] belongs to the record with LSN i + 1, so starts[2] is where LSN 3 begins.
  std::vector<std::size_t> starts;
};

PlainLog plain_log() {
  PlainLog log;
  for (uint64_t lsn = 1; lsn <= 5; ++lsn) {
    WalRecord r = make_insert(lsn, static_cast<uint32_t>(lsn), lsn * 13, static_cast<char>('a' + lsn));
    r.lsn = lsn;
    // Must come before the encoding, which appends to the same bytes and moves the end.
    log.starts.push_back(log.bytes.size());
    encode_wal_record(r, log.bytes);
    log.records.push_back(r);
  }
  return log;
}

// Only the last extension of the file name counts: archive.tar.zok keeps its .tar, and the dot in
// /data.d is not taken for one, so plain gains .zok-wal.
TEST(WalPath, ExtensionIsReplacedOrAdded) {
  struct Case {
    const char* db;
    const char* wal;
  };
  const Case kCases[] = {
      {"db.zok", "db.zok-wal"},
      {"/data/shop.zok", "/data/shop.zok-wal"},
      {"/data/archive.tar.zok", "/data/archive.tar.zok-wal"},
      {"/data.d/plain", "/data.d/plain.zok-wal"},
      {"noext", "noext.zok-wal"},
  };
  for (const auto& c : kCases) EXPECT_EQ(wal_path_for_database(c.db), c.wal) << c.db;
}

TEST(ReadWal, MissingFileHasNoRecords) {
  test::TempDir dir;
  auto recs = read_wal(dir.file("absent.zok-wal"), std::nullopt);
  // A missing log is a success with an empty list, not an error.
  ASSERT_TRUE(recs);
  EXPECT_TRUE(recs->empty());
}

// Reading stops quietly at the first item that does not decode; everything
// before it is returned, nothing after it, even when sound.
TEST(ReadWal, StopsAtTheFirstCutOrDamagedRecord) {
  const PlainLog log = plain_log();
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::size_t want;
  };
  const Case kCases[] = {
      {"whole", [&] { return log.bytes; }, 5},
      {"last record cut", [&] { return log.bytes.substr(0, log.bytes.size() - 3); }, 4},
      {"cut inside last header", [&] { return log.bytes.substr(0, log.starts[4] + 10); }, 4},
      {"checksum damaged in the middle",
       [&] {
         Bytes b = log.bytes;
         // Offset 40 is past the 31-byte header, so kind and lengths stay sound and only the
         // checksum can refuse the record.
         b[log.starts[2] + 40] ^= 0x20;
         return b;
       },
       2},
      {"bad kind in the middle",
       [&] {
         Bytes b = log.bytes;
         b[log.starts[1] + kWalKindOffset] = 6;
         return b;
       },
       1},
      {"length damaged in the first",
       [&] {
         Bytes b = log.bytes;
         b[27] = static_cast<char>(0xFF);
         return b;
       },
       0},
      {"zeros after the records", [&] { return log.bytes + Bytes(100, '\0'); }, 5},
      {"'WENC' fragment at the end", [&] { return log.bytes + "WENC"; }, 5},
  };
  for (const auto& c : kCases) {
    test::TempDir dir;
    const std::string p = dir.file("db.zok-wal");
    test::write_file_bytes(p, c.make());
    auto recs = read_wal(p, std::nullopt);
    ASSERT_TRUE(recs) << c.name;
    ASSERT_EQ(recs->size(), c.want) << c.name;
    for (std::size_t i = 0; i < c.want; ++i) EXPECT_EQ((*recs)[i], log.records[i]) << c.name;
  }
}

TEST(ScanWalBytes, EndIsJustPastTheLastReadableItem) {
  const PlainLog log = plain_log();
  auto whole = scan_wal_bytes(log.bytes, nullptr);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->end, log.bytes.size());
  // One byte of the fourth record is left. The end falls back to where that record starts, not to
  // the end of the input.
  auto cut = scan_wal_bytes(BytesView(log.bytes).substr(0, log.starts[3] + 1), nullptr);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->end, log.starts[3]);
  EXPECT_EQ(cut->records.size(), 3u);
}

}  // namespace
}  // namespace zok
