// The select result cache in front of execute_select: an answer is reused
// only while it is exactly what the select would answer now.
//
// Key: "sel:{schema}:{projection}:{filter}:{order keys}:{limit}:{params}",
// each part its canonical debug text; the parameters sorted by name, so
// equal bindings give one key whatever order they were bound in.
//
// Nothing is read or stored (the select runs as if there were no cache):
// - for DISTINCT, joins, GROUP BY and HAVING;
// - while the session has an open transaction: an entry another session
//   stored may lack the transaction's own writes or show rows committed
//   after its snapshot, and its own answers must not reach others;
// - for a name that is a common table expression of the running WITH: its
//   rows belong to that one statement, and no write to any schema would
//   ever drop them;
// - when the answer reads other schemas (an Exists in the filter, a linked
//   or shape item, also inside an alias, window or shape): only writes to
//   the selected schema drop its entries.
// Only Rows answers of at most kSelectCacheMaxRows rows are stored, as a
// copy; a hit returns a copy. The mutex is held for one lookup or one store,
// never while the select runs.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <cstddef>
#include <string>

namespace zok {

inline constexpr std::size_t kSelectCacheMaxRows = 50'000;

std::string select_cache_key(const SelectStatement& select, const NameMap<Value>& params);
// Whether the select goes past the cache (see above).
bool select_bypasses_cache(const Executor& ex, const SelectStatement& select);

// Switching the cache off empties it (and the aggregate cache), so that it
// starts empty when switched on again.
void set_result_cache_enabled(Executor& ex, bool enabled);

}  // namespace zok
