// The transaction a writing or defining statement runs in: the session's
// when one is open, else one of its own. Every writing arm takes it here,
// ends it here, and on failure gives back here what it changed, so a
// statement outside a session transaction is all or nothing.
//
// Take-back: each definition appends what it changed to the take-back record
// (ddl_record): the session's ddl_log inside a session transaction, the
// statement's own record otherwise. A failed own transaction is aborted and
// its record replayed newest first; a committed one discards what DROP set
// aside (side files, cache entries).
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "types/error.h"

#include <cstdint>
#include <string>

namespace zok {

struct StatementTx {
  uint64_t id = 0;
  bool autocommit = false;         // began by the statement itself
  bool catalog_dirty_before = false;
};

// The session's transaction when one is open; otherwise begins one (a failed
// begin changes nothing).
Result<StatementTx> take_statement_tx(Executor& ex);

// The take-back record the running statement appends to.
DdlLog& ddl_record(Executor& ex);

// Ends a statement that succeeded so far: finish_autocommit (transactions.h),
// then `answer`; when that fails, the own transaction is undone (records,
// index entries, definitions) and its message answered.
StatementResult end_statement_tx(Executor& ex, const StatementTx& tx, StatementResult answer);

// A statement failed after taking its transaction: an own transaction is
// aborted (the abort's own error dropped) and its take-back replayed; inside
// a session transaction nothing is undone (the session decides).
StatementResult fail_statement_tx(Executor& ex, const StatementTx& tx, std::string message);

// Replays a take-back record newest first against the catalog in effect and
// the shared maps, and empties it.
void replay_take_back(Executor& ex, DdlLog& log);
// What a committed record leaves behind: dropped objects' side files and
// cache entries go; the record is emptied.
void discard_take_back(Executor& ex, DdlLog& log);

}  // namespace zok
