// Write-ahead log records, their byte encoding and the checkpoint payload.
// The byte layout is described at the top of record.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "types/bytes.h"

namespace zok {

// Fixed part of an encoded record: lsn, txid, page, slot, kind, two lengths.
inline constexpr std::size_t kWalHeaderSize = 31;
// Trailing CRC-32 of header and blobs.
inline constexpr std::size_t kWalChecksumSize = 4;
// An encoded record with both blobs empty.
inline constexpr std::size_t kWalMinRecordSize = kWalHeaderSize + kWalChecksumSize;
// Offset of the kind byte, decided before the blob lengths are read.
inline constexpr std::size_t kWalKindOffset = 22;

enum class WalKind : uint8_t {
  Insert = 1,
  Update = 2,
  Delete = 3,
  GcPurge = 4,
  AutocommitInsert = 5,
  Begin = 16,
  Commit = 17,
  Abort = 18,
  Clr = 19,
  IndexPage = 32,
  CatalogPage = 33,
  DataPageImage = 34,
  Checkpoint = 48,
};

// True for exactly the kind bytes a record may carry.
bool is_valid_wal_kind(uint8_t kind);

struct WalRecord {
  uint64_t lsn = 0;  // given by the writer at append; 0 until then
  uint64_t txid = 0;
  uint32_t page = 0;
  uint16_t slot = 0;
  WalKind kind = WalKind::Begin;
  Bytes blob_a{};
  Bytes blob_b{};

  friend bool operator==(const WalRecord&, const WalRecord&) = default;
};

// Why bytes do not decode as a record.
struct WalDecodeError {
  enum class Type : uint8_t { Truncated, BadKind, BadChecksum };
  Type type = Type::Truncated;
  uint8_t kind = 0;       // BadKind: the kind byte found
  uint32_t computed = 0;  // BadChecksum: CRC-32 of the bytes
  uint32_t stored = 0;    // BadChecksum: the CRC-32 stored after them

  friend bool operator==(const WalDecodeError&, const WalDecodeError&) = default;
};

struct DecodedWalRecord {
  WalRecord record;
  std::size_t consumed = 0;
};

// Size of the encoding of `record`: 35 + len_a + len_b.
std::size_t wal_record_size(const WalRecord& record);
// Appends the encoding of `record` to `out`.
void encode_wal_record(const WalRecord& record, Bytes& out);
// The encoding alone, exactly wal_record_size(record) bytes.
Bytes wal_record_bytes(const WalRecord& record);
// Decodes the record at the front of `bytes`; what follows it is not read.
std::expected<DecodedWalRecord, WalDecodeError> decode_wal_record(BytesView bytes);

// A compensation record (lsn 0): blob_a holds the undo-next LSN, blob_b the
// undone kind byte followed by its undo image.
WalRecord make_clr(uint64_t txid, uint32_t page, uint16_t slot, uint64_t undo_next_lsn,
                   uint8_t undone_kind, BytesView image);

struct CheckpointActiveTx {
  uint64_t txid = 0;
  uint64_t last_lsn = 0;  // 0 when the transaction has no change yet
  friend bool operator==(const CheckpointActiveTx&, const CheckpointActiveTx&) = default;
};

struct CheckpointDirtyPage {
  uint32_t page = 0;
  uint64_t rec_lsn = 0;
  friend bool operator==(const CheckpointDirtyPage&, const CheckpointDirtyPage&) = default;
};

struct CheckpointPayload {
  uint64_t redo_lsn = 0;
  std::vector<CheckpointActiveTx> active{};        // ascending txid
  std::vector<CheckpointDirtyPage> dirty_pages{};  // ascending page id
  friend bool operator==(const CheckpointPayload&, const CheckpointPayload&) = default;
};

Bytes encode_checkpoint(const CheckpointPayload& payload);
// None when the bytes end before any part; bytes after the last entry are ignored.
std::optional<CheckpointPayload> decode_checkpoint(BytesView bytes);

// The records whose lsn is at least `lsn`, in their order.
std::vector<WalRecord> keep_records_from(std::vector<WalRecord> records, uint64_t lsn);

}  // namespace zok
