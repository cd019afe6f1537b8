/*
 * Pins the exact bytes of keys built from values and checks that comparing keys as bytes gives the
 * order of the values. The bytes carry no kind, so decoding is tested in two styles: decode_key
 * infers a kind from length, content and an optional hint, while decode_key_as and
 * decode_composite_key_as are told it. Composite keys chain such parts behind length prefixes. The
 * order tests use fixed seeds, so a failing run can be repeated with the same values.
 */
#include "types/key.h"

#include "types/merge_sort.h"
#include "support/hex.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zok {
namespace {

using test::hex;

TEST(EncodeKey, KeyBytesAreExact) {
  struct Case {
    Value value;
    std::string hex;
  };
  const Case kCases[] = {
      {Value::int64(0), "80 00 00 00 00 00 00 00"},
      {Value::int64(-1), "7F FF FF FF FF FF FF FF"},
      {Value::int64(1), "80 00 00 00 00 00 00 01"},
      {Value::int64(std::numeric_limits<int64_t>::min()), "00 00 00 00 00 00 00 00"},
      {Value::int64(std::numeric_limits<int64_t>::max()), "FF FF FF FF FF FF FF FF"},
      {Value::float64(1.0), "BF F0 00 00 00 00 00 00"},
      {Value::float64(-1.0), "40 0F FF FF FF FF FF FF"},
      {Value::float64(0.0), "80 00 00 00 00 00 00 00"},
      {Value::float64(-0.0), "7F FF FF FF FF FF FF FF"},
      {Value::boolean(true), "01"},
      {Value::boolean(false), "00"},
      {Value::null(), ""},
      {Value::text("ab"), "61 62"},
      {Value::text(""), ""},
      // Non-scalar kinds are keyed by their debug text.
      {Value::blob(std::string("\x01\x02", 2)), hex("Blob([1, 2])")},
      {Value::vector({1.0f}), hex("Vector([1.0])")},
      {Value::toast(ToastRef{3, 4}), hex("Toast(ToastRef { first_page: 3, total_len: 4 })")},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(hex(encode_key(c.value)), c.hex) << value_debug_text(c.value);
  }
}

// Key order must be value order within Int64 keys, and within Float64 keys
// with -0.0 just below 0.0.
TEST(EncodeKey, ByteOrderOfInt64KeysIsIntegerOrder) {
  std::mt19937_64 rng(20261227);
  std::vector<int64_t> values = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                 0, -1, 1, std::numeric_limits<int64_t>::min() + 1,
                                 std::numeric_limits<int64_t>::max() - 1};
  for (int i = 0; i < 5000; ++i) {
    // One draw serves either branch. The remainder is taken while r is still unsigned, so it lies
    // in 0..2000 and the small values in -1000..1000; 2500 such draws from 2001 possible values
    // are bound to include duplicates, which do no harm because equal values have equal keys.
    const uint64_t r = rng();
    // Mix full-range values with small ones so neighbours share high bytes.
    values.push_back(i % 2 ? static_cast<int64_t>(r) : static_cast<int64_t>(r % 2001) - 1000);
  }
  std::vector<std::string> keys;
  for (int64_t v : values) keys.push_back(encode_key(Value::int64(v)));
  // Values and keys are sorted independently, one by integer order and one by byte order. If the
  // two orders agree, the key at each position is still the key of the value there; a single
  // disagreement shifts the pairs apart. std::string compares chars as unsigned, so 80 sorts above
  // 7F as the encoding needs.
  stable_merge_sort(values, [](int64_t a, int64_t b) { return a < b; });
  stable_merge_sort(keys, [](const std::string& a, const std::string& b) { return a < b; });
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(keys[i], encode_key(Value::int64(values[i]))) << i;
    const auto back = decode_key(keys[i]);
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(value_eq(*back, Value::int64(values[i])));
  }
}

