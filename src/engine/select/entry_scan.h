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
// Trees are read only when their nodes are in memory (trees load whole at
// open); a tree that is only on pages makes the path decline.
#pragma once

#include "engine/access/access_path.h"
#include "engine/state/executor.h"
#include "index/btree.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zok {

inline constexpr std::size_t kVisibilityBatch = 1024;

bool tree_in_memory(const BTree& tree);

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
// passed over).
template <typename Visit>
void for_each_visible_entry(const Executor& ex, const BTree& tree, BytesView lo, BytesView hi, uint64_t reader,
                            Visit&& visit);

// Implementation detail of the template: a reusable batch.
struct EntryBatch {
  std::vector<Bytes> keys;
  std::vector<Bytes> payloads;
  std::vector<RowId> rows;
  std::size_t used = 0;
};

template <typename Visit>
void for_each_visible_entry(const Executor& ex, const BTree& tree, BytesView lo, BytesView hi, uint64_t reader,
                            Visit&& visit) {
  EntryBatch batch;
  bool stopped = false;
  // Small first batches, so a walk that stops early checks few entries.
  std::size_t batch_limit = 16;
  auto flush = [&] {
    if (batch.used == 0 || stopped) return;
    batch.rows.resize(batch.used);
    const std::vector<bool> seen = ex.tx_manager->fetch_rows(reader, batch.rows);
    for (std::size_t i = 0; i < batch.used && !stopped; ++i) {
      if (seen[i] && !visit(BytesView(batch.keys[i]), BytesView(batch.payloads[i]))) stopped = true;
    }
    batch.used = 0;
    batch_limit = std::min(batch_limit * 2, kVisibilityBatch);
  };
  range_visit_rows(tree, lo, hi, [&](BytesView key, RowId row, BytesView payload) {
    if (stopped) return false;
    if (batch.keys.size() <= batch.used) {
      batch.keys.emplace_back();
      batch.payloads.emplace_back();
    }
    if (batch.rows.size() <= batch.used) batch.rows.resize(batch.used + 1);
    batch.keys[batch.used].assign(key.data(), key.size());
    batch.payloads[batch.used].assign(payload.data(), payload.size());
    batch.rows[batch.used] = row;
    if (++batch.used == batch_limit) flush();
    return !stopped;
  });
  flush();
}

}  // namespace zok
