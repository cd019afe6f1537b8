// UPDATE and DELETE: every row of one schema that the filter selects.
//
// Road of one statement: the candidates of the planner's access path (each
// RowId once; the path only narrows them, the filter decides on the row
// with its long values read back), then per row the write and its upkeep,
// then the end of the statement's transaction and the cache upkeep.
//
// UPDATE validates the new row before anything of it is written, refuses a
// record that fits no page, and writes the new version with update_record,
// the schema's last page given as the chain's tail. Its upkeep is
// reindex_rewritten_row: a moved version's old entries stay for older
// snapshots, an in-place rewrite replaces its own.
//
// DELETE closes versions and writes no index entry: readers skip deleted
// versions and garbage collection prunes their entries. It marks every
// index dirty, so the commit persists them at once.
#include "engine/executor/update_delete.h"

#include "engine/access/scan.h"
#include "engine/executor/bulk_insert.h"
#include "engine/executor/cache_upkeep.h"
#include "engine/executor/index_changes.h"
#include "engine/executor/index_upkeep.h"
#include "engine/executor/insert.h"
#include "engine/executor/row_rewrite.h"
#include "engine/executor/statement_tx.h"
#include "engine/executor/validate.h"
#include "engine/optimizer/plan_cache.h"
#include "engine/select/eval_filter.h"

#include <fmt/format.h>

#include <unordered_set>

namespace zok {

namespace {

std::string schema_not_found(std::string_view name) { return fmt::format("схема '{}' не найдена", name); }

// The access path's RowIds as the transaction sees them, each once, in
// list order.
std::vector<RowId> candidate_rows(Executor& ex, const std::string& schema, const FilterExpr& filter,
                                  uint64_t reader) {
  const AccessPath path = plan_update_delete_access(ex, schema, &filter);
  const TableSchema* found = find_schema(ex, schema);
  if (!found) return {};
  std::vector<RowId> ids = exec_access_path(ex, *found, reader, path);
  std::unordered_set<RowId, RowIdHash> seen;
  seen.reserve(ids.size());
  std::erase_if(ids, [&](RowId rid) { return !seen.insert(rid).second; });
  return ids;
}

// The covering values stored under rid, in every covering map of the schema.
void remove_covering_values(Executor& ex, uint64_t txid, const std::string& schema, RowId rid) {
  auto it = ex.covering_cache.find(schema);
  if (it == ex.covering_cache.end()) return;
  std::vector<std::string> names;
  names.reserve(it->second.size());
  for (const auto& [index, rows] : it->second) {
    if (rows.contains(rid)) names.push_back(index);
  }
  for (const std::string& index : names) (void)covering_remove(ex, txid, schema, index, rid);
}

}  // namespace

StatementResult execute_update(Executor& ex, const Statement::Update& update) {
  const std::string& schema = update.schema;
  if (!find_schema(ex, schema)) return StatementResult::error(schema_not_found(schema));
  const AssignedValues values = assigned_values(update.assignments, ex.session.params);
  if (auto refused = unstorable_assignment(values)) return StatementResult::error(std::move(*refused));
  end_deferral_for_write(ex, schema);
  auto taken = take_statement_tx(ex);
  if (!taken) return StatementResult::error(taken.error().message);
  const StatementTx tx = *taken;
  uint64_t count = 0;
  for (RowId rid : candidate_rows(ex, schema, update.filter, tx.id)) {
    auto read = read_rewrite_row(ex, tx.id, rid);
    if (!read) return fail_statement_tx(ex, tx, read.error().message);
    if (!*read) continue;
    const RewriteRow& old_row = **read;
    if (!eval_filter(ex, old_row.full, update.filter, tx.id)) continue;
    if (auto conflict = write_conflict(ex, rid)) return fail_statement_tx(ex, tx, std::move(*conflict));

    RewriteRow new_row = apply_assignments(old_row, values);
    auto entries = row_tree_entries(ex, schema, new_row.full);
    if (!entries) return fail_statement_tx(ex, tx, entries.error().message);
    if (auto refused = validate_row(ex, schema, new_row.full, tx.id, rid, &*entries)) {
      return fail_statement_tx(ex, tx, std::move(*refused));
    }
    auto record = rewrite_record(ex, std::move(new_row.stored));
    if (!record) return fail_statement_tx(ex, tx, record.error().message);

    auto written = write_version(ex, tx.id, schema, rid, *record, old_row.full, new_row.full, *entries);
    if (!written) return fail_statement_tx(ex, tx, written.error().message);
    ++count;
  }
  StatementResult answer = end_statement_tx(ex, tx, StatementResult::affected(count));
  invalidate_after_write(ex, schema, count);
  return answer;
}

StatementResult execute_delete(Executor& ex, const Statement::Delete& del) {
  const std::string& schema = del.schema;
  if (!find_schema(ex, schema)) return StatementResult::error(schema_not_found(schema));
  end_deferral_for_write(ex, schema);
  auto taken = take_statement_tx(ex);
  if (!taken) return StatementResult::error(taken.error().message);
  const StatementTx tx = *taken;
  TransactionManager& tm = *ex.tx_manager;

  uint64_t count = 0;
  for (RowId rid : candidate_rows(ex, schema, del.filter, tx.id)) {
    auto read = read_rewrite_row(ex, tx.id, rid);
    if (!read) return fail_statement_tx(ex, tx, read.error().message);
    if (!*read) continue;
    if (!eval_filter(ex, (*read)->full, del.filter, tx.id)) continue;
    if (auto closed = tm.delete_record(tx.id, rid.page, rid.slot); !closed) {
      return fail_statement_tx(ex, tx, closed.error().message);
    }
    remove_covering_values(ex, tx.id, schema, rid);
    ++count;
  }
  if (count != 0) {
    ex.dirty_indexes.insert(schema);
    ex.all_indexes_dirty = true;
  }
  StatementResult answer = end_statement_tx(ex, tx, StatementResult::affected(count));
  invalidate_after_write(ex, schema, count);
  return answer;
}

}  // namespace zok
