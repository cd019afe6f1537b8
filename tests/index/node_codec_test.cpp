/*
 * These tests cover the byte form of B-tree nodes and the index pages that carry them. Nodes built
 * by small helpers are encoded and decoded in memory, then sent through a page image and the
 * buffer pool. Damage is treated at two levels: bytes that are no valid node decode to nothing,
 * and a page holding them reads as none, while a page the pool cannot parse is an error. Callers
 * of read_index_node must keep these two outcomes apart.
 */
#include "index/node_codec.h"

#include "persist_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace zok {
namespace {

using test::PagedFile;

// Row ids are derived from the slot (1000 and 0, 1001 and 1, and so on), so each entry differs and
// a swapped or shifted one fails the comparison.
BTreeNode leaf_of(std::vector<std::pair<Bytes, Bytes>> kv, uint32_t parent = 0, uint32_t next = 0) {
  BTreeNode n;
  n.kind = NodeKind::Leaf;
  n.parent = parent;
  n.next_leaf = next;
  uint16_t slot = 0;
  for (auto& [k, p] : kv) {
    n.keys.push_back(k);
    n.entries.push_back(LeafEntry{p, RowId{1000u + slot, slot}});
    ++slot;
  }
  return n;
}

// The caller must pass one child more than there are keys; nothing here checks it.
BTreeNode internal_of(std::vector<Bytes> keys, std::vector<uint32_t> children, uint32_t parent = 0) {
  BTreeNode n;
  n.kind = NodeKind::Internal;
  n.keys = std::move(keys);
  n.children = std::move(children);
  n.parent = parent;
  return n;
}

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n, '\0');
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

// Writes an index page image as-is and reads the node back through the pool.
std::optional<BTreeNode> through_page(PagedFile& f, uint32_t id, const Bytes& image) {
  // EXPECT is used because gtest's fatal assertions need a void function. A failed read is
  // recorded here and then returned as none, so a caller expecting none still fails.
  EXPECT_TRUE(f.pool().install_index_page(id, image));
  auto node = read_index_node(f.pool(), id);
  EXPECT_TRUE(node) << node.error().message;
  return node.value_or(std::nullopt);
}

TEST(NodeCodec, EncodingsRoundTripThroughDecode) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const bool leaf = round % 2 == 0;
    // At most 39 records: a leaf record takes up to 14 + 19 + 29 = 62 bytes, so the largest leaf
    // is 11 + 39 * 62 = 2429 bytes and fits a page.
    const std::size_t n = rng() % 40;
    BTreeNode node;
    node.parent = rng();
    if (leaf) {
      std::vector<std::pair<Bytes, Bytes>> kv;
      for (std::size_t i = 0; i < n; ++i) kv.emplace_back(random_bytes(rng, rng() % 20), random_bytes(rng, rng() % 30));
      node = leaf_of(std::move(kv), node.parent, rng());
    } else {
      std::vector<Bytes> keys;
      // Starting with one child and adding one per key keeps the count at n + 1.
      std::vector<uint32_t> children{static_cast<uint32_t>(rng())};
      for (std::size_t i = 0; i < n; ++i) {
        keys.push_back(random_bytes(rng, rng() % 20));
        children.push_back(static_cast<uint32_t>(rng()));
      }
      node = internal_of(std::move(keys), std::move(children), node.parent);
    }
    const Bytes enc = encode_node(node);
    ASSERT_EQ(enc.size(), kPageSize);
    EXPECT_EQ(node_encoding_size(node), node_encoded_size(node));
    const auto back = decode_node(enc);
    ASSERT_TRUE(back) << round;
    EXPECT_EQ(*back, node) << round;
  }
}

TEST(NodeCodec, EmptyNodesKeepTheirShape) {
  BTreeNode empty_leaf = leaf_of({}, 9, 12);
  const Bytes enc = encode_node(empty_leaf);
  // The header is the kind (2 for a leaf) at 0, parent at 1, key count at 5 and next leaf at 7, 11
  // bytes in all.
  EXPECT_EQ(load_u8(enc.data()), 2);
  EXPECT_EQ(load_u32(enc.data() + 1), 9u);
  EXPECT_EQ(load_u16(enc.data() + 5), 0);
  EXPECT_EQ(load_u32(enc.data() + 7), 12u);
  EXPECT_EQ(enc.find_first_not_of('\0', kNodeBodyOffset), Bytes::npos);
  auto leaf = decode_node(enc);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->keys.empty());
  EXPECT_TRUE(leaf->entries.empty());
  EXPECT_EQ(leaf->kind, NodeKind::Leaf);

  // A node without keys still has one child, which must survive: trees with one-child levels
  // depend on it.
  auto lone = decode_node(encode_node(internal_of({}, {77})));
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->kind, NodeKind::Internal);
  EXPECT_EQ(lone->children, std::vector<uint32_t>{77});
}