TEST(EncodeKey, ByteOrderOfFloat64KeysIsNumericOrder) {
  std::mt19937_64 rng(7);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> values = {0.0,
                                -0.0,
                                kInf,
                                -kInf,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::min(),
                                -std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                1.0,
                                -1.0};
  // Counts accepted values, not draws. A rejected NaN leaves the size odd, so the next pass draws
  // random bits again.
  while (values.size() < 6000) {
    double d;
    if (values.size() % 2) {
      d = std::bit_cast<double>(rng());  // every exponent, subnormals included
    } else {
      // Multiples of 1/8 from -1250 to 1250, all exact in a double, which put many values of
      // ordinary size and both signs close together.
      d = static_cast<double>(static_cast<int64_t>(rng() % 20001) - 10000) / 8.0;
    }
    // NaN compares false with everything, so it would break the ordering that the sort below
    // relies on.
    if (!std::isnan(d)) values.push_back(d);
  }
  std::vector<std::string> keys;
  for (double v : values) keys.push_back(encode_key(Value::float64(v)));
  // Numeric order, with -0.0 placed just below 0.0.
  stable_merge_sort(values, [](double a, double b) {
    // Plain < treats the two zeros as equal, and a stable sort would then keep 0.0 ahead of -0.0
    // as they were inserted. Their keys sort the other way, 7F FF..FF before 80 00..00, so the tie
    // must be broken by sign.
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
  });
  stable_merge_sort(keys, [](const std::string& a, const std::string& b) { return a < b; });
  // Without a Float64 hint these 8-byte keys would decode as Int64. The hint's kind is what
  // matters, not its number, so one 0.0 serves the whole loop.
  const Value hint = Value::float64(0.0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(keys[i], encode_key(Value::float64(values[i]))) << values[i];
    const auto back = decode_key(keys[i], &hint);
    ASSERT_TRUE(back.has_value());
    // Compares bits because == would accept 0.0 for -0.0 and hide a lost sign.
    ASSERT_EQ(std::bit_cast<uint64_t>(*back->get_if<double>()), std::bit_cast<uint64_t>(values[i]));
  }
}

// Eight bytes are a number, Int64 unless the hint is Float64, even when they spell text. A single
// 00 or 01 is a Bool and no bytes at all are Null. What remains must be valid UTF-8 without
// control characters. The key of 2.5 is C0 04 00.., so read as Int64 its sign bit flips back and
// gives 0x4004000000000000, the bit pattern of 2.5.
TEST(DecodeKey, DecidesByLengthAndHint) {
  const Value float_hint = Value::float64(1.0);
  const Value int_hint = Value::int64(1);
  const auto int_key_of_5 = encode_key(Value::int64(5));
  const auto float_key = encode_key(Value::float64(2.5));
  struct Case {
    const char* what;
    std::string key;
    const Value* hint;
    // nullopt means the key must be refused, which differs from an expected Null value, the result
    // for an empty key.
    std::optional<Value> expect;
  };
  const Case kCases[] = {
      {"int key", int_key_of_5, nullptr, Value::int64(5)},
      {"int key, int hint", int_key_of_5, &int_hint, Value::int64(5)},
      {"float key, float hint", float_key, &float_hint, Value::float64(2.5)},
      {"float key without hint reads as Int64", float_key, nullptr,
       Value::int64(static_cast<int64_t>(0xC004000000000000ull ^ (1ull << 63)))},
      {"float key, int hint", float_key, &int_hint,
       Value::int64(static_cast<int64_t>(0xC004000000000000ull ^ (1ull << 63)))},
      {"8-byte text is a number", "abcdefgh", nullptr,
       Value::int64(static_cast<int64_t>(0x6162636465666768ull ^ (1ull << 63)))},
      {"text", "a", nullptr, Value::text("a")},
      {"cyrillic text", "кот", nullptr, Value::text("кот")},
      {"byte 01", "\x01", nullptr, Value::boolean(true)},
      {"byte 00", std::string(1, '\0'), nullptr, Value::boolean(false)},
      {"empty", "", nullptr, Value::null()},
      {"one control byte", "\x02", nullptr, std::nullopt},
      {"tab", "a\tb", nullptr, std::nullopt},
      {"DEL", "a\x7f", nullptr, std::nullopt},
      {"C1 control U+0085", "a\u0085", nullptr, std::nullopt},
      {"U+00A0 is fine", "a\u00a0", nullptr, Value::text("a\u00a0")},
      {"invalid UTF-8", "a\xff", nullptr, std::nullopt},
      {"9 bytes of text", "abcdefghi", nullptr, Value::text("abcdefghi")},
  };
  for (const auto& c : kCases) {
    const auto got = decode_key(c.key, c.hint);
    // Has to stop the test on a mismatch, since c.expect is dereferenced below on the strength of
    // got alone.
    ASSERT_EQ(got.has_value(), c.expect.has_value()) << c.what;
    if (got) {
      EXPECT_TRUE(value_eq(*got, *c.expect)) << c.what << ": " << value_debug_text(*got);
    }
  }
}

