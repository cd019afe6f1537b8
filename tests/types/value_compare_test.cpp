/*
 * Pins down loose equality, comparison with a literal, the sorting order and two number parsers
 * through tables of inputs and expected results. The equality and sorting tables are run in both
 * directions, the literal table only as written. Ordering results pass through one small enum, so
 * that "not comparable" can be an expected outcome beside less, equal and greater. A last ordering
 * test joins compare_values to the merge sort, because NaN and mixed kinds keep that order from
 * being consistent.
 */
#include "types/value_compare.h"

#include "types/merge_sort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zok {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Value I(int64_t i) { return Value::int64(i); }
Value F(double d) { return Value::float64(d); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value B(bool b) { return Value::boolean(b); }
Value N() { return Value::null(); }

// Loose equality is symmetric but not transitive: 2.7 equals both "2.7" and "2", yet those two
// texts differ. Blobs, arrays, documents, vectors and toasts do not even equal themselves here.
TEST(ValuesEqualLoose, Table) {
  struct Case {
    Value a, b;
    bool equal;
  };
  // An integer equals a text only in its plain decimal spelling, so 7 matches "7" but not "+7" or
  // "07". A float has two chances: its display text, or its value cut toward zero and clamped to
  // int64. Thus -3.99 matches "-3", 1e300 matches the int64 maximum, and NaN, which cuts to 0,
  // matches "0" as well as "NaN".
  const Case kCases[] = {
      {N(), N(), true},
      {N(), I(0), false},
      {N(), T(""), false},
      {N(), B(false), false},
      {B(true), B(true), true},
      {B(true), B(false), false},
      {T("true"), B(true), true},
      {T("false"), B(false), true},
      {T("True"), B(true), false},
      {T("1"), B(true), false},
      {I(1), B(true), false},
      {F(0.0), B(false), false},
      {I(7), I(7), true},
      {I(7), I(8), false},
      {I(2), F(2.0), true},
      {I(9007199254740993), F(9007199254740992.0), true},  // nearest double
      {I(2), F(2.5), false},
      {I(-7), T("-7"), true},
      {I(7), T("+7"), false},
      {I(7), T("07"), false},
      {I(7), T(" 7"), false},
      {I(7), T("7.0"), false},
      {I(0), T("-0"), false},
      {F(1.5), F(1.5), true},
      {F(kNaN), F(kNaN), false},
      {F(0.0), F(-0.0), true},
      {F(2.0), T("2"), true},
      {F(2.0), T("2.0"), false},
      {F(1.5), T("1.5"), true},
      {F(2.7), T("2.7"), true},
      {F(2.7), T("2"), true},
      {F(2.7), T("3"), false},
      {F(3.99), T("3"), true},
      {F(-3.99), T("-3"), true},
      {F(-0.5), T("0"), true},
      {F(-0.0), T("-0"), true},
      {F(1e300), T("9223372036854775807"), true},
      {F(-1e300), T("-9223372036854775808"), true},
      {F(kNaN), T("NaN"), true},
      {F(kNaN), T("0"), true},
      {F(kNaN), T("nan"), false},
      {F(kInf), T("inf"), true},
      {F(-kInf), T("-inf"), true},
      {F(1e16), T("10000000000000000"), true},
      {F(1.5), T("1.5e0"), false},
      {T("ab"), T("ab"), true},
      {T("ab"), T("Ab"), false},
      {Value::blob("\x01"), Value::blob("\x01"), false},
      {Value::array({}), Value::array({}), false},
      {Value::document({}), Value::document({}), false},
      {Value::vector({1.0f}), Value::vector({1.0f}), false},
      {Value::toast(ToastRef{1, 1}), Value::toast(ToastRef{1, 1}), false},
      {Value::blob("ab"), T("ab"), false},
      {Value::vector({1.0f}), T("vec[1]"), false},
  };
  for (const auto& c : kCases) {
    const std::string what = value_debug_text(c.a) + " vs " + value_debug_text(c.b);
    EXPECT_EQ(values_equal_loose(c.a, c.b), c.equal) << what;
    EXPECT_EQ(values_equal_loose(c.b, c.a), c.equal) << what << " (swapped)";
  }
}

enum class Ord { Less, Equal, Greater, None };

// The empty case goes first because an empty optional must not be dereferenced. A plain ordering
// converts to the optional, so the helper serves compare_values too.
Ord ord(std::optional<std::weak_ordering> o) {
  if (!o) return Ord::None;
  if (*o < 0) return Ord::Less;
  if (*o > 0) return Ord::Greater;
  return Ord::Equal;
}

TEST(CompareValueLiteral, Table) {
  struct Case {
    Value value, operand;
    Ord expect;
  };
  // When a number meets a text, the text is parsed by the grammar of the number's kind. "5.0" is
  // therefore not comparable with the integer 5, while "1.5e0" equals the float 1.5, and
  // "9223372036854775808", one past the int64 maximum, gives no result instead of falling back to
  // a double. Two texts compare by bytes. Null and NaN compare with nothing, themselves included.
  const Case kCases[] = {
      {B(false), B(true), Ord::Less},
      {B(true), B(true), Ord::Equal},
      {B(true), I(1), Ord::None},
      {B(true), T("true"), Ord::None},
      {I(5), I(10), Ord::Less},
      {I(5), F(4.5), Ord::Greater},
      {I(5), F(5.0), Ord::Equal},
      {I(5), F(kNaN), Ord::None},
      {I(5), T("10"), Ord::Less},
      {I(5), T("+5"), Ord::Equal},
      {I(5), T("-10"), Ord::Greater},
      {I(5), T(" 5"), Ord::None},
      {I(5), T("5 "), Ord::None},
      {I(5), T("5.0"), Ord::None},
      {I(5), T("9223372036854775808"), Ord::None},
      {I(5), B(true), Ord::None},
      {F(1.5), I(2), Ord::Less},
      {F(kNaN), I(2), Ord::None},
      {F(1.5), F(1.5), Ord::Equal},
      {F(-0.0), F(0.0), Ord::Equal},
      {F(kNaN), F(kNaN), Ord::None},
      {F(1.5), T("1.5e0"), Ord::Equal},
      {F(1.5), T("+.15E1"), Ord::Equal},
      {F(1.5), T("2."), Ord::Less},
      {F(1.0), T("NaN"), Ord::None},
      {F(1.0), T("inf"), Ord::Less},
      {F(1.0), T("-Infinity"), Ord::Greater},
      {F(1.0), T("abc"), Ord::None},
      {F(1.0), T("."), Ord::None},
      {T("10"), I(5), Ord::Greater},
      {T("-3"), I(5), Ord::Less},
      {T("abc"), I(5), Ord::None},
      {T("1.5"), I(5), Ord::None},
      {T("1.5"), F(1.5), Ord::Equal},
      {T("1e3"), F(999.0), Ord::Greater},
      {T("x"), F(1.0), Ord::None},
      {T("nan"), F(1.0), Ord::None},
      {T("abc"), T("abd"), Ord::Less},
      {T("ab"), T("abc"), Ord::Less},
      {T("b"), T("abc"), Ord::Greater},
      {T("я"), T("z"), Ord::Greater},  // bytewise: D1 8F after 7A
      {T("true"), B(true), Ord::None},
      {N(), N(), Ord::None},
      {N(), I(1), Ord::None},
      {I(1), N(), Ord::None},
      {Value::blob("a"), Value::blob("a"), Ord::None},
      {Value::array({}), I(1), Ord::None},
      {Value::vector({1.0f}), Value::vector({1.0f}), Ord::None},
      {Value::toast(ToastRef{1, 1}), I(1), Ord::None},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ord(compare_value_literal(c.value, c.operand)), c.expect)
        << value_debug_text(c.value) << " vs " << value_debug_text(c.operand);
  }
}

