/*
 * Turns query text into terms plus a matching rule, and tests plain text against the result. The
 * text is first cut at the word OR; two or more non-empty parts give an Any query, otherwise the
 * uncut text is tokenized as a whole. Query and tested text go through the same tokenizer, which
 * is why fts_matches can compare terms byte for byte.
 */
#include "index/fts_query.h"

#include "index/fts_tokenize.h"
#include "types/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_set>

namespace zok {
namespace {

// Only these separate the word OR from its neighbours.
bool is_separator_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// `next` is set whatever the answer, and the trailing scan of trim_unicode_space steps by it.
// Invalid UTF-8 counts as non-space, so trimming keeps it.
bool is_unicode_space_at(std::string_view text, std::size_t pos, std::size_t& next) {
  next = pos;
  const char32_t c = utf8_next(text, next);
  return c != kUtf8Invalid && u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_unicode_space(std::string_view piece) {
  std::size_t start = 0;
  std::size_t next = 0;
  while (start < piece.size() && is_unicode_space_at(piece, start, next)) start = next;
  piece.remove_prefix(start);
  // Trailing side: find the end of the last non-space character.
  std::size_t end = 0;
  // UTF-8 is walked forward, with `end` moving at non-spaces: "a b  " leaves it at 3, giving "a
  // b".
  for (std::size_t pos = 0; pos < piece.size();) {
    if (!is_unicode_space_at(piece, pos, next)) end = next;
    pos = next;
  }
  return piece.substr(0, end);
}

std::vector<std::string_view> split_on_or(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  const std::size_t n = text.size();
  auto add_part = [&](std::string_view piece) {
    piece = trim_unicode_space(piece);
    // Dropping empty parts means "OR cat" yields one part, so parse_fts_query tokenizes the whole
    // text, OR included.
    if (!piece.empty()) parts.push_back(piece);
  };
  for (std::size_t i = 0; i + 1 < n;) {
    const bool letters = (text[i] == 'o' || text[i] == 'O') && (text[i + 1] == 'r' || text[i + 1] == 'R');
    const bool open = i == 0 || is_separator_blank(text[i - 1]);
    // The loop bound guarantees i + 2 <= n, and testing for equality first keeps text[i + 2] in
    // range.
    const bool close = i + 2 == n || is_separator_blank(text[i + 2]);
    if (letters && open && close) {
      add_part(text.substr(start, i - start));
      // The blank after OR stays in the next part, where it can open another OR: "a or or b" gives
      // a and b.
      start = i + 2;
      i += 2;
    } else {
      ++i;
    }
  }
  add_part(text.substr(start));
  return parts;
}

}  // namespace

FtsQuery parse_fts_query(std::string_view text, bool phrase) {
  const std::vector<std::string_view> parts = split_on_or(text);
  FtsQuery query;
  if (parts.size() >= 2) {
    query.kind = FtsKind::Any;
    // Shared by all parts, whose terms end up in one flat list: "red car OR red bus" becomes red,
    // car, bus.
    std::unordered_set<std::string> seen;
    for (std::string_view part : parts) {
      TokenCursor cursor(part);
      std::string_view token;
      while (cursor.next(token)) {
        if (seen.emplace(token).second) query.terms.emplace_back(token);
      }
    }
    return query;
  }
  query.terms = tokenize(text);
  // A phrase of fewer than two terms has no order to check and becomes All.
  query.kind = phrase && query.terms.size() >= 2 ? FtsKind::Phrase : FtsKind::All;
  return query;
}

bool fts_matches(std::string_view text, const FtsQuery& query) {
  if (query.terms.empty()) return false;
  const std::vector<std::string> tokens = tokenize(text);
  if (tokens.empty()) return false;
  if (query.kind == FtsKind::Phrase && query.terms.size() >= 2) {
    const std::size_t n = query.terms.size();
    if (tokens.size() < n) return false;
    // Five tokens and a two-term phrase give the starts 0 to 3.
    for (std::size_t i = 0; i + n <= tokens.size(); ++i) {
      if (std::equal(query.terms.begin(), query.terms.end(), tokens.begin() + static_cast<std::ptrdiff_t>(i))) {
        return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> present(tokens.begin(), tokens.end());
  auto found = [&](const std::string& term) { return present.contains(term); };
  if (query.kind == FtsKind::All) return std::all_of(query.terms.begin(), query.terms.end(), found);
  // Any, and a one-term phrase.
  return std::any_of(query.terms.begin(), query.terms.end(), found);
}

}  // namespace zok
