// Right-hand sides: the value after a comparison, the «field = value» lines
// of insert, upsert and update, vector literals and the words of print.
// ZEQ writes values unquoted: a value is the rest of its line, one typed
// token keeps its type, one word is an identifier, more words are a text.
#include "zeq/parser_internal.h"

#include "types/value.h"

namespace zok {

using parser_detail::FilterRules;

namespace {

constexpr std::string_view kEmptyValue = "пустое значение";

// These kinds keep their type only when such a token is the whole value; followed by more words,
// it becomes a piece of text like the others.
bool is_typed_value_token(TokenKind kind) {
  switch (kind) {
    case TokenKind::Integer:
    case TokenKind::Float:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::Null:
    case TokenKind::Param:
      return true;
    default:
      return false;
  }
}

// Callers test is_typed_value_token first, so the default branch stands for Null alone.
Literal typed_literal(const Token& t) {
  switch (t.kind) {
    case TokenKind::Integer: return Literal::integer(t.integer);
    case TokenKind::Float: return Literal::floating(t.real);
    case TokenKind::True: return Literal::boolean(true);
    case TokenKind::False: return Literal::boolean(false);
    case TokenKind::Param: return Literal::param(t.text);
    default: return Literal::null();
  }
}

// Eof counts as a line end, so a last line without a newline also stops the loops that read to the
// end of a line.
bool is_line_end(const Token& t) { return t.kind == TokenKind::Newline || t.kind == TokenKind::Eof; }

// An "and"/"or" before "not" or "." starts the next filter atom.
bool starts_next_atom(const Parser& p, std::size_t offset) {
  // Both tokens are needed to decide: «salt and pepper» keeps its "and" as a word, while in «5 and
  // .age» the dot after "and" ends the value at 5.
  const TokenKind k = p.peek_at(offset).kind;
  if (k != TokenKind::And && k != TokenKind::Or) return false;
  const TokenKind next = p.peek_at(offset + 1).kind;
  return next == TokenKind::Not || next == TokenKind::Dot;
}

// Whether the value of a comparison ends before the token `offset` ahead.
bool comparison_value_ends(const Parser& p, std::size_t offset, FilterRules rule) {
  const Token& t = p.peek_at(offset);
  return is_line_end(t) || starts_next_atom(p, offset) ||
         (rule.value_ends_at_set && t.kind == TokenKind::Set);
}

// The pieces are moved from or joined here, so the caller's vector is spent afterwards. No pieces
// is an error, which is also what «name =» with nothing behind it gets.
ParseResult<Literal> from_pieces(std::vector<std::string>& pieces) {
  if (pieces.empty()) return std::unexpected(ParseError::invalid_filter(std::string(kEmptyValue)));
  if (pieces.size() == 1) return Literal::ident(std::move(pieces[0]));
  return Literal::text(join_value_pieces(pieces));
}

}  // namespace

namespace parser_detail {

// Spells a token back as the text it stands for and returns false, adding nothing, when the kind
// has no spelling. Numbers are written from their parsed value, and a Param named id regains its
// sign as "$id".
bool append_piece(const Token& t, std::vector<std::string>& pieces) {
  switch (t.kind) {
    case TokenKind::Ident:
      pieces.push_back(t.text);
      return true;
    case TokenKind::Integer:
      pieces.push_back(std::to_string(t.integer));
      return true;
    case TokenKind::Float:
      pieces.push_back(f64_display_text(t.real));
      return true;
    case TokenKind::True:
      pieces.emplace_back("true");
      return true;
    case TokenKind::False:
      pieces.emplace_back("false");
      return true;
    case TokenKind::Null:
      pieces.emplace_back("null");
      return true;
    case TokenKind::Param:
      pieces.push_back("$" + t.text);
      return true;
    default:
      if (auto text = token_source_text(t.kind)) {
        pieces.emplace_back(*text);
        return true;
      }
      return false;
  }
}

// A leading bracket hands over to the vector parser. Otherwise tokens are collected until the line
// ends, the next filter atom starts or, if the rule asks for it, Set appears. «5» gives an
// integer, «5 apples» the pieces "5" and "apples" and so a text. The ending token is left unread.
ParseResult<Literal> value(Parser& p, FilterRules rule) {
  if (p.at(TokenKind::LBracket)) return parse_vector_literal(p);
  std::vector<std::string> pieces;
  for (;;) {
    const Token& t = p.peek();
    if (is_line_end(t) || (rule.value_ends_at_set && t.kind == TokenKind::Set)) break;
    if (starts_next_atom(p, 0)) break;
    // Only the first token can become a typed literal, and only if the value ends right behind it;
    // hence the look one token ahead.
    if (pieces.empty() && is_typed_value_token(t.kind)) {
      if (comparison_value_ends(p, 1, rule)) {
        Literal lit = typed_literal(t);
        p.bump();
        return lit;
      }
    }
    parser_detail::append_piece(t, pieces);
    // Moving on whatever append_piece returned is what brings the loop to the line end.
    p.bump();
  }
  return from_pieces(pieces);
}

}  // namespace parser_detail

ParseResult<Literal> parse_value(Parser& p) { return parser_detail::value(p, FilterRules{}); }

// «[]» is accepted as an empty vector, but «[1,]» fails because a number must follow a comma.
// Elements are narrowed to float, so large integers are rounded: 16777217 is stored as 16777216.
ParseResult<Literal> parse_vector_literal(Parser& p) {
  ZOK_TRY_VOID(p.expect_token(TokenKind::LBracket));
  std::vector<float> values;
  if (p.at(TokenKind::RBracket)) {
    p.bump();
    return Literal::vector(std::move(values));
  }
  for (;;) {
    const Token element = p.advance();
    if (element.kind == TokenKind::Integer) {
      values.push_back(static_cast<float>(element.integer));
    } else if (element.kind == TokenKind::Float) {
      values.push_back(static_cast<float>(element.real));
    } else {
      return std::unexpected(ParseError::message_at(
          "expected number in vector literal, got " + debug_text(element), p.pos()));
    }
    if (p.at(TokenKind::Comma)) {
      p.bump();
    } else if (p.at(TokenKind::RBracket)) {
      p.bump();
      return Literal::vector(std::move(values));
    } else {
      return std::unexpected(ParseError::message_at("expected ] after vector literal", p.pos()));
    }
  }
}

// Reads fields until a line does not start with an identifier, and leaves that token to the
// caller. No fields gives an empty list, repeated fields are kept in their order, and the first
// error discards what was read.
ParseResult<std::vector<Assignment>> parse_assignments(Parser& p) {
  std::vector<Assignment> out;
  p.skip_indent();
  while (p.at(TokenKind::Ident)) {
    Assignment a;
    a.field = p.peek().text;
    p.bump();
    ZOK_TRY_VOID(p.expect_token(TokenKind::Equals));
    if (p.at(TokenKind::LBracket)) {
      ZOK_TRY(a.value, parse_vector_literal(p));
    } else {
      // An assignment's value always runs to the end of its line.
      std::vector<std::string> pieces;
      // Tells a finished typed value from a line without a value, since both leave the pieces
      // empty.
      bool typed = false;
      while (!is_line_end(p.peek())) {
        const Token& t = p.peek();
        // Unlike a comparison, «note = 5 and .x» does not stop at "and": the 5 is not followed by
        // the line end, so the whole line becomes text.
        if (pieces.empty() && is_typed_value_token(t.kind) && is_line_end(p.peek_at(1))) {
          a.value = typed_literal(t);
          p.bump();
          typed = true;
          break;
        }
        parser_detail::append_piece(t, pieces);
        p.bump();
      }
      if (!typed) {
        ZOK_TRY(a.value, from_pieces(pieces));
      }
    }
    out.push_back(std::move(a));
    // Passing blank lines and the indent here puts the next line's field name under the loop's
    // test.
    p.skip_newlines();
    p.skip_indent();
  }
  return out;
}

// The caller must still be on the command word, which the first bump passes. The closing Newline
// or Eof is not consumed.
Statement parse_print(Parser& p, bool printf) {
  p.bump();
  Statement::Print print;
  print.printf = printf;
  while (!is_line_end(p.peek())) {
    const Token& t = p.peek();
    if (t.kind == TokenKind::Ident) {
      print.words.push_back(t.text);
    } else if (t.kind == TokenKind::Integer) {
      print.words.push_back(std::to_string(t.integer));
    } else if (t.kind == TokenKind::Float) {
      print.words.push_back(f64_display_text(t.real));
    }
    p.bump();
  }
  return Statement{std::move(print)};
}

}  // namespace zok
