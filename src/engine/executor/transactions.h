// Session transactions (BEGIN, COMMIT, ABORT) and the end of a statement's
// own transaction (finish_autocommit), with the persistence and checkpoint
// policy of both.
//
// Index changes of every open transaction are in its index log
// (index_log.h): ABORT undoes exactly its own, COMMIT keeps them. No tree
// keeps a transaction snapshot.
//
// COMMIT builds a candidate of the committed catalog that takes only the
// transaction's own definition changes (created schemas whole, index
// definitions added to existing schemas, drops), persists into it, and
// publishes it under catalog_lock only once commit_transaction succeeded:
// other sessions' heap ends, roots and definitions are never reverted, and a
// failed COMMIT leaves nothing of it in the committed catalog. A COMMIT that
// fails after its first page image ends the transaction with a full ABORT:
// its images cannot stay pending while others rewrite the same pages.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "types/error.h"

#include <cstdint>

namespace zok {

// Own commits persist the indexes at every 1st, 64th or 256th commit that
// wrote, by sync mode.
inline constexpr uint32_t kIndexPersistThreshold[3] = {1, 64, 256};
// A COMMIT checkpoints at the 32nd commit since the last checkpoint, an own
// commit at the 512th (persisting the indexes from the 511th on).
inline constexpr uint32_t kSessionCheckpointCommits = 32;
inline constexpr uint32_t kOwnCheckpointCommits = 512;
inline constexpr uint64_t kCommitBackgroundWritePages = 64;

uint32_t index_persist_threshold(const Executor& ex);

StatementResult begin(Executor& ex);
StatementResult commit(Executor& ex);
StatementResult abort(Executor& ex);

// Commits an own transaction under the policy; a session transaction
// (autocommit false) is left alone. On failure the caller aborts.
Result<void> finish_autocommit(Executor& ex, uint64_t txid, bool autocommit);

// commit_transaction, remembering a failure as the executor's write refusal.
Result<void> commit_or_refuse(Executor& ex, uint64_t txid);
// The refusal of every write after a commit whose outcome only the log knows.
Result<void> writes_allowed(const Executor& ex);

// May an insert outside a session transaction commit with its single log
// record now (the policy's fast path)?
bool insert_fast_path_allowed(const Executor& ex);

}  // namespace zok
