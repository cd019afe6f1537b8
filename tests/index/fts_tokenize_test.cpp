#include "index/fts_tokenize.h"

#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

namespace zok {
namespace {

using Tokens = std::vector<std::string>;

TEST(Tokenize, SplitsOnNonAlphanumericsAndLowerCasesEachCharacter) {
  struct Case {
    std::string text;
    Tokens tokens;
  };
  const Case kCases[] = {
      {"Hello, World! 42x ÉCOLE", {"hello", "world", "42x", "école"}},
      {"", {}},
      {"?!, ... --", {}},
      {"MiXeD CaSe", {"mixed", "case"}},
      {"abc123def 7", {"abc123def", "7"}},
      {"Белая КОШКА, ёЖ", {"белая", "кошка", "ёж"}},
      // A capital sigma alone maps to the medial form, whatever its place.
      {"ΟΔΟΣ", {"οδοσ"}},
      // Full mapping: the dotted capital I becomes i and a combining dot.
      {"İx", {"i\xCC\x87x"}},
      // Other number categories are word characters: Roman numeral, superscript.
      {"Ⅻ ²", {"ⅻ", "²"}},
      {"tab\there\nnew_line", {"tab", "here", "new", "line"}},
      // Invalid bytes split tokens.
      {"ab\xFF" "cd", {"ab", "cd"}},
      {"日本語 テキスト", {"日本語", "テキスト"}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
  }
}

// Every code point, alone: a word character gives one token that is its ICU
// full lower-case mapping (root locale), anything else gives none.
TEST(Tokenize, AgreesWithIcuForEveryCodePoint) {
  for (UChar32 c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    const bool word = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
    const auto tokens = tokenize(std::string_view(buf, static_cast<std::size_t>(len)));
    if (!word) {
      ASSERT_TRUE(tokens.empty()) << std::hex << c;
      continue;
    }
    UChar src[2], dst[8];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, c);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    char expected[32];
    int32_t out = 0;
    for (int32_t i = 0; i < n;) {
      UChar32 cp;
      U16_NEXT(dst, i, n, cp);
      U8_APPEND_UNSAFE(expected, out, cp);
    }
    ASSERT_EQ(tokens.size(), 1u) << std::hex << c;
    ASSERT_EQ(tokens[0], std::string(expected, static_cast<std::size_t>(out))) << std::hex << c;
  }
}

TEST(TermPositions, GathersSortedDistinctPositionsPerTermInByteOrder) {
  const auto entries = term_positions("b a b ab");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_EQ(decode_positions(entries[0].second), (std::vector<uint16_t>{1}));
  // A prefix sorts before the longer term.
  EXPECT_EQ(entries[1].first, "ab");
  EXPECT_EQ(entries[2].first, "b");
  EXPECT_EQ(entries[2].second, std::string("\x00\x00\x02\x00", 4));
  EXPECT_TRUE(term_positions("").empty());
  // Unsigned byte order: a non-ASCII lead byte sorts after every ASCII one.
  const auto mixed = term_positions("été zoo Zoo");
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].first, "zoo");
  EXPECT_EQ(decode_positions(mixed[0].second), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(mixed[1].first, "été");
}

TEST(TermPositions, IndexesOnlyTheFirst65536Tokens) {
  std::string text;
  for (std::size_t i = 0; i < kMaxIndexedTokens; ++i) text += (i % 2 ? "x " : "y ");
  text += "late late";
  const auto entries = term_positions(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "x");
  EXPECT_EQ(entries[1].first, "y");
  const auto x = decode_positions(entries[0].second);
  ASSERT_EQ(x.size(), kMaxIndexedTokens / 2);
  EXPECT_EQ(x.back(), 65535);
}

TEST(Positions, RoundTripAndIgnoreATrailingOddByte) {
  const std::vector<uint16_t> positions = {0, 1, 255, 256, 65535};
  const std::string payload = encode_positions(positions);
  EXPECT_EQ(payload, std::string("\x00\x00\x01\x00\xFF\x00\x00\x01\xFF\xFF", 10));
  EXPECT_EQ(decode_positions(payload), positions);
  EXPECT_EQ(decode_positions(payload + "\x07"), positions);
  EXPECT_TRUE(decode_positions("\x01").empty());
}

}  // namespace
}  // namespace zok
