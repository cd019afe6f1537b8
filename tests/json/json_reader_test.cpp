/*
 * Feeds JSON texts to the reader and checks either the exact error message with its line and
 * column or the value that comes out. Failures go through one helper that turns the result into a
 * string; successes are mostly compared by kind and by printing them again with the writer, so
 * those cases depend on the writer's compact, key-sorted output. The tables cover syntax errors,
 * positions, nesting depth, number forms, string decoding and repeated keys. Larger generated
 * inputs test the depth limit and compare object lookup and order with a standard ordered map.
 */
#include "json/json_reader.h"
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace zok {
namespace {

// Returns the error message, or "read: " and the parsed value when the text was accepted. A case
// that wrongly succeeds thus fails its comparison and shows what was read.
std::string read_error(std::string_view text) {
  auto r = read_json(text);
  if (r) return "read: " + to_json_text(*r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  return r.error().message;
}

TEST(JsonReader, ReportsEveryFailureWithDescriptionLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case kCases[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n ", "EOF while parsing a value at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[1,}", "expected value at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"truex", "trailing characters at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-12.5e999]", "number out of range at line 1 column 10"},
      {"1e99999999999999999999", "number out of range at line 1 column 22"},
      {"0.0000000001e400", "number out of range at line 1 column 16"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n  \"a\": trux}", "expected ident at line 2 column 11"},
      {"[1,\n22", "EOF while parsing a list at line 2 column 2"},
      {"{}\r\n\r\n  ]", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(read_error(c.text), c.message) << "input: " << c.text;
  }
}

// The column is the byte count from the start of the line up to and
// including the offending byte, so an offending line feed is the last byte of
// the line it ends; only at the end of the input can the column be 0.
TEST(JsonReader, PlacesAnErrorOnTheLineOfItsOffendingByte) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case kCases[] = {
      // The offending byte is a line feed.
      {"\"ab\ncd\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"1.\n", "invalid number at line 1 column 3"},
      {"[-\n1]", "invalid number at line 1 column 3"},
      {"1e\n", "invalid number at line 1 column 3"},
      {"tru\ne", "expected ident at line 1 column 4"},
      {"\"\\\n\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\n4\"", "invalid escape at line 1 column 6"},
      {"\"\\uD800\n\"", "unexpected end of hex escape at line 1 column 8"},
      {"[1,\n2]\n[\n\"x\n\"]", "trailing characters at line 3 column 1"},
      {"[\n\"x\n\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 3"},
      {"\n\n\"\n", "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 2"},
      // A carriage return is a byte of its line, never a line end.
      {"\"a\rb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[1,\r]", "trailing comma at line 1 column 5"},
      {"[1,\r\n]", "trailing comma at line 2 column 1"},
      {"\r\r\rx", "expected value at line 1 column 4"},
      {"1.\r", "invalid number at line 1 column 3"},
      // Columns count bytes: a multi-byte character counts all its bytes.
      {"\"\xC3\xA9\" x", "trailing characters at line 1 column 6"},
      {"[\"\xE6\x97\xA5\xE6\x9C\xAC\" 1]", "expected `,` or `]` at line 1 column 11"},
      {"{\"\xF0\x9F\x98\x80\":\n \"\xC3\xA9\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 5"},
      {"\"\xC3\xA9\\q\"", "invalid escape at line 1 column 5"},
      // At the end of the input the column is the last line's length.
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"{\"a\":1\n", "EOF while parsing an object at line 2 column 0"},
      {"[\n  1", "EOF while parsing a list at line 2 column 3"},
      {"\"\xC3\xA9", "EOF while parsing a string at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"[1,\r", "EOF while parsing a value at line 1 column 4"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(read_error(c.text), c.message) << "input: " << c.text;
  }
}

TEST(JsonReader, AcceptsAtMost127NestedContainers) {
  struct Case {
    std::string open, leaf, close;
  };
  // Arrays can be nested with nothing inside, but an object member needs a value, hence the leaf
  // "1". The texts have no spaces, so a correct read prints back the very same text.
  const Case kCases[] = {{"[", "", "]"}, {"{\"k\":", "1", "}"}};
  for (const auto& c : kCases) {
    std::string ok;
    for (int i = 0; i < kJsonMaxDepth; ++i) ok += c.open;
    ok += c.leaf;
    for (int i = 0; i < kJsonMaxDepth; ++i) ok += c.close;
    auto r = read_json(ok);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(to_json_text(*r), ok);

    std::string deep;
    for (int i = 0; i < kJsonMaxDepth + 1; ++i) deep += c.open;
    deep += c.leaf;
    for (int i = 0; i < kJsonMaxDepth + 1; ++i) deep += c.close;
    // The error falls on the first byte of the container that is one too deep, after kJsonMaxDepth
    // complete openers. For "[" that is 127 + 1 = 128; for the five bytes of {"k": it is 5 * 127 +
    // 1 = 636.
    const std::size_t column = c.open.size() * kJsonMaxDepth + 1;
    EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column " + std::to_string(column));
  }
  // Depth is nesting, not count: many closed containers side by side are fine,
  // and a hostile input far deeper than the limit fails without recursing.
  std::string wide = "[";
  // This makes over two thousand arrays, but never more than three open at once.
  for (int i = 0; i < 1000; ++i) wide += "[[]],";
  wide += "[]]";
  EXPECT_TRUE(read_json(wide));
  // None of the brackets is closed, yet the error is the depth limit at byte 128 and not the
  // missing end, so reading stops there.
  EXPECT_EQ(read_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

// Checks which of the three number forms a text gets. An integer that is not negative is Unsigned
// up to 2^64 - 1, a negative one is Signed down to -2^63, and one step beyond either limit becomes
// a Float with rounding. A fraction or an exponent makes a Float even when the value is whole, as
// with 1e2.
TEST(JsonReader, GivesNumbersTheirUnsignedSignedOrFloatForm) {
  using K = JsonValue::Kind;
  struct Case {
    std::string_view text;
    K kind;
    std::string_view printed;
  };
  // "-0" is a Float because an integer zero would lose the sign. Values too small for a double
  // become a zero of the same sign, even with an exponent too long for a 64-bit integer, whereas
  // values too large are errors. The range is judged on the whole number, not on the exponent
  // alone: 0.0000000001e310 is 10^-10 * 10^310 = 1e300 and is accepted.
  const Case kCases[] = {
      {"0", K::Unsigned, "0"},
      {"18446744073709551615", K::Unsigned, "18446744073709551615"},
      {"9223372036854775808", K::Unsigned, "9223372036854775808"},
      {"18446744073709551616", K::Float, "1.8446744073709552e+19"},
      {"-1", K::Signed, "-1"},
      {"-9223372036854775808", K::Signed, "-9223372036854775808"},
      {"-9223372036854775809", K::Float, "-9.223372036854776e+18"},
      {"-0", K::Float, "-0.0"},
      {"1.5", K::Float, "1.5"},
      {"1e2", K::Float, "100.0"},
      {"1E-2", K::Float, "0.01"},
      {"-0.0", K::Float, "-0.0"},
      {"1e-400", K::Float, "0.0"},
      {"-1e-400", K::Float, "-0.0"},
      {"123e-99999999999999999999", K::Float, "0.0"},
      {"-0.0000000001e-400", K::Float, "-0.0"},
      {"0.0000000001e310", K::Float, "1e+300"},
      {"0.1e-320", K::Float, "1e-321"},
      {"1.7976931348623157e308", K::Float, "1.7976931348623157e+308"},
      {"123456789012345678901234567890", K::Float, "1.2345678901234568e+29"},
      {"0.30000000000000004", K::Float, "0.30000000000000004"},
  };
  for (const auto& c : kCases) {
    auto r = read_json(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->kind(), c.kind) << c.text;
    EXPECT_EQ(to_json_text(*r), c.printed) << c.text;
  }
}

TEST(JsonReader, DecodesStringsEscapesAndRepairsBadUtf8) {
  struct Case {
    std::string_view text;
    std::string_view value;
  };
  // The escape pair d83d and de00 joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as
  // four UTF-8 bytes. The value with a zero byte needs its explicit length of 2, or the view would
  // end before it. The literal "a\xFF" is split from "b" because b is a hex digit and would be
  // taken into the escape. E2 82 is the start of a valid character and gives one replacement,
  // while ED A0 80 encodes a surrogate, no prefix of it is valid, and each byte gives its own.
  const Case kCases[] = {
      {R"("")", ""},
      {R"("plain text longer than eight bytes")", "plain text longer than eight bytes"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00C9 \u20ac")", "\xC3\xA9\xC3\x89 \xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000x")", std::string_view("\0x", 2)},
      {R"("0123456789abcdef\n0123456789abcdef")", "0123456789abcdef\n0123456789abcdef"},
      {"\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\"",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      // Each maximal ill-formed sequence becomes one U+FFFD.
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD"},
      {"\"\xF0\x9F\x98x\"", "\xEF\xBF\xBDx"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\xAF\\n\"", "\xEF\xBF\xBD\xEF\xBF\xBD\n"},
  };
  for (const auto& c : kCases) {
    auto r = read_json(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    // The next check dereferences as_string(), so another kind has to stop the test first.
    ASSERT_TRUE(r->is_string()) << c.text;
    EXPECT_EQ(*r->as_string(), c.value) << c.text;
  }
}

TEST(JsonReader, KeepsKeysSortedAndTheLastValueOfARepeatedKey) {
  struct Case {
    std::string_view text;
    std::string_view printed;
  };
  // Keys are sorted by their bytes: the empty key first, "Z" (5A) before "z" (7A), and the key
  // starting with C3 last. A key that is a prefix of another comes before it. A repeated key
  // replaces the earlier value as a whole, so {"x":1} is not merged into the array that follows
  // it.
  const Case kCases[] = {
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"a":1,"a":{"x":1},"a":[true]})", R"({"a":[true]})"},
      {R"({"\u00e9":1,"z":2,"Z":3,"":4})", "{\"\":4,\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {R"({"ab":1,"a":2,"abc":3})", R"({"a":2,"ab":1,"abc":3})"},
      {R"([{"y":1,"x":2},{"x":3}])", R"([{"x":2,"y":1},{"x":3}])"},
      {" {\n\t\"k\" :\r [ 1 , null ,false ] } ", R"({"k":[1,null,false]})"},
  };
  for (const auto& c : kCases) {
    auto r = read_json(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(to_json_text(*r), c.printed) << c.text;
  }

  // A large object in scrambled order with repeats, against an ordered map.
  std::string text = "{";
  std::map<std::string, int> expected;
  for (int i = 0; i < 500; ++i) {
    // 211 is prime and does not divide 7919, so the step reaches all 211 keys in mixed order, and
    // 500 rounds give each at least two values. Key 0 comes up at i = 0, 211 and 422 and must end
    // as 422.
    const int k = (i * 7919) % 211;
    if (i > 0) text += ",";
    text += "\"key" + std::to_string(k) + "\":" + std::to_string(i);
    expected["key" + std::to_string(k)] = i;
  }
  text += "}";
  auto r = read_json(text);
  ASSERT_TRUE(r);
  const JsonObject& o = *r->as_object();
  // A size mismatch stops the test, since the loop below indexes the object by the map's
  // positions.
  ASSERT_EQ(o.size(), expected.size());
  std::size_t i = 0;
  // The map sorts its keys as text, so "key10" comes before "key2", and the object must use that
  // same order.
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(o[i].key, key);
    EXPECT_EQ(*o[i].value.as_unsigned(), static_cast<uint64_t>(value));
    // Compares addresses: the lookup has to return the stored member itself, not merely an equal
    // value.
    EXPECT_EQ(o.find(key), &o[i].value);
    ++i;
  }
  // The generated keys stop at "key210", so this one is absent and gives null.
  EXPECT_EQ(o.find("key999"), nullptr);
}

}  // namespace
}  // namespace zok
