/*
 * Checks how values are read, in three settings: alone through parse_value, as assignments in an
 * insert, and as the words of a print. value_of lexes a text and parses one value from it, while
 * the other two tests go through script_text. The same words can give different results in each
 * setting, mostly because of what ends a value.
 */
#include "zeq/lexer.h"
#include "zeq/parser.h"

#include "statement_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zok {
namespace {

using testing::script_text;

// The debug text of parse_value over `text`, or the error's display text.
std::string value_of(std::string_view text) {
  // Only the first value is read and nothing checks the tokens behind it, so "5 and .b = 2" gives
  // Integer(5) with no error.
  Parser p(lex_script(text));
  auto v = parse_value(p);
  if (!v) return "error: " + format_parse_error(v.error());
  return debug_text(*v);
}

struct Case {
  std::string input;
  std::string want;
};

TEST(ParseValue, TypedIdentifierAndTextValues) {
  const Case cases[] = {
      {"30", "Integer(30)"},
      {"2.5", "Float(2.5)"},
      {"1.0", "Float(1.0)"},
      {"true", "Bool(true)"},
      {"false", "Bool(false)"},
      {"null", "Null"},
      {"$me", "Param(\"me\")"},
      {"Bob", "Ident(\"Bob\")"},
      {"select", "Ident(\"select\")"},
      {"New York", "Text(\"New York\")"},
      {"5 apples", "Text(\"5 apples\")"},
      {"5 \"q\"", "Ident(\"5\")"},  // the quoted text adds nothing, 5 is no longer alone
      {"\"Bob\"", "error: ZEQ syntax: invalid filter: пустое значение"},
      {"", "error: ZEQ syntax: invalid filter: пустое значение"},
      {"1 and b = 2", "Text(\"1 and b = 2\")"},
      {"x and not .b = 2", "Ident(\"x\")"},
      {"5 and .b = 2", "Integer(5)"},
      {"5 or x", "Text(\"5 or x\")"},
      {"example.com", "Text(\"example com\")"},
      {"a, b: c", "Text(\"a, b: c\")"},
      {"= 5", "Text(\"= 5\")"},
      {"2.0 x", "Text(\"2 x\")"},
      {"-3 $p true null", "Text(\"-3 $p true null\")"},
      {"a limit b", "Text(\"a b\")"},
      {"x [1]", "Text(\"x 1\")"},
      {"set x", "Text(\"set x\")"},
      {"[1, 2.5, -3]", "Vector([1.0, 2.5, -3.0])"},
      {"[]", "Vector([])"},
      {"[0.1]", "Vector([0.1])"},
      {"[1 2]", "error: ZEQ syntax: expected ] after vector literal near position 2"},
      {"[1, x]",
       "error: ZEQ syntax: expected number in vector literal, got Ident(\"x\") near position 4"},
      {"[1, 2,]", "error: ZEQ syntax: expected number in vector literal, got RBracket near position 6"},
      {"[1,", "error: ZEQ syntax: expected number in vector literal, got Eof near position 4"},
      {"[1\n]", "error: ZEQ syntax: expected ] after vector literal near position 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(c.input), c.want) << c.input;
}

// Here "and" does not end a value, even before a dotted field, so "5 and .y = 2" becomes the text
// "5 and y = 2". Fields may be indented differently and have blank lines between them. A repeated
// field is kept twice, in order.
TEST(ParseAssignments, LinesOfFieldsAndValues) {
  const Case cases[] = {
      {"insert t =\nname = Ann\n    age = 41",
       "insert t [name=Ident(\"Ann\"), age=Integer(41)]"},
      {"insert t =\n  name = Ann\n  age = 41\n\n  city = New York",
       "insert t [name=Ident(\"Ann\"), age=Integer(41), city=Text(\"New York\")]"},
      {"insert t = note = a and b", "insert t [note=Text(\"a and b\")]"},
      {"insert t = flag = true or false", "insert t [flag=Text(\"true or false\")]"},
      {"insert t = x = 5 and .y = 2", "insert t [x=Text(\"5 and y = 2\")]"},
      {"insert t = tags = [1, 2, 3]", "insert t [tags=Vector([1.0, 2.0, 3.0])]"},
      {"insert t = v = []", "insert t [v=Vector([])]"},
      {"insert t = n = $p extra", "insert t [n=Text(\"$p extra\")]"},
      {"insert t = n = $p", "insert t [n=Param(\"p\")]"},
      {"insert t = a = 1\nselect t = *", "insert t [a=Integer(1)] ; select t []"},
      {"insert t =", "insert t []"},
      {"insert t = a = 1\na = 2", "insert t [a=Integer(1), a=Integer(2)]"},
      {"insert t = name", "error: ZEQ syntax: expected конкретный токен, got Eof"},
      {"insert t = name = \"Bob\"", "error: ZEQ syntax: invalid filter: пустое значение"},
      {"insert t = v = [1, x]",
       "error: ZEQ syntax: expected number in vector literal, got Ident(\"x\") near position 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_text(c.input), c.want) << c.input;
}

// Plain words and numbers are kept as text, with 2.0 shortened to "2". Quoted text, parameters,
// keywords, "true" and commas are dropped. A leading "f" selects printf and is not printed.
TEST(ParsePrint, WordsOfThePrintStatement) {
  const Case cases[] = {
      {"print Hello 42 3.5", "print [\"Hello\", \"42\", \"3.5\"]"},
      {"print \"greeting\"", "print []"},
      {"print f total $x", "printf [\"total\"]"},
      {"print 2.0 -1 true select , x", "print [\"2\", \"-1\", \"x\"]"},
      {"print\nprint a", "print [] ; print [\"a\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_text(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace zok