TEST(CompareValues, TotalOrderRulesAndCrossKindTexts) {
  struct Case {
    Value a, b;
    Ord expect;
  };
  // Null sorts below all else by a rule of its own: its display text is empty, yet it still comes
  // before the empty text. NaN ties with numbers, so 5 and -inf both equal it although -inf is
  // less than 5. Kinds without a natural order compare by display text, which puts "vec[10]"
  // before "vec[9]" and "toast@10" before "toast@2".
  const Case kCases[] = {
      {N(), N(), Ord::Equal},
      {N(), I(0), Ord::Less},
      {N(), T(""), Ord::Less},
      {B(false), N(), Ord::Greater},
      {B(false), B(true), Ord::Less},
      {I(-3), I(2), Ord::Less},
      {I(std::numeric_limits<int64_t>::max()), I(std::numeric_limits<int64_t>::max() - 1), Ord::Greater},
      {I(2), F(2.0), Ord::Equal},
      {I(2), F(2.5), Ord::Less},
      {F(kNaN), I(5), Ord::Equal},
      {F(kNaN), F(-kInf), Ord::Equal},
      {F(-0.0), F(0.0), Ord::Equal},
      {F(-kInf), F(-1e308), Ord::Less},
      {T("ab"), T("abc"), Ord::Less},
      {T("b"), T("abc"), Ord::Greater},
      // Different kinds: display texts bytewise.
      {I(10), T("9"), Ord::Less},
      {B(true), T("abc"), Ord::Greater},
      {T(""), B(false), Ord::Less},
      {F(2.5), T("2.5"), Ord::Equal},
      {Value::vector(std::vector<float>(10, 1.0f)), Value::vector(std::vector<float>(9, 1.0f)), Ord::Less},
      {Value::blob("\x01\x02"), Value::blob("\x01"), Ord::Less},  // "[1, 2]" before "[1]": "," < "]"
      {Value::toast(ToastRef{2, 0}), Value::toast(ToastRef{10, 0}), Ord::Greater},
      {Value::array({I(1)}), T("["), Ord::Greater},
  };
  for (const auto& c : kCases) {
    const std::string what = value_debug_text(c.a) + " vs " + value_debug_text(c.b);
    EXPECT_EQ(ord(compare_values(c.a, c.b)), c.expect) << what;
    // Swapping the operands must mirror Less and Greater and leave Equal alone.
    const Ord swapped = c.expect == Ord::Less ? Ord::Greater : c.expect == Ord::Greater ? Ord::Less : c.expect;
    EXPECT_EQ(ord(compare_values(c.b, c.a)), swapped) << what << " (swapped)";
  }
}

