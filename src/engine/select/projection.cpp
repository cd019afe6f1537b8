/*
 * Builds answer rows from stored ones: each projection item adds at most one column under its
 * label, following links into other tables through their key indexes. build_projection_row runs
 * the items into one map, and project_item calls back into it for nested shapes and wrapped items.
 * Labels in the rows match those of aggregate_label, which result_columns uses as well, so a
 * column list can be matched to its rows by name.
 */
#include "engine/select/projection.h"

#include "engine/select/key_probe.h"
#include "types/key.h"
#include "types/overloaded.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace zok {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

Value value_or_null(const Row& row, std::string_view name) {
  auto it = row.find(name);
  return it == row.end() ? Value::null() : it->second;
}

// The link is a field named after the table it points to, holding the key of a row there. A
// missing link field becomes a Null key and is looked up like any other.
std::optional<Row> linked_row(const Executor& ex, const Row& row, const std::string& table, uint64_t reader) {
  auto it = row.find(table);
  const Value key = it == row.end() ? Value::null() : it->second;
  return fetch_by_key(ex, table, key, reader);
}

// The value the item puts under its own label, evaluated alone.
Value inner_value(const Executor& ex, const Row& row, const ProjectionItem& item, uint64_t reader) {
  // The common alias of a plain field needs no one-item projection.
  if (const auto* simple = std::get_if<ProjectionItem::Simple>(&item.node)) return value_or_null(row, simple->field);
  // Each level of nesting unwraps one item, so the recursion ends at an item that wraps nothing.
  const ResultRow one = build_projection_row(ex, row, std::vector<ProjectionItem>{item}, reader);
  const Value* found = result_row_get(one, aggregate_label(item));
  return found ? *found : Value::null();
}

void project_item(const Executor& ex, const Row& row, const ProjectionItem& item, uint64_t reader, Row& out) {
  std::visit(
      Overloaded{
          [&](const ProjectionItem::Simple& s) {
            // A missing plain field adds no column, while the other kinds write Null. Under an
            // alias the same missing field does give Null, through inner_value.
            if (auto it = row.find(s.field); it != row.end()) out.insert_or_assign(s.field, it->second);
          },
          [&](const ProjectionItem::Linked& l) {
            std::optional<Row> linked = linked_row(ex, row, l.table, reader);
            out.insert_or_assign(aggregate_label(item), linked ? value_or_null(*linked, l.field) : Value::null());
          },
          [&](const ProjectionItem::LinkedMulti& l) {
            std::optional<Row> linked = linked_row(ex, row, l.table, reader);
            Value v;
            if (linked) {
              Row doc;
              for (const std::string& name : l.fields) {
                // Fields the linked row lacks are left out, so the document may be empty; a link
                // that finds no row gives Null instead.
                if (auto it = linked->find(name); it != linked->end()) doc.insert_or_assign(name, it->second);
              }
              v = Value::document(std::move(doc));
            }
            out.insert_or_assign(aggregate_label(item), std::move(v));
          },
          [&](const ProjectionItem::LinkedPath& l) {
            Value v;
            if (!l.path.empty()) {
              std::optional<Row> current = row;
              // Each hop reads the link from the row reached so far. Path a, b with field c goes
              // from this row's a to table a, from that row's b to table b, and takes c there. A
              // broken hop gives Null, and so does an empty path.
              for (const std::string& hop : l.path) {
                current = linked_row(ex, *current, hop, reader);
                if (!current) break;
              }
              if (current) v = value_or_null(*current, l.field);
            }
            out.insert_or_assign(aggregate_label(item), std::move(v));
          },
          [&](const ProjectionItem::Shape& s) {
            std::optional<Row> linked = linked_row(ex, row, s.table, reader);
            Value v;
            if (linked) {
              // The shape's own items are applied to the linked row under the same reader, so
              // shapes can nest. An empty item list takes the whole linked row.
              v = Value::document(result_row_into_map(build_projection_row(ex, std::move(*linked), s.fields, reader)));
            }
            out.insert_or_assign(s.table, std::move(v));
          },
          [&](const ProjectionItem::WindowAgg& w) {
            // The wrapped aggregate yields its Null placeholder, stored here under the window's
            // longer label.
            out.insert_or_assign(aggregate_label(item), inner_value(ex, row, *w.agg, reader));
          },
          [&](const ProjectionItem::Aliased& a) {
            out.insert_or_assign(a.alias, inner_value(ex, row, *a.field, reader));
          },
          // Aggregates: a placeholder their executors fill.
          [&](const auto&) { out.insert_or_assign(aggregate_label(item), Value::null()); },
      },
      item.node);
}

}  // namespace

