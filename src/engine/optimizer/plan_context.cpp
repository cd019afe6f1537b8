#include "engine/optimizer/plan_context.h"

#include "index/btree.h"

#include <algorithm>
#include <cmath>

namespace zok {

namespace {

double at_least_one(double x) { return std::isnan(x) ? 1.0 : std::max(x, 1.0); }

double clamp(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

struct HeapCount {
  uint64_t pages = 0;
  uint64_t slots = 0;
};

// Slot counts include empty and dead slots: only page headers are read.
HeapCount walk_heap_headers(const Executor& ex, uint32_t first_page) {
  HeapCount count;
  uint32_t page = first_page;
  while (page != 0 && count.pages < kPlanHeapWalkPages) {
    auto header = ex.tx_manager->page_slots_and_link(page);
    if (!header) break;
    ++count.pages;
    count.slots += header->first;
    page = header->second;
  }
  return count;
}

// Distinct counts and bounds of each index's first field, from the trees.
void sample_index_keys(const Executor& ex, const TableSchema& schema, PlanningContext& ctx) {
  const SchemaIndexes* trees = schema_trees(ex, schema.name);
  if (!trees) return;
  NameMap<uint64_t> distinct;
  NameMap<std::vector<Bytes>> histogram;
  for (const auto& [name, tree] : *trees) {
    KeySample sample = sample_keys(tree.tree, kPlanSampleKeys);
    auto def = std::find_if(schema.indexes.begin(), schema.indexes.end(),
                            [&](const IndexDef& d) { return d.name == name; });
    if (def == schema.indexes.end() || def->fields.empty()) continue;
    const std::string& field = def->fields.front();
    distinct.insert_or_assign(field, std::max<uint64_t>(sample.distinct, 1));
    if (!sample.keys.empty()) histogram.insert_or_assign(field, std::move(sample.keys));
  }
  for (auto& [field, n] : distinct) ctx.distinct.insert_or_assign(field, n);
  for (auto& [field, keys] : histogram) ctx.histogram.insert_or_assign(field, std::move(keys));
}

}  // namespace

PlanningContext new_planning_context(const TableSchema& schema, const NameMap<Value>& params,
                                     double pages, double rows) {
  PlanningContext ctx;
  ctx.schema = &schema;
  ctx.params = &params;
  ctx.pages = at_least_one(pages);
  ctx.rows = at_least_one(rows);
  return ctx;
}

PlanningContext build_planning_context(const Executor& ex, const TableSchema& schema) {
  NameMap<uint64_t> distinct;
  NameMap<std::vector<Bytes>> histogram;
  double pages = 1.0, rows = 1.0;
  bool counted = false;
  if (auto it = ex.stats.find(schema.name); it != ex.stats.end()) {
    distinct = it->second.distinct;
    histogram = it->second.histogram;
    if (it->second.row_count != 0) {
      rows = static_cast<double>(it->second.row_count);
      pages = std::max(rows / kPlanRowsPerPage, 1.0);
      counted = true;
    }
  }
  if (!counted) {
    const HeapCount heap = walk_heap_headers(ex, schema.first_data_page);
    pages = static_cast<double>(std::max<uint64_t>(heap.pages, 1));
    rows = static_cast<double>(std::max<uint64_t>(heap.slots, 1));
  }

  const SchemaMap& catalog = catalog_in_effect(ex);
  PlanningContext ctx = new_planning_context(schema, ex.session.params, pages, rows);
  ctx.distinct = std::move(distinct);
  ctx.histogram = std::move(histogram);
  if (ctx.rows <= kPlanSampleMaxRows && ctx.distinct.empty()) sample_index_keys(ex, schema, ctx);

  ctx.row_counts.reserve(catalog.size());
  for (const auto& [name, unused] : catalog) {
    auto st = ex.stats.find(name);
    const bool known = st != ex.stats.end() && st->second.row_count != 0;
    ctx.row_counts.emplace(name, known ? static_cast<double>(st->second.row_count) : 1.0);
  }
  ctx.catalog = &catalog;
  return ctx;
}

double index_probe_cost(const PlanningContext& ctx, const std::optional<std::string_view>& field,
                        bool cover) {
  const double base = std::log2(std::max(ctx.rows, 2.0)) + 0.5;
  double e = 1.0;
  if (field) {
    if (auto it = ctx.distinct.find(*field); it != ctx.distinct.end()) {
      e = std::max(static_cast<double>(it->second), 1.0);
    }
  }
  const double est = 0.02 * ctx.rows * std::min(1.0 / e, 1.0);
  if (!cover) return field ? base + est : base + 1.0;
  return 1.0 / e + 0.05 * est + 0.55 * base;
}

double range_selectivity(const PlanningContext& ctx, std::string_view field, CmpOp op,
                         BytesView key) {
  if (auto it = ctx.histogram.find(field); it != ctx.histogram.end() && it->second.size() >= 2) {
    const std::vector<Bytes>& bounds = it->second;
    const double n = static_cast<double>(bounds.size());
    // Stored order, not sorted: the first bound at or above the key.
    std::size_t t = bounds.size();
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      if (BytesView(bounds[i]) >= key) {
        t = i;
        break;
      }
    }
    switch (op) {
      case CmpOp::Lt:
      case CmpOp::LtEq: return clamp(static_cast<double>(t) / n, 0.05, 0.95);
      case CmpOp::Gt:
      case CmpOp::GtEq: return clamp((n - static_cast<double>(t)) / n, 0.05, 0.95);
      default: return 0.35;
    }
  }
  if (auto it = ctx.distinct.find(field); it != ctx.distinct.end()) {
    if (it->second == 0) return 0.5;
    return clamp(1.0 / std::sqrt(static_cast<double>(it->second)), 0.05, 0.5);
  }
  return 0.5;
}

}  // namespace zok