TEST(NodeCodec, DamagedEncodingsDecodeToNothing) {
  const Bytes good = encode_node(leaf_of({{"ab", "xyz"}, {"cd", ""}}));
  // This is 46 bytes: the 11-byte header, then 14 + 2 + 3 and 14 + 2 + 0. The 14 are two u32
  // lengths and a 6-byte row id, which the rest length counts along with the payload.
  const std::size_t good_len = node_encoding_size(leaf_of({{"ab", "xyz"}, {"cd", ""}}));
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes bad_kind = good;
  bad_kind[0] = 3;
  Bytes zero_kind = good;
  zero_kind[0] = 0;
  Bytes long_key = good;
  store_u32(long_key.data() + kNodeBodyOffset, 5000);
  Bytes short_rest = good;
  store_u32(short_rest.data() + kNodeBodyOffset + 4 + 2, 5);  // rest length below 6
  // Used only up to good_len, so the third record is truly absent; otherwise the zero tail would
  // be read as a record with rest length 0.
  Bytes many = good;
  store_u16(many.data() + kNodeCountOffset, 3);
  Bytes internal_short(14, '\0');
  internal_short[0] = 1;
  const Case kCases[] = {
      {"ten bytes", Bytes(10, '\2')},
      {"kind 3", bad_kind},
      {"kind 0", zero_kind},
      {"key past the end", long_key},
      {"rest below 6", short_rest},
      {"count past the records", many.substr(0, good_len)},
      {"internal of 14 bytes", internal_short},
      {"cut inside the last record", good.substr(0, good_len - 1)},
  };
  for (const auto& c : kCases) EXPECT_FALSE(decode_node(c.bytes)) << c.name;
  // The uncut length decodes, which shows that the single missing byte is what fails the last
  // case.
  EXPECT_TRUE(decode_node(good.substr(0, good_len)));
}

TEST(NodeCodec, PageOfExactlyTheCapacityRoundTrips) {
  PagedFile f;
  // 11 + (14 + 1000 + 3018) = 4043: the largest node a page holds.
  const BTreeNode full = leaf_of({{Bytes(1000, 'k'), Bytes(3018, 'p')}}, 0, 0);
  ASSERT_EQ(node_encoding_size(full), kNodeCapacity);
  auto id = allocate_index_page(f.pool());
  ASSERT_TRUE(id);
  auto image = build_index_page(*id, full);
  ASSERT_TRUE(image);
  // Page type and mark are both needed for a page to be read as an index page.
  EXPECT_EQ(load_u8(image->data()), 4);
  EXPECT_EQ(load_u32(image->data() + kPageIdOffset), *id);
  EXPECT_EQ(image->substr(kIndexMagicOffset, 4), "INDX");
  EXPECT_EQ(image->find_first_not_of('\0', kPageUsableEnd), Bytes::npos);
  const auto back = through_page(f, *id, *image);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  // One byte more would be cut: refused.
  const BTreeNode over = leaf_of({{Bytes(1000, 'k'), Bytes(3019, 'p')}});
  auto refused = build_index_page(*id, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
}

TEST(NodeCodec, OlderPagesWithTheMarkAt13Load) {
  PagedFile f;
  const BTreeNode node = leaf_of({{"k1", "p1"}, {"k2", "p2"}}, 5, 6);
  auto id = allocate_index_page(f.pool());
  ASSERT_TRUE(id);
  Bytes image(kPageSize, '\0');
  image[0] = 4;
  store_u32(image.data() + kPageIdOffset, *id);
  std::memcpy(image.data() + kLegacyIndexMagicOffset, "INDX", 4);
  const Bytes enc = encode_node(node);
  // Only the encoded bytes are copied. The buffer is a whole page long and would run past the end
  // of the image from this offset.
  std::memcpy(image.data() + kLegacyIndexNodeOffset, enc.data(), node_encoding_size(node));
  const auto back = through_page(f, *id, image);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, node);
}

TEST(NodeCodec, PagesWithoutANodeReadAsNone) {
  PagedFile f;
  const BTreeNode node = leaf_of({{"k", "p"}});
  auto id = allocate_index_page(f.pool());
  ASSERT_TRUE(id);
  auto good = build_index_page(*id, node);
  ASSERT_TRUE(good);

  Bytes no_mark = *good;
  std::memset(no_mark.data() + kIndexMagicOffset, 'x', 4);
  Bytes bad_node = *good;
  // Overwrites the kind byte, leaving the page type and mark intact, so only decoding can fail.
  bad_node[kIndexNodeOffset] = 9;
  struct Case {
    const char* name;
    Bytes image;
  };
  const Case kCases[] = {{"type 4 without INDX", no_mark}, {"undecodable node", bad_node}};
  for (const auto& c : kCases) EXPECT_FALSE(through_page(f, *id, c.image)) << c.name;

  // A data page carrying the mark is still no index page.
  const uint32_t data = f.data_page();
  auto fetched = fetch_pinned(f.pool(), data);
  ASSERT_TRUE(fetched);
  std::memcpy(fetched->page().image.data() + kIndexMagicOffset, "INDX", 4);
  // The pin must go before the closing check, which expects none left.
  fetched->reset();
  auto on_data = read_index_node(f.pool(), data);
  ASSERT_TRUE(on_data);
  EXPECT_FALSE(*on_data);

  // Id 0 and ids beyond the file answer none without reading.
  for (uint32_t id0 : {0u, f.pool().file().page_count(), 0xFFFFFFFFu}) {
    // page_count() itself is the first id past the end, so the exact boundary is tested.
    auto r = read_index_node(f.pool(), id0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_TRUE(test::no_pins_or_latches(f.pool()));
}

TEST(NodeCodec, UnreadablePageIsTheError) {
  PagedFile f;
  auto id = allocate_index_page(f.pool());
  ASSERT_TRUE(id);
  Bytes garbage(kPageSize, '\x7f');  // page type 0x7f: the pool refuses to parse it
  // Written straight to the file, so the bad type byte is met when the pool loads the page.
  ASSERT_TRUE(f.pool().file().write_page(*id, garbage));
  auto r = read_index_node(f.pool(), *id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
}

}  // namespace
}  // namespace zok
