// The full-text side of a hybrid select: the text list taken from a
// full-text scan of the Match alone.
//
// Postings are entries of an index, not the row: a RowId may be listed for
// a body it no longer holds (or under the positions of an earlier body), and
// dead versions stay listed until garbage collection prunes them. So an id
// counts only when the reader sees its version and that version's present
// body still satisfies the Match; its rank comes from the score the scan
// gives (10 × the share of query terms the text holds, plus 1 / (p + 1) for
// the earliest position of any of them), computed from that present body.
// The first `wanted` such ids, ordered by that score (ties by RowId, as the
// scan orders them), rank 1 / (1 + i). When every posting is current the
// list equals the scan's own order.
//
// Rows the select read already (the vector candidates) come from `known`
// and are not read again; the rows read here are handed back in `read`, so
// the row step of the select does not read them again either.
#pragma once

#include "engine/access/access_path.h"
#include "engine/select/knn_rank.h"
#include "engine/state/executor.h"
#include "types/row_id.h"
#include "zeq/ast.h"

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace zok {

using TextListRows = std::unordered_map<RowId, Row, RowIdHash>;
// The row already read for an id, or null.
using KnownRow = std::function<const Row*(RowId)>;

// `path` is a full-text scan; `match` the Match clause alone, its query
// text bound.
std::vector<ScoredRowId> fts_text_list(const Executor& ex, const TableSchema& schema, const AccessPath& path,
                                       const FilterExpr& match, uint64_t wanted, uint64_t reader,
                                       const KnownRow& known, TextListRows& read);

}  // namespace zok
