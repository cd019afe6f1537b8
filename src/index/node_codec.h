// Index node pages: one B-tree node stored alone in one page of the
// database file. Integers little-endian.
//
// Encoded node:
//   0        u8   kind: 1 internal, 2 leaf
//   1 .. 5   u32  parent node id, 0 for the root
//   5 .. 7   u16  count = number of keys
//   7 .. 11  u32  next_leaf, 0 for none (written for internal nodes too)
//   11 ..         body
// Internal body: u32 first child, then per key (as many as the smaller of
//   the key count and the child count - 1): u32 key length, the key bytes,
//   u32 id of the child right of that key.
// Leaf body (any kind byte but 1 when encoding): per entry (as many as the
//   smaller of the key and entry counts): u32 key length, the key bytes,
//   u32 rest length = payload length + 6, u32 RowId page, u16 RowId slot,
//   the payload bytes.
//
// Index page (4096 bytes):
//   0        u8   page type 4
//   1 .. 5   u16 slot count 0, u16 free-space start 0
//   5 .. 9   u32  page id = node id
//   9 .. 13  u32  link, 0
//   13 .. 21 u64  page LSN, 0 in the image (the logged write stamps it)
//   21 .. 25 "INDX"
//   25 .. 4068    the node encoding, at most 4043 bytes, zero-padded
//   4068 .. 4096  zero: room for the page seal
// Pages of the older 13-byte header carry "INDX" at 13 and the node from
// 17; they are read, never written.
//
// A node whose encoding exceeds 4043 bytes is never written: cutting it
// would silently drop entries, so build_index_page refuses it.
#pragma once

#include "buffer/pool.h"
#include "index/btree.h"
#include "types/bytes.h"
#include "types/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zok {

inline constexpr std::string_view kIndexMagic = "INDX";
inline constexpr std::size_t kIndexMagicOffset = 21;
inline constexpr std::size_t kIndexNodeOffset = 25;
// Older pages (13-byte header, no LSN field).
inline constexpr std::size_t kLegacyIndexMagicOffset = 13;
inline constexpr std::size_t kLegacyIndexNodeOffset = 17;
// Bytes of node decoded from a page: up to the end of the page.
inline constexpr std::size_t kIndexNodeSpan = kPageSize - kIndexNodeOffset;              // 4071
inline constexpr std::size_t kLegacyIndexNodeSpan = kPageSize - kLegacyIndexNodeOffset;  // 4079
static_assert(kIndexNodeOffset + kNodeCapacity == kPageUsableEnd);

// Node header fields.
inline constexpr std::size_t kNodeKindOffset = 0;
inline constexpr std::size_t kNodeParentOffset = 1;
inline constexpr std::size_t kNodeCountOffset = 5;
inline constexpr std::size_t kNodeNextLeafOffset = 7;
inline constexpr std::size_t kNodeBodyOffset = 11;
// rest length = payload length + RowId page (4) + RowId slot (2).
inline constexpr std::size_t kLeafRestFixed = 6;

// The tree's size rules (btree.h), and so its key and entry bounds, are this
// layout's: a leaf record is key length, key, rest length, page, slot and
// payload; an internal record key length, key and right child.
static_assert(kLeafHeaderSize == kNodeBodyOffset);
static_assert(kInternalHeaderSize == kNodeBodyOffset + sizeof(uint32_t));
static_assert(kLeafEntryOverhead == 2 * sizeof(uint32_t) + kLeafRestFixed);
static_assert(kInternalKeyOverhead == 2 * sizeof(uint32_t));

// Length of the node's encoding (what must fit kNodeCapacity to be written).
std::size_t node_encoding_size(const BTreeNode& node);

// The encoding padded with zeros to exactly 4096 bytes (a longer one is cut
// there; such a node is never written to a page). An internal node without
// children is a broken invariant.
Bytes encode_node(const BTreeNode& node);
// The node of an encoding, or none when a record runs past the end, a rest
// length is below 6, or the kind byte is neither 1 nor 2.
std::optional<BTreeNode> decode_node(BytesView bytes);

// The index page image of a node. Refused (InvalidData) when the node's
// encoding exceeds the 4043 bytes a page holds.
Result<Bytes> build_index_page(uint32_t page_id, const BTreeNode& node);

// The node on an index page: none for id 0 or an id beyond the file without
// reading, for a page of another type, without "INDX" at 21 or 13, or whose
// node does not decode; the pool's error when the page cannot be fetched.
// The caller holds the pool mutex.
Result<std::optional<BTreeNode>> read_index_node(BufferPool& pool, uint32_t id);

// --- Reading an encoding in place --------------------------------------------
// The paged reads walk nodes straight in the pinned frame, without building
// a BTreeNode: check_encoded_node validates every record exactly as
// decode_node does, after which the cursors cannot fail.

struct EncodedNode {
  NodeKind kind = NodeKind::Leaf;
  uint32_t parent = kNoNode;
  uint32_t next_leaf = kNoNode;
  uint16_t count = 0;
  BytesView bytes;  // the whole encoding

  bool is_leaf() const { return kind != NodeKind::Internal; }
};

std::optional<EncodedNode> check_encoded_node(BytesView bytes);

// The records of a checked leaf, in order.
class LeafCursor {
 public:
  explicit LeafCursor(const EncodedNode& node)
      : bytes_(node.bytes), pos_(kNodeBodyOffset), remaining_(node.count) {}
  struct Record {
    BytesView key;
    RowId row;
    BytesView payload;
  };
  bool next(Record& out);

 private:
  BytesView bytes_;
  std::size_t pos_;
  uint32_t remaining_;
};

// The first child of a checked internal node, then (separator, right child)
// pairs in order.
class InternalCursor {
 public:
  explicit InternalCursor(const EncodedNode& node);
  uint32_t first_child() const { return first_child_; }
  bool next(BytesView& separator, uint32_t& right_child);

 private:
  BytesView bytes_;
  std::size_t pos_;
  uint32_t remaining_;
  uint32_t first_child_ = kNoNode;
};

// Locates the encoded node inside an index page image (current or older
// header); none for a page of another type or without the magic.
std::optional<BytesView> index_page_node_bytes(BytesView image, uint8_t page_type);

}  // namespace zok
