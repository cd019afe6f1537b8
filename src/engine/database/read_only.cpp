// The read-only road: scripts of only selects, prints and explains, run on
// the Executor's resting state under the shared side of executor_lock,
// several at once. Everything here sees a `const Executor&`, so nothing
// shared can change except what is mutable behind its own mutex (the select
// and aggregate result caches). The parse cache is not used: it is a plain
// map that only the exclusive road may fill.
#include "engine/database/database.h"

#include "engine/optimizer/explain.h"
#include "engine/select/execute_select.h"
#include "zeq/parser.h"

#include <utility>

namespace zok {

namespace {

bool read_only_kind(const Statement& statement) {
  switch (statement.kind()) {
    case StatementKind::Select:
    case StatementKind::Print:
      return true;
    case StatementKind::Explain:
      // Without an inner statement the dispatcher answers; it needs no
      // road of its own.
      return static_cast<bool>(std::get<Statement::Explain>(statement.node).statement);
    default:
      return false;
  }
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

std::optional<std::vector<Statement>> read_only_statements(std::string_view script) {
  auto parsed = parse_script(script);
  if (!parsed || parsed->empty()) return std::nullopt;
  for (const Statement& statement : *parsed) {
    if (!read_only_kind(statement)) return std::nullopt;
  }
  return std::move(*parsed);
}

bool is_read_only_script(std::string_view script) { return read_only_statements(script).has_value(); }

StatementResult run_readonly_statement(const Executor& ex, Statement statement) {
  switch (statement.kind()) {
    case StatementKind::Select:
      return select_cached(ex, std::get<SelectStatement>(std::move(statement.node)));
    case StatementKind::Print:
      return StatementResult::ok(join_words(std::get<Statement::Print>(statement.node).words));
    case StatementKind::Explain: {
      auto& explain = std::get<Statement::Explain>(statement.node);
      if (explain.statement) return explain_statement(ex, std::move(*explain.statement));
      break;
    }
    default:
      break;
  }
  return StatementResult::error("read-only road: not a read-only statement");
}

std::vector<StatementResult> run_readonly_statements(const Executor& ex, std::vector<Statement> statements) {
  std::vector<StatementResult> results;
  results.reserve(statements.size());
  for (Statement& statement : statements) results.push_back(run_readonly_statement(ex, std::move(statement)));
  return results;
}

std::vector<StatementResult> run_readonly(const Executor& ex, std::string_view script) {
  auto statements = read_only_statements(script);
  if (!statements) return {StatementResult::error("read-only road: not a read-only script")};
  return run_readonly_statements(ex, std::move(*statements));
}

}  // namespace zok
