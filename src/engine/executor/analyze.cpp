// ANALYZE of one schema:
//   1. the schema from the catalog in effect ("schema not found" otherwise);
//   2. row estimate: the slot counts of the heap chain's pages summed (used
//      and empty slots alike, so an upper estimate), at most
//      kAnalyzeMaxChainPages pages, at least 1; an unreadable page ends the
//      walk, and so does a page met before (a damaged link that loops back
//      would otherwise count the same pages again and again);
//   3. per index with a field, in definition order (so of two indexes on one
//      first field the later one wins, the same way in every process): the
//      distinct key count (at least 1) and a sample of up to
//      kAnalyzeSampleKeys keys under its first field, the sample only when
//      not empty;
//   4. the statistics are tested against the catalog format before anything
//      changes, since statistics the catalog pages cannot hold would fail
//      every later catalog write; then stored, and the plan and parse caches
//      emptied;
//   5. written with the committed catalog (logged catalog page images) and
//      committed in a transaction of ANALYZE's own, also while the session
//      has one open: statistics are shared, and a session ABORT does not
//      take them back.
#include "engine/executor/analyze.h"

#include "engine/executor/persistence.h"
#include "engine/executor/transactions.h"

#include "engine/catalog/catalog_pages.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace zok {

namespace {

// Pages of the heap chain the row estimate reads at most.
constexpr uint64_t kAnalyzeMaxChainPages = 1'000'001;
constexpr std::size_t kAnalyzeSampleKeys = 32;

uint64_t estimate_rows(TransactionManager& manager, uint32_t first_page) {
  uint64_t sum = 0;
  uint64_t count = 0;
  std::unordered_set<uint32_t> seen;
  for (uint32_t page = first_page; page != 0 && count < kAnalyzeMaxChainPages; ++count) {
    if (!seen.insert(page).second) break;
    auto slots_and_link = manager.page_slots_and_link(page);
    if (!slots_and_link) break;  // an estimate: what was read so far stands
    sum += slots_and_link->first;
    page = slots_and_link->second;
  }
  return std::max<uint64_t>(sum, 1);
}

Statistics gather_statistics(Executor& ex, const TableSchema& schema) {
  Statistics stats;
  stats.row_count = estimate_rows(*ex.tx_manager, schema.first_data_page);
  const SchemaIndexes* trees = schema_trees(ex, schema.name);
  if (!trees) return stats;
  for (const IndexDef& def : schema.indexes) {
    if (def.fields.empty()) continue;
    auto tree = trees->find(def.name);
    if (tree == trees->end()) continue;  // vector indexes live elsewhere
    KeySample sample = sample_keys(tree->second.tree, kAnalyzeSampleKeys);
    const std::string& field = def.fields.front();
    stats.distinct.insert_or_assign(field, std::max<uint64_t>(sample.distinct, 1));
    if (!sample.keys.empty()) stats.histogram.insert_or_assign(field, std::move(sample.keys));
  }
  return stats;
}

}  // namespace

Result<void> analyze(Executor& ex, std::string_view name) {
  const TableSchema* schema = find_schema(ex, name);
  if (!schema) return make_error(ErrorKind::NotFound, "schema not found");

  ZOK_TRY_VOID(writes_allowed(ex));
  Statistics stats = gather_statistics(ex, *schema);
  ZOK_TRY_VOID(check_statistics_storable(schema->name, stats));
  ex.stats.insert_or_assign(schema->name, std::move(stats));
  clear_statement_caches(ex);

  ZOK_TRY(const uint64_t txid, ex.tx_manager->begin_transaction());
  // The committed catalog with the new statistics, logged in ANALYZE's own
  // transaction; a failed write aborts it and is the result.
  if (auto written = persist_catalog(ex, ex.committed_catalog, true, txid); !written) {
    (void)ex.tx_manager->abort_transaction(txid);
    return written;
  }
  return commit_or_refuse(ex, txid);
}

}  // namespace zok
