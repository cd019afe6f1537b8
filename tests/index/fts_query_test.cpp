/*
 * Query text is parsed into a kind and a list of lower-cased terms, and such queries are then
 * matched against document text. The parser table pins down when "or" is an operator and when it
 * is a word. The matcher is tested mainly with hand-built queries, so it also meets shapes the
 * parser does not give for the same words.
 */
#include "index/fts_query.h"

#include "index/fts_tokenize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zok {
namespace {

using Terms = std::vector<std::string>;

TEST(ParseFtsQuery, SplitsOnOrBetweenAsciiBlanksOnly) {
  struct Case {
    std::string text;
    bool phrase;
    FtsKind kind;
    Terms terms;
  };
  // An "or" with nothing before or after it stays an ordinary term. Any drops repeated terms,
  // while All keeps them, as "dog dog" shows. A phrase needs two terms: a single one becomes All
  // even with the flag set.
  const Case kCases[] = {
      {"cats OR dogs", false, FtsKind::Any, {"cats", "dogs"}},
      {"cats or dogs or cats", false, FtsKind::Any, {"cats", "dogs"}},
      {"a or or b", false, FtsKind::Any, {"a", "b"}},
      {"a Or b oR c", false, FtsKind::Any, {"a", "b", "c"}},
      {"orange or apple", false, FtsKind::Any, {"orange", "apple"}},
      {"color", false, FtsKind::All, {"color"}},
      {"cats OR", false, FtsKind::All, {"cats", "or"}},
      {"cats OR", true, FtsKind::Phrase, {"cats", "or"}},
      {"OR cats", false, FtsKind::All, {"or", "cats"}},
      {"or", false, FtsKind::All, {"or"}},
      {"or", true, FtsKind::All, {"or"}},
      // The phrase flag is ignored for an OR query.
      {"big dog OR cat", true, FtsKind::Any, {"big", "dog", "cat"}},
      {"big dog", true, FtsKind::Phrase, {"big", "dog"}},
      {"dog", true, FtsKind::All, {"dog"}},
      {"dog dog", false, FtsKind::All, {"dog", "dog"}},
      {"белая кошка", false, FtsKind::All, {"белая", "кошка"}},
      // A no-break space is no separator for OR but is trimmed from parts.
      {"a\xC2\xA0or b", false, FtsKind::All, {"a", "or", "b"}},
      {"\xC2\xA0" "a\xC2\xA0 or\tb\xE3\x80\x80", false, FtsKind::Any, {"a", "b"}},
      // Punctuation glued to OR keeps it a word.
      {"a (or) b", false, FtsKind::All, {"a", "or", "b"}},
      {"a,or b", false, FtsKind::All, {"a", "or", "b"}},
      {"", false, FtsKind::All, {}},
  };
  for (const auto& c : kCases) {
    const FtsQuery q = parse_fts_query(c.text, c.phrase);
    EXPECT_EQ(q.kind, c.kind) << c.text;
    EXPECT_EQ(q.terms, c.terms) << c.text;
  }
}

TEST(FtsMatches, TestsAllAnyAndPhraseAgainstTheTokens) {
  struct Case {
    std::string text;
    FtsQuery query;
    bool matches;
  };
  // A phrase must match as a consecutive run in order. An empty term list matches nothing, under
  // All as well as Any, so an empty query never selects every row.
  const Case kCases[] = {
      {"a b c", {FtsKind::Phrase, {"b", "c"}}, true},
      {"a b c", {FtsKind::Phrase, {"c", "b"}}, false},
      {"a b", {FtsKind::Phrase, {"a", "b", "c"}}, false},
      {"x a", {FtsKind::Phrase, {"a"}}, true},
      {"The Cat sat", {FtsKind::All, {"cat", "sat"}}, true},
      {"The Cat sat", {FtsKind::All, {"cat", "dog"}}, false},
      {"The Cat sat", {FtsKind::All, {}}, false},
      {"", {FtsKind::All, {"cat"}}, false},
      {"The Cat sat", {FtsKind::Any, {"dog", "sat"}}, true},
      {"The Cat sat", {FtsKind::Any, {"dog"}}, false},
      {"The Cat sat", {FtsKind::Any, {}}, false},
      {"!!!", {FtsKind::Any, {"x"}}, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(fts_matches(c.text, c.query), c.matches) << c.text;
  }
}

TEST(FtsMatches, FindsATermBeyondTheIndexedTokens) {
  std::string text;
  // Fills the index limit exactly, which makes "late" the first token past it. The match must
  // therefore come from the text itself, as the loop over term_positions confirms that the index
  // entries lack the term.
  for (std::size_t i = 0; i < kMaxIndexedTokens; ++i) text += "w ";
  text += "late";
  EXPECT_TRUE(fts_matches(text, parse_fts_query("late", false)));
  for (const auto& [term, payload] : term_positions(text)) EXPECT_NE(term, "late");
}

}  // namespace
}  // namespace zok
