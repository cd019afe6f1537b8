// The ZEQ lexer: one pass over the code points of a script, one token per
// step, never failing. The language is line-oriented: every line feed is a
// Newline token, and a line whose leading blanks (space 1, tab 4) measure
// more than zero starts with an Indent token of that width. Widths of
// different lines are never compared; there is no indentation stack.
#pragma once

#include "zeq/token.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

struct Lexer {
  std::u32string chars;     // the script, one code point per element
  std::size_t pos = 0;      // next character to read
  std::size_t indent = 0;   // width recorded for the current line; 0 after every line feed

  // The script text decoded from UTF-8 (invalid bytes become U+FFFD).
  static Lexer from_utf8(std::string_view script);
};

// Every token of the script; the list ends with exactly one Eof.
std::vector<Token> lex_script(Lexer& lexer);
std::vector<Token> lex_script(std::string_view script);

}  // namespace zok
