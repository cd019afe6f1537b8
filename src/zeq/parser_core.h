// What every ZEQ grammar function shares: the token cursor, the parse
// failure with its display texts, and the two helpers that rebuild
// source-like text from tokens. The grammar itself is in parser_*.cpp.
#pragma once

#include "types/error.h"
#include "zeq/token.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

// Expected texts the cursor operations report.
inline constexpr std::string_view kExpectedSpecificToken = "конкретный токен";
inline constexpr std::string_view kExpectedIdentifier = "идентификатор";

struct ParseError {
  enum class Kind { Expected, InvalidFilter, MessageAt };
  Kind kind = Kind::Expected;
  Token got;             // Expected: the token found (Eof at the end of input)
  std::string expected;  // Expected: what was wanted
  std::string message;   // InvalidFilter, MessageAt
  std::size_t position = 0;  // MessageAt: index of the token in the list

  static ParseError expected_got(Token got, std::string_view expected) {
    ParseError e;
    e.kind = Kind::Expected;
    e.got = std::move(got);
    e.expected = std::string(expected);
    return e;
  }
  static ParseError invalid_filter(std::string message) {
    ParseError e;
    e.kind = Kind::InvalidFilter;
    e.message = std::move(message);
    return e;
  }
  static ParseError message_at(std::string message, std::size_t position) {
    ParseError e;
    e.kind = Kind::MessageAt;
    e.message = std::move(message);
    e.position = position;
    return e;
  }
};

template <typename T>
using ParseResult = std::expected<T, ParseError>;

// The cursor over one script's tokens. `pos` only moves forward; looking at
// or past the end gives Eof.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  const Token& peek() const { return peek_at(0); }
  // The token `offset` places after the current one, or Eof.
  const Token& peek_at(std::size_t offset) const;
  bool at(TokenKind kind) const { return peek().kind == kind; }

  // A copy of the current token; moves on unless at the end.
  Token advance();
  // Moves past the current token without copying it (nothing at the end).
  void bump();
  // Takes the current token (also on a mismatch) and compares it with
  // `expected` by token equality.
  ParseResult<void> expect_token(const Token& expected);
  ParseResult<void> expect_token(TokenKind kind) { return expect_token(Token::of(kind)); }
  // Takes the current token; only an Ident yields its text. Keywords are not
  // identifiers.
  ParseResult<std::string> expect_identifier();
  void skip_newlines();
  // At most one Indent, whatever its width.
  void skip_indent();

  std::size_t pos() const { return pos_; }
  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// The fixed source text of a token kind (keywords in lower case, "=", ":",
// ","), or nothing for the kinds that have none.
std::optional<std::string_view> token_source_text(TokenKind kind);

// Joins value pieces: "," and ":" stick to what precedes them and are
// followed by a blank, "=" has a blank on both sides, other pieces are
// separated by one blank; trailing white space is removed.
std::string join_value_pieces(const std::vector<std::string>& pieces);

// "ZEQ syntax: expected {}, got {}", "ZEQ syntax: invalid filter: {}",
// "ZEQ syntax: {} near position {}".
std::string format_parse_error(const ParseError& error);

}  // namespace zok
