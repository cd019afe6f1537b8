/*
 * Turns an ordered, limited select into a bounded read from one end of the key index, and gives up
 * with nullopt wherever the rows might differ from the general path's. The tests ahead of the loop
 * settle whether index order can stand in for the sort. Each pass of the loop then decodes a
 * batch, puts descending runs in order, drops entries the reader cannot see or the filter rejects,
 * and projects the rest. The fast path is noted only where a result is returned, so a declined
 * select leaves no note.
 */
#include "engine/select/key_order_scan.h"

#include "engine/access/filter_clause.h"
#include "engine/select/aggregate_state.h"
#include "engine/select/entry_scan.h"
#include "engine/select/eval_filter.h"
#include "engine/select/fast_path_trace.h"
#include "engine/select/projection.h"
#include "engine/select/row_read.h"
#include "types/key.h"
#include "types/value_compare.h"

#include <algorithm>
#include <cmath>

namespace zok {

namespace {

// Values of these kinds all encode to one length, so the length prefix of a composite part does
// not disturb their order. A text part would sort "b" (length 1) before "aa" (length 2).
bool fixed_width(ValueTag kind) { return kind == ValueTag::Int64 || kind == ValueTag::Float64 || kind == ValueTag::Bool; }

// An empty projection keeps all fields, the key among them. Otherwise the key must be a plain
// item, and no other item may take its label: with key id, another field aliased to id could
// overwrite the column the general path sorts by.
bool carries_key_column(const std::vector<ProjectionItem>& items, const std::string& key) {
  if (items.empty()) return true;
  bool simple = false;
  for (const ProjectionItem& item : items) {
    const auto* s = std::get_if<ProjectionItem::Simple>(&item.node);
    if (s && s->field == key) {
      simple = true;
    } else if (aggregate_label(item) == key) {
      return false;
    }
  }
  return simple;
}

struct Entry {
  RowId row;
  Value value;  // the key field's value (Null for an empty part)
};

enum class Batch { Answered, Exhausted, Short, Empty, Declined };

}  // namespace

std::optional<StatementResult> key_order_limit_scan(const Executor& ex, const SelectStatement& select,
                                                    const TableSchema& schema, uint64_t reader) {
  const std::optional<std::string> key = schema_key_field(schema);
  if (!key || !select.limit) return std::nullopt;
  const uint64_t limit = *select.limit;
  // Answered before any index is looked for, since a later pass would ask for a batch of 4 × 0
  // entries. With an empty projection the column list is empty too, there being no row to take
  // names from.
  if (limit == 0) {
    note_fast_path(FastPath::KeyOrderScan);
    return StatementResult::rows(result_columns(select.projection, {}), {});
  }
  // order_by must not be empty: its front is read without a test, and it is the one entry looked
  // at. "-id" means descending and is compared with the key as "id".
  const std::string& order = select.order_by.front();
  const bool descending = order.starts_with('-');
  if (std::string_view(order).substr(descending ? 1 : 0) != *key) return std::nullopt;
  if (!single_clause_on_field(select.filter, *key)) return std::nullopt;
  const IndexTree* index = find_key_index(ex, schema.name);
  if (!index || index->def.fts || index->def.vector || index->def.fields.empty() || index->def.fields.front() != *key) {
    return std::nullopt;
  }
  const std::optional<ValueTag> kind = declared_field_kind(schema, *key);
  if (schema.mode != SchemaMode::Relational || !kind) return std::nullopt;
  if (index->def.fields.size() > 1 && !fixed_width(*kind)) return std::nullopt;
  if (!carries_key_column(select.projection, *key)) return std::nullopt;
  const bool composite = index->def.fields.size() > 1;
  // Without the tree in memory the general path's rows come from the heap
  // or the pages, in an order of their own among equal keys: read from
  // pages, an answer holding or cutting a run of equal keys declines.
  const bool paged = tree_read_mode(index->tree) == TreeRead::Pages;

  // A composite key opens with the first part's length, lowest byte first, then the part itself: a
  // first length byte of 8 with the others zero means the next 8 bytes are decoded. Bytes too
  // short for the prefix or the part decline the select.
  auto decode_first = [&](const Bytes& bytes) -> std::optional<Value> {
    if (!composite) return decode_key_as(bytes, *kind);
    if (bytes.size() < kCompositeLenWidth) return std::nullopt;
    uint32_t len = 0;
    for (std::size_t i = 0; i < kCompositeLenWidth; ++i) len |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    if (bytes.size() - kCompositeLenWidth < len) return std::nullopt;
    return decode_key_as(BytesView(bytes).substr(kCompositeLenWidth, len), *kind);
  };

  ExistsMemo memo;
  std::vector<ResultRow> rows;
  // Each pass reads from the same end of the index again, so a longer batch holds the earlier
  // one's entries too. With limit 10 the passes ask for 40, 80, then 160 entries.
  for (uint64_t batch = 4 * limit;; batch *= 2) {
    rows.clear();
    const std::optional<std::vector<KeyRowId>> read = end_entries(ex, index->tree, batch, descending);
    if (!read) return std::nullopt;
    const std::vector<KeyRowId>& raw = *read;
    if (raw.empty()) return std::nullopt;
    // A batch smaller than asked for means the index has ended, so its rows are the whole answer
    // even when they are fewer than the limit.
    const bool full = raw.size() >= batch;
    std::vector<Entry> entries;
    entries.reserve(raw.size());
    for (const KeyRowId& e : raw) {
      std::optional<Value> v = decode_first(e.first);
      if (!v) return std::nullopt;
      // NaN compares equal to every number, which would break the run tests below. Visibility is
      // not known yet, so a NaN in a dead entry declines as well.
      if (const double* d = v->get_if<double>(); d && std::isnan(*d)) return std::nullopt;
      entries.push_back(Entry{e.second, std::move(*v)});
    }
    if (descending) {
      // Runs of equal values in tree order, as the stable sort keeps them.
      // The last run of a full batch may continue past it: it is left out.
      std::size_t start = 0;
      std::size_t kept = entries.size();
      // The extra step at i == size closes the last run. Entries read as 7b 7a 5d 5c become 7a 7b
      // 5c 5d; in a full batch the 5s are dropped and kept is 2. A full batch that is one single
      // run keeps nothing and leads to a doubled batch.
      for (std::size_t i = 1; i <= entries.size(); ++i) {
        if (i < entries.size() && compare_values(entries[i].value, entries[start].value) == std::weak_ordering::equivalent) continue;
        if (i == entries.size() && full) {
          kept = start;
          break;
        }
        std::reverse(entries.begin() + static_cast<std::ptrdiff_t>(start), entries.begin() + static_cast<std::ptrdiff_t>(i));
        start = i;
      }
      entries.resize(kept);
    }
    std::vector<RowId> ids;
    ids.reserve(entries.size());
    for (const Entry& e : entries) ids.push_back(e.row);
    // seen[i] speaks for entries[i], so entries must not be reordered or trimmed after ids is
    // built.
    const std::vector<bool> seen = ids.empty() ? std::vector<bool>{} : ex.tx_manager->fetch_rows(reader, ids);
    const Value* last = nullptr;  // the key of the last row taken
    std::size_t i = 0;
    for (; i < entries.size() && rows.size() < limit; ++i) {
      if (!seen[i]) continue;
      std::optional<Row> row = read_visible_row(ex, reader, entries[i].row);
      if (!row) continue;
      if (!eval_filter(ex, *row, select.filter, reader, &memo)) continue;
      // Tested only after visibility and the filter, so an empty key on a row outside the answer
      // does not cost the fast path.
      if (entries[i].value.is_null() && *kind == ValueTag::Text) return std::nullopt;
      if (paged && last && compare_values(entries[i].value, *last) == std::weak_ordering::equivalent) return std::nullopt;
      last = &entries[i].value;
      rows.push_back(build_projection_row(ex, std::move(*row), select.projection, reader));
    }
    // Read from pages, a run of equal keys may be cut by the limit: the next
    // row must not share the last row's key.
    if (paged && rows.size() >= limit) {
      // With limit 2 and keys 3, 5, 5 the next passing row shares the last key, so the select
      // declines. last is set here, as the limit is above zero. If no passing row is left in a
      // full batch, the run might go on in unread entries, which declines too.
      bool next_found = false;
      for (; i < entries.size() && !next_found; ++i) {
        if (!seen[i]) continue;
        std::optional<Row> row = read_visible_row(ex, reader, entries[i].row);
        if (!row || !eval_filter(ex, *row, select.filter, reader, &memo)) continue;
        if (compare_values(entries[i].value, *last) == std::weak_ordering::equivalent) return std::nullopt;
        next_found = true;
      }
      if (!next_found && full) return std::nullopt;
    }
    if (rows.size() >= limit || !full) break;
    if (!rows.empty()) return std::nullopt;
    if (batch > kKeyOrderMaxBatch) return std::nullopt;
  }
  note_fast_path(FastPath::KeyOrderScan);
  // Names are taken before the rows are moved away: with an empty projection they come from the
  // first row.
  std::vector<std::string> columns = result_columns(select.projection, rows);
  return StatementResult::rows(std::move(columns), std::move(rows));
}

}  // namespace zok
