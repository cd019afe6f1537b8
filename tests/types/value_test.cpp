/*
 * Fixes the behaviour of the value type: its binary form, strict equality, conversion to float
 * vectors, and debug and display texts. A shared set of sample values is encoded, cut short and
 * mutated, and a bitwise comparison decides whether what comes back is the same, since strict
 * equality would reject NaN and overlook the sign of zero. Handwritten byte strings cover input
 * the encoder never produces, such as unknown tags, impossible counts and excess nesting. The
 * encoder aborts on values its form cannot hold, so those go through the fit checks or death
 * tests. Under the address sanitizer, allocation hooks also measure how much memory a decode asks
 * for.
 */
#include "types/value.h"

#include "support/hex.h"
#include "support/row_of.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime reports every allocation to these hooks; a test arms
// them to see how much a decode allocates.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                          void (*)(const volatile void*));
namespace {
// The hooks see the whole process, so counting is switched on just around the decode being
// measured.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_bytes_allocated{0};
// This runs within an allocation, so it touches nothing but atomics; allocating here would enter
// the hook again.
void count_malloc(const volatile void*, std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_bytes_allocated.fetch_add(n, std::memory_order_relaxed);
}
// Frees are not subtracted, so the counter is the sum of all requests and not the peak in use.
void ignore_free(const volatile void*) {}
}  // namespace
#endif

