/*
 * Pins the byte format of log records and checkpoint payloads, and the errors for input that does
 * not fit it. Most record tests encode sample_record, change or cut the bytes and decode them
 * again. The decoder's order of checks shows in the results: a bad kind is reported even when
 * blobs and checksum are absent, while a damaged blob is found only by the checksum. The last
 * tests cover the contents of compensation records and the filtering of records by LSN.
 */
#include "wal/record.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace zok {
namespace {

using Type = WalDecodeError::Type;

// Encodes to 60 bytes: a 31-byte header, blobs of 12 and 13 bytes, and a 4-byte checksum. The
// eight bytes of the LSN all differ, so a misplaced one changes the value.
WalRecord sample_record() {
  WalRecord r;
  r.lsn = 0x0102030405060708ULL;
  r.txid = 42;
  r.page = 7;
  r.slot = 3;
  r.kind = WalKind::Update;
  r.blob_a = "before-image";
  // The explicit length keeps the zero byte inside the blob; without it the string would end after
  // \x05.
  r.blob_b = std::string("\x05\x00new-version", 13);
  return r;
}

// 35 is the smallest record: 31 header bytes and the 4 of the checksum, with nothing between them.
TEST(WalRecordCodec, EmptyBlobRecordIs35BytesAndDecodesWhole) {
  WalRecord r;
  r.lsn = 9;
  r.txid = 1;
  r.kind = WalKind::Commit;
  const Bytes bytes = wal_record_bytes(r);
  ASSERT_EQ(bytes.size(), 35u);
  auto decoded = decode_wal_record(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->consumed, 35u);
  EXPECT_EQ(decoded->record, r);
}

TEST(WalRecordCodec, LayoutMatchesTheDocumentedOffsets) {
  const WalRecord r = sample_record();
  const Bytes b = wal_record_bytes(r);
  ASSERT_EQ(b.size(), 35 + r.blob_a.size() + r.blob_b.size());
  EXPECT_EQ(load_u64(b.data()), r.lsn);
  EXPECT_EQ(load_u64(b.data() + 8), r.txid);
  EXPECT_EQ(load_u32(b.data() + 16), r.page);
  EXPECT_EQ(load_u16(b.data() + 20), r.slot);
  // The literal pins the stored number of Update. Renumbering the enum would still round-trip, but
  // would fail here.
  EXPECT_EQ(load_u8(b.data() + 22), 2);
  EXPECT_EQ(load_u32(b.data() + 23), r.blob_a.size());
  EXPECT_EQ(load_u32(b.data() + 27), r.blob_b.size());
  EXPECT_EQ(b.substr(31, r.blob_a.size()), r.blob_a);
  EXPECT_EQ(b.substr(31 + r.blob_a.size(), r.blob_b.size()), r.blob_b);
  const std::size_t body = b.size() - 4;
  // The checksum covers everything before itself, header included: bytes 0 to 55 of the sample's
  // 60.
  const auto crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(body)));
  EXPECT_EQ(load_u32(b.data() + body), crc);
  // The standard CRC-32 check value pins the polynomial and conventions.
  EXPECT_EQ(crc32(0L, reinterpret_cast<const Bytef*>("123456789"), 9), 0xCBF43926u);
}

TEST(WalRecordCodec, DecodeReadsOnlyTheFrontRecord) {
  const WalRecord r = sample_record();
  Bytes b = wal_record_bytes(r);
  const std::size_t one = b.size();
  // Records lie back to back in a log, so a record's end must come from its own lengths, not from
  // the end of the input. consumed tells the caller where the next one starts.
  b += "trailing garbage that is never looked at";
  auto decoded = decode_wal_record(b);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->consumed, one);
  EXPECT_EQ(decoded->record, r);
}