TEST(CompareValues, MixedListSortsSafelyWithTheMergeSort) {
  std::vector<Value> items;
  for (int i = 0; i < 300; ++i) {
    switch (i % 6) {
      case 0: items.push_back(F(kNaN)); break;
      case 1: items.push_back(I(i * 7 % 50)); break;
      case 2: items.push_back(F(i * 0.37)); break;
      case 3: items.push_back(T(std::to_string(i % 13))); break;
      // Here i % 12 is either 4 or 10, so the two lengths sort by text as "vec[10]" before
      // "vec[4]".
      case 4: items.push_back(Value::vector(std::vector<float>(i % 12, 0.5f))); break;
      default: items.push_back(N()); break;
    }
  }
  // NaN ties break transitivity, so this is no strict weak order; std::sort would have undefined
  // behaviour with it.
  stable_merge_sort(items, [](const Value& a, const Value& b) { return compare_values(a, b) < 0; });
  // One item in six is null, so 300 items hold 50 of them. The order of the rest is not asserted.
  ASSERT_EQ(items.size(), 300u);
  // Nulls, which compare consistently with everything, all come first.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(items[i].is_null()) << i;
}

TEST(NumberGrammars, IntegerTexts) {
  struct Case {
    const char* text;
    std::optional<int64_t> expect;
  };
  // The grammar is one optional sign and then ASCII digits to the end, with leading zeros allowed.
  // The int64 minimum must parse although its magnitude, 9223372036854775808, does not fit as a
  // positive number, so parsing first and negating afterwards would overflow.
  const Case kCases[] = {
      {"0", 0},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"٣", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : kCases) EXPECT_EQ(parse_i64_text(c.text), c.expect) << "«" << c.text << "»";
}

TEST(NumberGrammars, DoubleTexts) {
  struct Case {
    const char* text;
    std::optional<double> expect;
  };
  // A digit is needed on at least one side of the point, and after an "e". Being out of range is
  // not a syntax error: "1e400" becomes infinity and "1e-400" becomes zero. A zero mantissa stays
  // zero whatever its exponent, as in "0e999999".
  const Case kCases[] = {
      {"1.5", 1.5},
      {"-1.5", -1.5},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"-.5e1", -5.0},
      {"1.5e0", 1.5},
      {"15E-1", 1.5},
      {"1e+2", 100.0},
      {"007", 7.0},
      {"0.30000000000000004", 0.30000000000000004},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INF", kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"123456789e99999999999", kInf},
      {"1e-400", 0.0},
      {"0.000000000000000000001e-400", 0.0},
      {"0e999999", 0.0},
      {".", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.5 ", std::nullopt},
      {" 1.5", std::nullopt},
      {"1,5", std::nullopt},
      {"0x1p3", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
      {"+-1", std::nullopt},
      {"1..5", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parse_f64_text(c.text), c.expect) << "«" << c.text << "»";
  }
  // NaN never equals itself, so these texts cannot sit in the table, whose check uses equality.
  for (const char* nan_text : {"nan", "NaN", "-NAN", "+nan"}) {
    const auto d = parse_f64_text(nan_text);
    ASSERT_TRUE(d.has_value()) << nan_text;
    EXPECT_TRUE(std::isnan(*d)) << nan_text;
  }
}

}  // namespace
}  // namespace zok
