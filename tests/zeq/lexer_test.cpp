/*
 * Checks how script text becomes tokens by comparing the joined debug texts of lex_script's result
 * with a wanted string. Most tests hand a table of rows to run_cases, which lexes each script
 * through lex_debug and reports a mismatch under the row's name. Because those rows rest on
 * debug_text, that function has its own table, as does token equality. The last two tests leave
 * the strings behind: one feeds random fragments and looks only at the closing Eof, the other
 * reads the Lexer's own fields after a full run.
 */
#include "zeq/lexer.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zok {
namespace {

// The debug texts of a script's tokens, joined by ", ".
std::string lex_debug(std::string_view script) {
  std::string out;
  for (const Token& t : lex_script(script)) {
    if (!out.empty()) out += ", ";
    // The debug text carries the payload as well as the kind, so one string comparison covers
    // both. It also tells -0.0 from 0.0, which token equality does not, so the negative zero row
    // depends on comparing texts.
    out += debug_text(t);
  }
  return out;
}

// The script is an owning string because some rows build their input at run time, such as a run of
// 400 nines. The name shows up only in the failure message.
struct LexCase {
  const char* name;
  std::string script;
  std::string tokens;
};

void run_cases(const std::vector<LexCase>& cases) {
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    EXPECT_EQ(lex_debug(c.script), c.tokens) << c.name;
  }
}

TEST(Lexer, LinesAndIndentation) {
  // A tab adds four to the width instead of moving to the next multiple of four, so a blank and a
  // tab give 5. Indent tells the width of its own line and is not a change against the line
  // before: two lines indented by 2 give Indent(2) twice, and a line without leading blanks gives
  // none. Lines of blanks alone still yield their Indent and Newline. A comment swallows the text
  // up to the line feed but leaves the Newline itself.
  run_cases({
      {"empty script", "", "Eof"},
      {"only blanks", "   ", "Indent(3), Eof"},
      {"select with indented item and blank lines", "select t =\n    a\n\n  \n",
       "Select, Ident(\"t\"), Equals, Newline, Indent(4), Ident(\"a\"), Newline, Newline, "
       "Indent(2), Newline, Eof"},
      {"multi-line select, every indented line reports its width",
       "select users =\n    name,\n\tage\n  filter .age > 30\nlimit 5",
       "Select, Ident(\"users\"), Equals, Newline, Indent(4), Ident(\"name\"), Comma, Newline, "
       "Indent(4), Ident(\"age\"), Newline, Indent(2), Filter, Dot, Ident(\"age\"), Gt, "
       "Integer(30), Newline, Limit, Integer(5), Eof"},
      {"tab counts four", "\tx", "Indent(4), Ident(\"x\"), Eof"},
      {"space and tab", " \tx", "Indent(5), Ident(\"x\"), Eof"},
      {"same width on consecutive lines is reported again", "  a\n  b",
       "Indent(2), Ident(\"a\"), Newline, Indent(2), Ident(\"b\"), Eof"},
      {"blanks inside a line are no indentation", "a   b", "Ident(\"a\"), Ident(\"b\"), Eof"},
      {"carriage return dropped", "a\r\nb", "Ident(\"a\"), Newline, Ident(\"b\"), Eof"},
      {"carriage return before blanks still indents", "a\r\n  b",
       "Ident(\"a\"), Newline, Indent(2), Ident(\"b\"), Eof"},
      {"comment line", "# note\nx", "Newline, Ident(\"x\"), Eof"},
      {"comment after tokens", "a # b = c\nd", "Ident(\"a\"), Newline, Ident(\"d\"), Eof"},
      {"comment at end", "a #", "Ident(\"a\"), Eof"},
  });
}