namespace zok {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using test::hex;
using test::row_of;

// Taking ints lets callers write bytes above 127 without a narrowing error, and appending one at a
// time keeps zero bytes that a C string would end at.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Like value_eq, but floats compare by their bits, so NaN and -0.0 are
// checked to survive exactly.
bool identical(const Value& a, const Value& b) {
  // The equal tags are what allow the branches below to dereference b's pointer without testing
  // it.
  if (a.tag() != b.tag()) return false;
  if (const auto* x = a.get_if<double>()) {
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(*b.get_if<double>());
  }
  if (const auto* x = a.get_if<Value::Vector>()) {
    const auto& y = *b.get_if<Value::Vector>();
    // The sizes are compared first so that one length covers both buffers. The empty case skips
    // memcmp, which must not receive the null pointer that an empty vector's data() may return.
    return x->size() == y.size() &&
           (x->empty() || std::memcmp(x->data(), y.data(), x->size() * sizeof(float)) == 0);
  }
  if (const auto* x = a.get_if<Value::Array>()) {
    const auto& y = *b.get_if<Value::Array>();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!identical((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const auto* x = a.get_if<Row>()) {
    const auto& y = *b.get_if<Row>();
    if (x->size() != y.size()) return false;
    // Two equal maps may iterate in different orders, so each key is looked up instead of walking
    // both in step. With equal sizes and unique keys, one direction is enough.
    for (const auto& [k, v] : *x) {
      auto it = y.find(k);
      if (it == y.end() || !identical(v, it->second)) return false;
    }
    return true;
  }
  // The kinds left are null, bool, integer, text, blob and toast; none holds a float, so strict
  // equality is already exact for them.
  return value_eq(a, b);
}

// Shared by the round-trip, prefix and mutation tests. Each of them encodes all the samples, so a
// value added here must fit the binary form or the encoder aborts the run.
std::vector<Value> sample_values() {
  Value nested_doc = Value::document(row_of({
      {"id", Value::int64(42)},
      {"name", Value::text("Иван")},
      {"", Value::null()},
      {"tags", Value::array({Value::text("a"), Value::array({}), Value::document({})})},
      {"inner", Value::document(row_of({{"x", Value::float64(-0.0)}, {"y", Value::boolean(true)}}))},
  }));
  return {
      Value::null(),
      Value::boolean(false),
      Value::boolean(true),
      Value::int64(0),
      Value::int64(std::numeric_limits<int64_t>::min()),
      Value::int64(std::numeric_limits<int64_t>::max()),
      Value::float64(-0.0),
      Value::float64(kNaN),
      Value::float64(kInf),
      Value::float64(-kInf),
      Value::float64(5e-324),
      Value::text(""),
      Value::text("тест \u0301\t\"\\"),
      Value::blob(""),
      Value::blob(bytes({0, 255, 7})),
      Value::array({}),
      Value::array({Value::int64(1), Value::null(), Value::array({Value::text("deep")})}),
      Value::document({}),
      nested_doc,
      Value::vector({}),
      Value::vector({1.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 3.4e38f}),
      Value::toast(ToastRef{7, 900}),
      Value::toast(ToastRef{0xFFFFFFFFu, 0}),
  };
}

TEST(ValueCodec, EveryVariantRoundTripsUsingExactlyItsEncoding) {
  for (const auto& v : sample_values()) {
    SCOPED_TRACE(value_debug_text(v));
    const std::string enc = encode_value(v);
    // The size worked out in advance must match what the encoder really writes.
    EXPECT_EQ(enc.size(), encoded_value_size(v));
    EXPECT_TRUE(value_fits_encoding(v));
    // Junk after the value is not examined and not counted.
    const auto res = decode_value(enc + "\x09junk");
    // The first junk byte is 9, a tag the decoder rejects, so reading past the end of the value
    // would show up here as an error.
    ASSERT_TRUE(std::holds_alternative<DecodedValue>(res));
    const auto& d = std::get<DecodedValue>(res);
    EXPECT_EQ(d.used, enc.size());
    EXPECT_TRUE(identical(d.value, v));
    EXPECT_TRUE(identical(value_clone(v), v));
  }
}

// A cut must be reported as shortness, not as some other damage. A text cut in the middle of a
// multibyte character is one example: its length has to be checked against the input before its
// bytes are checked as UTF-8.
TEST(ValueCodec, EveryStrictPrefixIsShortInput) {
  for (const auto& v : sample_values()) {
    SCOPED_TRACE(value_debug_text(v));
    const std::string enc = encode_value(v);
    for (std::size_t len = 0; len < enc.size(); ++len) {
      const auto res = decode_value(std::string_view(enc).substr(0, len));
      ASSERT_TRUE(std::holds_alternative<ValueDecodeError>(res)) << "prefix " << len;
      EXPECT_EQ(std::get<ValueDecodeError>(res).kind, ValueDecodeError::Kind::ShortInput);
    }
  }
}

TEST(ValueCodec, EncodesTheDocumentedBytes) {
  struct Case {
    Value value;
    std::string hex;
  };
  // Each value is a tag byte followed by its payload, with numbers in little-endian order. Counts
  // and lengths take four bytes, but a document key's length takes two: "07 01 00 00 00 01 00 6B
  // 00" is a document, one entry, key length 1, "k", then a null. In the toast, 900 is 0x384 and
  // so is written 84 03 00 00.
  const Case kCases[] = {
      {Value::null(), "00"},
      {Value::boolean(false), "01 00"},
      {Value::boolean(true), "01 01"},
      {Value::int64(1), "02 01 00 00 00 00 00 00 00"},
      {Value::int64(-2), "02 FE FF FF FF FF FF FF FF"},
      {Value::float64(1.0), "03 00 00 00 00 00 00 F0 3F"},
      {Value::text(""), "04 00 00 00 00"},
      {Value::text("ab"), "04 02 00 00 00 61 62"},
      {Value::blob(bytes({1, 2})), "05 02 00 00 00 01 02"},
      {Value::array({Value::null(), Value::boolean(true)}), "06 02 00 00 00 00 01 01"},
      {Value::document(row_of({{"k", Value::null()}})), "07 01 00 00 00 01 00 6B 00"},
      {Value::vector({1.0f}), "08 01 00 00 00 00 00 80 3F"},
      {Value::toast(ToastRef{7, 900}), "0A 07 00 00 00 84 03 00 00"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(hex(encode_value(c.value)), c.hex) << value_debug_text(c.value);
  }
  // A row and a document holding it share one encoding, which is why decode_row can read either.
  const Row r = row_of({{"k", Value::null()}});
  EXPECT_EQ(encode_row(r), encode_value(Value::document(r)));
}

TEST(ValueCodec, DamagedInputFailsWithTheRightError) {
  using K = ValueDecodeError::Kind;
  struct Case {
    const char* what;
    std::string input;
    ValueDecodeError error;
  };
  // Several rows fix the order of checks. The vector count 0x40000000 times four is 2^32, which is
  // 0 in 32 bits and would seem to need no bytes, so the product must be taken wider. The array
  // that promises five elements with one byte left reports that byte's bad tag, not the impossible
  // count. A text whose two bytes are present but stop inside a three-byte character is bad UTF-8,
  // not short input.
  const Case kCases[] = {
      {"nothing", "", {K::ShortInput}},
      {"tag 9 is never written", bytes({9}), {K::UnknownTag, 9}},
      {"tag 11", bytes({11, 0, 0}), {K::UnknownTag, 11}},
      {"tag 255", bytes({255}), {K::UnknownTag, 255}},
      {"int cut", bytes({2, 1, 0, 0}), {K::ShortInput}},
      {"text length 3, two bytes", bytes({4, 3, 0, 0, 0, 0x61, 0x62}), {K::ShortInput}},
      {"text bad byte", bytes({4, 1, 0, 0, 0, 0xFF}), {K::BadUtf8}},
      {"text overlong slash", bytes({4, 2, 0, 0, 0, 0xC0, 0xAF}), {K::BadUtf8}},
      {"text surrogate", bytes({4, 3, 0, 0, 0, 0xED, 0xA0, 0x80}), {K::BadUtf8}},
      {"text above U+10FFFF", bytes({4, 4, 0, 0, 0, 0xF4, 0x90, 0x80, 0x80}), {K::BadUtf8}},
      {"text cut sequence", bytes({4, 2, 0, 0, 0, 0xE2, 0x82}), {K::BadUtf8}},
      {"blob length beyond input", bytes({5, 0xFF, 0xFF, 0xFF, 0xFF, 1}), {K::ShortInput}},
      {"vector count beyond input", bytes({8, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), {K::ShortInput}},
      {"vector 4n wraps in 32 bits", bytes({8, 0, 0, 0, 0x40, 0, 0, 0, 0}), {K::ShortInput}},
      {"array count beyond input", bytes({6, 0xFF, 0xFF, 0xFF, 0xFF, 0}), {K::ShortInput}},
      {"array first element error wins", bytes({6, 5, 0, 0, 0, 9}), {K::UnknownTag, 9}},
      {"document count beyond input", bytes({7, 0xFF, 0xFF, 0xFF, 0xFF}), {K::ShortInput}},
      {"document key length cut", bytes({7, 1, 0, 0, 0, 1}), {K::ShortInput}},
      {"document key cut", bytes({7, 1, 0, 0, 0, 3, 0, 0x61}), {K::ShortInput}},
      {"document key bad", bytes({7, 1, 0, 0, 0, 1, 0, 0x80, 0}), {K::BadUtf8}},
      {"document value bad", bytes({7, 1, 0, 0, 0, 1, 0, 0x61, 11}), {K::UnknownTag, 11}},
      {"toast cut", bytes({10, 1, 0, 0, 0, 2, 0, 0}), {K::ShortInput}},
  };
  for (const auto& c : kCases) {
    const auto res = decode_value(c.input);
    ASSERT_TRUE(std::holds_alternative<ValueDecodeError>(res)) << c.what;
    // The whole error is compared, so the offending tag must match too, even when it sits inside
    // an array or document.
    EXPECT_EQ(std::get<ValueDecodeError>(res), c.error) << c.what;
  }
}

TEST(ValueCodec, RepeatedDocumentKeyKeepsTheLaterValue) {
  // Two entries share the key "a", with the values 1 and 2. The header takes 5 bytes and each
  // entry 12: two for the key length, one for the key and nine for the integer.
  const std::string enc = bytes({7, 2, 0, 0, 0, 1, 0, 'a', 2, 1, 0, 0, 0, 0, 0, 0, 0,
                                 1, 0, 'a', 2, 2, 0, 0, 0, 0, 0, 0, 0});
  const auto res = decode_value(enc);
  ASSERT_TRUE(std::holds_alternative<DecodedValue>(res));
  const auto& d = std::get<DecodedValue>(res);
  // All 29 bytes count as used although one entry is dropped; a smaller figure would leave a
  // caller in the middle of the value.
  EXPECT_EQ(d.used, enc.size());
  const auto& row = *d.value.get_if<Row>();
  ASSERT_EQ(row.size(), 1u);
  EXPECT_TRUE(value_eq(row.at("a"), Value::int64(2)));
  const auto as_row = decode_row(enc);
  ASSERT_TRUE(as_row.has_value());
  EXPECT_TRUE(value_eq(as_row->at("a"), Value::int64(2)));
}

TEST(ValueCodec, DecodeRowWantsADocumentAndIgnoresTrailingBytes) {
  const std::string int_enc = encode_value(Value::int64(5)) + "junk";
  const auto d = decode_value(int_enc);
  ASSERT_TRUE(std::holds_alternative<DecodedValue>(d));
  // One tag byte and eight for the integer; the four bytes of junk are left out.
  EXPECT_EQ(std::get<DecodedValue>(d).used, 9u);
  // The same bytes that just decoded as a value are refused here, because an integer is not a row.
  EXPECT_FALSE(decode_row(int_enc).has_value());

  const Row r = row_of({{"a", Value::text("x")}, {"b", Value::vector({1.0f})}});
  const auto back = decode_row(encode_row(r) + "junk");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(value_eq(Value::document(*back), Value::document(r)));

  // decode_row reports failure as an empty optional without a reason. The three inputs are nothing
  // at all, a count cut after three bytes, and a field whose value has the unknown tag 9.
  EXPECT_FALSE(decode_row("").has_value());
  EXPECT_FALSE(decode_row(bytes({7, 1, 0, 0})).has_value());
  EXPECT_FALSE(decode_row(bytes({7, 1, 0, 0, 0, 1, 0, 'a', 9})).has_value());
  const auto empty = decode_row(bytes({7, 0, 0, 0, 0}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Containers nested `levels` deep, alternating Array and Document, with an
// Int64 at the bottom.
Value nest(int levels) {
  Value v = Value::int64(1);
  for (int i = 0; i < levels; ++i) {
    // Wrapping goes from the inside out, so the last pass picks the outermost kind. An even number
    // of levels ends in a Document, which the row check in the nesting test relies on.
    if (i % 2 == 0) {
      v = Value::array({std::move(v)});
    } else {
      Row r;
      r.emplace("k", std::move(v));
      v = Value::document(std::move(r));
    }
  }
  return v;
}

TEST(ValueCodec, NestingIsBoundedAtTheLimitAndNoDeeper) {
  const Value deepest = nest(kMaxValueNesting);
  // This has to hold before encoding, since the encoder would abort the whole program on a value
  // that is too deep.
  ASSERT_TRUE(value_fits_encoding(deepest));
  const std::string enc = encode_value(deepest);
  const auto ok = decode_value(enc);
  ASSERT_TRUE(std::holds_alternative<DecodedValue>(ok));
  EXPECT_TRUE(value_eq(std::get<DecodedValue>(ok).value, deepest));
  // As a row: the row itself is the outermost level.
  ASSERT_EQ(deepest.tag(), ValueTag::Document);
  EXPECT_TRUE(decode_row(enc).has_value());

  EXPECT_FALSE(value_fits_encoding(nest(kMaxValueNesting + 1)));
  // One more level, written by hand since the encoder refuses it.
  const std::string deeper = bytes({6, 1, 0, 0, 0}) + enc;
  // The five bytes in front open an array of one element, so the valid encoding behind them now
  // sits one level past the limit.
  const auto res = decode_value(deeper);
  ASSERT_TRUE(std::holds_alternative<ValueDecodeError>(res));
  EXPECT_EQ(std::get<ValueDecodeError>(res).kind, ValueDecodeError::Kind::TooDeep);

  // A damaged record of a million open arrays fails without exhausting the stack.
  std::string bomb;
  // The depth must be checked on the way in, before the next recursion. The input also ends
  // without an innermost value, so a decoder that ignored depth and survived would answer
  // ShortInput instead.
  for (int i = 0; i < 1000000; ++i) bomb += bytes({6, 1, 0, 0, 0});
  const auto boom = decode_value(bomb);
  ASSERT_TRUE(std::holds_alternative<ValueDecodeError>(boom));
  EXPECT_EQ(std::get<ValueDecodeError>(boom).kind, ValueDecodeError::Kind::TooDeep);
}

// Damaged records: random byte flips and cuts of valid encodings either fail
// or decode to a value that stores and reads back unchanged; under the
// sanitizers no read leaves the input.
TEST(ValueCodec, MutatedEncodingsDecodeSafely) {
  std::mt19937 rng(99);
  std::vector<std::string> encodings;
  for (const auto& v : sample_values()) encodings.push_back(encode_value(v));
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string bytes = encodings[rng() % encodings.size()];
    const int flips = 1 + static_cast<int>(rng() % 3);
    // The byte is overwritten with a random one, so it may keep its old value. No encoding is
    // empty, as each has at least a tag, so the remainder is well defined.
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    // About a quarter of the inputs are also cut, to any length from zero up to the full size.
    if (rng() % 4 == 0) bytes.resize(rng() % (bytes.size() + 1));
    // A separate allocation of exactly this size, so ASan sees any overrun.
    const std::unique_ptr<char[]> exact(new char[bytes.size() + 1]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    const auto res = decode_value(std::string_view(exact.get(), bytes.size()));
    if (const auto* d = std::get_if<DecodedValue>(&res)) {
      ++decoded;
      ASSERT_LE(d->used, bytes.size());
      // What decodes can be stored again and reads back the same.
      const std::string again = encode_value(d->value);
      ASSERT_LE(again.size(), d->used);  // only a repeated key can shrink it
      const auto back = decode_value(again);
      ASSERT_TRUE(std::holds_alternative<DecodedValue>(back));
      // Strict equality would fail here whenever a mutation had produced a NaN.
      ASSERT_TRUE(identical(std::get<DecodedValue>(back).value, d->value));
    }
  }
  // Guards against a run in which no input decodes and the checks above are never reached.
  EXPECT_GT(decoded, 0);
}

// A damaged record whose nested containers all promise 2^32 - 1 elements
// must not make every level reserve memory in proportion to the input.
TEST(ValueCodec, PromisedCountsDoNotMultiplyMemoryAcrossLevels) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "allocation hooks need the sanitizer runtime";
#else
  // The static makes the hooks install once per process, even when the test is repeated.
  static const int installed = __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free);
  ASSERT_NE(installed, 0);
  struct Case {
    const char* what;
    std::string level;
  };
  // Each level is a header promising 2^32 - 1 elements, and the next header is its first element.
  // The document form adds a zero key length, so that a value follows at once.
  const Case kCases[] = {
      {"arrays", bytes({6, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"documents", bytes({7, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0})},
  };
  for (const auto& c : kCases) {
    std::string input;
    for (int i = 0; i < kMaxValueNesting; ++i) input += c.level;
    // The padding keeps plenty of input unread at each level. Limiting a reservation to the bytes
    // that remain would therefore not be enough, as the same large amount would be reserved again
    // at each depth.
    input += std::string(256 * 1024, '\xFF');  // the innermost first element has tag FF
    g_bytes_allocated = 0;
    g_counting = true;
    const auto res = decode_value(input);
    g_counting = false;
    ASSERT_TRUE(std::holds_alternative<ValueDecodeError>(res)) << c.what;
    EXPECT_EQ(std::get<ValueDecodeError>(res), (ValueDecodeError{ValueDecodeError::Kind::UnknownTag, 0xFF}));
    // Well below one input's worth per level (256 x 256 KiB x 64 bytes per slot).
    EXPECT_LT(g_bytes_allocated.load(), std::size_t{8} << 20) << c.what;
  }
#endif
}

TEST(ValueCodec, WidthsOfTheBinaryFormAreChecked) {
  // 65535 is the largest length that two bytes can hold; one more would wrap to 0.
  const std::string long_key(65535, 'k');
  const Value fits = Value::document(row_of({{long_key, Value::null()}}));
  EXPECT_TRUE(value_fits_encoding(fits));
  const auto back = decode_value(encode_value(fits));
  ASSERT_TRUE(std::holds_alternative<DecodedValue>(back));
  EXPECT_TRUE(value_eq(std::get<DecodedValue>(back).value, fits));
  // The long key sits inside an array, so the check has to descend into containers to find it.
  const Value too_long = Value::array({Value::document(row_of({{long_key + "k", Value::null()}}))});
  EXPECT_FALSE(value_fits_encoding(too_long));
}

// A row's fields sit one level inside the record: their names have the
// u16 width and their values one level less of nesting than a value alone.
TEST(ValueCodec, TheFieldsOfARowAreCheckedWhereTheRecordHoldsThem) {
  const std::string name(65535, 'k');
  // The row takes one level itself, so the value may have one less than the limit. Name and value
  // are both at their maximum.
  const Row deepest = row_of({{name, nest(kMaxValueNesting - 1)}});
  EXPECT_EQ(first_unencodable_field(deepest), nullptr);
  EXPECT_TRUE(decode_row(encode_row(deepest)).has_value());
  struct Case {
    const char* what;
    Row row;
    std::string field;  // the one named
  };
  // The first row also has a field that fits, so the answer must name the one that does not.
  const Case refused[] = {
      {"name over u16", row_of({{"a", Value::int64(1)}, {name + "k", Value::null()}}), name + "k"},
      {"value as deep as a value alone may be", row_of({{"a", nest(kMaxValueNesting)}}), "a"},
  };
  for (const Case& c : refused) {
    const std::string* bad = first_unencodable_field(c.row);
    ASSERT_NE(bad, nullptr) << c.what;
    EXPECT_EQ(*bad, c.field) << c.what;
  }
}

// Rather than write a record that would never read back, the encoder stops.
TEST(ValueCodecDeathTest, EncoderRefusesWhatTheFormCannotCarry) {
  // The threadsafe style runs the test binary afresh for each death check instead of continuing in
  // a forked copy, which is slower but does not depend on the state of other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(encode_value(nest(kMaxValueNesting + 1)), "assertion failed");
  EXPECT_DEATH(encode_row(row_of({{std::string(65536, 'k'), Value::null()}})), "assertion failed");
  // A value that fits alone does not fit as a row's field.
  EXPECT_DEATH(encode_row(row_of({{"a", nest(kMaxValueNesting)}})), "assertion failed");
}

TEST(ValueEq, StrictEqualityTable) {
  struct Case {
    Value a, b;
    bool equal;
  };
  // Kinds never mix: the integer 1 differs from the float 1.0, which loose equality would accept.
  // A NaN inside an array or vector makes the container unequal to its own twin, while the order
  // in which a document's fields were added does not matter. The literal "ab\0" loses its zero
  // byte on conversion to a string and so equals "ab"; the form with an explicit length of 3 keeps
  // it and differs.
  const Case kCases[] = {
      {Value::null(), Value::null(), true},
      {Value::null(), Value::boolean(false), false},
      {Value::float64(kNaN), Value::float64(kNaN), false},
      {Value::float64(0.0), Value::float64(-0.0), true},
      {Value::int64(1), Value::float64(1.0), false},
      {Value::int64(1), Value::boolean(true), false},
      {Value::text("ab"), Value::blob("ab"), false},
      {Value::text("ab"), Value::text("ab"), true},
      {Value::text("ab"), Value::text("ab\0"), true},
      {Value::text("ab"), Value::text(std::string("ab\0", 3)), false},
      {Value::array({Value::int64(1)}), Value::array({Value::int64(1)}), true},
      {Value::array({Value::int64(1)}), Value::array({Value::int64(1), Value::null()}), false},
      {Value::array({Value::float64(kNaN)}), Value::array({Value::float64(kNaN)}), false},
      {Value::document(row_of({{"a", Value::int64(1)}, {"b", Value::null()}})),
       Value::document(row_of({{"b", Value::null()}, {"a", Value::int64(1)}})), true},
      {Value::document(row_of({{"a", Value::int64(1)}})),
       Value::document(row_of({{"b", Value::int64(1)}})), false},
      {Value::document(row_of({{"a", Value::int64(1)}})), Value::document({}), false},
      {Value::vector({0.0f, 1.0f}), Value::vector({-0.0f, 1.0f}), true},
      {Value::vector({std::numeric_limits<float>::quiet_NaN()}),
       Value::vector({std::numeric_limits<float>::quiet_NaN()}), false},
      {Value::vector({1.0f}), Value::vector({1.0f, 1.0f}), false},
      {Value::toast(ToastRef{1, 2}), Value::toast(ToastRef{1, 2}), true},
      {Value::toast(ToastRef{1, 2}), Value::toast(ToastRef{1, 3}), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(value_eq(c.a, c.b), c.equal) << value_debug_text(c.a) << " vs " << value_debug_text(c.b);
    EXPECT_EQ(value_eq(c.b, c.a), c.equal) << value_debug_text(c.b) << " vs " << value_debug_text(c.a);
  }
}

TEST(ValueToF32Vec, ConvertsVectorsBlobsAndNumericArraysOnly) {
  // The blob form is a four-byte count followed by raw floats, here 4 + 8 = 12 bytes.
  std::string blob2 = bytes({2, 0, 0, 0});
  const float two[] = {1.5f, -2.0f};
  blob2.append(reinterpret_cast<const char*>(two), sizeof two);
  struct Case {
    const char* what;
    Value value;
    std::optional<std::vector<float>> expect;
  };
  // Extra bytes after the promised floats are ignored, but missing ones fail: cutting the 12-byte
  // blob to 11 leaves the second float incomplete. The integer 16777217 is 2^24 + 1, which a float
  // cannot hold, so it rounds to 16777216. One text element fails the whole array, whereas an
  // empty array succeeds with an empty vector.
  const Case kCases[] = {
      {"vector", Value::vector({1.0f, 2.0f}), std::vector<float>{1.0f, 2.0f}},
      {"blob of two floats", Value::blob(blob2), std::vector<float>{1.5f, -2.0f}},
      {"blob with trailing bytes", Value::blob(blob2 + "xyz"), std::vector<float>{1.5f, -2.0f}},
      {"blob of three bytes", Value::blob(bytes({1, 0, 0})), std::nullopt},
      {"blob shorter than its count", Value::blob(blob2.substr(0, 11)), std::nullopt},
      {"blob with a huge count", Value::blob(bytes({0xFF, 0xFF, 0xFF, 0xFF})), std::nullopt},
      {"empty-count blob", Value::blob(bytes({0, 0, 0, 0})), std::vector<float>{}},
      {"numeric array", Value::array({Value::int64(16777217), Value::float64(0.1)}),
       std::vector<float>{16777216.0f, 0.1f}},
      {"array with text", Value::array({Value::int64(1), Value::text("x")}), std::nullopt},
      {"empty array", Value::array({}), std::vector<float>{}},
      {"text", Value::text("[1]"), std::nullopt},
      {"int", Value::int64(1), std::nullopt},
      {"null", Value::null(), std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(value_to_f32_vec(c.value), c.expect) << c.what;
  }
}

// Debug text switches to an exponent from 1e16 upward and below 0.0001, and otherwise gives whole
// floats a ".0". Display text never uses an exponent: 5e-324 is written with 323 zeros after the
// point, and the largest double as 17 digits and 292 zeros. Vector elements print the shortest
// digits that identify a float, so 0.1f is "0.1".
TEST(ValueText, DebugAndDisplayTextsAreExact) {
  struct Case {
    Value value;
    std::string debug;
    std::string display;
  };
  // Display drops the kind name and quotes of the outermost value only. Elements inside keep their
  // debug form, so a null shows as nothing alone but as "Null" in an array. Debug text escapes
  // quotes, backslashes, control and invisible characters and a combining accent, but leaves an
  // apostrophe and Cyrillic letters as they are; display passes the text through untouched.
  const Case kCases[] = {
      {Value::null(), "Null", ""},
      {Value::boolean(true), "Bool(true)", "true"},
      {Value::boolean(false), "Bool(false)", "false"},
      {Value::int64(-5), "Int64(-5)", "-5"},
      {Value::int64(std::numeric_limits<int64_t>::min()), "Int64(-9223372036854775808)",
       "-9223372036854775808"},
      {Value::float64(1e16), "Float64(1e16)", "10000000000000000"},
      {Value::float64(9999999999999998.0), "Float64(9999999999999998.0)", "9999999999999998"},
      {Value::float64(2.5), "Float64(2.5)", "2.5"},
      {Value::float64(2.0), "Float64(2.0)", "2"},
      {Value::float64(123.25), "Float64(123.25)", "123.25"},
      {Value::float64(0.0001), "Float64(0.0001)", "0.0001"},
      {Value::float64(1e-5), "Float64(1e-5)", "0.00001"},
      {Value::float64(1.5e-7), "Float64(1.5e-7)", "0.00000015"},
      {Value::float64(-1.5e-7), "Float64(-1.5e-7)", "-0.00000015"},
      {Value::float64(1e-7), "Float64(1e-7)", "0.0000001"},
      {Value::float64(0.1 + 0.2), "Float64(0.30000000000000004)", "0.30000000000000004"},
      {Value::float64(0.0), "Float64(0.0)", "0"},
      {Value::float64(-0.0), "Float64(-0.0)", "-0"},
      {Value::float64(kNaN), "Float64(NaN)", "NaN"},
      {Value::float64(-kNaN), "Float64(NaN)", "NaN"},
      {Value::float64(kInf), "Float64(inf)", "inf"},
      {Value::float64(-kInf), "Float64(-inf)", "-inf"},
      {Value::float64(1e21), "Float64(1e21)", "1000000000000000000000"},
      {Value::float64(1.7976931348623157e308), "Float64(1.7976931348623157e308)",
       "17976931348623157" + std::string(292, '0')},
      {Value::float64(5e-324), "Float64(5e-324)", "0." + std::string(323, '0') + "5"},
      {Value::vector({1.0f, 0.5f}), "Vector([1.0, 0.5])", "vec[2]"},
      {Value::vector({0.1f, 1e-5f, 1e-4f, 16777216.0f, 1e16f, 3.4028235e38f, -0.0f}),
       "Vector([0.1, 1e-5, 0.0001, 16777216.0, 1e16, 3.4028235e38, -0.0])", "vec[7]"},
      {Value::vector({std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}),
       "Vector([NaN, -inf])", "vec[2]"},
      {Value::vector({}), "Vector([])", "vec[0]"},
      {Value::text("plain"), "Text(\"plain\")", "plain"},
      {Value::text(std::string("q\"b\\t\tc\rl\nz\0!", 13)), "Text(\"q\\\"b\\\\t\\tc\\rl\\nz\\0!\")",
       std::string("q\"b\\t\tc\rl\nz\0!", 13)},
      {Value::text("e\u0301"), "Text(\"e\\u{301}\")", "e\u0301"},
      {Value::text("Привет, мир"), "Text(\"Привет, мир\")", "Привет, мир"},
      {Value::text("'\x01\x7F\u00A0\u00AD\u200B\u2028\uE000 \U0001F600"),
       "Text(\"'\\u{1}\\u{7f}\\u{a0}\\u{ad}\\u{200b}\\u{2028}\\u{e000} \U0001F600\")",
       "'\x01\x7F\u00A0\u00AD\u200B\u2028\uE000 \U0001F600"},
      {Value::text(""), "Text(\"\")", ""},
      {Value::blob(bytes({1, 2})), "Blob([1, 2])", "[1, 2]"},
      {Value::blob(bytes({0, 255})), "Blob([0, 255])", "[0, 255]"},
      {Value::blob(""), "Blob([])", "[]"},
      {Value::array({Value::int64(1), Value::null()}), "Array([Int64(1), Null])", "[Int64(1), Null]"},
      {Value::array({Value::text("x"), Value::array({})}), "Array([Text(\"x\"), Array([])])",
       "[Text(\"x\"), Array([])]"},
      {Value::document(row_of({{"a", Value::boolean(true)}})), "Document({\"a\": Bool(true)})",
       "{\"a\": Bool(true)}"},
      {Value::document(row_of({{"k\"\n", Value::null()}})), "Document({\"k\\\"\\n\": Null})",
       "{\"k\\\"\\n\": Null}"},
      {Value::document({}), "Document({})", "{}"},
      {Value::toast(ToastRef{12, 900}), "Toast(ToastRef { first_page: 12, total_len: 900 })", "toast@12"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(value_debug_text(c.value), c.debug);
    EXPECT_EQ(value_display_text(c.value), c.display) << c.debug;
  }
}

TEST(ValueText, DocumentTextsFollowTheMapsOwnOrder) {
  const Row r = row_of({{"a", Value::int64(1)}, {"b", Value::int64(2)}});
  const std::string d = value_debug_text(Value::document(r));
  // The map's iteration order is not fixed, so both orders are accepted.
  EXPECT_TRUE(d == "Document({\"a\": Int64(1), \"b\": Int64(2)})" ||
              d == "Document({\"b\": Int64(2), \"a\": Int64(1)})")
      << d;
  // "Document(" has 9 characters and the closing parenthesis is one more, so dropping 10 leaves
  // the braces and fields. Display must list the fields in the same order as debug.
  EXPECT_EQ(value_display_text(Value::document(r)), d.substr(9, d.size() - 10));
}

}  // namespace
}  // namespace zok
