// Index-only rows: a candidate's row built from the values its covering
// index carries, in place of a read of its record.
//
// The index row stands for the record only when it holds everything the
// select reads of the record: every field the filter reads (clauses, Match
// and Knn, by their top-level name) and every plain item is a key or include
// field of the index, and the select neither joins nor groups (those read
// further fields of the row). An entry's payload and the covering cache hold
// every key and include field the row has, with its stored value, so the
// filter answers on the index row as on the record. Key bytes add nothing:
// decoded without the field's kind, a Float64 or 8-byte text key would come
// back as an Int64, and a row lacking the key field would sit under the Null
// key.
//
// Values come from the entries of an equality scan's key, looked up once
// per select into a RowId -> payload map (source A), else from the covering
// cache (source B). A candidate found in neither, with an empty or damaged
// payload, or holding an out-of-line value, is read from its record.
#pragma once

#include "engine/access/access_path.h"
#include "engine/catalog/model.h"
#include "engine/state/executor.h"
#include "index/btree.h"
#include "types/row_id.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zok {

class IndexOnlyRows {
 public:
  // None when the select's path has no covering index that may stand for the
  // records (see above).
  static std::optional<IndexOnlyRows> prepare(const Executor& ex, const SelectStatement& select,
                                              const TableSchema& schema, const AccessPath& path);

  // Whether the candidates still need their visibility checked: an
  // equality scan hands out only versions the reader sees.
  bool candidates_need_visibility() const { return !equality_; }

  // The index row of a visible candidate; none sends it to its record.
  std::optional<Row> row_of(RowId rid) const;

  // Whether the row holds every plain item (a row lacking one is read from
  // its record).
  bool holds_plain_items(const Row& row) const;

 private:
  IndexOnlyRows() = default;

  bool equality_ = false;
  std::vector<std::string> plain_names_;
  // Source A: the key's entries and, per RowId, its first entry.
  std::vector<IndexEntry> entries_;
  std::unordered_map<RowId, std::size_t, RowIdHash> entry_of_;
  // Source B: the cache of the index, when it has one.
  const CoveringRows* cached_ = nullptr;
};

}  // namespace zok
