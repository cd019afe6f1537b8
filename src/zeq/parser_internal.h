// Shared between the grammar files, not part of the parser's interface.
#pragma once

#include "zeq/parser.h"
#include "zeq/unicode.h"

#include <string>
#include <string_view>

namespace zok::parser_detail {

// What holds for one filter being parsed.
struct FilterRules {
  // Inside an update's filter a value also ends before "set", so that
  // «update t filter .id = 1 set x = 2» reads on one line.
  bool value_ends_at_set = false;
  // How many "exists" sub-filters enclose the expression.
  int exists_nesting = 0;
};

// A filter tree and its depth (a leaf is 1).
struct DepthFilter {
  FilterExpr expr;
  int depth = 1;
};

// `above` counts the tree levels known to lie above the expression being
// parsed; the depth bound applies to above + depth.
ParseResult<DepthFilter> or_expr(Parser& p, int above, FilterRules rule);
ParseResult<Literal> value(Parser& p, FilterRules rule);

// A select nested `depth` levels deep in with-statements.
ParseResult<Statement> statement_at(Parser& p, int depth);

// An identifier that spells `word` in any letter case: the grammar's
// non-reserved words ("as", "metric", "full", ...).
inline bool is_ident_word(const Token& t, std::string_view word) {
  return t.kind == TokenKind::Ident && ascii_iequals(t.text, word);
}

// The piece a token contributes to a value, or nothing.
bool append_piece(const Token& token, std::vector<std::string>& pieces);

}  // namespace zok::parser_detail
