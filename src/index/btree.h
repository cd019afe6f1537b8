// The in-memory B+-tree of one B-tree or full-text index.
//
// Keys are byte strings compared as unsigned bytes, the shorter of two keys
// with a common prefix first (std::string order). A key may occur any number
// of times, even with the same RowId: uniqueness is the executor's business.
// Each leaf entry carries the RowId of a record version and a payload (the
// included values of a covering index, or the positions of a term).
//
// Shape (kept by insertion, bulk build and deletion):
//   - a leaf holds parallel `keys` / `entries`, ascending, equal keys adjacent;
//   - an internal node holds separators and one more child than separators;
//     every key under child i lies in [separator i-1, separator i], so a key
//     equal to a separator may sit on either side of it;
//   - leaves are chained through `next_leaf` in key order; `parent` names the
//     internal node that lists a node as its child (0 for the root);
//   - after an insertion a node holds at most 64 keys, and every node's
//     encoded size (the node page format) stays within kNodeCapacity bytes so
//     that persisting never cuts a node:
//       leaf     11 + sum(14 + key length + payload length)
//       internal 15 + sum(8 + key length)
//   - keys are at most kMaxKeyBytes long, so two separators always fit one
//     internal node: a node that overflows holds at least three, and its
//     split leaves a separator on each side. Every internal node an
//     insertion makes has two children or more, and the depth stays
//     logarithmic. (Trees written before this bound may hold longer keys;
//     they load and answer, and their splits fall back to one-sided cuts.)
//
// Node ids are u32; 0 means "no node". A new tree's root is node 1 and later
// ids start at 2 (ids 0 and 1 are never index pages). A tree loaded from
// index pages uses page ids as node ids and may lack the nodes of unreadable
// pages: every descent and walk treats a missing node as a gap, and every
// walk is bounded by the number of nodes so a damaged tree cannot loop.
//
// No lock of its own: writers hold the database's exclusive lock, readers at
// least the shared one.
#pragma once

#include "types/bytes.h"
#include "types/error.h"
#include "types/row_id.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zok {

class BufferPool;

// --- Node limits -----------------------------------------------------------

inline constexpr uint32_t kNoNode = 0;
// A fresh tree's root leaf; later nodes get ids from kFirstAllocatedNodeId.
inline constexpr uint32_t kInitialRootId = 1;
inline constexpr uint32_t kFirstAllocatedNodeId = 2;

// A leaf splits past this many entries, an internal node past this many keys.
inline constexpr std::size_t kMaxLeafEntries = 64;
inline constexpr std::size_t kMaxInternalKeys = 64;
// Entries (keys) the left half keeps when a full node splits by count.
inline constexpr std::size_t kLeafSplitKeep = 32;
inline constexpr std::size_t kInternalSplitKeep = 32;

// Bytes of node encoding one index page holds (4096 less its page header,
// the "INDX" mark and the room kept for the page seal).
inline constexpr std::size_t kNodeCapacity = 4043;
inline constexpr std::size_t kLeafHeaderSize = 11;      // kind, parent, count, next_leaf
inline constexpr std::size_t kLeafEntryOverhead = 14;   // key len, rest len, page, slot
inline constexpr std::size_t kInternalHeaderSize = 15;  // leaf header + first child
inline constexpr std::size_t kInternalKeyOverhead = 8;  // key len, right child

// Longest key admitted (2006): an internal node holds two separators of it.
inline constexpr std::size_t kMaxKeyBytes =
    (kNodeCapacity - kInternalHeaderSize) / 2 - kInternalKeyOverhead;
// Most key plus payload bytes of one entry (4018): a leaf holding it alone
// fills a page.
inline constexpr std::size_t kMaxEntryBytes = kNodeCapacity - kLeafHeaderSize - kLeafEntryOverhead;
static_assert(kMaxKeyBytes <= kMaxEntryBytes);

