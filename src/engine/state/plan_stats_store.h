// What the planner walked and sampled of each schema that has no ANALYZE
// statistics, kept between statements so that a point select or an UPDATE
// by key does not read every heap page header and every index key again.
//
// The heap count is continued from the page the last walk ended on: the
// executor's writes add slots and pages only at the chain's tail (inserts
// fill the last page or link a fresh one behind it; a relocated version goes
// to the tail), so the pages before it keep their slot counts and links.
// What rewrites the chain elsewhere (garbage collection, compaction, vacuum,
// definitions) forgets the store; a full walk is also taken again after
// writes of an eighth of the rows, so nothing else can leave it off for long.
//
// Key samples depend on every key of a tree, so they are taken again once
// the schema has had writes of an eighth of its rows since the sample, or
// its row estimate moved by as much, or its set of trees changed.
//
// Beside them, the access paths that selects planned, by plan-cache key
// (which holds the bound value of every parameter the filter names, so a
// value that plans differently never meets another value's path). A stored
// path lives as long as the estimates it was planned from: it is dropped
// when the schema's walk or samples are taken again, and with everything
// when the store is forgotten.
//
// Not synchronised: the Executor holds it behind its own mutex, taken for
// one copy in or out (never across a page read or a tree walk).
#pragma once

#include "engine/catalog/model.h"
#include "index/btree.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zok {

struct AccessPath;  // engine/access/access_path.h

// Select plans kept at most; a store into a full map first removes one.
inline constexpr std::size_t kSelectPlanEntries = 4096;

// The walk of one heap chain. `ended` is set when it reached a page whose
// link is 0; a walk cut by a read error or the page cap is not continued.
struct PlanHeapWalk {
  uint32_t first_page = 0;
  uint32_t tail_page = 0;
  uint64_t pages = 0;
  uint64_t slots = 0;
  uint64_t tail_slots = 0;
  bool ended = false;
  // Row estimate and the schema's write count at the last full walk.
  double rows_at_full = 1.0;
  uint64_t writes_at_full = 0;
};

// One tree's sample under its index name, in the schema's tree-map order.
struct PlanTreeSample {
  std::string index;
  KeySample sample;
};

struct PlanKeySamples {
  std::vector<PlanTreeSample> trees;
  double rows_at_sample = 1.0;
  uint64_t writes_at_sample = 0;
};

struct PlanStatsEntry {
  // Raised each time the walk is taken whole or the samples again.
  uint64_t generation = 0;
  std::optional<PlanHeapWalk> heap;
  std::shared_ptr<const PlanKeySamples> samples;
};

// A select's path, and the estimate generation of its schema it was
// planned in.
struct StoredSelectPlan {
  std::shared_ptr<const AccessPath> path;
  std::string schema;
  uint64_t generation = 0;
  // The schema's row estimate and write count when planned: writes of an
  // eighth of the rows retire the path as they retire the estimates.
  double rows = 1.0;
  uint64_t writes = 0;
};

struct PlanStatsStore {
  NameMap<PlanStatsEntry> schemas;
  std::unordered_map<std::string, StoredSelectPlan> select_plans;
  // The last generation handed to an entry (generation 0: none taken yet,
  // as for a schema planned from ANALYZE's statistics).
  uint64_t generations = 0;
  // Write statements per schema since the Executor began (saturating).
  NameMap<uint64_t> writes;
};

}  // namespace zok
