/*
 * Tests the groundwork under the ZEQ parser: the cursor that moves over a token list, the texts of
 * parse errors, the joining of value pieces, and the source text of token kinds. Cursor tests
 * mostly lex a short script, wrap the tokens in a Parser and check both the result and the
 * position, since the position decides what the next call sees. Token lists are built by hand
 * where a particular sequence is wanted.
 */
#include "zeq/lexer.h"
#include "zeq/parser_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zok {
namespace {

TEST(ParserCursor, PeekAndAdvancePastTheEndGiveEof) {
  for (const char* script : {"", "a"}) {
    Parser p(lex_script(script));
    const std::size_t size = p.tokens().size();
    // The lists hold one and two tokens, so five steps run past the end of both. The position may
    // reach size, one past the Eof, but must stop there.
    for (int i = 0; i < 5; ++i) {
      p.advance();
      EXPECT_LE(p.pos(), size);
    }
    EXPECT_EQ(p.pos(), size);
    EXPECT_EQ(p.peek().kind, TokenKind::Eof);
    EXPECT_EQ(p.peek_at(3).kind, TokenKind::Eof);
    EXPECT_EQ(p.advance().kind, TokenKind::Eof);
    EXPECT_EQ(p.pos(), size);
  }
  // A list without its Eof (built by hand) reads as ending in Eof too.
  Parser bare(std::vector<Token>{Token::ident("x")});
  // Here the Eof is made up by the cursor, not taken from the list, so the position stays at 1
  // however often advance is called after x.
  EXPECT_EQ(bare.peek_at(1).kind, TokenKind::Eof);
  EXPECT_EQ(bare.advance(), Token::ident("x"));
  EXPECT_EQ(bare.advance().kind, TokenKind::Eof);
  EXPECT_EQ(bare.pos(), 1u);
}

TEST(ParserCursor, ExpectTokenConsumesEvenOnMismatch) {
  struct Case {
    const char* script;
    Token expected;
    const char* error;  // nullptr: success
  };
  // The payload has to match too: 5 against an expected 6 fails. The message says only that a
  // specific token was expected (конкретный токен) and names the one found, not the one wanted.
  const Case cases[] = {
      {"x", Token::ident("x"), nullptr},
      {"y", Token::ident("x"), "ZEQ syntax: expected конкретный токен, got Ident(\"y\")"},
      {"", Token::of(TokenKind::Equals), "ZEQ syntax: expected конкретный токен, got Eof"},
      {"5", Token::of(TokenKind::Equals), "ZEQ syntax: expected конкретный токен, got Integer(5)"},
      {"5", Token::integer_token(5), nullptr},
      {"5", Token::integer_token(6), "ZEQ syntax: expected конкретный токен, got Integer(5)"},
      {"2.0", Token::float_token(2.0), nullptr},
      {"=", Token::of(TokenKind::Equals), nullptr},
  };
  for (const auto& c : cases) {
    Parser p(lex_script(c.script));
    const auto result = p.expect_token(c.expected);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.script;
    } else {
      ASSERT_FALSE(result.has_value()) << c.script;
      EXPECT_EQ(result.error().kind, ParseError::Kind::Expected);
      EXPECT_EQ(format_parse_error(result.error()), c.error);
    }
    // Holds for failed rows as well, so code that wants to try another reading must peek first
    // instead of calling expect_token and going back.
    EXPECT_EQ(p.pos(), 1u) << c.script;
  }
}

TEST(ParserCursor, ExpectIdentifierTakesOnlyIdentifiers) {
  struct Case {
    const char* script;
    const char* name;   // nullptr: failure
    const char* error;
  };
  // The name max passes because the lexer gives it as an identifier, while the keyword select and
  // the quoted 't' are refused. Identifiers keep their case.
  const Case cases[] = {
      {"max", "max", nullptr},
      {"Users", "Users", nullptr},
      {"select", nullptr, "ZEQ syntax: expected идентификатор, got Select"},
      {"'t'", nullptr, "ZEQ syntax: expected идентификатор, got Text(\"t\")"},
      {"", nullptr, "ZEQ syntax: expected идентификатор, got Eof"},
  };
  for (const auto& c : cases) {
    Parser p(lex_script(c.script));
    const auto result = p.expect_identifier();
    if (c.name != nullptr) {
      ASSERT_TRUE(result.has_value()) << c.script;
      EXPECT_EQ(*result, c.name);
    } else {
      ASSERT_FALSE(result.has_value()) << c.script;
      EXPECT_EQ(format_parse_error(result.error()), c.error);
    }
  }
}

