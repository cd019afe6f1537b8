#include "engine/access/scan.h"

#include "buffer/pool.h"
#include "index/btree.h"
#include "index/fts_postings.h"
#include "index/fts_tokenize.h"
#include "index/paged_read.h"
#include "storage/page.h"
#include "tx/snapshot.h"
#include "types/key.h"
#include "types/overloaded.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

namespace zok {

namespace {

const Bytes& open_upper_key() {
  static const Bytes key(256, static_cast<char>(0xFF));
  return key;
}

const BTree* find_tree(const Executor& ex, std::string_view schema, std::string_view index) {
  const SchemaIndexes* trees = schema_trees(ex, schema);
  if (!trees) return nullptr;
  auto it = trees->find(index);
  return it == trees->end() ? nullptr : &it->second.tree;
}

bool paged_read_allowed(const BTree& tree) { return tree.page_backed && tree.dirty.empty(); }

// A tree without a node in memory exists only on its pages: when they
// cannot be read (a busy pool, a failed page) its in-memory answer is
// empty, not complete, and the scan reads the heap instead.
bool only_on_pages(const BTree& tree) { return tree.page_backed && tree.nodes.empty(); }

std::vector<RowId> visible_only(const Executor& ex, uint64_t reader, const std::vector<RowId>& ids) {
  if (ids.empty()) return {};
  const std::vector<bool> flags = ex.tx_manager->fetch_rows(reader, ids);
  std::vector<RowId> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size() && i < flags.size(); ++i) {
    if (flags[i]) out.push_back(ids[i]);
  }
  return out;
}

// The visible slots of a heap chain, page by page, each with a mark: 0 not
// visible, 1 visible, 2 visible and already given out. One byte per slot,
// found through the page (the last page looked up is kept: entries of one
// page tend to come together).
class ChainSlots {
 public:
  void add_page(uint32_t page, uint16_t slot_count) {
    pages_.emplace(page, Span{static_cast<uint32_t>(marks_.size()), slot_count});
    marks_.resize(marks_.size() + slot_count, 0);
  }
  bool holds_page(uint32_t page) { return find(page) != nullptr; }
  uint8_t* mark(RowId rid) {
    const Span* span = find(rid.page);
    return span && rid.slot < span->count ? &marks_[span->offset + rid.slot] : nullptr;
  }

