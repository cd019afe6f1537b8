/*
 * Turns one visible row version into the next. read_rewrite_row yields both forms,
 * apply_assignments changes them together, rewrite_record encodes the stored form, and
 * write_version puts that record in the heap and brings the indexes after it. The steps pass
 * values, not shared state, so a caller can check conflicts and refuse entries before
 * write_version replaces anything. The pool lock is held just around the calls that move long
 * values in or out of line.
 */
#include "engine/executor/row_rewrite.h"

#include "engine/access/filter_clause.h"
#include "engine/executor/insert.h"
#include "storage/page.h"
#include "tx/toast.h"

namespace zok {

std::size_t max_version_payload() {
  return kPageUsableEnd - kPageHeaderSize - kSlotEntrySize - kVersionHeaderSize;
}

// detoast_row consumes the row it is given, so it gets a value-by-value clone and `stored` keeps
// its out-of-line references. Handing over `stored` itself would lose the form that lets unchanged
// long values stay where they are.
Result<std::optional<RewriteRow>> read_rewrite_row(Executor& ex, uint64_t reader, RowId rid) {
  TransactionManager& tm = *ex.tx_manager;
  auto read = tm.read_row(reader, rid.page, rid.slot);
  if (!read || !*read) return std::optional<RewriteRow>{};
  RewriteRow out;
  out.stored = std::move(**read);
  Row copy;
  copy.reserve(out.stored.size());
  for (const auto& [name, value] : out.stored) copy.emplace(name, value_clone(value));
  {
    auto pool = tm.lock_pool();
    ZOK_TRY(out.full, detoast_row(*pool, std::move(copy)));
  }
  return std::optional<RewriteRow>{std::move(out)};
}

// A failed check is reported as a conflict too, with its own message; nullopt therefore means the
// version was checked and found open.
std::optional<std::string> write_conflict(Executor& ex, RowId rid) {
  auto closed = ex.tx_manager->is_version_closed(rid.page, rid.slot);
  if (!closed) return closed.error().message;
  if (*closed) return MvccError::already_deleted().display();
  return std::nullopt;
}

AssignedValues assigned_values(const std::vector<Assignment>& assignments, const NameMap<Value>& params) {
  AssignedValues out;
  out.reserve(assignments.size());
  for (const Assignment& a : assignments) out.emplace_back(a.field, operand_value(a.value, params));
  return out;
}

std::optional<std::string> unstorable_assignment(const AssignedValues& values) {
  for (const auto& [field, value] : values) {
    if (!value_fits_encoding(value)) return unencodable_value_message(field);
  }
  return std::nullopt;
}

// Each value goes into both forms, so index entries made from `full` agree with the record made
// from `stored`. With stock 5 and the values stock=7, stock=9, both end at 9; a field the row
// lacked is added.
RewriteRow apply_assignments(const RewriteRow& row, const AssignedValues& values) {
  RewriteRow out;
  out.stored.reserve(row.stored.size() + values.size());
  out.full.reserve(row.full.size() + values.size());
  for (const auto& [name, value] : row.stored) out.stored.emplace(name, value_clone(value));
  for (const auto& [name, value] : row.full) out.full.emplace(name, value_clone(value));
  for (const auto& [field, value] : values) {
    out.stored.insert_or_assign(field, value_clone(value));
    out.full.insert_or_assign(field, value_clone(value));
  }
  return out;
}

Result<std::string> rewrite_record(Executor& ex, Row stored) {
  {
    auto pool = ex.tx_manager->lock_pool();
    ZOK_TRY(stored, toast_row(*pool, std::move(stored)));
  }
  std::string record = encode_row(stored);
  // The limit applies to the encoded record after long values have moved out, since those bytes
  // are what a page must hold.
  if (record.size() > max_version_payload()) return other_error(PageError::not_enough_space().display());
  return record;
}

// A failed update_record returns before the tail page, the insert hint or any index is touched.
// The tail passed is 0 when the schema is not found. Reindexing needs both row forms and both
// RowIds to replace the old version's entries with the new one's.
Result<RowId> write_version(Executor& ex, uint64_t txid, std::string_view schema, RowId rid,
                            const std::string& record, const Row& old_full, const Row& new_full,
                            const RowTreeEntries& new_entries) {
  const TableSchema* found = find_schema(ex, schema);
  const uint32_t tail = found ? found->last_data_page : 0;
  ZOK_TRY(const UpdateOutcome written, ex.tx_manager->update_record(txid, rid.page, rid.slot, record, tail));
  if (written.new_last_page) set_last_data_page(ex, schema, *written.new_last_page);
  update_insert_hint(ex, schema, written.row.page, record.size());
  reindex_rewritten_row(ex, txid, schema, old_full, rid, new_full, written.row, new_entries);
  ex.dirty_indexes.insert(std::string(schema));
  return written.row;
}

}  // namespace zok
