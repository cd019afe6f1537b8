#include "engine/select/joins.h"

#include "engine/access/scan.h"
#include "engine/optimizer/join_key_indexed.h"
#include "engine/optimizer/plan_cache.h"
#include "engine/select/key_probe.h"
#include "engine/select/row_read.h"
#include "engine/select/select_trace.h"
#include "types/key.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>

namespace zok {

namespace {

// One joined row as its fields enter an output row: the "table:field" name
// is made once per joined row, not once per output row.
struct JoinedField {
  std::string prefixed;
  std::string name;
  Value value;
};
using JoinedRow = std::vector<JoinedField>;
using JoinedRows = std::unordered_map<Bytes, std::vector<JoinedRow>>;

// The read batch of a hash join's build: bounds the rows decoded under one
// hold of the pool mutex before their long values are read.
constexpr std::size_t kBuildBatch = 1024;

const Value* usable_value(const Row& row, const std::string& field) {
  auto it = row.find(field);
  if (it == row.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

JoinedRow joined_fields(const JoinClause& join, Row row) {
  JoinedRow out;
  out.reserve(row.size());
  for (auto& [name, value] : row) {
    out.push_back(JoinedField{fmt::format("{}:{}", join.table, name), name, std::move(value)});
  }
  return out;
}

// Every visible row of the joined schema with a usable right value, by the
// key bytes of that value, in the order read. Records are read in batches
// under one snapshot each.
JoinedRows build_hash_table(const Executor& ex, const TableSchema& schema, const JoinClause& join, uint64_t reader) {
  JoinedRows table;
  const AccessPath path = cached_access_path(ex, schema.name, nullptr);
  const std::vector<RowId> ids = exec_access_path(ex, schema, reader, path);
  std::vector<Row> read;
  Bytes key;
  for (std::size_t at = 0; at < ids.size(); at += kBuildBatch) {
    read.clear();
    const std::span<const RowId> batch(ids.data() + at, std::min(kBuildBatch, ids.size() - at));
    visit_visible_records(ex, reader, batch, [&](std::size_t, BytesView payload) {
      if (std::optional<Row> row = decode_row(payload)) read.push_back(std::move(*row));
    });
    for (Row& stored : read) {
      std::optional<Row> row = detoast_or_skip(ex, std::move(stored));
      if (!row) continue;
      const Value* v = usable_value(*row, join.right_field);
      if (!v) continue;
      key.clear();
      encode_key_into(*v, key);
      table[key].push_back(joined_fields(join, std::move(*row)));
    }
  }
  return table;
}

// The current row joined with one joined row: (table, left value) replaces
// a field of that name; the joined fields enter only under names the row
// does not hold yet.
void add_joined(Row& row, const JoinClause& join, Value left, const JoinedRow& right) {
  row.insert_or_assign(join.table, std::move(left));
  for (const JoinedField& f : right) {
    if (!row.contains(f.prefixed)) row.emplace(f.prefixed, f.value);
    if (!row.contains(f.name)) row.emplace(f.name, f.value);
  }
}

}  // namespace

std::expected<std::vector<Row>, std::string> join_select_rows(const Executor& ex,
                                                              const std::vector<JoinClause>& joins,
                                                              std::vector<Row> rows, uint64_t reader) {
  for (const JoinClause& join : joins) {
    const TableSchema* schema = find_schema(ex, join.table);
    if (!schema) return std::unexpected(fmt::format("схема '{}' не найдена", join.table));
    const IndexTree* tree = join_probe_tree(ex, join.table, join.right_field);
    // The hash table, or for the loop the rows each key probed gave: many
    // current rows share a key, and each key is probed once per clause.
    JoinedRows joined;
    if (tree) {
      note_road(SelectRoad::IndexLoop);
    } else {
      note_road(SelectRoad::HashJoin);
      joined = build_hash_table(ex, *schema, join, reader);
    }
    std::vector<Row> out;
    out.reserve(rows.size());
    Bytes key;
    for (Row& current : rows) {
      const Value* left = usable_value(current, join.left_field);
      if (!left) continue;
      key.clear();
      encode_key_into(*left, key);
      auto found = joined.find(key);
      if (tree && found == joined.end()) {
        std::vector<JoinedRow> probed;
        for (Row& right : probe_rows_by_key(ex, *schema, *tree, join.right_field, key, reader)) {
          if (usable_value(right, join.right_field)) probed.push_back(joined_fields(join, std::move(right)));
        }
        found = joined.emplace(key, std::move(probed)).first;
      }
      if (found == joined.end() || found->second.empty()) continue;
      const std::vector<JoinedRow>& matches = found->second;
      // The last match takes the current row itself; earlier ones copy it.
      Value left_value = value_clone(*left);
      for (std::size_t m = 0; m + 1 < matches.size(); ++m) {
        Row row = current;
        add_joined(row, join, value_clone(left_value), matches[m]);
        out.push_back(std::move(row));
      }
      add_joined(current, join, std::move(left_value), matches.back());
      out.push_back(std::move(current));
    }
    rows = std::move(out);
  }
  return rows;
}

}  // namespace zok