 private:
  struct Span {
    uint32_t offset;
    uint16_t count;
  };
  const Span* find(uint32_t page) {
    if (last_ && last_page_ == page) return last_;
    auto it = pages_.find(page);
    if (it == pages_.end()) return nullptr;
    last_page_ = page;
    last_ = &it->second;
    return last_;
  }
  std::unordered_map<uint32_t, Span> pages_;
  std::vector<uint8_t> marks_;
  uint32_t last_page_ = 0;
  const Span* last_ = nullptr;
};

// The scan when a key entry names a page off the walked chain (a damaged
// link cut the walk short): every entry's visibility is read from its page.
std::vector<RowId> seq_scan_checking_each_entry(const Executor& ex, uint64_t reader, const std::vector<RowId>& keyed,
                                                const std::vector<RowId>& heap) {
  std::vector<RowId> out;
  std::unordered_set<RowId, RowIdHash> taken;
  for (RowId rid : visible_only(ex, reader, keyed)) {
    if (taken.insert(rid).second) out.push_back(rid);
  }
  for (RowId rid : heap) {
    if (taken.insert(rid).second) out.push_back(rid);
  }
  return out;
}

// The visible rows in key-index order, then the visible rows the key index
// does not hold in heap order. Visibility of the key index's entries comes
// from the heap walk's own marks (no second read of each row's page), unless
// an entry names a page off the chain.
std::vector<RowId> seq_scan(const Executor& ex, const TableSchema& schema, uint64_t reader) {
  std::vector<RowId> heap;
  ChainSlots slots;
  // A damaged link that loops back ends the walk at a page seen before.
  std::unordered_set<uint32_t> seen;
  for (uint32_t page = schema.first_data_page; page != 0 && seen.insert(page).second;) {
    auto visible = ex.tx_manager->scan_page_visible(reader, page);
    if (!visible) break;
    const std::vector<uint16_t>& visible_slots = visible->first;
    slots.add_page(page, visible_slots.empty() ? 0 : static_cast<uint16_t>(visible_slots.back() + 1));
    for (uint16_t slot : visible_slots) {
      const RowId rid{page, slot};
      *slots.mark(rid) = 1;
      heap.push_back(rid);
    }
    page = visible->second;
  }

  std::vector<RowId> out;
  if (const IndexTree* key = find_key_index(ex, schema.name)) {
    const std::vector<RowId> ids = all_row_ids(key->tree);
    out.reserve(ids.size());
    for (RowId rid : ids) {
      uint8_t* m = slots.mark(rid);
      if (!m && !slots.holds_page(rid.page)) return seq_scan_checking_each_entry(ex, reader, ids, heap);
      if (m && *m == 1) {
        *m = 2;
        out.push_back(rid);
      }
    }
  }
  for (RowId rid : heap) {
    if (*slots.mark(rid) == 1) out.push_back(rid);
  }
  return out;
}

std::vector<RowId> eq_scan(const Executor& ex, const BTree& tree, uint64_t reader, BytesView key, bool& unread) {
  std::vector<RowId> out = visible_only(ex, reader, lookup_row_ids(tree, key));
  if (!out.empty() || !paged_read_allowed(tree)) return out;
  std::vector<RowId> paged;
  {
    auto pool = ex.tx_manager->try_lock_pool();
    auto read = pool ? lookup_eq_paged(**pool, tree.root, key) : Result<std::vector<RowId>>(std::unexpected(pool.error()));
    if (!read) {
      unread = only_on_pages(tree);
      return out;
    }
    paged = std::move(*read);
  }
  return visible_only(ex, reader, paged);
}

// The walked key range of a range scan and the entries of it kept.
struct RangeWalk {
  RangeWalk(CmpOp op, BytesView key)
      : op(op), key(key),
        lo(op == CmpOp::NotEq || op == CmpOp::Lt || op == CmpOp::LtEq ? BytesView{} : key),
        hi(op == CmpOp::Lt || op == CmpOp::LtEq ? key : BytesView(open_upper_key())) {}
  bool kept(BytesView k) const {
    switch (op) {
      case CmpOp::NotEq: return k != key;
      case CmpOp::Lt: return key_less(k, key);
      case CmpOp::Gt: return key_less(key, k);
      default: return true;
    }
  }
  CmpOp op;
  BytesView key;
  BytesView lo;
  BytesView hi;
};

std::vector<RowId> range_scan(const Executor& ex, const BTree& tree, CmpOp op, BytesView key, bool& unread) {
  const RangeWalk walk(op, key);
  const BytesView lo = walk.lo, hi = walk.hi;
  auto kept = [&](BytesView k) { return walk.kept(k); };
  std::vector<RowId> out;
  if (paged_read_allowed(tree)) {
    bool read_whole = false;
    if (auto pool = ex.tx_manager->try_lock_pool()) {
      auto read = scan_range_paged(**pool, tree.root, lo, hi);
      if (read) {
        read_whole = true;
        for (const auto& [k, rid] : *read) {
          if (kept(k)) out.push_back(rid);
        }
      }
    }
    if (!out.empty()) return out;
    if (!read_whole && only_on_pages(tree)) {
      unread = true;
      return out;
    }
  }
  const std::vector<KeyRowId> entries = op == CmpOp::NotEq ? all_entries(tree) : range_from_keys(tree, lo, hi);
  for (const auto& [k, rid] : entries) {
    if (kept(k)) out.push_back(rid);
  }
  return out;
}

// The first `count` ids of range_scan, read from the same tree in the same
// order: the paged walk first, the tree in memory when it gives nothing.
// Not-equal scans walk the whole tree past the range's upper key: whole.
// None either when a tree only on its pages cannot be read now.
std::optional<CandidatePrefix> range_scan_prefix(const Executor& ex, const BTree& tree, CmpOp op, BytesView key,
                                                 std::size_t count) {
  if (op == CmpOp::NotEq) return std::nullopt;
  const RangeWalk walk(op, key);
  CandidatePrefix out;
  auto take = [&](BytesView k, RowId rid) {
    if (!walk.kept(k)) return true;
    if (out.ids.size() == count) {
      out.complete = false;
      return false;
    }
    out.ids.push_back(rid);
    return true;
  };
  if (paged_read_allowed(tree)) {
    bool read_whole = false;
    if (auto pool = ex.tx_manager->try_lock_pool()) {
      read_whole = scan_range_paged_until(**pool, tree.root, walk.lo, walk.hi, take).has_value();
      if (read_whole && !out.ids.empty()) return out;
      out = CandidatePrefix{};
    }
    if (!read_whole && only_on_pages(tree)) return std::nullopt;
  }
  range_visit_rows(tree, walk.lo, walk.hi, [&](BytesView k, RowId rid, BytesView) { return take(k, rid); });
  return out;
}

// The first `count` ids of seq_scan: its answer starts with the visible rows
// of the key index in key order, each once, so while the key index holds
// more visible rows than asked for, the heap need not be walked. None when
// it holds no more than that (the heap may hold rows it lacks) or is not in
// memory.
std::optional<CandidatePrefix> seq_scan_prefix(const Executor& ex, const TableSchema& schema, uint64_t reader,
                                               std::size_t count) {
  const IndexTree* key = find_key_index(ex, schema.name);
  if (!key || key->tree.nodes.empty()) return std::nullopt;
  CandidatePrefix out;
  std::unordered_set<RowId, RowIdHash> taken;
  std::vector<RowId> batch;
  const std::size_t batch_size = std::clamp<std::size_t>(count + 1, 64, 4096);
  bool stopped = false;
  auto check = [&] {
    const std::vector<bool> visible = ex.tx_manager->fetch_rows(reader, batch);
    for (std::size_t i = 0; i < batch.size() && !stopped; ++i) {
      if (i >= visible.size() || !visible[i] || !taken.insert(batch[i]).second) continue;
      if (out.ids.size() == count) {
        out.complete = false;
        stopped = true;
      } else {
        out.ids.push_back(batch[i]);
      }
    }
    batch.clear();
  };
  range_visit_rows(key->tree, BytesView{}, open_upper_key(), [&](BytesView, RowId rid, BytesView) {
    batch.push_back(rid);
    if (batch.size() >= batch_size) check();
    return !stopped;
  });
  if (!stopped && !batch.empty()) check();
  if (!stopped) return std::nullopt;
  return out;
}

std::vector<RowId> fts_scan(const Executor& ex, const BTree& tree, const FtsScan& scan, bool& unread) {
  std::vector<PostingList> lists;
  std::vector<TermMap> maps;
  for (const std::string& term : scan.terms) {
    std::vector<RowIdPayload> pairs;
    bool read = false;
    if (paged_read_allowed(tree)) {
      auto read_term = [&](BufferPool& pool) {
        if (auto paged = lookup_eq_entries_paged(pool, tree.root, term)) {
          pairs = std::move(*paged);
          read = true;
        }
      };
      if (auto pool = ex.tx_manager->try_lock_pool()) {
        read_term(**pool);
      } else if (only_on_pages(tree)) {
        // The terms exist nowhere else, and a heap walk would lose their
        // ranks: wait for the pool.
        PoolGuard pool = ex.tx_manager->lock_pool();
        read_term(*pool);
      }
      if (!read && only_on_pages(tree)) {
        unread = true;
        return {};
      }
    }
    if (!read) pairs = lookup_eq_payloads(tree, term);
    TermMap map;
    PostingList list;
    for (auto& [rid, payload] : pairs) {
      map.insert_or_assign(rid, decode_positions(payload));
      list.push_back(rid);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    lists.push_back(std::move(list));
    maps.push_back(std::move(map));
  }
  PostingList rows = scan.any ? union_row_ids(lists) : intersect_postings(lists);
  if (scan.phrase && scan.terms.size() > 1) {
    std::erase_if(rows, [&](RowId rid) { return !row_has_phrase(scan.terms, maps, rid); });
  }
  // 10 × the share of terms holding the row, plus 1 / (p + 1) for its
  // earliest position of any term.
  std::vector<std::pair<double, RowId>> scored;
  scored.reserve(rows.size());
  for (RowId rid : rows) {
    std::size_t holding = 0;
    uint32_t first = std::numeric_limits<uint32_t>::max();
    for (const TermMap& map : maps) {
      auto it = map.find(rid);
      if (it == map.end()) continue;
      ++holding;
      for (uint16_t p : it->second) first = std::min<uint32_t>(first, p);
    }
    double score = 10.0 * static_cast<double>(holding) / static_cast<double>(maps.size());
    if (first != std::numeric_limits<uint32_t>::max()) score += 1.0 / (first + 1.0);
    scored.emplace_back(score, rid);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<RowId> out;
  out.reserve(scored.size());
  for (const auto& [score, rid] : scored) out.push_back(rid);
  return out;
}

}  // namespace

void visit_visible_records(const Executor& ex, uint64_t reader, std::span<const RowId> ids,
                           const std::function<void(std::size_t, BytesView)>& visit) {
  if (ids.empty()) return;
  TransactionManager& tm = *ex.tx_manager;
  const Snapshot snapshot = [&] {
    auto st = tm.lock_state();
    return TransactionManager::snapshot_for(*st, reader);
  }();
  auto pool = tm.lock_pool();
  for (std::size_t i = 0; i < ids.size();) {
    const uint32_t page_id = ids[i].page;
    std::size_t end = i + 1;
    while (end < ids.size() && ids[end].page == page_id) ++end;
    if (auto pin = fetch_pinned(*pool, page_id)) {
      // A latch held elsewhere is not waited for: the database lock keeps
      // writers out.
      auto latch = SharedLatch::take(*pool, pin->index());
      const SlottedPage& page = pin->page();
      for (std::size_t at = i; at < end; ++at) {
        const uint16_t slot = ids[at].slot;
        if (slot >= page.slot_count || version_at(page, slot) == nullptr) continue;
        const BytesView record = page.record(slot);
        if (is_visible(snapshot, version_xmin(record), version_xmax(record))) {
          visit(at, record.substr(kVersionHeaderSize));
        }
      }
    }
    i = end;
  }
}

std::vector<RowId> exec_access_path(const Executor& ex, const TableSchema& schema, uint64_t reader,
                                    const AccessPath& path) {
  return std::visit(Overloaded{
                        [&](const SeqScan&) { return seq_scan(ex, schema, reader); },
                        [&](const IndexScan& scan) -> std::vector<RowId> {
                          const BTree* tree = find_tree(ex, schema.name, scan.index);
                          if (!tree) return {};
                          bool unread = false;
                          std::vector<RowId> ids = scan.op == CmpOp::Eq ? eq_scan(ex, *tree, reader, scan.key, unread)
                                                                        : range_scan(ex, *tree, scan.op, scan.key, unread);
                          if (unread) return seq_scan(ex, schema, reader);
                          return ids;
                        },
                        [&](const BitmapOr& bitmap) {
                          std::vector<RowId> all;
                          for (const AccessPath& arm : bitmap.arms) {
                            auto ids = exec_access_path(ex, schema, reader, arm);
                            all.insert(all.end(), ids.begin(), ids.end());
                          }
                          std::sort(all.begin(), all.end());
                          all.erase(std::unique(all.begin(), all.end()), all.end());
                          return all;
                        },
                        [&](const FtsScan& scan) -> std::vector<RowId> {
                          if (scan.terms.empty()) return {};
                          const BTree* tree = find_tree(ex, schema.name, scan.index);
                          if (!tree) return {};
                          bool unread = false;
                          std::vector<RowId> ids = fts_scan(ex, *tree, scan, unread);
                          if (unread) return seq_scan(ex, schema, reader);
                          return ids;
                        },
                    },
                    path.node);
}

CandidatePrefix exec_access_path_prefix(const Executor& ex, const TableSchema& schema, uint64_t reader,
                                        const AccessPath& path, std::size_t count) {
  if (std::holds_alternative<SeqScan>(path.node)) {
    if (auto prefix = seq_scan_prefix(ex, schema, reader, count)) return std::move(*prefix);
  }
  if (const auto* scan = std::get_if<IndexScan>(&path.node); scan && scan->op != CmpOp::Eq) {
    const BTree* tree = find_tree(ex, schema.name, scan->index);
    if (!tree) return {};
    if (auto prefix = range_scan_prefix(ex, *tree, scan->op, scan->key, count)) return std::move(*prefix);
  }
  return CandidatePrefix{exec_access_path(ex, schema, reader, path), true};
}

Bytes key_upper_bound(std::span<const Value> values, std::size_t count) {
  Bytes out = encode_composite_key(values.first(std::min(count, values.size())));
  out.append(12, static_cast<char>(0xFF));
  return out;
}

Bytes range_upper_bound(std::size_t fields, BytesView key) {
  if (fields > 1) {
    if (auto parts = decode_composite_key(key); parts && !parts->empty()) {
      return key_upper_bound(*parts, parts->size() == 1 ? 1 : parts->size() - 1);
    }
  }
  return open_upper_key();
}

}  // namespace zok
