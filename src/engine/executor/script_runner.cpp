/*
 * Routes a script by its first word to analysis, to a bridge translation or to the ZEQ parser, and
 * gathers the results. Plain text passes through parse_cached and run_statements, whereas
 * translated text is parsed afresh and must prove to be one select before it runs. Bound
 * parameters live in the session, not in the parsed statements, so the cache can be keyed by text
 * alone.
 */
#include "engine/executor/analyze.h"
#include "engine/executor/script.h"

#include "zeq/mql.h"
#include "zeq/parser.h"
#include "zeq/parser_core.h"
#include "zeq/sql_bridge.h"
#include "zeq/unicode.h"

#include <fmt/format.h>

namespace zok {

namespace {

// Only `text` is lowered, so `prefix` must be given in lower case: "SQL " matches "sql ". Bytes
// outside A to Z are compared as they are, and the length check keeps the loop inside `text`.
bool starts_with_ascii_lower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// A translation runs as exactly one select: the bridges build text from
// outside input, and nothing but the select they mean to build may run.
std::vector<StatementResult> run_translation(Executor& ex, std::string_view bridge,
                                             const Result<std::string>& zeq) {
  if (!zeq) return {StatementResult::error(zeq.error().message)};
  auto parsed = parse_script_text(*zeq);
  // The size test must precede front(), which is undefined on an empty list. Zero statements, two
  // selects or a single non-select are all refused before anything executes.
  if (!parsed || parsed->size() != 1 || parsed->front().kind() != StatementKind::Select) {
    return {StatementResult::error(fmt::format("{}: the translated text is not a single select", bridge))};
  }
  return {execute_statement(ex, std::move(parsed->front()))};
}

Result<std::vector<Statement>> parse_script_text(std::string_view text) {
  auto parsed = zok::parse_script(text);
  if (!parsed) {
    return std::unexpected(EngineError{ErrorKind::InvalidInput,
                                       fmt::format("синтаксическая ошибка: {}", format_parse_error(parsed.error()))});
  }
  return std::move(*parsed);
}

// A hit returns a copy, because execution moves the statements out and the cached ones must stay
// whole for the next run.
Result<std::vector<Statement>> parse_cached(Executor& ex, std::string_view text) {
  if (!ex.parse_cache.empty()) {
    if (auto it = ex.parse_cache.find(std::string(text)); it != ex.parse_cache.end()) return it->second;
  }
  ZOK_TRY(auto statements, parse_script_text(text));
  // Long generated scripts are parsed each time rather than held.
  if (text.size() > kParseCacheMaxText) return statements;
  // Makes room by dropping whichever entry the map iterates first, not the least recently used
  // one, so the cache never grows past kParseCacheEntries here.
  if (ex.parse_cache.size() >= kParseCacheEntries) ex.parse_cache.erase(ex.parse_cache.begin());
  ex.parse_cache.emplace(std::string(text), statements);
  return statements;
}

// Results keep statement order, so result i answers statement i, errors included.
std::vector<StatementResult> run_statements(Executor& ex, std::vector<Statement> statements) {
  std::vector<StatementResult> results;
  results.reserve(statements.size());
  for (Statement& statement : statements) results.push_back(execute_statement(ex, std::move(statement)));
  return results;
}

std::vector<StatementResult> run_script(Executor& ex, std::string_view text) {
  // Parameters left in the session must not reach a script that was given none.
  ex.session.params.clear();
  const std::string_view trimmed = strip_white_space(text);
  if (trimmed.size() >= 8 && starts_with_ascii_lower(trimmed, "analyze ")) {
    // Skips the 8 characters of "analyze ", so "ANALYZE Product" hands over "Product".
    auto analyzed = analyze(ex, strip_white_space(trimmed.substr(8)));
    if (!analyzed) return {StatementResult::error(analyzed.error().message)};
    return {StatementResult::affected(1)};
  }
  if (trimmed.size() >= 4 && starts_with_ascii_lower(trimmed, "sql ")) {
    return run_translation(ex, "sql", sql_to_zeq(trimmed.substr(4)));
  }
  if (starts_with_ascii_lower(trimmed, "mql ")) {
    return run_translation(ex, "mql", mql_to_zeq(trimmed.substr(4)));
  }
  // The untrimmed text is the cache key, so the same script with extra surrounding spaces is
  // parsed and cached separately.
  auto statements = parse_cached(ex, text);
  if (!statements) return {StatementResult::error(statements.error().message)};
  return run_statements(ex, std::move(*statements));
}

std::vector<StatementResult> run_script_with_params(Executor& ex, std::string_view text,
                                                    NameMap<Value> params) {
  ex.session.params = std::move(params);
  auto statements = parse_cached(ex, text);
  std::vector<StatementResult> results;
  if (!statements) {
    results.push_back(StatementResult::error(statements.error().message));
  } else {
    results = run_statements(ex, std::move(*statements));
  }
  // Reached after a parse failure too, so the values never outlive this call.
  ex.session.params.clear();
  return results;
}

}  // namespace zok
