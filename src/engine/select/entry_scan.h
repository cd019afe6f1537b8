// Reading index entries as the rows they stand for, for the fast paths that
// answer from an index without reading records.
//
// Visibility: DELETE leaves entries until GC and a session transaction
// writes the shared trees, so an entry counts only when the reader sees its
// version. Entries are gathered in batches and checked with one fetch_rows
// call per batch.
//
// Typed keys: key bytes do not carry their kind (an 8-byte text reads as a
// number), so parts are decoded by the field's declared kind; an index of a
// dynamic schema, or over a Blob or Vector field, is not read this way.
//
// Empty key parts: Null, a missing field and the empty text all give the
// empty key part. A field the payload carries (an index with an include
// list carries every key field the row has) takes the payload's value;
// otherwise the field is left out of the entry row, which is sound only
// when nothing depends on which of the three it was: a field in the
// `sensitive` set makes the decoder refuse, and the fast path declines.
//
// Read mode: a tree holding a node in memory is read there. One that is
// page-backed and clean with no node in memory is read from its index
// pages, under the pool mutex taken only by try_lock_pool: a busy pool or a
// failed read makes the path decline. Such a walk holds the pool guard
// throughout, so fetch_rows (which locks the pool) cannot serve it: the
// reader's snapshot is taken before the guard (state before pool, the lock
// order) and each batch is checked over the locked pool with it. The
// visitor then runs under the guard and must not read records; the fast
// paths hand it only filters of plain clauses, which read the entry row.
#pragma once

#include "engine/access/access_path.h"
#include "engine/state/executor.h"
#include "index/btree.h"
#include "index/paged_read.h"
#include "tx/manager.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace zok {

inline constexpr std::size_t kVisibilityBatch = 1024;

enum class TreeRead : uint8_t { Memory, Pages, Decline };
// Memory when the tree holds a node in memory (or is not page-backed: an
// empty tree); Pages when it is page-backed and clean; else Decline.
TreeRead tree_read_mode(const BTree& tree);

// Up to n entries with the smallest keys, smallest first, or with the
// largest, largest first (first_n, last_n), by the tree's read mode; none
// when the path must decline. The pool is released before the answer.
std::optional<std::vector<KeyRowId>> end_entries(const Executor& ex, const BTree& tree, std::size_t n, bool largest);

// The [lo, hi] entry range one index-scan comparison covers: Eq its key,
// GtEq up to the key's upper bound, LtEq from the empty key. None for any
// other operator.
std::optional<std::pair<Bytes, Bytes>> scan_key_range(const IndexScan& scan, std::size_t field_count);
// Whether the schema's secondary indexes hold every row: a bulk load may
// defer their entries.
bool indexes_complete(const Executor& ex, std::string_view schema);

// The declared kind of every key field of a relational schema's B-tree
// index, or none.
std::optional<std::vector<ValueTag>> index_key_kinds(const TableSchema& schema, const IndexDef& def);

// Every name a key or include field of the index.
bool index_carries(const IndexDef& def, const std::vector<std::string>& names);

// A filter of clauses joined by And only.
bool pure_conjunction(const FilterExpr& filter);
bool filter_has_exists(const FilterExpr& filter);

struct EntryDecoder {
  const IndexDef* def = nullptr;
  std::vector<ValueTag> kinds;
  std::set<std::string> sensitive;
  // Whether the payload is read (an index with includes).
  bool with_payload = true;
  // The fields the row must answer; only these are decoded.
  std::vector<std::string> needed;

  // The entry's row over `needed`, or false when the path must decline.
  bool decode(BytesView key, BytesView payload, Row& row) const;
  // The key parts alone (empty parts as Null), or none.
  std::optional<std::vector<Value>> parts(BytesView key) const;
};

// Visible entries of [lo, hi] in key order, in batches; `visit` gets
// (key, payload) and answers false to stop the walk early (the rest is
// passed over). False when the tree could not be read (busy pool, a failed
// page or visibility read): the path declines, whatever `visit` saw.
template <typename Visit>
bool for_each_visible_entry(const Executor& ex, const BTree& tree, BytesView lo, BytesView hi, uint64_t reader,
                            Visit&& visit);

// Implementation detail of the template: entries gathered into a reusable
// batch and handed on after one visibility check per batch.
template <typename Visit>
class VisibleEntryBatch {
 public:
  explicit VisibleEntryBatch(Visit& visit) : visit_(visit) {}

  // False once the walk should end (the visitor stopped it, or a check
  // failed).
  template <typename Check>
  bool add(BytesView key, RowId row, BytesView payload, Check&& check) {
    if (done()) return false;
    if (keys_.size() <= used_) {
      keys_.emplace_back();
      payloads_.emplace_back();
    }
    if (rows_.size() <= used_) rows_.resize(used_ + 1);
    keys_[used_].assign(key.data(), key.size());
    payloads_[used_].assign(payload.data(), payload.size());
    rows_[used_] = row;
    if (++used_ == limit_) flush(check);
    return !done();
  }

  // `check(rows)` answers the flags of the rows, or none on failure.
  template <typename Check>
  void flush(Check&& check) {
    if (used_ == 0 || done()) return;
    rows_.resize(used_);
    const std::optional<std::vector<bool>> seen = check(rows_);
    if (!seen) {
      failed_ = true;
      return;
    }
    for (std::size_t i = 0; i < used_ && !stopped_; ++i) {
      if ((*seen)[i] && !visit_(BytesView(keys_[i]), BytesView(payloads_[i]))) stopped_ = true;
    }
    used_ = 0;
    limit_ = std::min(limit_ * 2, kVisibilityBatch);
  }

  bool done() const { return stopped_ || failed_; }
  bool failed() const { return failed_; }

 private:
  Visit& visit_;
  std::vector<Bytes> keys_;
  std::vector<Bytes> payloads_;
  std::vector<RowId> rows_;
  std::size_t used_ = 0;
  // Small first batches, so a walk that stops early checks few entries.
  std::size_t limit_ = 16;
  bool stopped_ = false;
  bool failed_ = false;
};

template <typename Visit>
bool for_each_visible_entry(const Executor& ex, const BTree& tree, BytesView lo, BytesView hi, uint64_t reader,
                            Visit&& visit) {
  const TreeRead mode = tree_read_mode(tree);
  if (mode == TreeRead::Decline) return false;
  VisibleEntryBatch<std::remove_reference_t<Visit>> batch(visit);
  if (mode == TreeRead::Memory) {
    auto check = [&](const std::vector<RowId>& rows) {
      return std::optional<std::vector<bool>>(ex.tx_manager->fetch_rows(reader, rows));
    };
    range_visit_rows(tree, lo, hi, [&](BytesView key, RowId row, BytesView payload) {
      return batch.add(key, row, payload, check);
    });
    batch.flush(check);
    return !batch.failed();
  }
  // The snapshot before the guard: the state mutex comes first.
  const Snapshot snapshot = ex.tx_manager->reader_snapshot(reader);
  auto pool = ex.tx_manager->try_lock_pool();
  if (!pool) return false;
  auto check = [&](const std::vector<RowId>& rows) -> std::optional<std::vector<bool>> {
    auto seen = TransactionManager::fetch_rows_locked(**pool, snapshot, rows);
    if (!seen) return std::nullopt;
    return std::move(*seen);
  };
  const Result<void> walked = visit_range_paged(**pool, tree.root, lo, hi, [&](BytesView key, RowId row, BytesView payload) {
    return batch.add(key, row, payload, check);
  });
  if (!walked) return false;
  batch.flush(check);
  return !batch.failed();
}

}  // namespace zok