// With the kind given, content no longer decides: eight letters stay text and a tab is allowed.
// The kind still sets limits, as numbers need 8 bytes, a Bool must be 00 or 01 and Text must be
// valid UTF-8. Empty input gives Null for Int64 and Text alike. The key of -2.5 is 3F FB FF..FF;
// its clear top bit marks a negative number, so decoding inverts all the bits to get C0 04 00..
// back.
TEST(DecodeKey, DecodesByTheDeclaredKind) {
  const auto float_key = encode_key(Value::float64(-2.5));
  const auto int_key = encode_key(Value::int64(-7));
  struct Case {
    const char* what;
    std::string key;
    ValueTag kind;
    std::optional<Value> expect;
  };
  const Case kCases[] = {
      {"Float64 key as Float64", float_key, ValueTag::Float64, Value::float64(-2.5)},
      {"Int64 key as Int64", int_key, ValueTag::Int64, Value::int64(-7)},
      {"8 bytes of text as Text", "abcdefgh", ValueTag::Text, Value::text("abcdefgh")},
      {"a tab is text when the field is Text", "a\tb", ValueTag::Text, Value::text("a\tb")},
      {"invalid UTF-8 as Text", "a\xff", ValueTag::Text, std::nullopt},
      {"byte 01 as Bool", "\x01", ValueTag::Bool, Value::boolean(true)},
      {"byte 00 as Bool", std::string(1, '\0'), ValueTag::Bool, Value::boolean(false)},
      {"byte 02 as Bool", "\x02", ValueTag::Bool, std::nullopt},
      {"one byte as Int64", "\x01", ValueTag::Int64, std::nullopt},
      {"7 bytes as Float64", "abcdefg", ValueTag::Float64, std::nullopt},
      {"empty as Int64", "", ValueTag::Int64, Value::null()},
      {"empty as Text", "", ValueTag::Text, Value::null()},
      {"a Blob kind", "ab", ValueTag::Blob, std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto got = decode_key_as(c.key, c.kind);
    ASSERT_EQ(got.has_value(), c.expect.has_value()) << c.what;
    if (got) {
      EXPECT_TRUE(value_eq(*got, *c.expect)) << c.what << ": " << value_debug_text(*got);
    }
  }
}

TEST(CompositeKey, LengthPrefixedPartsAreExactAndDecodeBack) {
  const std::vector<Value> parts = {Value::int64(1), Value::text("ab")};
  const std::string key = encode_composite_key(parts);
  // Each prefix is a 4-byte little-endian length, while the Int64 part itself is big-endian. The
  // total is 4 + 8 + 4 + 2 = 18 bytes.
  EXPECT_EQ(hex(key), "08 00 00 00 80 00 00 00 00 00 00 01 02 00 00 00 61 62");
  const auto back = decode_composite_key(key);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_TRUE(value_eq((*back)[0], Value::int64(1)));
  EXPECT_TRUE(value_eq((*back)[1], Value::text("ab")));

  // No parts and one Null part stay distinct: the first is an empty key, the second would be a
  // zero length, 00 00 00 00.
  EXPECT_EQ(encode_composite_key({}), "");
  const auto empty = decode_composite_key("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A Null part is an empty part; a Float64 part comes back as Int64 (no hint).
  const std::vector<Value> with_null = {Value::null(), Value::float64(1.0), Value::boolean(true)};
  const std::string k2 = encode_composite_key(with_null);
  EXPECT_EQ(hex(k2), "00 00 00 00 08 00 00 00 BF F0 00 00 00 00 00 00 01 00 00 00 01");
  const auto back2 = decode_composite_key(k2);
  ASSERT_TRUE(back2.has_value());
  ASSERT_EQ(back2->size(), 3u);
  EXPECT_TRUE((*back2)[0].is_null());
  // The part BF F0 00.. is taken for an Int64 key and yields 0x3FF0000000000000, the bits of 1.0
  // rather than the number 1.
  EXPECT_EQ((*back2)[1].tag(), ValueTag::Int64);
  EXPECT_TRUE(value_eq((*back2)[2], Value::boolean(true)));
}

TEST(CompositeKey, DamagedKeysDecodeToNothing) {
  const std::string key = encode_composite_key(std::vector<Value>{Value::int64(1), Value::text("ab")});
  // Starts at 1 because an empty key is valid and decodes to no parts. A cut at 14 splits the
  // second length prefix; a cut at 17 leaves one byte where the prefix promises two.
  for (std::size_t len = 1; len < key.size(); ++len) {
    // Cuts that end exactly between parts leave a shorter, valid key.
    if (len == 12) continue;
    EXPECT_FALSE(decode_composite_key(std::string_view(key).substr(0, len)).has_value()) << len;
  }
  EXPECT_TRUE(decode_composite_key(std::string_view(key).substr(0, 12)).has_value());
  // A length that promises more than present, and a part that is no key.
  EXPECT_FALSE(decode_composite_key(std::string("\xFF\xFF\xFF\xFF" "ab", 6)).has_value());
  // The tab encodes without trouble, but decoding the part without a declared kind refuses it, and
  // one bad part fails the whole key.
  EXPECT_FALSE(decode_composite_key(encode_composite_key(std::vector<Value>{Value::text("a\tb")})).has_value());
}

// Parts of equal width order part by part; the planner bounds a prefix range
// by appending FF FF FF FF and eight FF bytes.
TEST(CompositeKey, EqualWidthPartsOrderLikeTheirValues) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 2000; ++i) {
    // First parts come from just -3..3, so they often tie and the second part has to decide the
    // order.
    const int64_t a1 = static_cast<int64_t>(rng() % 7) - 3, b1 = static_cast<int64_t>(rng() % 7) - 3;
    const int64_t a2 = static_cast<int64_t>(rng()), b2 = static_cast<int64_t>(rng());
    const std::string ka = encode_composite_key(std::vector<Value>{Value::int64(a1), Value::int64(a2)});
    const std::string kb = encode_composite_key(std::vector<Value>{Value::int64(b1), Value::int64(b2)});
    // This holds because both keys have the same length prefixes. With unequal widths the prefix
    // would be compared first, and text "b" (01 00 00 00 62) would sort before "aa" (02 00 00 00
    // 61 61).
    ASSERT_EQ(ka < kb, std::pair(a1, a2) < std::pair(b1, b2));
    const std::string prefix = encode_composite_key(std::vector<Value>{Value::int64(a1)});
    // The 12 bytes cover the second part's prefix and its 8-byte value. That prefix starts with
    // 08, below FF, so the bound stays above the key whatever a2 is.
    const std::string upper = prefix + std::string(4 + 8, '\xFF');
    ASSERT_TRUE(prefix <= ka && ka <= upper);
  }
}

}  // namespace
}  // namespace zok

