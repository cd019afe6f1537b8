/*
 * Turns B-tree nodes into bytes and back, and places those bytes inside index pages. Encoding runs
 * in two passes over the same records: encoding_size measures, then write_encoding fills a buffer
 * the caller has made large enough. Reading goes the other way: index_page_node_bytes finds the
 * node in a page image, check_encoded_node validates every length, and the cursors then walk the
 * records without bounds checks of their own. That makes the check a precondition of both cursors.
 * decode_node joins the two steps and copies the result into a BTreeNode.
 */
#include "index/node_codec.h"

#include "types/fatal.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace zok {
namespace {

constexpr uint8_t kIndexPageType = static_cast<uint8_t>(PageType::Index);

// Records the encoding holds: the shorter of the parallel lists.
std::size_t leaf_records(const BTreeNode& n) { return std::min(n.keys.size(), n.entries.size()); }
// With no children the subtraction would wrap to a huge count, so each public encoding function
// calls require_children before getting here.
std::size_t internal_records(const BTreeNode& n) {
  return std::min(n.keys.size(), n.children.size() - 1);
}

// Must stay in step with write_encoding, which checks no bounds and relies on this number. A leaf
// holding one 3-byte key with a 4-byte payload takes 11 + 4 + 3 + 4 + 6 + 4 = 32 bytes.
std::size_t encoding_size(const BTreeNode& n) {
  std::size_t size = kNodeBodyOffset;
  if (n.kind == NodeKind::Internal) {
    size += kInternalHeaderSize - kNodeBodyOffset;  // first child
    for (std::size_t i = 0; i < internal_records(n); ++i) {
      size += kInternalKeyOverhead + n.keys[i].size();
    }
  } else {
    for (std::size_t i = 0; i < leaf_records(n); ++i) {
      size += leaf_entry_size(n.keys[i].size(), n.entries[i].payload.size());
    }
  }
  return size;
}

// Writes the whole encoding to `out`, which has room for encoding_size bytes.
void write_encoding(const BTreeNode& n, char* out) {
  char* p = out;
  auto u32 = [&p](uint32_t v) {
    store_u32(p, v);
    p += 4;
  };
  auto bytes = [&p](BytesView b) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    p += b.size();
  };
  *p++ = static_cast<char>(n.kind);
  u32(n.parent);
  store_u16(p, static_cast<uint16_t>(n.keys.size()));
  p += 2;
  u32(n.next_leaf);
  if (n.kind == NodeKind::Internal) {
    u32(n.children[0]);
    for (std::size_t i = 0; i < internal_records(n); ++i) {
      u32(static_cast<uint32_t>(n.keys[i].size()));
      bytes(n.keys[i]);
      // Child i + 1 lies right of key i; child 0 was written ahead of the loop.
      u32(n.children[i + 1]);
    }
  } else {
    for (std::size_t i = 0; i < leaf_records(n); ++i) {
      const LeafEntry& e = n.entries[i];
      u32(static_cast<uint32_t>(n.keys[i].size()));
      bytes(n.keys[i]);
      // The rest length counts the row id too: a 4-byte payload is stored as 10.
      u32(static_cast<uint32_t>(e.payload.size() + kLeafRestFixed));
      u32(e.row.page);
      store_u16(p, e.row.slot);
      p += 2;
      bytes(e.payload);
    }
  }
}

void require_children(const BTreeNode& n) {
  if (n.kind == NodeKind::Internal && n.children.empty()) {
    fatal("encode_node: internal node without children");
  }
}

}  // namespace

std::size_t node_encoding_size(const BTreeNode& node) {
  require_children(node);
  return encoding_size(node);
}

Bytes encode_node(const BTreeNode& node) {
  require_children(node);
  const std::size_t size = encoding_size(node);
  // Sized for the longer of encoding and page, so an oversized node is written in full before the
  // resize cuts it; a buffer of one page would be overrun.
  Bytes out(std::max(size, kPageSize), '\0');
  write_encoding(node, out.data());
  out.resize(kPageSize);
  return out;
}

// --- Checking and walking an encoding --------------------------------------

std::optional<EncodedNode> check_encoded_node(BytesView b) {
  const std::size_t len = b.size();
  // At least 11 bytes must be present, so the fixed header loads below stay in bounds. That is
  // also exactly the size of an empty leaf.
  if (len <= kNodeNextLeafOffset + 3) return std::nullopt;
  const uint8_t kind = load_u8(b.data() + kNodeKindOffset);
  if (kind != static_cast<uint8_t>(NodeKind::Internal) && kind != static_cast<uint8_t>(NodeKind::Leaf)) {
    return std::nullopt;
  }
  EncodedNode n;
  n.kind = static_cast<NodeKind>(kind);
  n.parent = load_u32(b.data() + kNodeParentOffset);
  n.count = load_u16(b.data() + kNodeCountOffset);
  n.next_leaf = load_u32(b.data() + kNodeNextLeafOffset);
  n.bytes = b;
  // Every length is checked against what is left, so no sum can wrap.
  std::size_t pos = kNodeBodyOffset;
  // Keeps pos <= len: pos starts at 11, which the header check covers, and moves only by amounts
  // that fit. The subtraction therefore cannot go below zero.
  auto take = [&](std::size_t k) {
    if (k > len - pos) return false;
    pos += k;
    return true;
  };
  if (n.kind == NodeKind::Leaf) {
    for (uint32_t i = 0; i < n.count; ++i) {
      if (!take(4)) return std::nullopt;
      // take has already moved past the field, so its four bytes begin at pos - 4.
      const uint32_t key_len = load_u32(b.data() + pos - 4);
      if (!take(key_len) || !take(4)) return std::nullopt;
      const uint32_t rest = load_u32(b.data() + pos - 4);
      // A rest below 6 could not hold the row id, and LeafCursor::next would wrap when it
      // subtracts 6 to get the payload length.
      if (rest < kLeafRestFixed || !take(rest)) return std::nullopt;
    }
  } else {
    if (!take(4)) return std::nullopt;
    for (uint32_t i = 0; i < n.count; ++i) {
      if (!take(4)) return std::nullopt;
      const uint32_t key_len = load_u32(b.data() + pos - 4);
      if (!take(key_len) || !take(4)) return std::nullopt;
    }
  }
  // Bytes after the last record are not examined, which lets a zero-padded page span pass.
  return n;
}

