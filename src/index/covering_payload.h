// CoveringPayload: the payload of a B-tree entry of an index with include
// fields, which lets selects and aggregates read those fields without the
// record. Little-endian:
//
//   u16 item count n
//   n items back to back, each:
//     u16 name length L, L bytes of UTF-8 name,
//     u32 value length V, V bytes of the value's binary encoding (value.h)
//
// No header, version or checksum; the payload ends after the n-th item.
// Readers trust nothing: a payload of one byte or less holds no item, at
// most n items are read, and the first defect (an item running past the
// end, a name that is not UTF-8) ends the walk with what was read before it.
//
// The writer never wraps a length: a payload whose item count, a name or a
// value would not fit its field is refused with an error, so every payload
// written is one the readers walk whole.
#pragma once

#include "index/btree.h"
#include "types/bytes.h"
#include "types/value.h"

#include "types/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

// Walks the items of one payload in order. It views the bytes, which must
// outlive it.
class CoveringPayload {
 public:
  struct Item {
    std::string_view name;
    BytesView value;  // the value's binary encoding, not yet decoded
  };

  explicit CoveringPayload(BytesView bytes);

  // The next item; none at the end, after n items, or at the first defect.
  std::optional<Item> next();
  // True once the walk stopped at a damaged item.
  bool defective() const { return defective_; }

 private:
  BytesView bytes_;
  std::size_t pos_ = 0;
  uint32_t remaining_ = 0;
  bool defective_ = false;
};

// The decoded value of the first item named exactly `name`; none when the
// walk ends before such an item or its value does not decode.
std::optional<Value> covering_find_field(BytesView payload, std::string_view name);

// Every item of the payload as a field map, a later item of a name
// replacing an earlier one. The first defect (short data, a name that is not
// UTF-8, a value that does not decode) ends the walk with what was decoded
// before it; a payload of at most one byte gives an empty map.
Row decode_covering_payload(BytesView payload);

// Largest item count and name length (u16 fields) and value length (u32).
inline constexpr std::size_t kCoveringMaxItems = 0xFFFF;
inline constexpr std::size_t kCoveringMaxName = 0xFFFF;
inline constexpr std::size_t kCoveringMaxValue = 0xFFFFFFFFu;

// One item to write; the value is read, not copied.
struct CoveringItem {
  std::string_view name;
  const Value* value = nullptr;
};

// The payload of the items, in order.
Result<Bytes> encode_covering_payload(std::span<const CoveringItem> items);

// The names a covering payload of an index carries: the include list in its
// order, then the key fields, each name once (its first occurrence). Empty
// for an index without an include list and for a full-text index, which
// carry no payload. The views point into the two lists.
std::vector<std::string_view> covering_names(std::span<const std::string> include,
                                             std::span<const std::string> fields, bool fts);

// The payload of a row for those names: each name the row holds, in order.
// No names: no payload (empty bytes).
Result<Bytes> build_covering_payload(std::span<const std::string_view> names, const Row& row);
// The same for an index given by its lists.
Result<Bytes> build_covering_payload(std::span<const std::string> include,
                                     std::span<const std::string> fields, bool fts, const Row& row);

// The entries as (RowId, payload), keys dropped, in the same order.
std::vector<RowIdPayload> entries_to_rowid_payloads(std::vector<IndexEntry> entries);
// The entries as (key, RowId), payloads dropped, in the same order.
std::vector<KeyRowId> entries_to_key_rowids(std::vector<IndexEntry> entries);

}  // namespace zok
