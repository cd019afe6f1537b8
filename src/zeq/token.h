// The tokens of a ZEQ script. Tokens carry no source position: the parser
// reports positions as indexes into the token list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zok {

// Numbered in this order; the numbers are part of the language's definition.
enum class TokenKind : uint8_t {
  Select, Insert, Update, Delete, Create, Drop, Schema, Filter, Join, And,
  Or, Not, Order, By, Limit, Group, Having, Distinct, Index, Max,
  Min, Set, From, Print, PrintF, Begin, Commit, Abort, Checkpoint, Vacuum,
  Gc, Backup, Explain, Exists, Analyze, Sql, Mql, MatchKw, Against, Over,
  With, Include, Check, Fts, On, LBrace, RBrace, LBracket, RBracket, Equals,
  NotEquals, Lt, Gt, LtEq, GtEq, Dot, Colon, Comma, Star, Ident,
  Integer, Float, True, False, Null, Param, Text, Newline, Indent, Eof,
};

inline constexpr std::size_t kTokenKindCount = 70;

// The kind's name as the debug text writes it ("Select", "PrintF", "Eof").
std::string_view token_kind_name(TokenKind kind);

// Only Ident, Param and Text use `text`; Integer uses `integer`, Float
// `real` and Indent `width`, which share their storage (read the one the
// kind names).
struct Token {
  TokenKind kind = TokenKind::Eof;
  std::string text;
  union {
    int64_t integer = 0;
    double real;
    std::size_t width;
  };

  static Token of(TokenKind kind) {
    Token t;
    t.kind = kind;
    return t;
  }
  static Token ident(std::string text) { return with_text(TokenKind::Ident, std::move(text)); }
  static Token param(std::string name) { return with_text(TokenKind::Param, std::move(name)); }
  static Token quoted(std::string text) { return with_text(TokenKind::Text, std::move(text)); }
  static Token integer_token(int64_t n) {
    Token t = of(TokenKind::Integer);
    t.integer = n;
    return t;
  }
  static Token float_token(double d) {
    Token t = of(TokenKind::Float);
    t.real = d;
    return t;
  }
  static Token indent(std::size_t w) {
    Token t = of(TokenKind::Indent);
    t.width = w;
    return t;
  }

  bool is(TokenKind k) const { return kind == k; }

 private:
  static Token with_text(TokenKind kind, std::string text) {
    Token t = of(kind);
    t.text = std::move(text);
    return t;
  }
};

// Same kind and, for the kinds with a payload, the same payload (texts byte
// for byte, floats by floating-point equality).
bool operator==(const Token& a, const Token& b);

// «Ident("name")», «Integer(-5)», «Float(2.0)», «Indent(4)», «Eof».
std::string debug_text(const Token& token);

}  // namespace zok