// Key and payload are handed out as views into the encoding, so they last only as long as the
// underlying bytes.
bool LeafCursor::next(Record& out) {
  if (remaining_ == 0) return false;
  --remaining_;
  const char* d = bytes_.data();
  const uint32_t key_len = load_u32(d + pos_);
  pos_ += 4;
  out.key = bytes_.substr(pos_, key_len);
  pos_ += key_len;
  const uint32_t rest = load_u32(d + pos_);
  pos_ += 4;
  out.row.page = load_u32(d + pos_);
  out.row.slot = load_u16(d + pos_ + 4);
  out.payload = bytes_.substr(pos_ + kLeafRestFixed, rest - kLeafRestFixed);
  // rest is counted from just after its own field, so this one step skips row id and payload
  // together.
  pos_ += rest;
  return true;
}

// Records start at 15, after the 11-byte header and the 4-byte first child.
InternalCursor::InternalCursor(const EncodedNode& node)
    : bytes_(node.bytes), pos_(kNodeBodyOffset + 4), remaining_(node.count) {
  first_child_ = load_u32(bytes_.data() + kNodeBodyOffset);
}

bool InternalCursor::next(BytesView& separator, uint32_t& right_child) {
  if (remaining_ == 0) return false;
  --remaining_;
  const uint32_t key_len = load_u32(bytes_.data() + pos_);
  pos_ += 4;
  separator = bytes_.substr(pos_, key_len);
  pos_ += key_len;
  right_child = load_u32(bytes_.data() + pos_);
  pos_ += 4;
  return true;
}

std::optional<BTreeNode> decode_node(BytesView bytes) {
  const auto checked = check_encoded_node(bytes);
  if (!checked) return std::nullopt;
  BTreeNode node;
  node.kind = checked->kind;
  node.parent = checked->parent;
  node.next_leaf = checked->next_leaf;
  node.keys.reserve(checked->count);
  if (checked->is_leaf()) {
    node.entries.reserve(checked->count);
    LeafCursor cursor(*checked);
    LeafCursor::Record r;
    while (cursor.next(r)) {
      // Keys and payloads are copied, so the node does not depend on the source bytes afterwards.
      node.keys.emplace_back(r.key);
      node.entries.push_back(LeafEntry{Bytes(r.payload), r.row});
    }
  } else {
    InternalCursor cursor(*checked);
    node.children.reserve(std::size_t{checked->count} + 1);
    node.children.push_back(cursor.first_child());
    BytesView sep;
    uint32_t child = 0;
    while (cursor.next(sep, child)) {
      node.keys.emplace_back(sep);
      node.children.push_back(child);
    }
  }
  return node;
}

// --- Pages -------------------------------------------------------------------

Result<Bytes> build_index_page(uint32_t page_id, const BTreeNode& node) {
  require_children(node);
  const std::size_t size = encoding_size(node);
  // Must come before write_encoding, which would otherwise run into the seal area or past the
  // image.
  if (size > kNodeCapacity) {
    return make_error(ErrorKind::InvalidData,
                      fmt::format("узел индекса {} занимает {} байт, на странице помещается {}",
                                  page_id, size, kNodeCapacity));
  }
  Bytes image(kPageSize, '\0');
  image[kPageTypeOffset] = static_cast<char>(kIndexPageType);
  store_u32(image.data() + kPageIdOffset, page_id);
  std::memcpy(image.data() + kIndexMagicOffset, kIndexMagic.data(), kIndexMagic.size());
  write_encoding(node, image.data() + kIndexNodeOffset);
  return image;
}

std::optional<BytesView> index_page_node_bytes(BytesView image, uint8_t page_type) {
  if (page_type != kIndexPageType || image.size() < kPageSize) return std::nullopt;
  // The current position is tried first because bytes 13 to 21 of a current page hold the LSN,
  // which could happen to match the magic.
  if (image.substr(kIndexMagicOffset, kIndexMagic.size()) == kIndexMagic) {
    return image.substr(kIndexNodeOffset, kIndexNodeSpan);
  }
  if (image.substr(kLegacyIndexMagicOffset, kIndexMagic.size()) == kIndexMagic) {
    return image.substr(kLegacyIndexNodeOffset, kLegacyIndexNodeSpan);
  }
  return std::nullopt;
}

Result<std::optional<BTreeNode>> read_index_node(BufferPool& pool, uint32_t id) {
  if (id == kNoNode || id >= pool.file().page_count()) return std::optional<BTreeNode>{};
  // The pin stays in scope until decode_node has copied everything out of the frame.
  ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, id));
  const SlottedPage& page = pin.page();
  const auto bytes = index_page_node_bytes(page.image, page.page_type);
  if (!bytes) return std::optional<BTreeNode>{};
  return decode_node(*bytes);
}

}  // namespace zok
