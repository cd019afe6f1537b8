#include "zeq/parser_core.h"

#include "zeq/unicode.h"

#include <fmt/format.h>

namespace zok {

namespace {

// Static, because peek_at hands out a reference that must outlive the call.
const Token& eof_token() {
  static const Token kEof = Token::of(TokenKind::Eof);
  return kEof;
}

bool ends_with_blank(const std::string& s) { return !s.empty() && s.back() == ' '; }

}  // namespace

const Token& Parser::peek_at(std::size_t offset) const {
  const std::size_t i = pos_ + offset;
  return i < tokens_.size() ? tokens_[i] : eof_token();
}

// Returns a copy, so callers may move the text out of it without damaging the token list. At the
// end it keeps returning Eof and the position stays put.
Token Parser::advance() {
  if (pos_ >= tokens_.size()) return eof_token();
  return tokens_[pos_++];
}

void Parser::bump() {
  if (pos_ < tokens_.size()) ++pos_;
}

// The token is consumed even on a mismatch, so a caller that wants to try an alternative must peek
// first.
ParseResult<void> Parser::expect_token(const Token& expected) {
  Token got = advance();
  if (got == expected) return {};
  return std::unexpected(ParseError::expected_got(std::move(got), kExpectedSpecificToken));
}

// Keywords have kinds of their own and are refused here, except "knn", "metric" and "vector",
// which the lexer emits as Ident.
ParseResult<std::string> Parser::expect_identifier() {
  Token got = advance();
  if (got.kind == TokenKind::Ident) return std::move(got.text);
  return std::unexpected(ParseError::expected_got(std::move(got), kExpectedIdentifier));
}

// Stops at an Indent, so a line holding only blanks ends the run.
void Parser::skip_newlines() {
  while (at(TokenKind::Newline)) bump();
}

void Parser::skip_indent() {
  if (at(TokenKind::Indent)) bump();
}

// Nothing for kinds not listed, among them those whose text lies in the token, such as Ident;
// callers must handle that case.
std::optional<std::string_view> token_source_text(TokenKind kind) {
  switch (kind) {
    case TokenKind::Select: return "select";
    case TokenKind::Insert: return "insert";
    case TokenKind::Update: return "update";
    case TokenKind::Delete: return "delete";
    case TokenKind::Create: return "create";
    case TokenKind::Drop: return "drop";
    case TokenKind::Schema: return "schema";
    case TokenKind::Filter: return "filter";
    case TokenKind::Join: return "join";
    case TokenKind::And: return "and";
    case TokenKind::Or: return "or";
    case TokenKind::Not: return "not";
    case TokenKind::Order: return "order";
    case TokenKind::By: return "by";
    case TokenKind::Group: return "group";
    case TokenKind::Having: return "having";
    case TokenKind::Distinct: return "distinct";
    case TokenKind::Index: return "index";
    case TokenKind::Max: return "max";
    case TokenKind::Min: return "min";
    case TokenKind::Set: return "set";
    case TokenKind::From: return "from";
    case TokenKind::Print: return "print";
    case TokenKind::PrintF: return "print f";
    case TokenKind::Begin: return "begin";
    case TokenKind::Commit: return "commit";
    case TokenKind::Abort: return "abort";
    case TokenKind::Checkpoint: return "checkpoint";
    case TokenKind::Vacuum: return "vacuum";
    case TokenKind::Gc: return "gc";
    case TokenKind::Backup: return "backup";
    case TokenKind::Explain: return "explain";
    case TokenKind::With: return "with";
    case TokenKind::Include: return "include";
    case TokenKind::Check: return "check";
    case TokenKind::Fts: return "fts";
    case TokenKind::On: return "on";
    case TokenKind::Equals: return "=";
    case TokenKind::Colon: return ":";
    case TokenKind::Comma: return ",";
    default: return std::nullopt;
  }
}

// Spacing is rebuilt, not preserved: "a" "," "b" "=" "c" gives "a, b = c".
std::string join_value_pieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) {
    if (piece == "," || piece == ":") {
      // Drops the blank a previous separator left, so ":" then "," gives ":," and not ": ,".
      if (ends_with_blank(out)) out.pop_back();
      out += piece;
      out += ' ';
    } else if (piece == "=") {
      if (!out.empty() && !ends_with_blank(out)) out += ' ';
      out += "= ";
    } else {
      if (!out.empty() && !ends_with_blank(out)) out += ' ';
      out += piece;
    }
  }
  // A final separator leaves a blank behind: "a" "," ends as "a,".
  out.resize(trim_end_white_space(out).size());
  return out;
}

std::string format_parse_error(const ParseError& error) {
  switch (error.kind) {
    case ParseError::Kind::Expected:
      return fmt::format("ZEQ syntax: expected {}, got {}", error.expected, debug_text(error.got));
    case ParseError::Kind::InvalidFilter:
      return fmt::format("ZEQ syntax: invalid filter: {}", error.message);
    case ParseError::Kind::MessageAt:
      return fmt::format("ZEQ syntax: {} near position {}", error.message, error.position);
  }
  return {};
}

}  // namespace zok
