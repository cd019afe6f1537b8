// Full-text tokens and the positions payload of full-text index entries.
//
// A full-text index is a B-tree whose entries are, per row and per distinct
// term of the row's text: key = the term's UTF-8 bytes, payload = the term's
// positions in that text. Positions payload layout: the ascending, distinct
// token positions (index of the token among all tokens of the text, from 0),
// each a u16 little-endian; no count, no header. Tokens at position 65536 or
// later are not indexed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zok {

// Positions from this one on do not fit a u16 and are not indexed.
inline constexpr std::size_t kMaxIndexedTokens = 65536;

// Walks the tokens of a text in order without allocating per token. A token
// is a run of alphanumeric characters (ASCII letters and digits, Unicode
// Alphabetic, the Number categories), each character replaced by its own full
// lower-case mapping. Invalid UTF-8 bytes separate tokens.
class TokenCursor {
 public:
  explicit TokenCursor(std::string_view text) : text_(text) {}
  // The next token, valid until the next call; false at the end.
  bool next(std::string_view& token);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string token_;
};

// The same tokens, collected. Indexing and queries use this one function.
std::vector<std::string> tokenize(std::string_view text);

std::string encode_positions(const std::vector<uint16_t>& positions);
// A trailing odd byte is ignored.
std::vector<uint16_t> decode_positions(std::string_view payload);

// (term, positions payload) of each distinct term among the first
// kMaxIndexedTokens tokens, sorted by term bytes.
std::vector<std::pair<std::string, std::string>> term_positions(std::string_view text);

}  // namespace zok