TEST(WalRecordCodec, EveryKindRoundTripsAndOthersAreBad) {
  for (int k = 0; k < 256; ++k) {
    WalRecord r = sample_record();
    Bytes b = wal_record_bytes(r);
    b[22] = static_cast<char>(k);
    // Fix the checksum so only the kind decides.
    const std::size_t body = b.size() - 4;
    store_u32(b.data() + body,
              static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(b.data()),
                                          static_cast<uInt>(body))));
    auto decoded = decode_wal_record(b);
    if (is_valid_wal_kind(static_cast<uint8_t>(k))) {
      ASSERT_TRUE(decoded) << k;
      EXPECT_EQ(static_cast<int>(decoded->record.kind), k);
    } else {
      ASSERT_FALSE(decoded) << k;
      // Compares the whole error, so the fields not named here must keep their defaults.
      EXPECT_EQ(decoded.error(), (WalDecodeError{.type = Type::BadKind,
                                                 .kind = static_cast<uint8_t>(k)}));
    }
  }
  // The loop above accepts whatever set is_valid_wal_kind defines. This count fixes its size, so
  // adding or removing a kind must be matched here.
  int valid = 0;
  for (int k = 0; k < 256; ++k) valid += is_valid_wal_kind(static_cast<uint8_t>(k));
  EXPECT_EQ(valid, 13);
}

TEST(WalRecordCodec, ShortInputsAndBadKindBeforeLengths) {
  const Bytes full = wal_record_bytes(sample_record());
  struct Case {
    const char* name;
    Bytes bytes;
    Type want;
  };
  // Just the header, without the blobs it announces. With a valid kind the same 31 bytes are
  // Truncated, so BadKind shows that the kind is checked before the lengths.
  Bytes bad_kind_no_blobs = full.substr(0, 31);
  bad_kind_no_blobs[22] = 6;
  Bytes huge_lengths = full.substr(0, 31);
  // The claimed size becomes 35 + 2 * (2^32 - 1), which is 2^33 + 33, against the 31 bytes
  // present.
  store_u32(huge_lengths.data() + 23, 0xFFFFFFFFu);
  store_u32(huge_lengths.data() + 27, 0xFFFFFFFFu);
  const Case kCases[] = {
      {"empty", Bytes(), Type::Truncated},
      {"30 bytes", full.substr(0, 30), Type::Truncated},
      {"header only", full.substr(0, 31), Type::Truncated},
      {"cut in checksum", full.substr(0, full.size() - 1), Type::Truncated},
      {"kind 6, blobs missing", bad_kind_no_blobs, Type::BadKind},
      {"lengths near 2^33 do not overflow", huge_lengths, Type::Truncated},
  };
  for (const auto& c : kCases) {
    auto decoded = decode_wal_record(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().type, c.want) << c.name;
  }
  EXPECT_EQ(decode_wal_record(bad_kind_no_blobs).error().kind, 6);
}

// Every single flipped byte makes the record fail, with the error that
// belongs to the region it hit.
TEST(WalRecordCodec, EveryFlippedByteFailsWithItsRegionsError) {
  const WalRecord r = sample_record();
  const Bytes good = wal_record_bytes(r);
  for (std::size_t i = 0; i < good.size(); ++i) {
    // The lowest bit, the highest bit and all bits of each byte.
    for (const uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes b = good;
      b[i] = static_cast<char>(static_cast<uint8_t>(b[i]) ^ mask);
      auto decoded = decode_wal_record(b);
      ASSERT_FALSE(decoded) << "byte " << i << " mask " << int(mask);
      const auto& e = decoded.error();
      if (i == 22) {
        // 2 ^ mask: 3 is a valid kind, so only the checksum catches it.
        if (is_valid_wal_kind(static_cast<uint8_t>(b[22]))) {
          EXPECT_EQ(e.type, Type::BadChecksum) << i;
        } else {
          EXPECT_EQ(e.type, Type::BadKind) << i;
          EXPECT_EQ(e.kind, static_cast<uint8_t>(b[22]));
        }
      } else if (i >= 23 && i < 31) {
        // A changed length either claims more bytes than there are or moves
        // the checksum position.
        EXPECT_TRUE(e.type == Type::Truncated || e.type == Type::BadChecksum) << i;
        // Starting from 35ull makes the sum 64 bits wide. Flipping the lowest bit of the first
        // length turns 12 into 13 and claims 61 of 60 bytes: Truncated. In the second, 13 becomes
        // 12 and claims 59, so the checksum is read one byte early: BadChecksum.
        const uint64_t claimed = 35ull + load_u32(b.data() + 23) + load_u32(b.data() + 27);
        EXPECT_EQ(e.type == Type::Truncated, claimed > b.size()) << i;
      } else {
        EXPECT_EQ(e.type, Type::BadChecksum) << i;
        const std::size_t body = good.size() - 4;
        // Read from the altered copy because a flip in the last four bytes changes the stored
        // checksum itself; a flip before them changes the computed one.
        EXPECT_EQ(e.stored, load_u32(b.data() + body));
        EXPECT_NE(e.computed, e.stored);
      }
    }
  }
}

