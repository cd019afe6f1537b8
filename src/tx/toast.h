// Out-of-line storage of large values (TOAST chains).
//
// A record must fit in one page, so before a row is stored every top-level
// Text or Blob longer than 2800 bytes and every Vector of more than 700
// elements is written as a chain of chunk pages, and the row keeps a Toast
// value (ToastRef: first page, stored byte length) in its place.
//
// Stored bytes of a value: a Text's UTF-8, a Blob's raw bytes, a Vector's
// u32 element count followed by each element as an f32 (4 + 4n bytes);
// little-endian.
//
// Chunk page: a data page (type 3, storage/page.h) allocated for the chain,
// holding exactly one record, in slot 0 (integers little-endian):
//
//   0 .. 4   u32 page id of the next chunk's page, 0 in the last chunk
//   4 ..     the next at most 4039 stored bytes (a 4043-byte record is the
//            largest a fresh page holds)
//
// Chunk records carry no version header. Header field `link` (page bytes
// 9 .. 13), which no chunk page needs for a chain, holds the chunk marker on
// every page of a chain:
//
//   0xFFFFFF00 | type   type = the Value tag of the stored value (4 Text,
//                       5 Blob, 8 Vector), 0 when not recorded
//
// Heap, catalog and free chains link to page ids, and page ids that high
// (a 16 TiB file) are never reached, so a link at or above 0xFFFFFF00 marks
// a chunk page: garbage collection leaves such pages alone, and no code
// follows the marker as a chain link. The type makes a Blob that happens to
// be valid UTF-8, or shaped like a count and floats, read back as a Blob.
// Chains without the marker (link 0) read by inference: a count n > 0 with
// exactly 4 + 4n bytes is a Vector, else valid UTF-8 (empty included) is a
// Text, else a Blob.
//
// Durability: chunk pages are not logged. toast_write and toast_row write
// every chunk page of their chains to the database file and sync it before
// they return, so a chain (and the free-list change of page 0 its pages
// came from) is on stable storage before the log record of the row that
// refers to it can be appended, let alone committed.
//
// Chains are written once and never changed or freed afterwards; a failed
// write leaves the pages it already filled allocated and unreferenced.
//
// Locking: everything but detoast_row_locked runs with the transaction
// manager's pool mutex held by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "buffer/pool.h"
#include "types/bytes.h"
#include "types/error.h"
#include "types/value.h"

namespace zok {

class TransactionManager;

// A Text or Blob longer than this many bytes moves out of line.
inline constexpr std::size_t kToastMaxInlineBytes = 2800;
// A Vector with more than this many elements moves out of line.
inline constexpr std::size_t kToastMaxInlineElements = 700;
// Stored bytes per chunk: 4 + 4039 = 4043, the largest record of a fresh page.
inline constexpr std::size_t kToastChunkBytes = 4039;
// The next-page id at the front of a chunk record.
inline constexpr std::size_t kToastNextSize = 4;
// Chunk marker in a chunk page's link field; its low byte is the type.
inline constexpr uint32_t kToastMarkerBase = 0xFFFFFF00u;
inline constexpr uint32_t kToastMarkerTypeMask = 0x000000FFu;
// Marker type byte of a chain whose value type is not recorded.
inline constexpr uint8_t kToastUntyped = 0;

// True for a link field holding the chunk marker.
inline bool is_toast_marker(uint32_t link) { return (link & ~kToastMarkerTypeMask) == kToastMarkerBase; }
inline uint32_t toast_marker(uint8_t type) { return kToastMarkerBase | type; }

// Stores bytes as a new chain (type not recorded) and syncs the file.
Result<ToastRef> toast_write(BufferPool& pool, BytesView bytes);
// The chain's stored bytes.
Result<Bytes> toast_read(BufferPool& pool, const ToastRef& ref);
// The value out of line when it passes a threshold (its chain synced), else
// unchanged.
Result<Value> toast_value(BufferPool& pool, Value value);
// toast_value on every top-level field, one sync for all chains; a row
// without a large field comes back unchanged without touching a page.
Result<Row> toast_row(BufferPool& pool, Row row);
// Toast values inside the value replaced by the stored values.
Result<Value> detoast_value(BufferPool& pool, Value value);
// detoast_value on every field when some top-level field is a Toast.
Result<Row> detoast_row(BufferPool& pool, Row row);
// detoast_row under the manager's pool mutex (taken only when needed); a row
// that cannot be detoasted reads as a row without fields.
Row detoast_row_locked(TransactionManager& manager, Row row);

// The stored-bytes form of a Vector, and back (none unless n > 0 and the
// size is exactly 4 + 4n).
Bytes vector_stored_bytes(const Value::Vector& v);
std::optional<Value::Vector> vector_from_stored_bytes(BytesView bytes);

}  // namespace zok
