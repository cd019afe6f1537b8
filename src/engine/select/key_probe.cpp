/*
 * Scans one index for an encoded key and keeps the rows whose field, encoded again, gives the same
 * bytes.
 */
#include "engine/select/key_probe.h"

#include "engine/access/scan.h"
#include "engine/select/row_read.h"
#include "types/key.h"

namespace zok {

std::vector<Row> probe_rows_by_key(const Executor& ex, const TableSchema& schema, const IndexTree& tree,
                                   std::string_view field, BytesView key, uint64_t reader,
                                   std::size_t max_rows) {
  AccessPath path{IndexScan{CmpOp::Eq, false, tree.def.name, Bytes(key)}};
  std::vector<Row> out;
  std::string encoded;
  for (RowId id : exec_access_path(ex, schema, reader, path)) {
    std::optional<Row> row = read_visible_row(ex, reader, id);
    if (!row) continue;
    auto it = row->find(field);
    if (it == row->end()) continue;
    encoded.clear();
    encode_key_into(it->second, encoded);
    if (encoded != key) continue;
    out.push_back(std::move(*row));
    // Counts rows kept, not entries tried, so stale or unreadable entries ahead of the live one do
    // not use up a max_rows of 1.
    if (max_rows != 0 && out.size() >= max_rows) break;
  }
  return out;
}

}  // namespace zok
