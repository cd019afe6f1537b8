// Reads straight over the index pages of a page-backed B-tree, without its
// node map: every node a call needs is read from its page through the
// buffer pool, each call anew, and nothing is cached, changed or written.
// They mirror the in-memory reads (btree.h) and answer the same for a tree
// whose pages hold exactly what the tree holds (an empty dirty set).
//
// Every call takes the locked page store (the caller holds the transaction
// manager's pool mutex, taken with try_lock_pool: a busy pool is never
// waited for, the caller reads the in-memory tree instead) and the index's
// root page (0: the index has no pages, answered without any read).
//
// Walks: a descent by key, and the walk along the leaf chain, each read
// distinct pages in a sound tree, so each reads at most as many pages as the
// file holds and ends early when a page comes round again (walk_guard.h): a
// sound tree of any depth and length is read to its end, a cycle of links
// ends the walk. A descent that loops answers no leaf; a chain that loops
// ends with what was gathered. A page that is not an index page, or whose
// node does not decode, ends a walk quietly with what it gathered; a page
// that cannot be read is an error, returned unchanged. Ranges are inclusive
// at both ends; keys compare as unsigned bytes, the shorter first.
//
// Each walk descends by key to the first leaf that can hold the lower bound
// and follows the chain from there, rather than from the leftmost leaf: in a
// sound tree every leaf before it holds only smaller keys, so the answers
// are the same, at the cost of the range instead of the whole index. When
// that descent meets a page without a node, the walk starts again from the
// leftmost leaf.
#pragma once

#include "buffer/pool.h"
#include "index/btree.h"
#include "types/bytes.h"
#include "types/error.h"
#include "types/row_id.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zok {

// A visitor that may stop the walk with an error; it sees each entry's
// RowId, so a reader can test the version's visibility.
using FallibleEntryVisitor = std::function<Result<void>(BytesView key, RowId row, BytesView payload)>;

// The first leaf in chain order holding a key >= bound.
Result<std::optional<uint32_t>> find_first_leaf_paged(BufferPool& pool, uint32_t root,
                                                      BytesView bound);

Result<std::vector<KeyRowId>> scan_range_paged(BufferPool& pool, uint32_t root, BytesView lo,
                                               BytesView hi);
Result<std::vector<RowId>> lookup_eq_paged(BufferPool& pool, uint32_t root, BytesView key);
Result<uint64_t> count_range_paged(BufferPool& pool, uint32_t root, BytesView lo, BytesView hi);
// Sum over the range of the covering field `field` of each payload: Int64
// and Float64 values count, anything else and an absent field add nothing.
Result<double> sum_covering_paged(BufferPool& pool, uint32_t root, BytesView lo, BytesView hi,
                                  std::string_view field);
// First and last key of the whole index, none when it holds no key. The
// walk starts at the empty key, which sorts before every other key.
Result<std::optional<std::pair<Bytes, Bytes>>> range_key_bounds_paged(BufferPool& pool,
                                                                      uint32_t root);
// (RowId, payload) of every entry whose key equals `key`, in chain order.
Result<std::vector<RowIdPayload>> lookup_eq_entries_paged(BufferPool& pool, uint32_t root,
                                                          BytesView key);

// Up to n entries with the smallest keys, smallest first, and with the
// largest keys, largest first (the exact reverse of chain order, equal keys
// included), as first_n and last_n answer in memory.
Result<std::vector<KeyRowId>> first_n_paged(BufferPool& pool, uint32_t root, std::size_t n);
Result<std::vector<KeyRowId>> last_n_paged(BufferPool& pool, uint32_t root, std::size_t n);

// Hand every entry in [lo, hi] to the visitor (key bytes, RowId, payload
// bytes), in key order, until it answers false; what the visitor gathers
// stays in its own state, also when a later page read fails. The views are
// valid during the call only.
Result<void> visit_range_paged(BufferPool& pool, uint32_t root, BytesView lo, BytesView hi,
                               const RowEntryVisitor& visit);
Result<void> visit_range_group_paged(BufferPool& pool, uint32_t root, BytesView lo, BytesView hi,
                                     const RowEntryVisitor& visit);
// The (key, RowId) pairs of [lo, hi] in key order, handed to `take` until
// it answers false: a caller that needs only the first entries reads only
// their leaves.
Result<void> scan_range_paged_until(BufferPool& pool, uint32_t root, BytesView lo, BytesView hi,
                                    const std::function<bool(BytesView key, RowId row)>& take);

// An error of the visitor ends the walk and is returned.
Result<void> visit_range_sum_paged(BufferPool& pool, uint32_t root, BytesView lo, BytesView hi,
                                   const FallibleEntryVisitor& visit);
// Every entry of the tree, largest key first, as last_n_paged orders them,
// until the visitor answers false.
Result<void> visit_descending_paged(BufferPool& pool, uint32_t root, const RowEntryVisitor& visit);

}  // namespace zok
