// Vector side files that a change could not remove.
//
// A side file describes its index as last loaded or saved, and the open
// trusts it when recovery undid nothing: once an index has changed, its file
// must be gone before the change commits, or a crash (or a close whose save
// fails) leaves a file that reloads without the committed vectors. The first
// change tries the removal (index_changes.cpp); when that failed, the commit
// tries again and fails with the removal's error, so no caller is told of a
// success that the next open would lose.
#pragma once

#include "engine/state/executor.h"
#include "types/error.h"

#include <cstdint>
#include <string_view>

namespace zok {

// Removes the side file of every vector index that transaction `txid`
// changed and whose file is still there; the first failure is the answer.
Result<void> retire_changed_side_files(Executor& ex, uint64_t txid);

// Whether every vector index of the schema over a field the row holds has
// its side file removed since its last load or save, so that adding the
// row's vectors needs no removal first.
bool side_files_retired(const Executor& ex, std::string_view schema, const Row& row);

// At the close, after the saves: an index that differs from its side file
// and whose file can neither be saved nor removed leaves the durable
// rebuild mark instead, so the next open builds it from the rows.
void settle_side_files_at_close(Executor& ex);

}  // namespace zok
