// Value: the one tagged value type of the engine, with its binary encoding.
//
// Binary form (all integers little-endian):
//   tag 0 Null      nothing                      (1 byte)
//   tag 1 Bool      u8 1/0                       (2 bytes)
//   tag 2 Int64     i64                          (9 bytes)
//   tag 3 Float64   8 bytes of the double        (9 bytes)
//   tag 4 Text      u32 n, n bytes UTF-8
//   tag 5 Blob      u32 n, n bytes
//   tag 6 Array     u32 count, each element's encoding
//   tag 7 Document  u32 count, per entry u16 k, k key bytes, value encoding
//   tag 8 Vector    u32 n, n f32
//   tag 10 Toast    u32 first_page, u32 total_len (9 bytes)
// Tag 9 is the in-memory tag of Toast and is never written.
//
// Decoding never trusts a length or count beyond the bytes present, and
// refuses Array/Document nesting deeper than kMaxValueNesting (TooDeep), so a
// damaged record cannot make the reader allocate wildly or overflow the stack.
// The encoder has no error path: a value that does not fit the widths above
// (u32 lengths and counts, u16 Document keys) or nests deeper than
// kMaxValueNesting is a broken invariant (fatal) rather than a record that
// would never read back. Whoever stores values from outside the engine checks
// `value_fits_encoding` first and refuses the rest.
#pragma once

#include "types/bytes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zok {

// Reference to a value stored out of line (a chain of chunk pages).
struct ToastRef {
  uint32_t first_page = 0;
  uint32_t total_len = 0;
  friend bool operator==(const ToastRef&, const ToastRef&) = default;
};

// Hash for Row keys, seeded once per process at random so that no caller can
// rely on an iteration order. Transparent: a Row can be searched with a
// std::string_view without building a std::string.
struct RowKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept;
};

}  // namespace zok

#if defined(__GLIBCXX__)
// Have the map store each key's hash in its node: inserting at the head of a
// bucket, rehashing and lookups then reuse it instead of hashing keys again.
template <>
struct std::__is_fast_hash<zok::RowKeyHash> : std::false_type {};
#endif

namespace zok {

struct Value;
// A row: field name -> value, iteration order unspecified.
using Row = std::unordered_map<std::string, Value, RowKeyHash, std::equal_to<>>;

struct Blob {
  std::string bytes;  // raw bytes (see types/bytes.h)
  friend bool operator==(const Blob&, const Blob&) = default;
};

enum class ValueTag : uint8_t {
  Null = 0,
  Bool = 1,
  Int64 = 2,
  Float64 = 3,
  Text = 4,
  Blob = 5,
  Array = 6,
  Document = 7,
  Vector = 8,
  Toast = 9,
};

struct Value {
  using Array = std::vector<Value>;
  using Document = Row;
  using Vector = std::vector<float>;
  // Alternative index == ValueTag.
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, Blob, Array,
                               Document, Vector, ToastRef>;
  Storage v;

  Value() = default;
  template <typename T>
    requires std::is_constructible_v<Storage, T&&> && (!std::is_same_v<std::decay_t<T>, Value>)
  explicit Value(T&& x) : v(std::forward<T>(x)) {}

  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(b); }
  static Value int64(int64_t i) { return Value(i); }
  static Value float64(double d) { return Value(d); }
  static Value text(std::string s) { return Value(std::move(s)); }
  static Value blob(std::string b) { return Value(Blob{std::move(b)}); }
  static Value array(Array a) { return Value(std::move(a)); }
  static Value document(Document d) { return Value(std::move(d)); }
  static Value vector(Vector f) { return Value(std::move(f)); }
  static Value toast(ToastRef r) { return Value(r); }

  ValueTag tag() const { return static_cast<ValueTag>(v.index()); }
  bool is_null() const { return v.index() == 0; }

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&v); }
};

// Deepest Array/Document nesting the decoder accepts; the outermost container
// is level 1. Well above what the engine writes (the JSON boundary allows 127
// levels inside a row), far below what would strain the stack.
inline constexpr int kMaxValueNesting = 256;

// Why a stored value could not be read back. Carries no message: a value
// that does not decode reads as no value. TooDeep: containers nested beyond
// kMaxValueNesting.
struct ValueDecodeError {
  enum class Kind { ShortInput, BadUtf8, UnknownTag, TooDeep };
  Kind kind;
  uint8_t tag = 0;  // the offending byte for UnknownTag
  friend bool operator==(const ValueDecodeError&, const ValueDecodeError&) = default;
};

struct DecodedValue {
  Value value;
  std::size_t used = 0;
};

Value value_clone(const Value& value);
inline Value value_clone_deep(const Value& value) { return value_clone(value); }
bool value_eq(const Value& a, const Value& b);
inline bool value_eq_strict(const Value& a, const Value& b) { return value_eq(a, b); }

std::string value_debug_text(const Value& value);
void value_debug_text_into(const Value& value, std::string& out);
std::string value_display_text(const Value& value);

// Float forms of the texts above: shortest digits that read back exactly.
// Debug: 1.0, 0.0001, 1e16, 1.5e-7, NaN, inf. Display: 1, 1.5, 0.0000001,
// 1 followed by 21 zeros for 1e21, NaN, inf.
std::string f64_debug_text(double d);
std::string f32_debug_text(float f);
std::string f64_display_text(double d);

// Text in double quotes with the escapes of the debug text.
void quoted_text_into(std::string_view text, std::string& out);

// True when every length, count and key of `value` fits the binary form.
bool value_fits_encoding(const Value& value);
// The first field of a row (a record's top-level document) whose name or
// value the record format cannot hold, or null. The field values sit one
// level down in the record, which the nesting limit counts.
const std::string* first_unencodable_field(const Row& row);
std::size_t encoded_value_size(const Value& value);

void encode_value_into(const Value& value, std::string& out);
std::string encode_value(const Value& value);
std::variant<DecodedValue, ValueDecodeError> decode_value(std::string_view bytes);
std::string encode_row(const Row& row);
void encode_row_into(const Row& row, std::string& out);
std::optional<Row> decode_row(std::string_view bytes);
std::optional<std::vector<float>> value_to_f32_vec(const Value& value);

}  // namespace zok
