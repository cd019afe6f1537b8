// The one dispatcher of the write road: one arm per statement kind, one
// result per statement, never a failure as a call.
#include "engine/executor/script.h"
#include "engine/executor/transactions.h"

#include "engine/executor/ddl.h"
#include "engine/executor/insert.h"
#include "engine/executor/maintenance.h"
#include "engine/executor/update_delete.h"
#include "engine/optimizer/explain.h"
#include "engine/select/execute_select.h"
#include "engine/select/ordering.h"

#include "types/overloaded.h"

#include <fmt/format.h>

namespace zok {

namespace {

// The table is indexed by the numeric value of the kind, with no bounds check, so its words must
// stand in the order of StatementKind and a new kind needs its word at the same position.
std::string_view kind_word(StatementKind kind) {
  static constexpr std::string_view kWords[] = {
      "select", "insert", "upsert", "create schema", "create index", "with", "drop schema",
      "update", "delete", "print", "begin", "commit", "abort", "checkpoint", "vacuum", "gc",
      "backup", "explain"};
  return kWords[static_cast<std::size_t>(kind)];
}

// Used both by the catch-all arm and by an explain without an inner statement. The answer is an
// ordinary Error result, so the caller handles it like any other failed statement.
StatementResult not_supported(StatementKind kind) {
  return StatementResult::error(fmt::format("{}: not supported yet", kind_word(kind)));
}

// Maintenance works on the whole file in transactions of its own, so it
// cannot run inside a session's transaction.
std::optional<StatementResult> maintenance_guard(const Executor& ex, std::string_view word) {
  // An empty optional means the maintenance call may go ahead. Otherwise the arm returns the
  // refusal as the statement's result, before any maintenance work has started.
  if (!ex.session.current_tx) return std::nullopt;
  return StatementResult::error(
      fmt::format("{}: нельзя при открытой транзакции (сначала commit или abort)", word));
}

// Only success or failure of the call counts here: a value inside the Result is dropped, and the
// success text is the bare word, for example "vacuum_full".
template <typename T>
StatementResult maintenance_answer(const Result<T>& done, std::string_view word) {
  if (!done) return StatementResult::error(done.error().message);
  return StatementResult::ok(std::string(word));
}

// Runs the inner statement first, parks its rows in ex.cte_rows under the CTE's name, runs the
// body and takes the rows out again. Both halves go back through execute_statement, so either may
// be any kind of statement the dispatcher knows, but the first must end in Rows or Empty.
StatementResult execute_with(Executor& ex, Statement::With& with) {
  StatementResult cte = execute_statement(ex, std::move(*with.cte));
  // Stays empty when the inner select answers Empty, so the body then sees a CTE that exists and
  // has no rows, not an unknown name.
  std::vector<Row> rows;
  if (auto* found = std::get_if<StatementResult::Rows>(&cte.v)) {
    rows = result_rows_to_maps(std::move(found->rows));
  } else if (std::holds_alternative<StatementResult::Error>(cte.v)) {
    // An error of the CTE becomes the answer of the whole statement; the body is not run.
    return cte;
  } else if (!std::holds_alternative<StatementResult::Empty>(cte.v)) {
    return StatementResult::error(
        fmt::format("CTE '{}' должен быть select, получен {}", with.name, format_statement_result(cte)));
  }
  // Rows already held under the same name are replaced, not added to.
  ex.cte_rows.insert_or_assign(with.name, std::move(rows));
  StatementResult body = execute_statement(ex, std::move(*with.body));
  // Reached after a failed body as well, since a failure comes back as a result and not as an
  // early return. Without it the rows would stay visible to later statements.
  ex.cte_rows.erase(with.name);
  return body;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The blank goes before every word but the first, so no words give an empty text and two words
    // give one blank between them.
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

// Takes the statement by value because several arms move parts out of it: the select, the
// explained statement, the backup path and both halves of a with. An exact arm wins over the
// generic one at the end, which therefore catches just the kinds without an arm of their own.
StatementResult execute_statement(Executor& ex, Statement statement) {
  const StatementKind kind = statement.kind();
  return std::visit(
      Overloaded{
          [&](Statement::CreateSchema& create) { return execute_create_schema(ex, create); },
          [&](Statement::CreateIndex& create) { return execute_create_index(ex, create); },
          [&](Statement::DropSchema& drop) { return execute_drop_schema(ex, drop); },
          [&](Statement::Begin&) { return begin(ex); },
          [&](Statement::Commit&) { return commit(ex); },
          [&](Statement::Abort&) { return abort(ex); },
          [&](SelectStatement& select) { return select_cached(ex, std::move(select)); },
          [&](Statement::Insert& insert) { return execute_insert(ex, insert.schema, insert.assignments); },
          [&](Statement::With& with) { return execute_with(ex, with); },
          [&](Statement::Update& update) { return execute_update(ex, update); },
          [&](Statement::Delete& del) { return execute_delete(ex, del); },
          [&](Statement::Upsert& upsert) { return execute_upsert(ex, upsert); },
          [&](Statement::Explain& explain) {
            // The inner statement is optional and is dereferenced on the next line, so its absence
            // must be answered first.
            if (!explain.statement) return not_supported(kind);
            return explain_statement(ex, std::move(*explain.statement));
          },
          [&](Statement::Print& print) { return StatementResult::ok(join_words(print.words)); },
          [&](Statement::Checkpoint&) {
            // Each maintenance arm asks the guard before it makes its call, and a new maintenance
            // arm must keep that order.
            if (auto refused = maintenance_guard(ex, "checkpoint")) return *refused;
            return maintenance_answer(checkpoint(ex), "checkpoint");
          },
          [&](Statement::Vacuum& vac) {
            if (auto refused = maintenance_guard(ex, "vacuum")) return *refused;
            if (vac.full) return maintenance_answer(vacuum_full(ex), "vacuum_full");
            return maintenance_answer(vacuum(ex), "vacuum");
          },
          [&](Statement::Gc&) {
            if (auto refused = maintenance_guard(ex, "gc")) return *refused;
            return maintenance_answer(gc(ex), "gc");
          },
          [&](Statement::Backup& copy) {
            if (auto refused = maintenance_guard(ex, "backup")) return *refused;
            return maintenance_answer(backup(ex, std::move(copy.path)), "backup");
          },
          [&](auto&) { return not_supported(kind); },
      },
      statement.node);
}

}  // namespace zok
