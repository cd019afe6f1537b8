#include "engine/select/joins.h"

#include "engine/access/scan.h"
#include "engine/optimizer/join_key_indexed.h"
#include "engine/optimizer/plan_cache.h"
#include "engine/select/key_probe.h"
#include "engine/select/row_read.h"
#include "engine/select/select_trace.h"
#include "types/key.h"

#include <fmt/format.h>

#include <unordered_map>

namespace zok {

namespace {

using HashTable = std::unordered_map<Bytes, std::vector<Row>>;

const Value* usable_value(const Row& row, const std::string& field) {
  auto it = row.find(field);
  if (it == row.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

HashTable build_hash_table(const Executor& ex, const TableSchema& schema, const std::string& field,
                           uint64_t reader) {
  HashTable table;
  const AccessPath path = cached_access_path(ex, schema.name, nullptr);
  for (RowId id : exec_access_path(ex, schema, reader, path)) {
    std::optional<Row> row = read_visible_row(ex, reader, id);
    if (!row) continue;
    const Value* v = usable_value(*row, field);
    if (!v) continue;
    Bytes key = encode_key(*v);
    table[std::move(key)].push_back(std::move(*row));
  }
  return table;
}

Row joined_row(const Row& current, const JoinClause& join, const Value& left, const Row& right) {
  Row out = current;
  out.insert_or_assign(join.table, left);
  for (const auto& [name, value] : right) {
    std::string prefixed = fmt::format("{}:{}", join.table, name);
    if (!out.contains(prefixed)) out.emplace(std::move(prefixed), value);
    if (!out.contains(name)) out.emplace(name, value);
  }
  return out;
}

}  // namespace

std::expected<std::vector<Row>, std::string> join_select_rows(const Executor& ex,
                                                              const std::vector<JoinClause>& joins,
                                                              std::vector<Row> rows, uint64_t reader) {
  for (const JoinClause& join : joins) {
    const TableSchema* schema = find_schema(ex, join.table);
    if (!schema) return std::unexpected(fmt::format("схема '{}' не найдена", join.table));
    const IndexTree* tree = join_probe_tree(ex, join.table, join.right_field);
    HashTable table;
    if (tree) {
      note_road(SelectRoad::IndexLoop);
    } else {
      note_road(SelectRoad::HashJoin);
      table = build_hash_table(ex, *schema, join.right_field, reader);
    }
    std::vector<Row> out;
    Bytes key;
    for (const Row& current : rows) {
      const Value* left = usable_value(current, join.left_field);
      if (!left) continue;
      key = encode_key(*left);
      if (tree) {
        for (const Row& right : probe_rows_by_key(ex, *schema, *tree, join.right_field, key, reader)) {
          if (!usable_value(right, join.right_field)) continue;
          out.push_back(joined_row(current, join, *left, right));
        }
      } else if (auto it = table.find(key); it != table.end()) {
        for (const Row& right : it->second) out.push_back(joined_row(current, join, *left, right));
      }
    }
    rows = std::move(out);
  }
  return rows;
}

}  // namespace zok
