#include "index/paged_read.h"

#include "index/covering_payload.h"
#include "index/node_codec.h"
#include "index/walk_guard.h"

namespace zok {
namespace {

// Calls `f(const EncodedNode&)` on the node of page `id` while its frame is
// pinned. False, without calling, for id 0, an id beyond the file (neither
// is read), a page of another type, a page without the mark, or a node that
// does not decode. `f` returns Result<void>; its error is passed on.
template <typename F>
Result<bool> with_node(BufferPool& pool, uint32_t id, F&& f) {
  if (id == kNoNode || id >= pool.file().page_count()) return false;
  ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, id));
  const SlottedPage& page = pin.page();
  const auto bytes = index_page_node_bytes(page.image, page.page_type);
  if (!bytes) return false;
  const auto node = check_encoded_node(*bytes);
  if (!node) return false;
  ZOK_TRY_VOID(f(*node));
  return true;
}

// A walk over distinct pages of the file takes at most this many steps.
WalkGuard file_walk_guard(BufferPool& pool) { return WalkGuard(pool.file().page_count()); }

// Descends from the root to a leaf: with a bound to the first leaf that can
// hold it (the child after every separator < bound), without one to the
// leftmost leaf. None when a page on the way holds no node, an internal node
// names child 0, or the descent comes back to a page (a cycle). The leaf is
// handed to `on_leaf` while its page is pinned, so walks need not read it
// again.
template <typename OnLeaf>
Result<std::optional<uint32_t>> descend_paged(BufferPool& pool, uint32_t root,
                                              std::optional<BytesView> bound, OnLeaf&& on_leaf) {
  uint32_t id = root;
  for (WalkGuard guard = file_walk_guard(pool); guard.enter(id);) {
    bool leaf = false;
    uint32_t child = kNoNode;
    ZOK_TRY(const bool present, with_node(pool, id, [&](const EncodedNode& node) -> Result<void> {
      if (node.is_leaf()) {
        leaf = true;
        return on_leaf(node);
      }
      InternalCursor cursor(node);
      child = cursor.first_child();
      if (!bound) return {};
      BytesView separator;
      uint32_t right = kNoNode;
      while (cursor.next(separator, right) && key_less(separator, *bound)) child = right;
      return {};
    }));
    if (!present) return std::optional<uint32_t>{};
    if (leaf) return std::optional<uint32_t>{id};
    if (child == kNoNode) return std::optional<uint32_t>{};
    id = child;
  }
  return std::optional<uint32_t>{};
}

// The leaf a walk from `lo` starts at, handed to `on_leaf`.
template <typename OnLeaf>
Result<std::optional<uint32_t>> start_leaf(BufferPool& pool, uint32_t root, BytesView lo,
                                           OnLeaf&& on_leaf) {
  ZOK_TRY(const auto by_key, descend_paged(pool, root, lo, on_leaf));
  if (by_key) return by_key;
  return descend_paged(pool, root, std::nullopt, on_leaf);
}

Result<void> no_leaf_work(const EncodedNode&) { return {}; }

// Walks the leaf chain from the leaf for `lo`, handing every record with
// lo <= key (<= hi, when given) to `on_record`, which returns Result<bool>:
// false ends the walk there.
template <typename OnRecord>
Result<void> walk_range_until(BufferPool& pool, uint32_t root, BytesView lo, std::optional<BytesView> hi,
                              OnRecord&& on_record) {
  if (root == kNoNode) return {};
  bool done = false;
  uint32_t next = kNoNode;
  auto leaf_records = [&](const EncodedNode& node) -> Result<void> {
    if (!node.is_leaf()) {
      done = true;
      return {};
    }
    LeafCursor cursor(node);
    LeafCursor::Record r;
    while (cursor.next(r)) {
      if (hi && key_less(*hi, r.key)) {
        done = true;
        return {};
      }
      if (key_less(r.key, lo)) continue;
      ZOK_TRY(const bool more, on_record(r));
      if (!more) {
        done = true;
        return {};
      }
    }
    next = node.next_leaf;
    return {};
  };
  ZOK_TRY(const auto start, start_leaf(pool, root, lo, leaf_records));
  if (!start || done) return {};
  // The descent's leaf was the first of the walk's reads.
  WalkGuard guard = file_walk_guard(pool);
  guard.enter(*start);
  while (next != kNoNode && guard.enter(next)) {
    const uint32_t id = next;
    next = kNoNode;
    ZOK_TRY(const bool present, with_node(pool, id, leaf_records));
    if (!present || done) return {};
  }
  return {};
}