// Deletion thresholds, in keys (a leaf's entry count is its key count).
inline constexpr std::size_t kUnderflowKeys = 31;  // at or below: rebalance
inline constexpr std::size_t kLendMinKeys = 33;    // at or above: may lend one

// Children per internal node that bulk_build packs.
inline constexpr std::size_t kBulkFanout = 65;

// --- Data model ------------------------------------------------------------

enum class NodeKind : uint8_t { Internal = 1, Leaf = 2 };

struct LeafEntry {
  Bytes payload;
  RowId row;
  friend bool operator==(const LeafEntry&, const LeafEntry&) = default;
};

struct IndexEntry {
  Bytes key;
  RowId row;
  Bytes payload;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct BTreeNode {
  std::vector<Bytes> keys;         // leaf: one per entry; internal: separators
  std::vector<LeafEntry> entries;  // leaf only, parallel to keys
  std::vector<uint32_t> children;  // internal only, keys.size() + 1 of them
  uint32_t parent = kNoNode;
  uint32_t next_leaf = kNoNode;    // leaf only
  NodeKind kind = NodeKind::Leaf;

  bool is_leaf() const { return kind != NodeKind::Internal; }
  friend bool operator==(const BTreeNode&, const BTreeNode&) = default;
};

using NodeMap = std::unordered_map<uint32_t, BTreeNode>;
using NodeIdSet = std::unordered_set<uint32_t>;

// What a running transaction needs to undo its changes to one tree.
struct BTreeTxnSnapshot {
  NodeMap before_images;  // each node as it was before its first change
  NodeIdSet created;      // nodes stored since, less those freed again
  uint32_t saved_root = kNoNode;
  uint32_t saved_next_id = kFirstAllocatedNodeId;
};

struct BTree {
  std::vector<uint32_t> free_ids;  // reserved ahead; taken from the back
  NodeMap nodes;
  NodeIdSet dirty;                 // changed since last written
  uint32_t next_id = kFirstAllocatedNodeId;
  std::optional<BTreeTxnSnapshot> snapshot;
  uint32_t root = kInitialRootId;
  bool page_backed = false;
  // Pages holding this tree's nodes (loaded, allocated by its relocations,
  // reserved into free_ids): the only pages persist_btree rewrites in place.
  NodeIdSet owned_pages;
};

// --- Key order -------------------------------------------------------------

// a < b in key order (unsigned bytes, then the shorter first), the same as
// std::string's order, comparing eight bytes at a time: the descent's
// binary searches call it for every probe. Long keys (equal ones compare to
// their end) go to the library's vectorised memcmp instead.
inline bool key_less(BytesView a, BytesView b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n >= 32) {
    const int c = std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  }
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y;
    }
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// --- Sizes -----------------------------------------------------------------

inline std::size_t leaf_entry_size(std::size_t key_len, std::size_t payload_len) {
  return kLeafEntryOverhead + key_len + payload_len;
}
std::size_t leaf_encoded_size(const BTreeNode& leaf);
std::size_t internal_encoded_size(const BTreeNode& node);
std::size_t node_encoded_size(const BTreeNode& node);

// The bound an entry breaks, or none when it can be indexed: its key must
// not exceed kMaxKeyBytes (checked first: no payload helps then), and key
// plus payload must not exceed kMaxEntryBytes. Every writer of index
// entries judges them by this before anything is written.
std::optional<std::size_t> entry_bound_exceeded(std::size_t key_len, std::size_t payload_len);
inline bool entry_fits(std::size_t key_len, std::size_t payload_len) {
  return !entry_bound_exceeded(key_len, payload_len).has_value();
}

// Message of the refusal of an entry that fails entry_fits, naming the
// bound it broke.
std::string entry_too_large_message(std::size_t key_len, std::size_t payload_len);

// Upper limit on the steps of any walk or descent over `tree`: a sound tree
// never needs more, so reaching it means a cycle in damaged links.
std::size_t walk_limit(const BTree& tree);

