/*
 * Builds the estimates one planning call works from and turns them into probe costs and range
 * selectivities. A row count from ANALYZE settles rows and pages; without one the heap page
 * headers are walked, and tables within the sampling limit that lack distinct counts get their
 * index keys sampled. build_planning_context copies the kept entry out under the plan_stats mutex,
 * reads pages and trees without holding it, then locks again to store what it used.
 */
#include "engine/optimizer/plan_context.h"

#include "index/btree.h"

#include <algorithm>
#include <cmath>

namespace zok {

namespace {

// std::max(x, 1.0) alone would hand a NaN back, since NaN < 1.0 is false; hence the separate test.
double at_least_one(double x) { return std::isnan(x) ? 1.0 : std::max(x, 1.0); }

double clamp(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

// Slot counts include empty and dead slots: only page headers are read. The
// walk goes on from `walk` as it stands, beginning at `page`.
void continue_heap_walk(const Executor& ex, uint32_t page, PlanHeapWalk& walk) {
  walk.ended = false;
  while (page != 0 && walk.pages < kPlanHeapWalkPages) {
    auto header = ex.tx_manager->page_slots_and_link(page);
    // An unreadable page leaves `ended` false, so the counts reached so far serve this call, while
    // the next one walks from the first page again.
    if (!header) return;
    ++walk.pages;
    walk.slots += header->first;
    walk.tail_page = page;
    walk.tail_slots = header->first;
    if (header->second == 0) {
      walk.ended = true;
      return;
    }
    page = header->second;
  }
  // A chain that ends at no page (page 0 from the start) has ended too.
  walk.ended = page == 0;
}

PlanHeapWalk full_heap_walk(const Executor& ex, uint32_t first_page) {
  PlanHeapWalk walk;
  walk.first_page = first_page;
  continue_heap_walk(ex, first_page, walk);
  return walk;
}

double walked_rows(const PlanHeapWalk& walk) { return static_cast<double>(std::max<uint64_t>(walk.slots, 1)); }

uint64_t writes_of(const PlanStatsStore& store, std::string_view schema) {
  auto it = store.writes.find(schema);
  return it == store.writes.end() ? 0 : it->second;
}

// The heap count of `schema`: the kept walk continued from its tail page,
// or a full walk when there is none to continue or it is due.
PlanHeapWalk heap_walk(const Executor& ex, const TableSchema& schema, const std::optional<PlanHeapWalk>& kept,
                       uint64_t writes) {
  // A walk cut short by the page limit or an unreadable page is not continued. After a full walk
  // of 800 slots, 99 further writes still allow continuing and the 100th makes a full walk due. A
  // write count below the kept mark would wrap to a huge unsigned difference and also force a full
  // walk.
  const bool continuable = kept && kept->ended && kept->first_page == schema.first_data_page &&
                           static_cast<double>(writes - kept->writes_at_full) < plan_refresh_after(kept->rows_at_full);
  if (!continuable) {
    PlanHeapWalk walk = full_heap_walk(ex, schema.first_data_page);
    // Only a full walk sets these two marks. Continued walks carry them along unchanged, so
    // continuing again and again cannot put off the next full walk.
    walk.rows_at_full = walked_rows(walk);
    walk.writes_at_full = writes;
    return walk;
  }
  PlanHeapWalk walk = *kept;
  if (walk.tail_page == 0) {
    // The chain was empty: it begins at first_page now, if anywhere.
    walk.pages = walk.slots = 0;
    continue_heap_walk(ex, schema.first_data_page, walk);
    return walk;
  }
  // The old tail may have gained slots or a successor, so its share is taken out and the page read
  // again. With 3 pages, 120 slots and 20 of them in the tail, the walk resumes from 2 and 100; a
  // tail now holding 50 and a new page of 10 give 4 pages and 160 slots.
  const uint32_t tail = walk.tail_page;
  walk.pages -= 1;
  walk.slots -= walk.tail_slots;
  continue_heap_walk(ex, tail, walk);
  return walk;
}

bool same_trees(const PlanKeySamples& samples, const SchemaIndexes& trees) {
  if (samples.trees.size() != trees.size()) return false;
  std::size_t i = 0;
  for (const auto& entry : trees) {
    if (samples.trees[i++].index != entry.first) return false;
  }
  return true;
}

std::shared_ptr<const PlanKeySamples> take_key_samples(const SchemaIndexes& trees, double rows, uint64_t writes) {
  auto samples = std::make_shared<PlanKeySamples>();
  samples->trees.reserve(trees.size());
  for (const auto& [name, tree] : trees) samples->trees.push_back({name, sample_keys(tree.tree, kPlanSampleKeys)});
  samples->rows_at_sample = rows;
  samples->writes_at_sample = writes;
  return samples;
}

// Samples taken at 80 rows have a limit of 10: they survive 9 writes, but 10 writes, or a row
// estimate of 70 or 90, call for new ones.
bool samples_fresh(const PlanKeySamples& samples, const SchemaIndexes& trees, double rows, uint64_t writes) {
  const double limit = plan_refresh_after(samples.rows_at_sample);
  return same_trees(samples, trees) && static_cast<double>(writes - samples.writes_at_sample) < limit &&
         std::abs(rows - samples.rows_at_sample) < limit;
}

// Distinct counts and bounds of each index's first field, from the trees'
// samples (in tree-map order, so the tree visited last wins a field).
void apply_key_samples(const PlanKeySamples& samples, const TableSchema& schema, PlanningContext& ctx) {
  NameMap<uint64_t> distinct;
  NameMap<std::vector<Bytes>> histogram;
  for (const PlanTreeSample& tree : samples.trees) {
    auto def = std::find_if(schema.indexes.begin(), schema.indexes.end(),
                            [&](const IndexDef& d) { return d.name == tree.index; });
    if (def == schema.indexes.end() || def->fields.empty()) continue;
    const std::string& field = def->fields.front();
    distinct.insert_or_assign(field, std::max<uint64_t>(tree.sample.distinct, 1));
    if (!tree.sample.keys.empty()) histogram.insert_or_assign(field, tree.sample.keys);
  }
  for (auto& [field, n] : distinct) ctx.distinct.insert_or_assign(field, n);
  for (auto& [field, keys] : histogram) ctx.histogram.insert_or_assign(field, std::move(keys));
}

// The statistics part of the context: from ANALYZE when it counted rows,
// else from the heap walk and key samples, kept or taken now.
struct Estimates {
  NameMap<uint64_t> distinct;
  NameMap<std::vector<Bytes>> histogram;
  double pages = 1.0;
  double rows = 1.0;
  bool counted = false;
};

Estimates analyzed_estimates(const Executor& ex, const TableSchema& schema) {
  Estimates e;
  if (auto it = ex.stats.find(schema.name); it != ex.stats.end()) {
    e.distinct = it->second.distinct;
    e.histogram = it->second.histogram;
    // A zero count is taken as no count, which sends the caller to the heap walk. At 50 rows a
    // page, 1000 rows give 20 pages and 30 rows give 0.6, raised to 1.
    if (it->second.row_count != 0) {
      e.rows = static_cast<double>(it->second.row_count);
      e.pages = std::max(e.rows / kPlanRowsPerPage, 1.0);
      e.counted = true;
    }
  }
  return e;
}

PlanningContext finish_context(const Executor& ex, const TableSchema& schema, Estimates e) {
  const SchemaMap& catalog = catalog_in_effect(ex);
  PlanningContext ctx = new_planning_context(schema, ex.session.params, e.pages, e.rows);
  ctx.distinct = std::move(e.distinct);
  ctx.histogram = std::move(e.histogram);
  ctx.row_counts.reserve(catalog.size());
  for (const auto& [name, unused] : catalog) {
    auto st = ex.stats.find(name);
    // Tables without an ANALYZE count enter as 1, the planned table too: its entry can be 1 while
    // ctx.rows holds a larger walked estimate.
    const bool known = st != ex.stats.end() && st->second.row_count != 0;
    ctx.row_counts.emplace(name, known ? static_cast<double>(st->second.row_count) : 1.0);
  }
  ctx.catalog = &catalog;
  return ctx;
}

}  // namespace

// For 8000 rows this is 1000 writes. Below 8 rows it is 1, and since callers test with <, a single
// write already makes the estimate due.
double plan_refresh_after(double rows) { return std::max(1.0, rows / 8.0); }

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
  Estimates e = analyzed_estimates(ex, schema);
  const SchemaIndexes* trees = schema_trees(ex, schema.name);
  auto sampled = [&] { return at_least_one(e.rows) <= kPlanSampleMaxRows && e.distinct.empty() && trees; };
  if (e.counted && !sampled()) return finish_context(ex, schema, std::move(e));