// The same walk to its end.
template <typename OnRecord>
Result<void> walk_range(BufferPool& pool, uint32_t root, BytesView lo, std::optional<BytesView> hi,
                        OnRecord&& on_record) {
  return walk_range_until(pool, root, lo, hi, [&](const LeafCursor::Record& r) -> Result<bool> {
    ZOK_TRY_VOID(on_record(r));
    return true;
  });
}

// Every record of the tree, largest key first, in the exact reverse of
// chain order: a depth-first walk from the root taking each internal node's
// children last to first (the leaf links run one way only). `on_record`
// answers false to end the walk. A sound tree's nodes are met once each, so
// the walk takes at most as many steps as the file has pages; a page
// without a node ends it quietly.
template <typename OnRecord>
Result<void> walk_descending(BufferPool& pool, uint32_t root, OnRecord&& on_record) {
  if (root == kNoNode) return {};
  const uint64_t limit = pool.file().page_count();
  uint64_t steps = 0;
  bool done = false;
  std::vector<std::vector<uint32_t>> pending;  // per level, children still to walk (last one next)
  std::vector<LeafCursor::Record> records;
  auto enter = [&](uint32_t id) -> Result<void> {
    if (++steps > limit) {
      done = true;
      return {};
    }
    ZOK_TRY(const bool present, with_node(pool, id, [&](const EncodedNode& node) -> Result<void> {
      if (!node.is_leaf()) {
        InternalCursor cursor(node);
        std::vector<uint32_t> children{cursor.first_child()};
        BytesView separator;
        uint32_t right = kNoNode;
        while (cursor.next(separator, right)) children.push_back(right);
        pending.push_back(std::move(children));
        return {};
      }
      records.clear();
      LeafCursor cursor(node);
      LeafCursor::Record r;
      while (cursor.next(r)) records.push_back(r);
      for (auto it = records.rbegin(); it != records.rend(); ++it) {
        ZOK_TRY(const bool more, on_record(*it));
        if (!more) {
          done = true;
          return {};
        }
      }
      return {};
    }));
    if (!present) done = true;
    return {};
  };
  ZOK_TRY_VOID(enter(root));
  while (!done && !pending.empty()) {
    std::vector<uint32_t>& level = pending.back();
    if (level.empty()) {
      pending.pop_back();
      continue;
    }
    const uint32_t child = level.back();
    level.pop_back();
    if (child == kNoNode) break;
    ZOK_TRY_VOID(enter(child));
  }
  return {};
}

// The records in [lo, hi], each turned into one element by `make`; what was
// gathered is dropped when a read fails.
template <typename T, typename Make>
Result<std::vector<T>> collect_range(BufferPool& pool, uint32_t root, BytesView lo, BytesView hi,
                                     Make&& make) {
  std::vector<T> out;
  ZOK_TRY_VOID(walk_range(pool, root, lo, hi, [&](const LeafCursor::Record& r) -> Result<void> {
    out.push_back(make(r));
    return {};
  }));
  return out;
}

}  // namespace

Result<std::optional<uint32_t>> find_first_leaf_paged(BufferPool& pool, uint32_t root,
                                                      BytesView bound) {
  if (root == kNoNode) return std::optional<uint32_t>{};
  ZOK_TRY(const auto start, start_leaf(pool, root, bound, no_leaf_work));
  if (!start) return std::optional<uint32_t>{};
  uint32_t id = *start;
  for (WalkGuard guard = file_walk_guard(pool); id != kNoNode && guard.enter(id);) {
    bool reaches = false;
    bool leaf = false;
    uint32_t next = kNoNode;
    ZOK_TRY(const bool present, with_node(pool, id, [&](const EncodedNode& node) -> Result<void> {
      if (!node.is_leaf()) return {};
      leaf = true;
      next = node.next_leaf;
      LeafCursor cursor(node);
      LeafCursor::Record r;
      BytesView last;
      bool any = false;
      while (cursor.next(r)) {
        last = r.key;
        any = true;
      }
      reaches = any && !key_less(last, bound);
      return {};
    }));
    if (!present || !leaf) return std::optional<uint32_t>{};
    if (reaches) return std::optional<uint32_t>{id};
    id = next;
  }
  return std::optional<uint32_t>{};
}

Result<std::vector<KeyRowId>> scan_range_paged(BufferPool& pool, uint32_t root, BytesView lo,
                                               BytesView hi) {
  return collect_range<KeyRowId>(pool, root, lo, hi, [](const LeafCursor::Record& r) {
    return KeyRowId{Bytes(r.key), r.row};
  });
}

Result<void> scan_range_paged_until(BufferPool& pool, uint32_t root, BytesView lo, BytesView hi,
                                    const std::function<bool(BytesView key, RowId row)>& take) {
  // The walk ends only on an error: a stop is one the walk never returns.
  bool stopped = false;
  auto walked = walk_range(pool, root, lo, hi, [&](const LeafCursor::Record& r) -> Result<void> {
    if (take(r.key, r.row)) return {};
    stopped = true;
    return make_error(ErrorKind::Other, "range walk stopped");
  });
  if (!walked && stopped) return {};
  return walked;
}

