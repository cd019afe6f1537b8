// How the entries of one row for one index are formed: the one rule that
// CREATE INDEX, index upkeep, row validation and the rebuilds share.
//
// B-tree index: one entry per row, key = the index fields' key encoding (one
// field: its own key, several or none: the composite key; a missing field
// counts as Null), payload = the covering payload of its include fields.
// Full-text index: one entry per distinct term of the first field's Text,
// key = the term, payload = its positions; any other value gives none. An
// entry must fit a node page (entry_fits): a term whose positions do not
// fit keeps the leading positions that do, a term whose key alone cannot fit
// is left out. B-tree entries are not cut: the caller refuses one that does
// not fit.
#pragma once

#include "engine/catalog/model.h"
#include "types/bytes.h"
#include "types/error.h"
#include "types/value.h"

#include <span>
#include <string>
#include <vector>

namespace zok {

// One entry of a row, without its RowId.
struct RowEntry {
  Bytes key;
  Bytes payload;
  friend bool operator==(const RowEntry&, const RowEntry&) = default;
};

// The row's value of each field, in order; Null for a missing one.
std::vector<Value> row_field_values(std::span<const std::string> fields, const Row& row);
Bytes index_key_of_row(std::span<const std::string> fields, const Row& row);

// The row's entries for the index. Fails only when a covering payload cannot
// be written (a name or value over its length field).
Result<std::vector<RowEntry>> index_entries_for_row(const IndexDef& index, const Row& row);

// The full-text entries of one text (the rule above).
std::vector<RowEntry> fts_entries_of_text(std::string_view text);

}  // namespace zok