  PlanStatsEntry kept;
  uint64_t writes = 0;
  {
    auto store = ex.plan_stats.lock();
    writes = writes_of(*store, schema.name);
    if (auto it = store->schemas.find(schema.name); it != store->schemas.end()) kept = it->second;
  }
  PlanStatsEntry now;
  now.heap = kept.heap;
  bool refreshed = false;
  if (!e.counted) {
    now.heap = heap_walk(ex, schema, kept.heap, writes);
    // A continued walk keeps both marks and so does not count as a refresh, even though its row
    // estimate may have grown.
    refreshed = !kept.heap || now.heap->writes_at_full != kept.heap->writes_at_full ||
                now.heap->rows_at_full != kept.heap->rows_at_full;
    e.pages = static_cast<double>(std::max<uint64_t>(now.heap->pages, 1));
    e.rows = walked_rows(*now.heap);
  }
  now.samples = kept.samples;
  const bool use_samples = sampled();
  if (use_samples && (!now.samples || !samples_fresh(*now.samples, *trees, e.rows, writes))) {
    now.samples = take_key_samples(*trees, e.rows, writes);
    refreshed = true;
  }
  const std::shared_ptr<const PlanKeySamples> used = use_samples ? now.samples : nullptr;
  {
    auto store = ex.plan_stats.lock();
    // The counter is shared by the schemas; a refresh draws the next number, while estimates
    // merely continued or reused keep the one they had.
    now.generation = refreshed ? ++store->generations : kept.generation;
    store->schemas.insert_or_assign(schema.name, std::move(now));
  }
  PlanningContext ctx = finish_context(ex, schema, std::move(e));
  if (used) apply_key_samples(*used, schema, ctx);
  return ctx;
}

PlanningContext build_planning_context_afresh(const Executor& ex, const TableSchema& schema) {
  Estimates e = analyzed_estimates(ex, schema);
  if (!e.counted) {
    const PlanHeapWalk walk = full_heap_walk(ex, schema.first_data_page);
    e.pages = static_cast<double>(std::max<uint64_t>(walk.pages, 1));
    e.rows = walked_rows(walk);
  }
  const bool sample = at_least_one(e.rows) <= kPlanSampleMaxRows && e.distinct.empty();
  PlanningContext ctx = finish_context(ex, schema, std::move(e));
  if (const SchemaIndexes* trees = schema_trees(ex, schema.name); sample && trees) {
    apply_key_samples(*take_key_samples(*trees, ctx.rows, 0), schema, ctx);
  }
  return ctx;
}

// With 1024 rows and 64 distinct values, base is 10.5 and est 0.32, so a probe costs 10.82, or
// about 5.81 when the index covers the projection. A field without a distinct count is costed as
// if all rows shared one key. Raising rows to 2 keeps the logarithm at 1 or more.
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
    // With 32 bounds and the first one at or above the key at index 8, Lt gives 0.25 and Gt 0.75.
    // A key above every bound leaves t at n, and the clamp turns 1 and 0 into 0.95 and 0.05, so no
    // range counts as complete or empty.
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
    // Without bounds the operator plays no part: 100 distinct values give 0.1, a single one is cut
    // to 0.5, and from 400 up it stays at 0.05.
    return clamp(1.0 / std::sqrt(static_cast<double>(it->second)), 0.05, 0.5);
  }
  return 0.5;
}

}  // namespace zok
