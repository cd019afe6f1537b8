// Order-preserving index keys.
//
// Key bytes of one value (compared as unsigned bytes, shorter first):
//   Null      empty
//   Bool      1 byte: 01 true, 00 false
//   Int64     8 bytes big-endian, sign bit flipped
//   Float64   8 bytes big-endian: negative -> all bits inverted,
//             otherwise the sign bit set
//   Text      the UTF-8 bytes as they are
//   others    the UTF-8 bytes of the debug text
// Within Int64, within Float64 and within Text keys the byte order is the
// value order (-0.0 just below 0.0); across kinds it means nothing.
//
// Composite key: per part, u32 little-endian length of the part's key, then
// the key bytes. The empty list is the empty key.
//
// Key bytes do not carry the kind: decode_key decides by length (8 bytes: a
// number, Int64 unless the hint is a Float64; 1 byte 00/01: Bool; empty:
// Null; otherwise Text when it is clean UTF-8 without control characters).
#pragma once

#include "types/value.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

inline constexpr std::size_t kNumericKeyWidth = 8;
inline constexpr std::size_t kCompositeLenWidth = 4;

std::string encode_key(const Value& value);
void encode_key_into(const Value& value, std::string& out);

// `hint`: the value the key is compared with, when the caller knows it; only
// a Float64 hint changes the outcome (8 bytes read as a double).
std::optional<Value> decode_key(std::string_view bytes, const Value* hint = nullptr);
// Decoding by the key's declared kind, for callers that know the field's
// type: Int64 and Float64 from 8 bytes, Bool from one byte 00/01, Text from
// valid UTF-8; empty bytes are Null whatever the kind. Anything else
// (another length, another kind) is invalid.
std::optional<Value> decode_key_as(std::string_view bytes, ValueTag kind);

std::string encode_composite_key(std::span<const Value> values);
std::optional<std::vector<Value>> decode_composite_key(std::string_view bytes);

// decode_key_as for each part of a composite key: one kind per part; a part count other than the kinds' is invalid.
std::optional<std::vector<Value>> decode_composite_key_as(std::string_view bytes,
                                                          std::span<const ValueTag> kinds);

}  // namespace zok