Result<std::vector<RowId>> lookup_eq_paged(BufferPool& pool, uint32_t root, BytesView key) {
  return collect_range<RowId>(pool, root, key, key,
                              [](const LeafCursor::Record& r) { return r.row; });
}

Result<std::vector<RowIdPayload>> lookup_eq_entries_paged(BufferPool& pool, uint32_t root,
                                                          BytesView key) {
  return collect_range<RowIdPayload>(pool, root, key, key, [](const LeafCursor::Record& r) {
    return RowIdPayload{r.row, Bytes(r.payload)};
  });
}

Result<uint64_t> count_range_paged(BufferPool& pool, uint32_t root, BytesView lo, BytesView hi) {
  uint64_t count = 0;
  ZOK_TRY_VOID(walk_range(pool, root, lo, hi, [&](const LeafCursor::Record&) -> Result<void> {
    ++count;
    return {};
  }));
  return count;
}

Result<double> sum_covering_paged(BufferPool& pool, uint32_t root, BytesView lo, BytesView hi,
                                  std::string_view field) {
  double sum = 0.0;
  ZOK_TRY_VOID(walk_range(pool, root, lo, hi, [&](const LeafCursor::Record& r) -> Result<void> {
    if (const auto v = covering_find_field(r.payload, field)) {
      if (const auto* i = v->get_if<int64_t>()) {
        sum += static_cast<double>(*i);
      } else if (const auto* d = v->get_if<double>()) {
        sum += *d;
      }
    }
    return {};
  }));
  return sum;
}

Result<std::optional<std::pair<Bytes, Bytes>>> range_key_bounds_paged(BufferPool& pool,
                                                                      uint32_t root) {
  std::optional<Bytes> first;
  Bytes last;
  // From the empty key, the smallest key of all, without an upper bound:
  // every key of the index is in range.
  ZOK_TRY_VOID(walk_range(pool, root, BytesView{}, std::nullopt,
                          [&](const LeafCursor::Record& r) -> Result<void> {
                            if (!first) first.emplace(r.key);
                            last.assign(r.key);
                            return {};
                          }));
  if (!first) return std::optional<std::pair<Bytes, Bytes>>{};
  return std::optional<std::pair<Bytes, Bytes>>{std::pair{std::move(*first), std::move(last)}};
}

Result<std::vector<KeyRowId>> first_n_paged(BufferPool& pool, uint32_t root, std::size_t n) {
  std::vector<KeyRowId> out;
  if (n == 0) return out;
  ZOK_TRY_VOID(walk_range_until(pool, root, BytesView{}, std::nullopt,
                                [&](const LeafCursor::Record& r) -> Result<bool> {
                                  out.emplace_back(Bytes(r.key), r.row);
                                  return out.size() < n;
                                }));
  return out;
}

Result<std::vector<KeyRowId>> last_n_paged(BufferPool& pool, uint32_t root, std::size_t n) {
  std::vector<KeyRowId> out;
  if (n == 0) return out;
  ZOK_TRY_VOID(walk_descending(pool, root, [&](const LeafCursor::Record& r) -> Result<bool> {
    out.emplace_back(Bytes(r.key), r.row);
    return out.size() < n;
  }));
  return out;
}

Result<void> visit_range_paged(BufferPool& pool, uint32_t root, BytesView lo, BytesView hi,
                               const RowEntryVisitor& visit) {
  return walk_range_until(pool, root, lo, hi, [&](const LeafCursor::Record& r) -> Result<bool> {
    return visit(r.key, r.row, r.payload);
  });
}

Result<void> visit_range_group_paged(BufferPool& pool, uint32_t root, BytesView lo, BytesView hi,
                                     const RowEntryVisitor& visit) {
  return visit_range_paged(pool, root, lo, hi, visit);
}

Result<void> visit_range_sum_paged(BufferPool& pool, uint32_t root, BytesView lo, BytesView hi,
                                   const FallibleEntryVisitor& visit) {
  return walk_range(pool, root, lo, hi, [&](const LeafCursor::Record& r) -> Result<void> {
    ZOK_TRY_VOID(visit(r.key, r.row, r.payload));
    return {};
  });
}

Result<void> visit_descending_paged(BufferPool& pool, uint32_t root, const RowEntryVisitor& visit) {
  return walk_descending(pool, root, [&](const LeafCursor::Record& r) -> Result<bool> {
    return visit(r.key, r.row, r.payload);
  });
}

}  // namespace zok