TEST(Lexer, PunctuationAndSkippedCharacters) {
  // Two-character marks win over single ones: <<=>>= splits into Lt, LtEq, Gt, GtEq. There is no
  // double equals, so == gives Equals twice, and a bang counts only with = right behind it.
  // Skipped characters still separate words, as a;b gives two identifiers, and count(*) reaches
  // the parser as count followed by Star.
  run_cases({
      {"all punctuation", "{}[]=<<=>>=!=.:,*",
       "LBrace, RBrace, LBracket, RBracket, Equals, Lt, LtEq, Gt, GtEq, NotEquals, Dot, Colon, "
       "Comma, Star, Eof"},
      {"double equals is two tokens", "x == 5", "Ident(\"x\"), Equals, Equals, Integer(5), Eof"},
      {"lone bang skipped", "x ! = 5", "Ident(\"x\"), Equals, Integer(5), Eof"},
      {"parentheses skipped", "count(*)", "Ident(\"count\"), Star, Eof"},
      {"other characters skipped", "a;b+c/d%e&f^g?h|i~j\\k",
       "Ident(\"a\"), Ident(\"b\"), Ident(\"c\"), Ident(\"d\"), Ident(\"e\"), Ident(\"f\"), "
       "Ident(\"g\"), Ident(\"h\"), Ident(\"i\"), Ident(\"j\"), Ident(\"k\"), Eof"},
      {"non-alphabetic non-ASCII skipped", "a \xE2\x82\xAC b", "Ident(\"a\"), Ident(\"b\"), Eof"},
      {"invalid UTF-8 skipped", "a\xFF\xC0z", "Ident(\"a\"), Ident(\"z\"), Eof"},
      {"a non-ASCII digit does not start a word", "\xD9\xA3", "Eof"},
  });
}

TEST(Lexer, QuotedTexts) {
  // A backslash stands for the character after it, whatever that is: \n inside quotes gives the
  // letter n, and a backslash before a real line feed lets the text run on to the next line.
  // Without one, the line feed ends an open text and is still reported as Newline. A backslash
  // with nothing behind it is kept as content.
  run_cases({
      {"double quoted", "\"a b\"", "Text(\"a b\"), Eof"},
      {"single quoted with escaped quote", "'it\\'s'", "Text(\"it's\"), Eof"},
      {"other quote is content", "'say \"hi\"'", "Text(\"say \\\"hi\\\"\"), Eof"},
      {"unterminated at end", "\"abc", "Text(\"abc\"), Eof"},
      {"unterminated at line end", "\"abc\nd", "Text(\"abc\"), Newline, Ident(\"d\"), Eof"},
      {"escaped line feed continues the text", "\"a\\\nb\" c",
       "Text(\"a\\nb\"), Ident(\"c\"), Eof"},
      {"no escapes besides the literal rule", "\"\\n\\\\\"", "Text(\"n\\\\\"), Eof"},
      {"backslash last stays", "\"a\\", "Text(\"a\\\\\"), Eof"},
      {"empty text", "''", "Text(\"\"), Eof"},
      {"keywords inside are text", "\"select\"", "Text(\"select\"), Eof"},
  });
}

TEST(Lexer, Parameters) {
  // A dollar with no name behind it still gives a parameter, named _, instead of an error. Unlike
  // plain words, parameter names cannot hold a dash, so $a-b splits into the parameter a and the
  // word -b.
  run_cases({
      {"lone dollar", "$", "Param(\"_\"), Eof"},
      {"dash ends the name", "$a-b", "Param(\"a\"), Ident(\"-b\"), Eof"},
      {"digits and underscore", "$q_1 x", "Param(\"q_1\"), Ident(\"x\"), Eof"},
      {"non-ASCII letters", "$\xD0\xB8\xD0\xBC\xD1\x8F", "Param(\"\xD0\xB8\xD0\xBC\xD1\x8F\"), Eof"},
      {"dollar before punctuation", "$.", "Param(\"_\"), Dot, Eof"},
  });
}

TEST(Lexer, Numbers) {
  // The sign belongs to the number when the range is checked, which is why -9223372036854775808
  // reads exactly although its digits alone exceed the largest integer. An integer out of range
  // turns into 0 without an error, while a float out of range goes to infinity or zero. A minus
  // starts a number when a digit follows and no word is under way: 5-3 gives 5 and -3, but x-1 is
  // one identifier.
  run_cases({
      {"integer", "42", "Integer(42), Eof"},
      {"largest integer", "9223372036854775807", "Integer(9223372036854775807), Eof"},
      {"one past the largest gives zero", "9223372036854775808", "Integer(0), Eof"},
      {"smallest integer read exactly", "-9223372036854775808",
       "Integer(-9223372036854775808), Eof"},
      {"one below the smallest gives zero", "-9223372036854775809", "Integer(0), Eof"},
      {"huge integer gives zero", std::string(400, '9'), "Integer(0), Eof"},
      {"no exponent", "1.5e3", "Float(1.5), Ident(\"e3\"), Eof"},
      {"no exponent on integers", "1e5", "Integer(1), Ident(\"e5\"), Eof"},
      {"trailing dot is a float", "12.x", "Float(12.0), Ident(\"x\"), Eof"},
      {"second dot ends the number", "1.2.3", "Float(1.2), Dot, Integer(3), Eof"},
      {"no leading dot", ".5", "Dot, Integer(5), Eof"},
      {"negative float", "-0.5", "Float(-0.5), Eof"},
      {"negative zero float", "-0.0", "Float(-0.0), Eof"},
      {"correctly rounded", "0.1", "Float(0.1), Eof"},
      {"blank before minus starts a number", "x -1", "Ident(\"x\"), Integer(-1), Eof"},
      {"minus after digits starts a number", "5-3", "Integer(5), Integer(-3), Eof"},
      {"minus inside a word", "x-1", "Ident(\"x-1\"), Eof"},
      {"minus before a letter starts a word", "-b", "Ident(\"-b\"), Eof"},
      {"float too large is infinite", std::string(400, '9') + ".5", "Float(inf), Eof"},
      {"float too small is zero", "0." + std::string(400, '0') + "1", "Float(0.0), Eof"},
  });
}

