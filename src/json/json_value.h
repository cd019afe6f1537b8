// The generic JSON value that the reader produces and the writer consumes.
//
// A number is held in exactly one of three forms: unsigned 64-bit (every
// non-negative integer literal that fits), signed 64-bit (negative integers
// only) and 64-bit float (everything else). An object keeps its members in
// ascending byte order of their keys, each key once, so that lookups are a
// binary search and the writer prints sorted keys without sorting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zok {

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;

// Members in ascending byte order of their keys, no key twice.
class JsonObject {
 public:
  using const_iterator = std::vector<JsonMember>::const_iterator;

  // Defined below JsonMember, which must be complete for them.
  JsonObject();
  JsonObject(const JsonObject&);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(const JsonObject&);
  JsonObject& operator=(JsonObject&&) noexcept;
  ~JsonObject();
  // Takes members in any order; a repeated key keeps its last value.
  explicit JsonObject(std::vector<JsonMember> members);
  // Takes members already in strictly ascending key order (the reader's case).
  static JsonObject from_sorted(std::vector<JsonMember> members);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  const JsonMember& operator[](std::size_t i) const;

  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  // Replaces the value of a present key. Inserting keeps the vector sorted,
  // so build a large object from a member list with the constructor instead.
  JsonValue& insert_or_assign(std::string key, JsonValue value);

  friend bool operator==(const JsonObject&, const JsonObject&);

 private:
  std::vector<JsonMember> members_;
};

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  // Alternative index == Kind.
  using Storage =
      std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject>;

  JsonValue() = default;
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(std::in_place_index<1>, b); }
  static JsonValue unsigned_int(uint64_t u) { return JsonValue(std::in_place_index<2>, u); }
  // Negative values take the signed form, all others the unsigned one.
  static JsonValue integer(int64_t i) {
    return i < 0 ? JsonValue(std::in_place_index<3>, i)
                 : unsigned_int(static_cast<uint64_t>(i));
  }
  static JsonValue float64(double d) { return JsonValue(std::in_place_index<4>, d); }
  static JsonValue string(std::string s) {
    return JsonValue(std::in_place_index<5>, std::move(s));
  }
  static JsonValue array(JsonArray a) { return JsonValue(std::in_place_index<6>, std::move(a)); }
  static JsonValue object(JsonObject o) {
    return JsonValue(std::in_place_index<7>, std::move(o));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float;
  }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Each returns null when the value is of another kind.
  const bool* as_bool() const { return std::get_if<1>(&v_); }
  const uint64_t* as_unsigned() const { return std::get_if<2>(&v_); }
  const int64_t* as_signed() const { return std::get_if<3>(&v_); }
  const double* as_float() const { return std::get_if<4>(&v_); }
  const std::string* as_string() const { return std::get_if<5>(&v_); }
  const JsonArray* as_array() const { return std::get_if<6>(&v_); }
  JsonArray* as_array() { return std::get_if<6>(&v_); }
  const JsonObject* as_object() const { return std::get_if<7>(&v_); }
  JsonObject* as_object() { return std::get_if<7>(&v_); }

  // Member lookup; null when this is not an object or has no such key.
  const JsonValue* find(std::string_view key) const;

  const Storage& storage() const { return v_; }

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  // Builds the alternative in place: no variant is moved, which also keeps
  // GCC 12 from a false "may be used uninitialized" on the moved vector.
  template <std::size_t I, class... Args>
  explicit JsonValue(std::in_place_index_t<I> at, Args&&... args) : v_(at, std::forward<Args>(args)...) {}
  Storage v_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline JsonObject::JsonObject() = default;
inline JsonObject::JsonObject(const JsonObject&) = default;
inline JsonObject::JsonObject(JsonObject&&) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject&) = default;
inline JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
inline JsonObject::~JsonObject() = default;

inline JsonObject JsonObject::from_sorted(std::vector<JsonMember> members) {
  JsonObject o;
  o.members_ = std::move(members);
  return o;
}
inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }
inline const JsonMember& JsonObject::operator[](std::size_t i) const { return members_[i]; }
inline bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

inline const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonObject* o = as_object();
  return o ? o->find(key) : nullptr;
}

// Brings members into ascending key order in place, keeping the last of each
// repeated key. Stable and allocation-free for small objects.
void sort_json_members(std::vector<JsonMember>& members);

}  // namespace zok
