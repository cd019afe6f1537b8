// A parsed full-text query and the test of a text against it where no index
// serves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

enum class FtsKind : uint8_t {
  All = 0,     // every term must occur
  Any = 1,     // at least one term
  Phrase = 2,  // the terms in this order at consecutive positions
};

struct FtsQuery {
  FtsKind kind = FtsKind::All;
  // Lower-cased terms in query order; duplicates removed only for Any.
  std::vector<std::string> terms;

  friend bool operator==(const FtsQuery&, const FtsQuery&) = default;
};

// Splits on the word OR (any case, between ASCII blanks) into an Any query;
// without two parts the whole text is one All or Phrase query.
FtsQuery parse_fts_query(std::string_view text, bool phrase);

bool fts_matches(std::string_view text, const FtsQuery& query);

}  // namespace zok