TEST(WalRecordCodec, ClrCarriesUndoNextAndUndoneKindThenImage) {
  const WalRecord clr = make_clr(5, 12, 4, 0xABCDEF, 2, std::string("\x07\x00old", 5));
  EXPECT_EQ(clr.lsn, 0u);
  EXPECT_EQ(clr.kind, WalKind::Clr);
  EXPECT_EQ(clr.txid, 5u);
  EXPECT_EQ(clr.page, 12u);
  EXPECT_EQ(clr.slot, 4u);
  ASSERT_EQ(clr.blob_a.size(), 8u);
  EXPECT_EQ(load_u64(clr.blob_a.data()), 0xABCDEFu);
  // The undone kind takes the first byte and the image follows unchanged, so 5 image bytes make a
  // blob of 6.
  EXPECT_EQ(clr.blob_b, std::string("\x02\x07\x00old", 6));
  // With no image to put back, blob_b is the kind byte alone. An undo-next of 0 means the
  // transaction has nothing older to undo.
  const WalRecord insert_clr = make_clr(5, 12, 4, 0, 1, "");
  EXPECT_EQ(insert_clr.blob_b, std::string("\x01", 1));
}

TEST(CheckpointPayloadCodec, SizesRoundTripAndTruncation) {
  const CheckpointPayload empty{.redo_lsn = 77};
  const Bytes e = encode_checkpoint(empty);
  ASSERT_EQ(e.size(), 16u);
  EXPECT_EQ(decode_checkpoint(e), empty);

  const CheckpointPayload full{
      .redo_lsn = 100,
      .active = {{3, 90}, {8, 0}},
      .dirty_pages = {{2, 50}, {9, 0}, {11, 99}},
  };
  const Bytes f = encode_checkpoint(full);
  // 16 fixed bytes, 16 for each active transaction and 12 for each dirty page: 16 + 32 + 36 = 84.
  // The counts mark the end, so extra bytes after it are ignored.
  ASSERT_EQ(f.size(), 16u + 16 * 2 + 12 * 3);
  EXPECT_EQ(decode_checkpoint(f), full);
  EXPECT_EQ(decode_checkpoint(f + "extra"), full);
  // Every proper prefix is refused.
  for (std::size_t len = 0; len < f.size(); ++len) {
    // A cut payload must fail as a whole, not come back with shorter lists.
    EXPECT_FALSE(decode_checkpoint(BytesView(f).substr(0, len))) << len;
  }
  // Eleven bytes end one short of the 4-byte count at offset 8.
  EXPECT_FALSE(decode_checkpoint(Bytes(11, '\0')));
  // A huge count over few bytes is refused without allocating for it.
  Bytes lying = e;
  // Claims over four billion entries with only 4 bytes left after the count.
  store_u32(lying.data() + 8, 0xFFFFFFFFu);
  EXPECT_FALSE(decode_checkpoint(lying));
}

TEST(KeepRecordsFrom, KeepsOrderAndTheBoundary) {
  std::vector<WalRecord> recs;
  // Deliberately unsorted, so that filtering can be told apart from cutting the list at the first
  // match.
  for (uint64_t lsn : {5, 3, 9, 7, 1}) {
    WalRecord r;
    r.lsn = lsn;
    recs.push_back(r);
  }
  struct Case {
    uint64_t from;
    std::vector<uint64_t> want;
  };
  // From 5, the 3 and the 1 go although they stand after the 5, and 9 stays ahead of 7. The bound
  // itself is kept, and one above every LSN gives an empty list.
  const Case kCases[] = {
      {0, {5, 3, 9, 7, 1}}, {5, {5, 9, 7}}, {9, {9}}, {10, {}},
  };
  for (const auto& c : kCases) {
    std::vector<uint64_t> got;
    for (const auto& r : keep_records_from(recs, c.from)) got.push_back(r.lsn);
    EXPECT_EQ(got, c.want) << c.from;
  }
}

}  // namespace
}  // namespace zok
