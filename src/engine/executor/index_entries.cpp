/*
 * Turns a row into the key and payload pairs that an index stores, without touching any tree.
 * index_entries_for_row picks the road: full-text indexes go through fts_entries_of_text, which
 * trims what does not fit, and the others get one entry built from index_key_of_row and the
 * covering payload.
 */
#include "engine/executor/index_entries.h"

#include "index/btree.h"
#include "index/covering_payload.h"
#include "index/fts_tokenize.h"
#include "types/key.h"

namespace zok {

std::vector<Value> row_field_values(std::span<const std::string> fields, const Row& row) {
  std::vector<Value> values;
  values.reserve(fields.size());
  for (const std::string& field : fields) {
    auto it = row.find(field);
    values.push_back(it == row.end() ? Value::null() : value_clone(it->second));
  }
  return values;
}

// Exactly one field uses the plain key encoding; none or several go through the composite one.
// Lookups must form their keys by the same split to find the entries.
Bytes index_key_of_row(std::span<const std::string> fields, const Row& row) {
  if (fields.size() == 1) {
    // One field: its key without copying the value.
    auto it = row.find(fields.front());
    return it == row.end() ? encode_key(Value::null()) : encode_key(it->second);
  }
  const std::vector<Value> values = row_field_values(fields, row);
  return encode_composite_key(values);
}

std::vector<RowEntry> fts_entries_of_text(std::string_view text) {
  std::vector<RowEntry> entries;
  auto terms = term_positions(text);
  entries.reserve(terms.size());
  for (auto& [term, positions] : terms) {
    if (!entry_fits(term.size(), 0)) continue;
    if (!entry_fits(term.size(), positions.size())) {
      // The most leading positions (two bytes each) that still fit.
      std::size_t lo = 0, hi = positions.size() / 2;
      // Finds the largest count that fits. Zero is known to fit from the check above, so lo is
      // valid throughout. mid rounds up: with lo 3 and hi 4 it is 4, while rounding down would
      // give 3 again and never end.
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (entry_fits(term.size(), mid * 2)) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      // Counts are halves of the byte length, so lo * 2 cuts between positions: lo 5 keeps 10
      // bytes.
      positions.resize(lo * 2);
    }
    entries.push_back(RowEntry{std::move(term), std::move(positions)});
  }
  return entries;
}

Result<std::vector<RowEntry>> index_entries_for_row(const IndexDef& index, const Row& row) {
  std::vector<RowEntry> entries;
  if (index.fts) {
    // No field, no value or a value that is not text is a success with no entries, not an error.
    if (index.fields.empty()) return entries;
    auto it = row.find(index.fields.front());
    if (it == row.end()) return entries;
    const std::string* text = it->second.get_if<std::string>();
    if (text == nullptr) return entries;
    return fts_entries_of_text(*text);
  }
  ZOK_TRY(Bytes payload, build_covering_payload(index.include, index.fields, false, row));
  entries.push_back(RowEntry{index_key_of_row(index.fields, row), std::move(payload)});
  return entries;
}

}  // namespace zok
