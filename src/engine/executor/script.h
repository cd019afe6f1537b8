// Running scripts: the prefixes that bypass the ZEQ parser ("analyze ",
// "sql ", "mql "), the parse cache, and one result per statement. Runs under
// the exclusive database lock with the calling session swapped in.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "types/error.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <string>
#include <string_view>
#include <vector>

namespace zok {

// One result per statement; a failed statement does not stop the others.
std::vector<StatementResult> run_script(Executor& ex, std::string_view text);
// The text is parsed as ZEQ whatever it begins with; `params` is bound for
// the run and emptied after it.
std::vector<StatementResult> run_script_with_params(Executor& ex, std::string_view text,
                                                    NameMap<Value> params);

// Runs the ZEQ text a bridge ("sql", "mql") produced: exactly one select,
// or one Error and nothing run.
std::vector<StatementResult> run_translation(Executor& ex, std::string_view bridge,
                                             const Result<std::string>& zeq);

// The statements of a text, from the cache when the exact bytes were parsed
// before; a failure is the message "синтаксическая ошибка: …" and is never
// cached.
Result<std::vector<Statement>> parse_cached(Executor& ex, std::string_view text);
Result<std::vector<Statement>> parse_script_text(std::string_view text);

std::vector<StatementResult> run_statements(Executor& ex, std::vector<Statement> statements);

// Runs one statement; never fails as a call.
StatementResult execute_statement(Executor& ex, Statement statement);

}  // namespace zok
