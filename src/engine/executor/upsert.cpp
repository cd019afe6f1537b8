// UPSERT: the one row whose key matches is changed, or a new row inserted.
//
// The probe must find the live row among dead ones: every version an
// update or delete closed keeps its key entry until garbage collection, so
// a hot key's run holds many entries. The probe reads the whole run as the
// statement sees it and takes the first version whose row still gives the
// key; only when none does is the row inserted. A first index whose keys
// are not encode_key of the key field (full-text, composite, vector) cannot
// be probed: the row is sought by the key field's value on a heap walk
// instead, never taken as missing.
#include "engine/access/access_path.h"
#include "engine/access/heap_walk.h"
#include "engine/access/scan.h"
#include "engine/executor/bulk_insert.h"
#include "engine/executor/cache_upkeep.h"
#include "engine/executor/index_upkeep.h"
#include "engine/executor/insert.h"
#include "engine/executor/row_rewrite.h"
#include "engine/executor/statement_tx.h"
#include "engine/executor/update_delete.h"
#include "engine/executor/validate.h"
#include "types/key.h"

namespace zok {

namespace {

constexpr std::string_view kNoAssignments = "upsert требует хотя бы одно поле";
constexpr std::string_view kUpsertWriteFailed = "не удалось выполнить upsert-update";

bool gives_key(const Row& row, const std::string& field, BytesView key) {
  auto it = row.find(field);
  return it != row.end() && encode_key(it->second) == key;
}

// The first version `reader` sees whose row holds the key; a long value
// that cannot be read back is the error.
Result<std::optional<RowId>> find_keyed_row(Executor& ex, const TableSchema& schema, const std::string& field,
                                            BytesView key, uint64_t reader) {
  const IndexTree* tree = find_key_index(ex, schema.name);
  const bool probe = tree && !tree->def.fts && !tree->def.vector && tree->def.fields.size() == 1 &&
                     tree->def.fields.front() == field;
  const std::vector<RowId> ids =
      probe ? exec_access_path(ex, schema, reader, AccessPath{IndexScan{CmpOp::Eq, false, tree->def.name, Bytes(key)}})
            : heap_row_ids(*ex.tx_manager, schema.first_data_page, reader);
  for (RowId rid : ids) {
    ZOK_TRY(std::optional<RewriteRow> row, read_rewrite_row(ex, reader, rid));
    if (row && gives_key(row->full, field, key)) return std::optional<RowId>{rid};
  }
  return std::optional<RowId>{};
}

}  // namespace

StatementResult execute_upsert(Executor& ex, const Statement::Upsert& upsert) {
  if (upsert.assignments.empty()) return StatementResult::error(std::string(kNoAssignments));
  const std::string& schema = upsert.schema;
  const TableSchema* found = find_schema(ex, schema);
  if (!found) return execute_insert(ex, schema, upsert.assignments);
  end_deferral_for_write(ex, schema);

  const std::string key_field = schema_key_field(*found).value_or(upsert.assignments.front().field);
  const AssignedValues values = assigned_values(upsert.assignments, ex.session.params);
  const Value* key_value = &values.front().second;
  for (const auto& [field, value] : values) {
    if (field == key_field) {
      key_value = &value;
      break;
    }
  }
  const Bytes key = encode_key(*key_value);
  if (!find_key_index(ex, schema)) return execute_insert(ex, schema, upsert.assignments);
  if (auto refused = unstorable_assignment(values)) return StatementResult::error(std::move(*refused));

  // Probed as the statement will see it before any transaction is begun:
  // a new key goes straight to the insert path and its fast road.
  auto probed = find_keyed_row(ex, *found, key_field, key, reader_id(ex));
  if (!probed) return StatementResult::error(probed.error().message);
  if (!*probed) return execute_insert(ex, schema, upsert.assignments);
  const RowId rid = **probed;

  auto taken = take_statement_tx(ex);
  if (!taken) return StatementResult::error(taken.error().message);
  const StatementTx tx = *taken;
  auto read = read_rewrite_row(ex, tx.id, rid);
  if (!read) return fail_statement_tx(ex, tx, read.error().message);
  if (!*read || !gives_key((*read)->full, key_field, key)) {
    // Not found after all: an own transaction, still empty, is given back
    // and the insert takes its own road.
    if (tx.autocommit) (void)fail_statement_tx(ex, tx, std::string());
    return execute_insert(ex, schema, upsert.assignments);
  }
  const RewriteRow& old_row = **read;
  if (write_conflict(ex, rid)) return fail_statement_tx(ex, tx, std::string(kUpsertWriteFailed));

  RewriteRow merged = apply_assignments(old_row, values);
  auto entries = row_tree_entries(ex, schema, merged.full);
  if (!entries) return fail_statement_tx(ex, tx, entries.error().message);
  if (auto refused = validate_row(ex, schema, merged.full, tx.id, rid, &*entries)) {
    return fail_statement_tx(ex, tx, std::move(*refused));
  }
  auto record = rewrite_record(ex, std::move(merged.stored));
  if (!record) return fail_statement_tx(ex, tx, record.error().message);
  auto written = write_version(ex, tx.id, schema, rid, *record, old_row.full, merged.full, *entries);
  if (!written) return fail_statement_tx(ex, tx, std::string(kUpsertWriteFailed));
  StatementResult answer = end_statement_tx(ex, tx, StatementResult::affected(1));
  invalidate_after_write(ex, schema);
  return answer;
}

}  // namespace zok