// --- Structure and insertion -----------------------------------------------

BTree new_btree();

// Descent for insertion: at each internal node the child after every
// separator <= key (upper bound), so new duplicates join the last leaf of
// their run. kNoNode when the descent meets a missing node.
uint32_t find_leaf(const BTree& tree, BytesView key);

// Descent to the first leaf that can hold `key` (the child after every
// separator < key, lower bound). kNoNode when the descent meets a gap or a
// node with too few children, so that reads can fall back to the chain.
uint32_t find_first_leaf(const BTree& tree, BytesView key);

uint32_t leftmost_leaf(const BTree& tree);

uint32_t alloc_node_id(BTree& tree, BTreeNode node);

// Every change of an existing node goes through here: its before-image is
// kept for a running snapshot, then it is marked dirty. nullptr when absent.
BTreeNode* get_node_mut(BTree& tree, uint32_t id);
void record_before_image(BTree& tree, uint32_t id);
void free_node(BTree& tree, uint32_t id);

// Inserts one entry before the equal keys of the leaf find_leaf reaches.
// Refused when the entry cannot fit any node (entry_fits) or when the path
// to the root meets a missing node; in both cases the tree is unchanged.
Result<void> btree_insert(BTree& tree, Bytes key, uint32_t page, uint16_t slot, Bytes payload);

// Links `right_id`, new right sibling of `left_id`, into `parent_id` (a new
// root when 0) and splits the parent when it is over count or over size.
void insert_into_parent(BTree& tree, uint32_t parent_id, uint32_t left_id, Bytes separator,
                        uint32_t right_id);

// Moves the entry (key, old row) to the new row. Looks over the whole run of
// equal keys from the first leaf that can hold the key. False when no such
// entry exists; the leaf find_leaf reaches is then still marked dirty.
bool update_row_id(BTree& tree, BytesView key, uint32_t old_page, uint16_t old_slot,
                   uint32_t new_page, uint16_t new_slot);

// Builds a tree bottom-up from entries in ascending key order (not checked).
// Refused when an entry cannot fit any node (entry_fits).
Result<BTree> bulk_build(std::vector<IndexEntry> entries);

// Allocates a new index page (page type 4) of the database file. The caller
// holds the pool lock for the whole of reserve_page_ids.
using IndexPageAllocator = std::function<Result<uint32_t>()>;

// Reserves `count` index pages into free_ids of a page-backed tree; pages
// reserved before a failed allocation stay reserved.
Result<void> reserve_page_ids(BTree& tree, const IndexPageAllocator& allocate_index_page,
                              uint32_t count);
// The same over the locked page store: pages come from the database file's
// allocator. The caller holds the pool mutex for the whole call.
Result<void> reserve_page_ids(BTree& tree, BufferPool& pool, uint32_t count);

// --- Deletion --------------------------------------------------------------

// Removes the first entry (key, row) of the key's run, then rebalances its
// leaf. False, with nothing changed, when there is none.
bool btree_delete(BTree& tree, BytesView key, uint32_t page, uint16_t slot);
void rebalance_after_delete(BTree& tree, uint32_t node_id);
void borrow_from_right(BTree& tree, uint32_t node_id, uint32_t right_id, uint32_t parent_id,
                       std::size_t pos, bool leaf);
void borrow_from_left(BTree& tree, uint32_t node_id, uint32_t left_id, uint32_t parent_id,
                      std::size_t left_pos, bool leaf);
void merge_nodes(BTree& tree, uint32_t left_id, uint32_t right_id, uint32_t parent_id,
                 std::size_t left_pos);

// --- Transaction snapshots -------------------------------------------------

void begin_btree_txn(BTree& tree);
void commit_btree_txn(BTree& tree);
void rollback_btree(BTree& tree);
void detach_from_pages(BTree& tree);

