// Log record layout (all integers little-endian, no padding):
//
//   offset  size   field
//   0       8      lsn     (given by the writer at append)
//   8       8      txid    (0 in checkpoint records)
//   16      4      page    (0 when the kind has no page)
//   20      2      slot    (0 when the kind has no slot)
//   22      1      kind    (a WalKind value; any other byte is invalid)
//   23      4      len_a
//   27      4      len_b
//   31      len_a  blob_a
//   31+a    len_b  blob_b
//   31+a+b  4      CRC-32 (zlib's) of bytes 0 .. 31+a+b
//
// A record therefore takes 35 + len_a + len_b bytes. Decoding checks, in this
// order: at least 31 bytes, a valid kind byte (before the lengths are
// trusted), enough bytes for both blobs and the checksum, then the checksum.
//
// The log file has no header: it is a sequence of items, each one plain
// record as above or one sealed frame ("WENC", nonce, u32 n, n sealed bytes)
// carrying one encoded record; both may be mixed in one file.
//
// Checkpoint payload (blob_b of a Checkpoint record), 16 + 16n + 12m bytes:
//   u64 redo_lsn; u32 n; n x (u64 txid, u64 last change LSN);
//   u32 m; m x (u32 page id, u64 rec_lsn).
#include "wal/record.h"

#include <zlib.h>

#include <cstring>
#include <limits>

#include "types/fatal.h"

namespace zok {
namespace {

constexpr std::size_t kLenAOffset = 23;
constexpr std::size_t kLenBOffset = 27;
constexpr std::size_t kCheckpointFixed = 8 + 4;
constexpr std::size_t kCheckpointActiveEntry = 16;
constexpr std::size_t kCheckpointCountSize = 4;
constexpr std::size_t kCheckpointDirtyEntry = 12;

uint32_t crc_of(const char* data, std::size_t len) {
  return static_cast<uint32_t>(
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data), len));
}

}  // namespace

bool is_valid_wal_kind(uint8_t kind) {
  switch (kind) {
    case 1: case 2: case 3: case 4: case 5:
    case 16: case 17: case 18: case 19:
    case 32: case 33: case 34:
    case 48:
      return true;
    default:
      return false;
  }
}

std::size_t wal_record_size(const WalRecord& record) {
  return kWalMinRecordSize + record.blob_a.size() + record.blob_b.size();
}

void encode_wal_record(const WalRecord& record, Bytes& out) {
  // The lengths are u32 fields; the writer refuses larger blobs before this.
  ZOK_ASSERT(record.blob_a.size() <= std::numeric_limits<uint32_t>::max());
  ZOK_ASSERT(record.blob_b.size() <= std::numeric_limits<uint32_t>::max());
  const std::size_t len_a = record.blob_a.size();
  const std::size_t len_b = record.blob_b.size();
  const std::size_t start = out.size();
  out.resize(start + kWalMinRecordSize + len_a + len_b);
  char* p = out.data() + start;
  store_u64(p, record.lsn);
  store_u64(p + 8, record.txid);
  store_u32(p + 16, record.page);
  store_u16(p + 20, record.slot);
  p[kWalKindOffset] = static_cast<char>(record.kind);
  store_u32(p + kLenAOffset, static_cast<uint32_t>(len_a));
  store_u32(p + kLenBOffset, static_cast<uint32_t>(len_b));
  std::memcpy(p + kWalHeaderSize, record.blob_a.data(), len_a);
  std::memcpy(p + kWalHeaderSize + len_a, record.blob_b.data(), len_b);
  const std::size_t body = kWalHeaderSize + len_a + len_b;
  store_u32(p + body, crc_of(p, body));
}

Bytes wal_record_bytes(const WalRecord& record) {
  Bytes out;
  encode_wal_record(record, out);
  return out;
}

