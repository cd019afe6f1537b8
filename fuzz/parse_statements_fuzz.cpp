// Any script either parses into statements or fails with one syntax error;
// the lexer ends every token list with one Eof; and whatever tree the parser
// accepts can be copied, printed and destroyed.
#include "zeq/lexer.h"
#include "zeq/parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Copies the filter and aborts unless the copy prints the same debug text as its source, so a copy
// that loses or alters a node is caught. An absent filter passes.
void walk_filter(const std::optional<zok::FilterExpr>& filter) {
  if (!filter) return;
  const zok::FilterExpr copy = *filter;
  if (zok::debug_text(copy) != zok::debug_text(*filter)) std::abort();
  (void)zok::format_filter_expr(copy);
}

// Recurses through the statements nested in With and Explain, so a filter at any depth reaches
// walk_filter. Kinds without a branch here get no check beyond having been copied.
void walk(const zok::Statement& st) {
  if (const auto* s = std::get_if<zok::SelectStatement>(&st.node)) {
    walk_filter(s->filter);
    walk_filter(s->having);
    for (const auto& item : s->projection) {
      (void)zok::debug_text(item);
      (void)zok::format_projection_item(item);
    }
  } else if (const auto* w = std::get_if<zok::Statement::With>(&st.node)) {
    walk(*w->cte);
    walk(*w->body);
  } else if (const auto* e = std::get_if<zok::Statement::Explain>(&st.node)) {
    walk(*e->statement);
  } else if (const auto* u = std::get_if<zok::Statement::Update>(&st.node)) {
    walk_filter(u->filter);
  } else if (const auto* d = std::get_if<zok::Statement::Delete>(&st.node)) {
    walk_filter(d->filter);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  const auto tokens = zok::lex_script(script);
  if (tokens.empty() || tokens.back().kind != zok::TokenKind::Eof) std::abort();
  // Stops before the last token, already known to be Eof; a list of one token skips the loop.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind == zok::TokenKind::Eof) std::abort();
  }
  zok::Parser parser(tokens);
  auto parsed = zok::parse_statements(parser);
  if (!parsed) {
    // rfind from position 0 can match only at the start, so this is a prefix test.
    if (zok::format_parse_error(parsed.error()).rfind("ZEQ syntax: ", 0) != 0) std::abort();
    return 0;
  }
  // Both the copy and the parsed original are destroyed on return, which exercises the destructors
  // twice.
  const std::vector<zok::Statement> copy = *parsed;
  for (const auto& st : copy) walk(st);
  return 0;
}