TEST(Lexer, WordsAndKeywords) {
  // Keywords match after Unicode lower-casing, so the Kelvin sign (U+212A) becomes k and completes
  // both check and knn. The words knn, metric and vector stay identifiers but come out in lower
  // case, whereas other identifiers keep the case they were written in. The long row lists its
  // keywords and the wanted kinds in the same order, so a new keyword has to be added at the same
  // place in both strings.
  run_cases({
      {"upper-case keyword", "SELECT", "Select, Eof"},
      {"mixed-case keyword", "ChEcKpOiNt", "Checkpoint, Eof"},
      {"knn lower-cased", "Knn", "Ident(\"knn\"), Eof"},
      {"metric and vector lower-cased", "METRIC Vector",
       "Ident(\"metric\"), Ident(\"vector\"), Eof"},
      {"identifier keeps its case", "Name", "Ident(\"Name\"), Eof"},
      {"max and min are identifiers", "max MIN", "Ident(\"max\"), Ident(\"MIN\"), Eof"},
      {"Cyrillic word keeps its case", "\xD0\x98\xD0\xBC\xD1\x8F",
       "Ident(\"\xD0\x98\xD0\xBC\xD1\x8F\"), Eof"},
      {"Kelvin sign lower-cases to k", "\xE2\x84\xAAnn", "Ident(\"knn\"), Eof"},
      {"keyword spelled with the Kelvin sign", "chec\xE2\x84\xAA", "Check, Eof"},
      {"accented letter makes no keyword", "s\xC3\xA9lect", "Ident(\"s\xC3\xA9lect\"), Eof"},
      {"non-ASCII digits inside a word", "x\xD9\xA3", "Ident(\"x\xD9\xA3\"), Eof"},
      {"underscore and dash", "_a-b_1", "Ident(\"_a-b_1\"), Eof"},
      {"every keyword kind",
       "select insert update delete create drop schema filter join and or not order by limit "
       "group having distinct index set from begin commit abort checkpoint vacuum gc backup "
       "explain exists analyze sql mql match against over with include check fts on true false "
       "null",
       "Select, Insert, Update, Delete, Create, Drop, Schema, Filter, Join, And, Or, Not, Order, "
       "By, Limit, Group, Having, Distinct, Index, Set, From, Begin, Commit, Abort, Checkpoint, "
       "Vacuum, Gc, Backup, Explain, Exists, Analyze, Sql, Mql, MatchKw, Against, Over, With, "
       "Include, Check, Fts, On, True, False, Null, Eof"},
      {"words near keywords are identifiers", "selects ord nul",
       "Ident(\"selects\"), Ident(\"ord\"), Ident(\"nul\"), Eof"},
  });
}

TEST(Lexer, PrintLookAhead) {
  // After the word print, blanks and a lower-case f are folded into one PrintF token, provided
  // that no letter or digit follows the f. A tab does not count as a blank here, so print, tab, f
  // gives Print and an identifier. With print f_x the underscore does not stop the folding, and _x
  // is left over as a word of its own.
  run_cases({
      {"print f", "print f", "PrintF, Eof"},
      {"print f then comma", "print f,", "PrintF, Comma, Eof"},
      {"printf is a word", "printf", "Ident(\"printf\"), Eof"},
      {"f followed by a letter", "print fx", "Print, Ident(\"fx\"), Eof"},
      {"f followed by a digit", "print f1", "Print, Ident(\"f1\"), Eof"},
      {"upper-case F", "print F", "Print, Ident(\"F\"), Eof"},
      {"tab is not skipped", "print\tf", "Print, Ident(\"f\"), Eof"},
      {"keyword in any case", "PRINT  f total", "PrintF, Ident(\"total\"), Eof"},
      {"underscore counts as neither letter nor digit", "print f_x", "PrintF, Ident(\"_x\"), Eof"},
      {"f before a Cyrillic letter", "print f\xD0\xB6",
       "Print, Ident(\"f\xD0\xB6\"), Eof"},
      {"print alone", "print", "Print, Eof"},
      {"print then words", "print hello", "Print, Ident(\"hello\"), Eof"},
  });
}

