/*
 * Turns values into index key bytes and back. Single keys carry no kind, so one decoder infers it
 * from the length and a hint, while the other is told it and rejects bytes that do not fit.
 * Composite keys prefix the length of each part and run the single-value encoder or decoder on it.
 * Decoders return none on malformed input, and a bad part fails the whole composite key.
 */
#include "types/key.h"

#include "types/utf8.h"

#include <bit>

namespace zok {
namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

void put_be64(std::string& out, uint64_t v) {
  char b[kNumericKeyWidth];
  for (std::size_t i = 0; i < kNumericKeyWidth; ++i) {
    b[i] = static_cast<char>(v >> (8 * (kNumericKeyWidth - 1 - i)));
  }
  out.append(b, kNumericKeyWidth);
}

uint64_t load_be64(const char* p) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < kNumericKeyWidth; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Text keys come back only when they could not be mistaken for binary data:
// valid UTF-8 without C0 or C1 controls (DEL included).
bool clean_text(std::string_view bytes) {
  if (!utf8_valid(bytes)) return false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[pos]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) return false;
      ++pos;
      continue;
    }
    // C1 controls take two bytes in UTF-8, so the test needs the decoded code point; utf8_next
    // also moves pos on.
    const char32_t c = utf8_next(bytes, pos);
    if (c >= 0x80 && c <= 0x9F) return false;
  }
  return true;
}

}  // namespace

void encode_key_into(const Value& value, std::string& out) {
  switch (value.tag()) {
    case ValueTag::Null: return;
    case ValueTag::Bool: put_u8(out, *value.get_if<bool>() ? 1 : 0); return;
    case ValueTag::Int64:
      // Flipping the sign bit puts negatives first: -1 becomes 7F FF .. FF, just below 0 as 80 00
      // .. 00.
      put_be64(out, static_cast<uint64_t>(*value.get_if<int64_t>()) ^ kSignBit);
      return;
    case ValueTag::Float64: {
      const uint64_t bits = std::bit_cast<uint64_t>(*value.get_if<double>());
      // Inverting all bits reverses the order of negatives, whose larger magnitudes must sort
      // lower: -1.0 (BF F0 ..) becomes 40 0F FF .., below 1.0 as BF F0 00 ...
      put_be64(out, (bits & kSignBit) ? ~bits : (bits | kSignBit));
      return;
    }
    case ValueTag::Text: out.append(*value.get_if<std::string>()); return;
    default: value_debug_text_into(value, out); return;
  }
}

std::string encode_key(const Value& value) {
  std::string out;
  encode_key_into(value, out);
  return out;
}

std::optional<Value> decode_key(std::string_view bytes, const Value* hint) {
  if (bytes.size() == kNumericKeyWidth) {
    const uint64_t k = load_be64(bytes.data());
    if (hint != nullptr && hint->tag() == ValueTag::Float64) {
      // A set top bit marks a value that was not negative, so only that bit is cleared; otherwise
      // all bits are inverted back.
      const uint64_t bits = (k & kSignBit) ? (k & ~kSignBit) : ~k;
      return Value::float64(std::bit_cast<double>(bits));
    }
    return Value::int64(static_cast<int64_t>(k ^ kSignBit));
  }
  if (bytes.size() == 1 && static_cast<uint8_t>(bytes[0]) <= 1) return Value::boolean(bytes[0] == 1);
  if (bytes.empty()) return Value::null();
  if (!clean_text(bytes)) return std::nullopt;
  return Value::text(std::string(bytes));
}

std::optional<Value> decode_key_as(std::string_view bytes, ValueTag kind) {
  if (bytes.empty()) return Value::null();
  switch (kind) {
    case ValueTag::Int64:
    case ValueTag::Float64: {
      if (bytes.size() != kNumericKeyWidth) return std::nullopt;
      // Only the hint's tag is read, so the zero is arbitrary.
      const Value hint = kind == ValueTag::Float64 ? Value::float64(0) : Value::int64(0);
      return decode_key(bytes, &hint);
    }
    case ValueTag::Bool:
      if (bytes.size() != 1 || static_cast<uint8_t>(bytes[0]) > 1) return std::nullopt;
      return Value::boolean(bytes[0] == 1);
    case ValueTag::Text:
      if (!utf8_valid(bytes)) return std::nullopt;
      return Value::text(std::string(bytes));
    default: return std::nullopt;
  }
}

std::string encode_composite_key(std::span<const Value> values) {
  std::string out;
  for (const auto& v : values) {
    // An offset, not a pointer, because appending the part may reallocate the string. Text "ab"
    // gives 02 00 00 00 61 62, and Null gives four zero bytes.
    const std::size_t at = out.size();
    out.append(kCompositeLenWidth, '\0');
    encode_key_into(v, out);
    store_u32(out.data() + at, static_cast<uint32_t>(out.size() - at - kCompositeLenWidth));
  }
  return out;
}

std::optional<std::vector<Value>> decode_composite_key(std::string_view bytes) {
  std::vector<Value> parts;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < kCompositeLenWidth) return std::nullopt;
    const std::size_t len = load_u32(bytes.data() + pos);
    pos += kCompositeLenWidth;
    // Comparing with the bytes left avoids a sum that could overflow.
    if (bytes.size() - pos < len) return std::nullopt;
    auto part = decode_key(bytes.substr(pos, len));
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
    pos += len;
  }
  return parts;
}

std::optional<std::vector<Value>> decode_composite_key_as(std::string_view bytes,
                                                          std::span<const ValueTag> kinds) {
  std::vector<Value> parts;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // The count check also keeps the kinds index below in range.
    if (parts.size() == kinds.size() || bytes.size() - pos < kCompositeLenWidth) return std::nullopt;
    const uint32_t len = load_u32(bytes.data() + pos);
    pos += kCompositeLenWidth;
    if (len > bytes.size() - pos) return std::nullopt;
    auto part = decode_key_as(bytes.substr(pos, len), kinds[parts.size()]);
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
    pos += len;
  }
  // Too few parts are invalid too, so empty bytes pass only when no kinds are given.
  if (parts.size() != kinds.size()) return std::nullopt;
  return parts;
}

}  // namespace zok
