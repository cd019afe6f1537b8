// Index rebuild from the stored rows, and the upgrade that runs it at open.
//
// A rebuild replaces every tree of one schema (one per B-tree or full-text
// definition, or the implicit key index of a key field without definitions)
// with a tree built from the rows an index build sees: the heap walk, never
// the key index, which after a crash can lack rows the heap holds. The new
// trees exist only in memory until the schema's next persistence, so the
// schema is marked dirty. Vector indexes are left alone.
//
// The rebuild runs only while no transaction other than its caller's is
// open (the open, VACUUM after its refusal check): its trees hold exactly
// the committed rows, so it logs nothing in any index log and an abort of
// the caller's transaction keeps them.
#pragma once

#include "engine/state/executor.h"
#include "types/error.h"

#include <string_view>

namespace zok {

// Rebuilds the schema's trees and covering values; an unknown schema is
// left alone. Rows that cannot be read and entries that cannot be stored
// are skipped, as a failed insert would be.
void rebuild_schema_indexes(Executor& ex, std::string_view schema);

// Rebuilds every schema and persists every index and the catalog in one
// transaction; once its commit is on stable storage, clears rebuild_pending
// and writes the current format version into page 0. On failure the flag
// and the version stay, so the next open rebuilds again.
Result<void> upgrade_index_format(Executor& ex);

}  // namespace zok
