/*
 * Checks the exact text the JSON writer gives for numbers, literals, strings and objects, and that
 * reading this text restores the value. Expected texts are spelled out in tables, and many are
 * also sent through the reader, so a fault in either direction shows. Floats have a second, purely
 * positional form with its own entry point, tested beside the normal one. Object tests build their
 * members in mixed order with repeats and compare the result with sorted texts or a standard
 * ordered map.
 */
#include "json/json_number.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace zok {
namespace {

TEST(JsonWriter, PrintsFloatsShortestPositionalBetween1e_5And1e16) {
  struct Case {
    double value;
    std::string_view json;
    std::string_view positional;
  };
  // The switch to an exponent lies between 1e15 and 1e16 at the top and between 0.00001 and
  // 0.000001 at the bottom. Digits are the fewest that restore the double, and the positional form
  // fills up with zeros: 2^64 prints as 18446744073709552000.0, not with its exact digits. A float
  // widened to double shows the digits of the double, as with 0.1f. An empty positional text means
  // that this form is not checked for the value.
  const Case kCases[] = {
      {1.0, "1.0", "1.0"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {0.5, "0.5", "0.5"},
      {0.1, "0.1", "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612", "0.10000000149011612"},
      {100.0, "100.0", "100.0"},
      {123.456, "123.456", "123.456"},
      {-2.75, "-2.75", "-2.75"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e+16", "10000000000000000.0"},
      {1e21, "1e+21", "1000000000000000000000.0"},
      {1.5e17, "1.5e+17", "150000000000000000.0"},
      {0.00001, "0.00001", "0.00001"},
      {-0.00001, "-0.00001", "-0.00001"},
      {0.000001, "1e-6", "0.000001"},
      {1e-7, "1e-7", "0.0000001"},
      {2.5e-10, "2.5e-10", "0.00000000025"},
      {1.5e300, "1.5e+300", ""},
      {18446744073709551616.0, "1.8446744073709552e+19", "18446744073709552000.0"},
      {1.7976931348623157e308, "1.7976931348623157e+308", ""},
      {5e-324, "5e-324", ""},
      {123456789.125, "123456789.125", "123456789.125"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(to_json_text(JsonValue::float64(c.value)), c.json) << c.json;
    if (!c.positional.empty()) {
      std::string out;
      append_positional_float(c.value, out);
      EXPECT_EQ(out, c.positional) << c.json;
    }
    // Every printed form reads back as the very same double.
    auto back = read_json(c.json);
    ASSERT_TRUE(back) << c.json;
    // A whole value such as 1.0 must keep its ".0", or it would read back as an integer and this
    // pointer would be null.
    ASSERT_NE(back->as_float(), nullptr) << c.json;
    // The sign is checked apart because 0.0 and -0.0 compare equal.
    EXPECT_EQ(std::signbit(*back->as_float()), std::signbit(c.value));
    EXPECT_EQ(*back->as_float(), c.value) << c.json;
  }
  // JSON has no text for NaN or infinities, so the normal form writes null, unlike the positional
  // form tested below.
  EXPECT_EQ(to_json_text(JsonValue::float64(std::nan(""))), "null");
  EXPECT_EQ(to_json_text(JsonValue::float64(-std::numeric_limits<double>::infinity())), "null");
}

// The positional form has no text for them; a caller that hands one over
// breaks its contract, and that ends the process instead of printing junk.
TEST(JsonWriterDeathTest, PositionalFormRefusesNaNAndInfinities) {
  // In this style gtest runs the test binary again for the dying statement instead of only
  // forking, which is more reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_DEATH(append_positional_float(d, out), "assertion failed");
  }
}

TEST(JsonWriter, PrintsIntegersAndLiterals) {
  struct Case {
    JsonValue value;
    std::string_view json;
  };
  // The limits of both 64-bit types are included; the smallest int64_t matters because its
  // magnitude does not fit in an int64_t.
  const Case kCases[] = {
      {JsonValue::integer(-1), "-1"},
      {JsonValue::integer(0), "0"},
      {JsonValue::integer(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {JsonValue::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {JsonValue::unsigned_int(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {JsonValue::boolean(true), "true"},
      {JsonValue::boolean(false), "false"},
      {JsonValue::null(), "null"},
      {JsonValue::array({}), "[]"},
      {JsonValue::object({}), "{}"},
  };
  for (const auto& c : kCases) EXPECT_EQ(to_json_text(c.value), c.json);
  // The kind follows the sign of the value, not the C++ type passed in. This matches what the
  // reader gives for the same digits, so built and parsed values can compare equal.
  EXPECT_EQ(JsonValue::integer(5).kind(), JsonValue::Kind::Unsigned);
  EXPECT_EQ(JsonValue::integer(-5).kind(), JsonValue::Kind::Signed);
}

TEST(JsonWriter, EscapesExactlyQuoteBackslashAndControlBytes) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a long run of plain text\nthen more plain text \"quoted\"",
       R"("a long run of plain text\nthen more plain text \"quoted\"")"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(to_json_text(JsonValue::string(std::string(c.text))), c.json);
    auto back = read_json(c.json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->as_string(), c.text);
  }
  // Every byte below 0x20 is escaped, and nothing else of ASCII but " and \.
  std::string all;
  // Starts at 1 because the zero byte has its own case in the table above.
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  const std::string json = to_json_text(JsonValue::string(all));
  // The outer quotes are cut off, and what remains must hold no raw control byte.
  for (char c : json.substr(1, json.size() - 2)) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  auto back = read_json(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->as_string(), all);
}

TEST(JsonWriter, PrintsObjectKeysSortedWhateverTheBuildOrder) {
  JsonObject toast;
  toast.insert_or_assign("total_len", JsonValue::unsigned_int(9));
  toast.insert_or_assign("toast", JsonValue::boolean(true));
  toast.insert_or_assign("first_page", JsonValue::unsigned_int(4));
  EXPECT_EQ(to_json_text(JsonValue::object(toast)), R"({"first_page":4,"toast":true,"total_len":9})");

  std::vector<JsonMember> members;
  members.push_back({"format", JsonValue::string("columnar")});
  members.push_back({"data", JsonValue::array({})});
  members.push_back({"columns", JsonValue::array({JsonValue::string("a")})});
  // "data" is given a second time: the later [[1]] must replace the empty array, and the key must
  // be printed once.
  members.push_back({"data", JsonValue::array({JsonValue::array({JsonValue::integer(1)})})});
  EXPECT_EQ(to_json_text(JsonValue::object(JsonObject(std::move(members)))),
            R"({"columns":["a"],"data":[[1]],"format":"columnar"})");

  // Assigning to an existing key changes its value in place, so the size stays 3.
  toast.insert_or_assign("toast", JsonValue::boolean(false));
  EXPECT_EQ(toast.size(), 3u);
  EXPECT_EQ(*toast.find("toast")->as_bool(), false);

  // Past the short-run insertion sort: scrambled keys with repeats, the last
  // value of each key kept, against an ordered map.
  std::vector<JsonMember> many;
  std::map<std::string, int64_t> expected;
  for (int64_t i = 0; i < 300; ++i) {
    // 97 is prime and does not divide 7919, so all 97 keys appear, each three or four times. "k0"
    // comes up at i = 0, 97, 194 and 291 and must keep 291.
    std::string key = "k" + std::to_string((i * 7919) % 97);
    many.push_back({key, JsonValue::integer(i)});
    expected[key] = i;
  }
  const JsonObject big(std::move(many));
  // Stops the test on a mismatch, because the loop indexes the object by the map's positions.
  ASSERT_EQ(big.size(), expected.size());
  std::size_t at = 0;
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(big[at].key, key);
    EXPECT_EQ(big[at].value, JsonValue::integer(value)) << key;
    ++at;
  }
}

TEST(JsonWriter, WhatItWritesReadsBackEqual) {
  const std::string_view kDocs[] = {
      R"([{"active":true,"email":"a@example.com","id":1,"name":"user \"one\"","score":12.5,"tags":["x","y"]},null,-3,[],{}])",
      R"({"a":{"b":{"c":[1,2.5,-7,1e-7,18446744073709551615]}},"s":"\u0001\u00e9"})",
  };
  for (std::string_view doc : kDocs) {
    auto first = read_json(doc);
    ASSERT_TRUE(first) << first.error().message;
    const std::string text = to_json_text(*first);
    auto second = read_json(text);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(to_json_text(*second), text);
  }
}

}  // namespace
}  // namespace zok
