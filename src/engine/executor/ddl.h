// The definitions: CREATE SCHEMA, CREATE INDEX and DROP SCHEMA.
//
// A name is taken while the committed catalog, the catalog in effect or the
// index map holds it, so no transaction can create a schema or an index
// another open transaction made (and so discard its trees). Every check
// comes before the first change; each change is recorded in the take-back
// record (ddl_record), so a statement whose own commit fails, and a session
// transaction that aborts, give back exactly what they made.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <string_view>

namespace zok {

StatementResult execute_create_schema(Executor& ex, Statement::CreateSchema& statement);
StatementResult execute_create_index(Executor& ex, Statement::CreateIndex& statement);
StatementResult execute_drop_schema(Executor& ex, Statement::DropSchema& statement);

// Everything a dropped schema still owns in memory and beside the file: its
// trees, vector indexes with their side files, covering maps, statistics and
// result-cache entries. What a committed DROP leaves to discard.
void discard_schema_objects(Executor& ex, std::string_view schema);

}  // namespace zok
