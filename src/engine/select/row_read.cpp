/*
 * Turns a record address into the whole row a reader sees: the version comes from the transaction
 * manager, and a row holding Toast values is filled in from the pool.
 */
#include "engine/select/row_read.h"

#include "tx/toast.h"

namespace zok {

bool row_has_toast(const Row& row) {
  for (const auto& [name, value] : row) {
    if (value.tag() == ValueTag::Toast) return true;
  }
  return false;
}

std::optional<Row> detoast_or_skip(const Executor& ex, Row row) {
  if (!row_has_toast(row)) return row;
  // The pool is locked only past this point, so a row without Toast values takes no lock here.
  auto pool = ex.tx_manager->lock_pool();
  Result<Row> out = detoast_row(*pool, std::move(row));
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<Row> read_visible_row(const Executor& ex, uint64_t reader, RowId id) {
  auto read = ex.tx_manager->read_row(reader, id.page, id.slot);
  if (!read || !*read) return std::nullopt;
  return detoast_or_skip(ex, std::move(**read));
}

}  // namespace zok
