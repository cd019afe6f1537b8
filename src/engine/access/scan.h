// Running the planner's access path of one table into the RowIds the caller
// then reads. Sequential scans, equality scans and their union drop versions
// the reader cannot see; range and full-text scans do not. Nothing fails:
// errors fall back or shorten the list. It changes no tree and no cache, as
// it also runs under the shared lock; paged reads only ever try the pool.
#pragma once

#include "engine/access/access_path.h"
#include "engine/catalog/model.h"
#include "engine/state/executor.h"
#include "types/bytes.h"
#include "types/row_id.h"
#include "types/value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zok {

std::vector<RowId> exec_access_path(const Executor& ex, const TableSchema& schema, uint64_t reader,
                                    const AccessPath& path);

// The first `count` ids exec_access_path would give for `path`, in its
// order, and whether they are all of them. An index range reads its entries
// only up to the count (a caller that stops after a limit asks again for
// more when it runs out), and so does a sequential scan while the key index
// holds more visible rows; other paths come whole.
struct CandidatePrefix {
  std::vector<RowId> ids;
  bool complete = true;
};
CandidatePrefix exec_access_path_prefix(const Executor& ex, const TableSchema& schema, uint64_t reader,
                                        const AccessPath& path, std::size_t count);

// The versions among `ids` the reader sees, in the order given, under one
// snapshot: `visit(i, payload)` gets the record bytes after the version
// header of ids[i]. Each run of ids on one page fetches the page once. The
// pool mutex is held while `visit` runs, so it must not call into the
// transaction manager (decode there; read out-of-line values after). Pages
// and slots that cannot be read are skipped, as a single read would skip
// them.
void visit_visible_records(const Executor& ex, uint64_t reader, std::span<const RowId> ids,
                           const std::function<void(std::size_t, BytesView)>& visit);

// The inclusive upper key of a GtEq scan over an index of `fields` fields
// starting at `key`: the first parts' composite then twelve 0xFF bytes, or
// the open upper key (256 × 0xFF).
Bytes range_upper_bound(std::size_t fields, BytesView key);
Bytes key_upper_bound(std::span<const Value> values, std::size_t count);

}  // namespace zok