// There is no catch-all here, so a new item kind will not compile until it is given a label,
// whereas project_item would quietly treat it as an aggregate. Path a, b with field c gives
// "a:b:c"; fields x, y of table t give "t:x,y".
std::string aggregate_label(const ProjectionItem& item) {
  return std::visit(
      Overloaded{
          [](const ProjectionItem::Simple& s) { return s.field; },
          [](const ProjectionItem::Linked& l) { return fmt::format("{}:{}", l.table, l.field); },
          [](const ProjectionItem::LinkedMulti& l) { return fmt::format("{}:{}", l.table, joined(l.fields, ",")); },
          [](const ProjectionItem::LinkedPath& l) { return fmt::format("{}:{}", joined(l.path, ":"), l.field); },
          [](const ProjectionItem::Shape& s) { return s.table; },
          [](const ProjectionItem::AggCount& a) { return fmt::format("count({})", a.field); },
          [](const ProjectionItem::AggSum& a) { return fmt::format("sum({})", a.field); },
          [](const ProjectionItem::AggAvg& a) { return fmt::format("avg({})", a.field); },
          [](const ProjectionItem::AggMax& a) { return fmt::format("max({})", a.field); },
          [](const ProjectionItem::AggMin& a) { return fmt::format("min({})", a.field); },
          [](const ProjectionItem::WindowAgg& w) {
            return fmt::format("{} over {}", aggregate_label(*w.agg), w.partition_by);
          },
          [](const ProjectionItem::Aliased& a) { return a.alias; },
      },
      item.node);
}

// With named items the columns are known even when there are no rows. With none they are the first
// row's names, sorted because a map's hash order is not fixed, and no rows means no columns.
std::vector<std::string> result_columns(const std::vector<ProjectionItem>& items,
                                        const std::vector<ResultRow>& rows) {
  std::vector<std::string> out;
  if (!items.empty()) {
    out.reserve(items.size());
    for (const ProjectionItem& item : items) out.push_back(aggregate_label(item));
    return out;
  }
  if (rows.empty()) return out;
  out = result_row_names(rows.front());
  std::sort(out.begin(), out.end());  // strings: a strict order, std::sort is safe
  return out;
}

// None covers an unknown table, an unfit index and a key with no visible row alike. The index must
// have a single field: composite entries carry length prefixes, which a plainly encoded key would
// not match.
std::optional<Row> fetch_by_key(const Executor& ex, std::string_view schema, const Value& key, uint64_t reader) {
  const TableSchema* found = find_schema(ex, schema);
  const IndexTree* tree = find_key_index(ex, schema);
  if (!found || !tree) return std::nullopt;
  const IndexDef& def = tree->def;
  if (def.fts || def.vector || def.fields.size() != 1) return std::nullopt;
  std::vector<Row> rows = probe_rows_by_key(ex, *found, *tree, def.fields.front(), encode_key(key), reader, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Items run in order into one map, so when two share a label the later one overwrites the earlier.
// Without items the row is moved through whole.
ResultRow build_projection_row(const Executor& ex, Row row, const std::vector<ProjectionItem>& items,
                               uint64_t reader) {
  if (items.empty()) return result_row_into_pair(std::move(row));
  Row out;
  for (const ProjectionItem& item : items) project_item(ex, row, item, reader, out);
  return result_row_into_pair(std::move(out));
}

}  // namespace zok
