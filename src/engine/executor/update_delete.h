// UPDATE, DELETE and UPSERT: the statements that change stored rows.
//
// Each runs in the statement's transaction (statement_tx.h): the session's,
// or one of its own that it ends, so outside a session transaction the
// statement is all or nothing. Inside a session transaction a failing
// statement leaves the rows it changed before the failure to the session.
//
// A failed write of a candidate ends the statement with the write's
// message (a write conflict with another open transaction included): a row
// that cannot be written is never skipped while the rest commits.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

namespace zok {

StatementResult execute_update(Executor& ex, const Statement::Update& update);
StatementResult execute_delete(Executor& ex, const Statement::Delete& del);
// upsert.cpp
StatementResult execute_upsert(Executor& ex, const Statement::Upsert& upsert);

}  // namespace zok