TEST(Token, DebugTexts) {
  struct Case {
    Token token;
    std::string text;
  };
  const Case cases[] = {
      {Token::integer_token(-5), "Integer(-5)"},
      {Token::float_token(2.0), "Float(2.0)"},
      {Token::float_token(0.0001), "Float(0.0001)"},
      {Token::float_token(1e16), "Float(1e16)"},
      {Token::float_token(1.5e-7), "Float(1.5e-7)"},
      {Token::float_token(123.25), "Float(123.25)"},
      {Token::quoted("a b"), "Text(\"a b\")"},
      {Token::quoted("q\"b\\t\tn\nr\rz\x01"), "Text(\"q\\\"b\\\\t\\tn\\nr\\rz\\u{1}\")"},
      {Token::ident("name"), "Ident(\"name\")"},
      {Token::param("p"), "Param(\"p\")"},
      {Token::indent(4), "Indent(4)"},
      {Token::of(TokenKind::Eof), "Eof"},
      {Token::of(TokenKind::Comma), "Comma"},
      {Token::of(TokenKind::PrintF), "PrintF"},
      {Token::of(TokenKind::MatchKw), "MatchKw"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.token), c.text);
}

TEST(Token, EqualityComparesKindAndPayload) {
  struct Case {
    Token a;
    Token b;
    bool equal;
  };
  // The kind is compared before the payload can matter: Integer 1 differs from Float 1.0, and the
  // identifier x from the parameter x. Float payloads compare as numbers, which makes 0.0 equal to
  // -0.0.
  const Case cases[] = {
      {Token::ident("x"), Token::ident("x"), true},
      {Token::ident("x"), Token::ident("y"), false},
      {Token::ident("x"), Token::param("x"), false},
      {Token::integer_token(1), Token::float_token(1.0), false},
      {Token::float_token(2.0), Token::float_token(2.0), true},
      {Token::float_token(0.0), Token::float_token(-0.0), true},
      {Token::indent(2), Token::indent(4), false},
      {Token::of(TokenKind::Equals), Token::of(TokenKind::Equals), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << debug_text(c.a) << " vs " << debug_text(c.b);
  }
}

// Whatever the input, the lexer ends with exactly one Eof and reads nothing
// out of bounds (this runs under the sanitizers).
TEST(Lexer, AnyInputEndsInExactlyOneEof) {
  // The fragments are chosen to collide: quotes, a backslash and a dollar that may end up last,
  // both print and print with a blank ahead of a possible f, a stray 0xFF, and the first two bytes
  // of a three-byte UTF-8 sequence.
  const std::vector<std::string> pieces = {
      " ", "\t", "\n", "\r", "\"", "'", "\\", "$", "-", ".", "1", "9", "a", "f", "print", "print ",
      "#", "!", "=", "<", ">", "{", "]", "\xD0\x98", "\xE2\x84\xAA", "\xFF", "\xE2\x82", "_"};
  // The standard fixes the output of mt19937 for a given seed, so the same scripts are tried on
  // every run and a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; ++round) {
    std::string script;
    // Gives 0 to 23 fragments, so the empty script is among the possible inputs.
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) script += pieces[rng() % pieces.size()];
    const auto tokens = lex_script(script);
    // Must come before back(), which is undefined on an empty vector.
    ASSERT_FALSE(tokens.empty());
    ASSERT_EQ(tokens.back().kind, TokenKind::Eof) << script;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      ASSERT_NE(tokens[i].kind, TokenKind::Eof) << script;
    }
  }
}

TEST(Lexer, LexerStateAfterScript) {
  Lexer lexer = Lexer::from_utf8("a\n  b");
  const auto tokens = lex_script(lexer);
  // The five tokens are Ident, Newline, Indent(2), Ident and Eof.
  EXPECT_EQ(tokens.size(), 5u);
  EXPECT_EQ(lexer.pos, lexer.chars.size());
  // The width of the last line is still in the field after Eof, as nothing sets it back to zero at
  // the end.
  EXPECT_EQ(lexer.indent, 2u);
}

}  // namespace
}  // namespace zok