namespace zok {
namespace {

// "New York" is the telling case: it is 8 bytes long, so decode_key without a hint would return an
// Int64.
TEST(DecodeKeyAs, TheDeclaredKindDecidesWhatTheBytesMean) {
  struct Case {
    Value value;
    ValueTag kind;
  };
  const Case round_trips[] = {
      {Value::float64(-3.25), ValueTag::Float64}, {Value::float64(2.0), ValueTag::Float64},
      {Value::int64(-7), ValueTag::Int64},        {Value::text("New York"), ValueTag::Text},
      {Value::boolean(true), ValueTag::Bool},     {Value::text("Berlin"), ValueTag::Text},
  };
  for (const Case& c : round_trips) {
    const auto back = decode_key_as(encode_key(c.value), c.kind);
    ASSERT_TRUE(back) << value_debug_text(c.value);
    // The debug text names the kind as well as the value, as in Float64(1.5), so a right number of
    // the wrong kind fails too.
    EXPECT_EQ(value_debug_text(*back), value_debug_text(c.value));
  }
  EXPECT_TRUE(decode_key_as("", ValueTag::Text)->is_null());
  EXPECT_FALSE(decode_key_as("abc", ValueTag::Int64));
  EXPECT_FALSE(decode_key_as("\x02", ValueTag::Bool));
  EXPECT_FALSE(decode_key_as("\xff\xfe", ValueTag::Text));
  EXPECT_FALSE(decode_key_as(encode_key(Value::int64(1)), ValueTag::Blob));

  const std::vector<Value> parts{Value::float64(1.5), Value::text("New York")};
  // One kind per part, in the order of the parts. Without them both parts here, each 8 bytes long,
  // would come back as Int64.
  const ValueTag kinds[] = {ValueTag::Float64, ValueTag::Text};
  const auto decoded = decode_composite_key_as(encode_composite_key(parts), kinds);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(value_debug_text((*decoded)[0]), "Float64(1.5)");
  EXPECT_EQ(value_debug_text((*decoded)[1]), "Text(\"New York\")");
  // The list of kinds must match the number of parts; one kind for two parts fails the decode
  // instead of returning just the first part.
  EXPECT_FALSE(decode_composite_key_as(encode_composite_key(parts), std::span<const ValueTag>(kinds, 1)));
}

}  // namespace
}  // namespace zok