// --- Reads -----------------------------------------------------------------
// Ranges are inclusive at both ends. Results are copies.

using KeyRowId = std::pair<Bytes, RowId>;
using RowIdPayload = std::pair<RowId, Bytes>;
// One entry handed to a range visitor, in key order: key bytes, payload bytes.
using EntryVisitor = std::function<void(BytesView key, BytesView payload)>;

struct KeySample {
  uint64_t entries = 0;
  uint64_t distinct = 0;
  std::vector<Bytes> keys;  // ascending, distinct; first and last key of the index
  friend bool operator==(const KeySample&, const KeySample&) = default;
};

std::vector<IndexEntry> btree_lookup_eq(const BTree& tree, BytesView key);
std::vector<RowId> lookup_row_ids(const BTree& tree, BytesView key);
std::vector<RowIdPayload> lookup_eq_payloads(const BTree& tree, BytesView key);
uint64_t count_eq(const BTree& tree, BytesView key);
// Point probe of key indexes, references and UPSERT: the row of the first
// entry of the key's whole run.
std::optional<RowId> leaf_entries_for_key(const BTree& tree, BytesView key);

// First leaf in chain order holding a key >= bound (empty leaves passed over).
// Found by the lower-bound descent; the chain walk from the leftmost leaf
// serves when the descent meets a gap.
std::optional<uint32_t> first_leaf_reaching(const BTree& tree, BytesView bound);

struct EntryPos {
  uint32_t leaf = kNoNode;
  std::size_t index = 0;
};
// First entry of the whole run of `key`, in chain order, whose row is `*row`
// (any row when `row` is null). Dead entries and splits can leave the run
// spread over several leaves, so every probe looks at all of it.
std::optional<EntryPos> find_in_run(const BTree& tree, BytesView key, const RowId* row);

std::vector<IndexEntry> range_entries(const BTree& tree, BytesView lo, BytesView hi);
std::vector<KeyRowId> range_from_keys(const BTree& tree, BytesView lo, BytesView hi);
std::optional<std::pair<Bytes, Bytes>> range_key_bounds(const BTree& tree, BytesView lo,
                                                        BytesView hi);
std::vector<KeyRowId> first_n(const BTree& tree, std::size_t n);
std::vector<KeyRowId> last_n(const BTree& tree, std::size_t n);  // descending
std::optional<KeyRowId> min_entry(const BTree& tree);
std::optional<KeyRowId> max_entry(const BTree& tree);
std::vector<KeyRowId> all_entries(const BTree& tree);
std::vector<IndexEntry> all_entries_with_payload(const BTree& tree);
std::vector<RowId> all_row_ids(const BTree& tree);

// Hands every entry in [lo, hi] to the visitor, in key order. All state the
// visitor changes is the caller's; the three names are the same walk, kept
// for their callers (aggregate fast path, covering SUM, GROUP BY).
void range_visit(const BTree& tree, BytesView lo, BytesView hi, const EntryVisitor& visit);
inline void range_sum_covering(const BTree& tree, BytesView lo, BytesView hi,
                               const EntryVisitor& visit) {
  range_visit(tree, lo, hi, visit);
}
inline void range_visit_group(const BTree& tree, BytesView lo, BytesView hi,
                              const EntryVisitor& visit) {
  range_visit(tree, lo, hi, visit);
}
// The same walk handing each entry's RowId too, so a reader can test the
// version's visibility; the visitor answers false to end the walk. The
// views are valid during the call only.
using RowEntryVisitor = std::function<bool(BytesView key, RowId row, BytesView payload)>;
void range_visit_rows(const BTree& tree, BytesView lo, BytesView hi, const RowEntryVisitor& visit);

// Entry and distinct-key counts, and up to max(n, 2) distinct keys spread
// evenly over the index in ascending order, its first and last key included.
KeySample sample_keys(const BTree& tree, std::size_t n);

}  // namespace zok
