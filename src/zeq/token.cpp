/*
 * Gives tokens a printable name, an equality and a debug form. Comparison and debug text both go
 * by the kind, because it tells whether the text or which union member may be read; kinds without
 * a payload compare equal and print as the bare name. Names come from a table indexed by the
 * kind's number, so table and enum have to stay in step.
 */
#include "zeq/token.h"

#include "types/value.h"

#include <array>

namespace zok {

namespace {

// Position links a name to its kind, so a new kind goes at the same place in both lists. Too many
// names fail to compile, but a missing one just leaves an empty name at the end.
constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "Select", "Insert", "Update", "Delete", "Create", "Drop", "Schema", "Filter", "Join",
    "And", "Or", "Not", "Order", "By", "Limit", "Group", "Having", "Distinct",
    "Index", "Max", "Min", "Set", "From", "Print", "PrintF", "Begin", "Commit",
    "Abort", "Checkpoint", "Vacuum", "Gc", "Backup", "Explain", "Exists", "Analyze", "Sql",
    "Mql", "MatchKw", "Against", "Over", "With", "Include", "Check", "Fts", "On",
    "LBrace", "RBrace", "LBracket", "RBracket", "Equals", "NotEquals", "Lt", "Gt", "LtEq",
    "GtEq", "Dot", "Colon", "Comma", "Star", "Ident", "Integer", "Float", "True",
    "False", "Null", "Param", "Text", "Newline", "Indent", "Eof",
};

// Eof is number 69 and 69 + 1 = 70: a kind added without raising the count stops the build.
static_assert(static_cast<std::size_t>(TokenKind::Eof) + 1 == kTokenKindCount);

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Ident:
    case TokenKind::Param:
    case TokenKind::Text:
      return a.text == b.text;
    case TokenKind::Integer:
      return a.integer == b.integer;
    case TokenKind::Float:
      // A NaN differs from itself here, while 0.0 equals -0.0.
      return a.real == b.real;
    case TokenKind::Indent:
      return a.width == b.width;
    default:
      return true;
  }
}

std::string debug_text(const Token& token) {
  std::string out(token_kind_name(token.kind));
  switch (token.kind) {
    case TokenKind::Ident:
    case TokenKind::Param:
    case TokenKind::Text:
      out.push_back('(');
      quoted_text_into(token.text, out);
      out.push_back(')');
      break;
    case TokenKind::Integer:
      out += '(' + std::to_string(token.integer) + ')';
      break;
    case TokenKind::Float:
      out += '(' + f64_debug_text(token.real) + ')';
      break;
    case TokenKind::Indent:
      out += '(' + std::to_string(token.width) + ')';
      break;
    default:
      break;
  }
  return out;
}

}  // namespace zok