std::expected<DecodedWalRecord, WalDecodeError> decode_wal_record(BytesView bytes) {
  using Type = WalDecodeError::Type;
  if (bytes.size() < kWalHeaderSize) return std::unexpected(WalDecodeError{Type::Truncated});
  const char* p = bytes.data();
  const uint8_t kind = load_u8(p + kWalKindOffset);
  if (!is_valid_wal_kind(kind)) {
    return std::unexpected(WalDecodeError{.type = Type::BadKind, .kind = kind});
  }
  // 64-bit sums of two u32 lengths cannot overflow.
  const uint64_t len_a = load_u32(p + kLenAOffset);
  const uint64_t len_b = load_u32(p + kLenBOffset);
  const uint64_t total = kWalMinRecordSize + len_a + len_b;
  if (bytes.size() < total) return std::unexpected(WalDecodeError{Type::Truncated});
  const std::size_t body = kWalHeaderSize + len_a + len_b;
  const uint32_t computed = crc_of(p, body);
  const uint32_t stored = load_u32(p + body);
  if (computed != stored) {
    return std::unexpected(
        WalDecodeError{.type = Type::BadChecksum, .computed = computed, .stored = stored});
  }
  DecodedWalRecord out;
  out.record.lsn = load_u64(p);
  out.record.txid = load_u64(p + 8);
  out.record.page = load_u32(p + 16);
  out.record.slot = load_u16(p + 20);
  out.record.kind = static_cast<WalKind>(kind);
  out.record.blob_a.assign(p + kWalHeaderSize, len_a);
  out.record.blob_b.assign(p + kWalHeaderSize + len_a, len_b);
  out.consumed = total;
  return out;
}

WalRecord make_clr(uint64_t txid, uint32_t page, uint16_t slot, uint64_t undo_next_lsn,
                   uint8_t undone_kind, BytesView image) {
  WalRecord r;
  r.txid = txid;
  r.page = page;
  r.slot = slot;
  r.kind = WalKind::Clr;
  put_u64(r.blob_a, undo_next_lsn);
  r.blob_b.reserve(1 + image.size());
  put_u8(r.blob_b, undone_kind);
  r.blob_b.append(image);
  return r;
}

Bytes encode_checkpoint(const CheckpointPayload& payload) {
  Bytes out;
  out.reserve(kCheckpointFixed + kCheckpointCountSize +
              kCheckpointActiveEntry * payload.active.size() +
              kCheckpointDirtyEntry * payload.dirty_pages.size());
  put_u64(out, payload.redo_lsn);
  put_u32(out, static_cast<uint32_t>(payload.active.size()));
  for (const auto& a : payload.active) {
    put_u64(out, a.txid);
    put_u64(out, a.last_lsn);
  }
  put_u32(out, static_cast<uint32_t>(payload.dirty_pages.size()));
  for (const auto& d : payload.dirty_pages) {
    put_u32(out, d.page);
    put_u64(out, d.rec_lsn);
  }
  return out;
}

std::optional<CheckpointPayload> decode_checkpoint(BytesView bytes) {
  if (bytes.size() < kCheckpointFixed) return std::nullopt;
  const char* p = bytes.data();
  CheckpointPayload out;
  out.redo_lsn = load_u64(p);
  const uint64_t n = load_u32(p + 8);
  std::size_t pos = kCheckpointFixed;
  // Checked against the remaining bytes first, so a damaged count cannot
  // make us reserve or loop far beyond the input.
  if ((bytes.size() - pos) / kCheckpointActiveEntry < n) return std::nullopt;
  out.active.reserve(n);
  for (uint64_t i = 0; i < n; ++i, pos += kCheckpointActiveEntry) {
    out.active.push_back({load_u64(p + pos), load_u64(p + pos + 8)});
  }
  if (bytes.size() - pos < kCheckpointCountSize) return std::nullopt;
  const uint64_t m = load_u32(p + pos);
  pos += kCheckpointCountSize;
  if ((bytes.size() - pos) / kCheckpointDirtyEntry < m) return std::nullopt;
  out.dirty_pages.reserve(m);
  for (uint64_t i = 0; i < m; ++i, pos += kCheckpointDirtyEntry) {
    out.dirty_pages.push_back({load_u32(p + pos), load_u64(p + pos + 4)});
  }
  return out;
}

std::vector<WalRecord> keep_records_from(std::vector<WalRecord> records, uint64_t lsn) {
  std::vector<WalRecord> kept;
  kept.reserve(records.size());
  for (auto& r : records) {
    if (r.lsn >= lsn) kept.push_back(std::move(r));
  }
  return kept;
}

}  // namespace zok