TEST(ParserCursor, SkipNewlinesAndOneIndent) {
  // Built by hand to put two Indents side by side. One skip_newlines call takes the whole run of
  // newlines, but one skip_indent call takes a single Indent, so two calls are needed to reach x.
  // Away from their token, both leave the position alone.
  Parser p(std::vector<Token>{Token::of(TokenKind::Newline), Token::of(TokenKind::Newline),
                              Token::indent(2), Token::indent(4), Token::ident("x")});
  p.skip_indent();  // not at an Indent: nothing
  EXPECT_EQ(p.pos(), 0u);
  p.skip_newlines();
  EXPECT_EQ(p.pos(), 2u);
  p.skip_newlines();
  EXPECT_EQ(p.pos(), 2u);
  p.skip_indent();
  EXPECT_EQ(p.pos(), 3u);
  p.skip_indent();
  EXPECT_EQ(p.pos(), 4u);
  p.skip_indent();
  EXPECT_EQ(p.peek(), Token::ident("x"));
}

TEST(ParseErrorText, DisplayTexts) {
  struct Case {
    ParseError error;
    const char* text;
  };
  // A found token appears by its debug text, payload included, as in Float(2.0). Only the
  // message_at form adds a position to the text.
  const Case cases[] = {
      {ParseError::expected_got(Token::of(TokenKind::Eof), "конкретный токен"),
       "ZEQ syntax: expected конкретный токен, got Eof"},
      {ParseError::expected_got(Token::float_token(2.0), "целое число"),
       "ZEQ syntax: expected целое число, got Float(2.0)"},
      {ParseError::expected_got(Token::indent(2), "select | insert"),
       "ZEQ syntax: expected select | insert, got Indent(2)"},
      {ParseError::invalid_filter("пустое значение"),
       "ZEQ syntax: invalid filter: пустое значение"},
      {ParseError::message_at("expected ] after vector literal", 7),
       "ZEQ syntax: expected ] after vector literal near position 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_parse_error(c.error), c.text);
}

TEST(JoinValuePieces, SpacingRules) {
  struct Case {
    std::vector<std::string> pieces;
    const char* text;
  };
  // Pieces are separated by one blank, except that a comma or colon sticks to what stands before
  // it: a, colon, comma, b gives a:, b. An equals sign gets blanks on both sides. A blank at the
  // very start is kept, while white space at the end is trimmed, including the ideographic space
  // U+3000.
  const Case cases[] = {
      {{"a", ",", "b", ",", "c"}, "a, b, c"},
      {{"x", ":", "1"}, "x: 1"},
      {{"a", "=", "b"}, "a = b"},
      {{"new", "york"}, "new york"},
      {{"a", ","}, "a,"},
      {{"a", ",", ","}, "a,,"},
      {{"="}, "="},
      {{}, ""},
      {{","}, ","},
      {{"1", "and", "b", "=", "2"}, "1 and b = 2"},
      {{"a", "=", "=", "b"}, "a = = b"},
      {{"a", ":", ",", "b"}, "a:, b"},
      {{" lead", "x"}, " lead x"},
      {{"x", "tail\xE3\x80\x80"}, "x tail"},  // Unicode white space trimmed at the end
  };
  for (const auto& c : cases) EXPECT_EQ(join_value_pieces(c.pieces), c.text);
}

// Every kind with a source text is a keyword or mark that lexes back to
// itself (max and min, which the lexer never produces, lex as identifiers).
TEST(TokenSourceText, KindsWithTextLexBackToThemselves) {
  int with_text = 0;
  // Casting each index covers every kind only if the enumerators run from 0 without gaps.
  for (std::size_t k = 0; k < kTokenKindCount; ++k) {
    const auto kind = static_cast<TokenKind>(k);
    const auto text = token_source_text(kind);
    if (!text) continue;
    ++with_text;
    const auto tokens = lex_script(*text);
    // One token and the Eof. This matters most for print f, whose two words have to come back as a
    // single token.
    ASSERT_EQ(tokens.size(), 2u) << *text;
    if (kind == TokenKind::Max || kind == TokenKind::Min) {
      EXPECT_EQ(tokens[0], Token::ident(std::string(*text)));
    } else {
      EXPECT_EQ(tokens[0].kind, kind) << *text;
    }
  }
  // Kinds without a text are skipped above, so a text that went missing would pass the loop
  // unnoticed; the fixed count catches it. It includes Max and Min and has to change when a kind
  // gains or loses its text.
  EXPECT_EQ(with_text, 40);
  // Having no text does not mean that the lexer cannot produce the kind: Star, NotEquals and Limit
  // all come from fixed spellings and still give nothing here, so callers have to handle the empty
  // result for them.
  for (TokenKind kind : {TokenKind::Limit, TokenKind::Exists, TokenKind::MatchKw, TokenKind::Star,
                         TokenKind::Ident, TokenKind::True, TokenKind::Eof, TokenKind::NotEquals}) {
    EXPECT_FALSE(token_source_text(kind).has_value()) << token_kind_name(kind);
  }
  EXPECT_EQ(token_source_text(TokenKind::PrintF), "print f");
}

}  // namespace
}  // namespace zok
