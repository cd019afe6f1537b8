// One pass over the text with an explicit stack of open containers, so that
// no input can recurse. The elements of every open array (and the members of
// every open object) wait on one shared stack and move into an exactly sized
// vector when their container closes; strings are copied once, straight from
// the input when they hold no escape. Line and column are worked out only
// when reading fails.
#include "json/json_reader.h"

#include "json/json_scan.h"
#include "types/merge_sort.h"
#include "types/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace zok {

namespace {

enum class ReadError {
  EofValue,
  EofList,
  EofObject,
  EofString,
  ExpectedValue,
  ExpectedIdent,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedColon,
  KeyMustBeString,
  TrailingComma,
  TrailingCharacters,
  InvalidNumber,
  NumberOutOfRange,
  InvalidEscape,
  ControlCharacter,
  LoneLeadingSurrogate,
  UnexpectedEndOfHexEscape,
  RecursionLimit,
};

const char* describe(ReadError e) {
  switch (e) {
    case ReadError::EofValue: return "EOF while parsing a value";
    case ReadError::EofList: return "EOF while parsing a list";
    case ReadError::EofObject: return "EOF while parsing an object";
    case ReadError::EofString: return "EOF while parsing a string";
    case ReadError::ExpectedValue: return "expected value";
    case ReadError::ExpectedIdent: return "expected ident";
    case ReadError::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ReadError::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ReadError::ExpectedColon: return "expected `:`";
    case ReadError::KeyMustBeString: return "key must be a string";
    case ReadError::TrailingComma: return "trailing comma";
    case ReadError::TrailingCharacters: return "trailing characters";
    case ReadError::InvalidNumber: return "invalid number";
    case ReadError::NumberOutOfRange: return "number out of range";
    case ReadError::InvalidEscape: return "invalid escape";
    case ReadError::ControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ReadError::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case ReadError::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case ReadError::RecursionLimit: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// Bytes a string may hold as they are, without a closer look.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlainByte = make_plain_table();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at p (non-ASCII lead byte), or the
// negated length of its maximal ill-formed prefix, which one U+FFFD replaces.
int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c0 = p[0];
  if (c0 < 0xC2) return -1;
  if (c0 < 0xE0) return (p + 1 < end && is_continuation(p[1])) ? 2 : -1;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  int len = 0;
  if (c0 < 0xF0) {
    len = 3;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 < 0xF5) {
    len = 4;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  if (!(p + 1 < end && p[1] >= lo && p[1] <= hi)) return -1;
  for (int i = 2; i < len; ++i) {
    if (!(p + i < end && is_continuation(p[i]))) return -i;
  }
  return len;
}

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Decimal exponent of the first significant digit of a well-formed number
// literal that is not zero; decides whether an out-of-range literal
// overflowed (>= 0) or only underflowed to zero (< 0).
int64_t leading_exponent(const char* p, const char* end) {
  if (*p == '-') ++p;
  int64_t int_digits = 0;
  bool seen_nonzero = false;
  for (; p < end && is_digit(*p); ++p) {
    if (*p != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  int64_t base = int_digits - 1;
  if (p < end && *p == '.') {
    ++p;
    int64_t zeros = 0;
    for (; p < end && is_digit(*p); ++p) {
      if (!seen_nonzero) {
        if (*p == '0') {
          ++zeros;
        } else {
          seen_nonzero = true;
          base = -(zeros + 1);
        }
      }
    }
  }
  int64_t exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    constexpr int64_t kSaturate = int64_t{1} << 40;
    for (; p < end && is_digit(*p); ++p) exp = std::min(kSaturate, exp * 10 + (*p - '0'));
    if (neg) exp = -exp;
  }
  return base + exp;
}

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<JsonValue> run();

 private:
  struct Frame {
    bool is_object = false;
    bool sorted = true;     // keys so far strictly ascending
    std::size_t start = 0;  // first slot of this container on its stack
  };

  bool fail(ReadError e, const char* at) {
    error_ = e;
    error_at_ = at;
    return false;
  }
  std::unexpected<EngineError> failure() const;

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool open_container(bool is_object);
  bool begin_member();
  bool parse_string(std::string& out);
  bool parse_escape();
  bool parse_hex4(uint32_t& v);
  bool parse_number(JsonValue& out);
  bool parse_ident(std::string_view word);
  JsonValue& next_slot();
  JsonValue& closed_slot();
  void close_array();
  void close_object();

  const char* begin_;
  const char* p_;
  const char* end_;
  ReadError error_ = ReadError::ExpectedValue;
  const char* error_at_ = nullptr;

  std::array<Frame, kJsonMaxDepth> frames_{};
  std::size_t depth_ = 0;
  std::vector<JsonValue> values_;    // elements of the open arrays
  std::vector<JsonMember> members_;  // members of the open objects, last one pending
  std::string scratch_;              // strings with escapes are assembled here
  std::vector<uint32_t> order_;      // sort order of an object's members
  JsonValue root_;
};

std::unexpected<EngineError> Reader::failure() const {
  // The column counts up to and including the offending byte; at the end of
  // the input there is none, and the last line's length is reported. The
  // line start is looked for before the offending byte, so that an offending
  // line feed belongs to the line it ends.
  const char* at = error_at_ < end_ ? error_at_ : end_;
  const char* upto = error_at_ < end_ ? error_at_ + 1 : end_;
  const char* line_start = begin_;
  for (const char* q = at; q > begin_; --q) {
    if (q[-1] == '\n') {
      line_start = q;
      break;
    }
  }
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(begin_, line_start, '\n'));
  const std::size_t column = static_cast<std::size_t>(upto - line_start);
  return make_error(ErrorKind::InvalidInput,
                    fmt::format("{} at line {} column {}", describe(error_), line, column));
}

bool Reader::open_container(bool is_object) {
  if (depth_ == frames_.size()) return fail(ReadError::RecursionLimit, p_);
  if (depth_ > 0 && !frames_[depth_ - 1].is_object) values_.emplace_back();
  frames_[depth_++] = Frame{is_object, true, is_object ? members_.size() : values_.size()};
  ++p_;
  return true;
}

// At the opening quote of a key: reads the key and its colon.
bool Reader::begin_member() {
  ++p_;
  Frame& f = frames_[depth_ - 1];
  members_.emplace_back();
  if (!parse_string(members_.back().key)) return false;
  if (members_.size() - 1 > f.start && f.sorted) {
    f.sorted = members_[members_.size() - 2].key < members_.back().key;
  }
  skip_ws();
  if (p_ == end_) return fail(ReadError::EofObject, end_);
  if (*p_ != ':') return fail(ReadError::ExpectedColon, p_);
  ++p_;
  return true;
}

void Reader::close_array() {
  const auto start = values_.begin() + static_cast<std::ptrdiff_t>(frames_[depth_ - 1].start);
  JsonArray elements(std::make_move_iterator(start), std::make_move_iterator(values_.end()));
  values_.erase(start, values_.end());
  --depth_;
  closed_slot() = JsonValue::array(std::move(elements));
}

void Reader::close_object() {
  const Frame& f = frames_[depth_ - 1];
  const std::size_t n = members_.size() - f.start;
  JsonMember* first = members_.data() + f.start;
  std::vector<JsonMember> members;
  members.reserve(n);
  if (f.sorted) {
    for (std::size_t i = 0; i < n; ++i) members.push_back(std::move(first[i]));
  } else {
    // Sort positions rather than members, so that each member moves once;
    // stable, so that of a repeated key the last one is the one kept.
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(i);
    const auto key_less = [first](uint32_t a, uint32_t b) { return first[a].key < first[b].key; };
    stable_merge_sort(order_, key_less);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && first[order_[i + 1]].key == first[order_[i]].key) continue;
      members.push_back(std::move(first[order_[i]]));
    }
  }
  members_.resize(f.start);
  --depth_;
  closed_slot() = JsonValue::object(JsonObject::from_sorted(std::move(members)));
}

// Where the next value goes: a new element of the innermost open array (its
// place taken now keeps the order when the value is a container), the
// pending member of the innermost open object, or the root.
JsonValue& Reader::next_slot() {
  if (depth_ == 0) return root_;
  if (frames_[depth_ - 1].is_object) return members_.back().value;
  return values_.emplace_back();
}

// The slot of a container that has just been closed (its frame popped).
JsonValue& Reader::closed_slot() {
  if (depth_ == 0) return root_;
  if (frames_[depth_ - 1].is_object) return members_.back().value;
  return values_.back();
}

Result<JsonValue> Reader::run() {
  for (;;) {
    // A value is expected here.
    skip_ws();
    if (p_ == end_) {
      fail(ReadError::EofValue, end_);
      return failure();
    }
    switch (*p_) {
      case '[':
        if (!open_container(false)) return failure();
        skip_ws();
        if (p_ == end_) {
          fail(ReadError::EofList, end_);
          return failure();
        }
        if (*p_ != ']') continue;  // the first element follows
        ++p_;
        close_array();
        break;
      case '{':
        if (!open_container(true)) return failure();
        skip_ws();
        if (p_ == end_) {
          fail(ReadError::EofObject, end_);
          return failure();
        }
        if (*p_ == '"') {
          if (!begin_member()) return failure();
          continue;  // the member's value follows
        }
        if (*p_ != '}') {
          fail(ReadError::KeyMustBeString, p_);
          return failure();
        }
        ++p_;
        close_object();
        break;
      case '"': {
        ++p_;
        std::string s;
        if (!parse_string(s)) return failure();
        next_slot() = JsonValue::string(std::move(s));
        break;
      }
      case 't':
        if (!parse_ident("true")) return failure();
        next_slot() = JsonValue::boolean(true);
        break;
      case 'f':
        if (!parse_ident("false")) return failure();
        next_slot() = JsonValue::boolean(false);
        break;
      case 'n':
        if (!parse_ident("null")) return failure();
        next_slot();
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!parse_number(next_slot())) return failure();
        break;
      default:
        fail(ReadError::ExpectedValue, p_);
        return failure();
    }

    // A value is complete and in its place: close every container that ends
    // right after it, until another value is expected.
    for (;;) {
      skip_ws();
      if (depth_ == 0) {
        if (p_ != end_) {
          fail(ReadError::TrailingCharacters, p_);
          return failure();
        }
        return std::move(root_);
      }
      const bool is_object = frames_[depth_ - 1].is_object;
      if (p_ == end_) {
        fail(is_object ? ReadError::EofObject : ReadError::EofList, end_);
        return failure();
      }
      const char close = is_object ? '}' : ']';
      if (*p_ == close) {
        ++p_;
        if (is_object) {
          close_object();
        } else {
          close_array();
        }
        continue;
      }
      if (*p_ != ',') {
        fail(is_object ? ReadError::ExpectedObjectCommaOrEnd : ReadError::ExpectedListCommaOrEnd, p_);
        return failure();
      }
      ++p_;
      skip_ws();
      if (p_ == end_) {
        fail(ReadError::EofValue, end_);
        return failure();
      }
      if (*p_ == close) {
        fail(ReadError::TrailingComma, p_);
        return failure();
      }
      if (is_object) {
        if (*p_ != '"') {
          fail(ReadError::KeyMustBeString, p_);
          return failure();
        }
        if (!begin_member()) return failure();
      }
      break;
    }
  }
}

// After the opening quote; leaves p_ after the closing one.
bool Reader::parse_string(std::string& out) {
  const char* segment = p_;  // input bytes not yet copied
  bool assembled = false;    // escapes or replacements went to scratch_
  for (;;) {
    while (end_ - p_ >= 8) {
      uint64_t word;
      std::memcpy(&word, p_, sizeof word);
      if (word_has_special_or_non_ascii(word)) break;
      p_ += 8;
    }
    while (p_ < end_ && kPlainByte[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) return fail(ReadError::EofString, end_);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') break;
    if (c == '\\') {
      if (!assembled) {
        scratch_.clear();
        assembled = true;
      }
      scratch_.append(segment, p_);
      if (!parse_escape()) return false;
      segment = p_;
      continue;
    }
    if (c < 0x20) return fail(ReadError::ControlCharacter, p_);
    const int n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                reinterpret_cast<const unsigned char*>(end_));
    if (n > 0) {
      p_ += n;
      continue;
    }
    if (!assembled) {
      scratch_.clear();
      assembled = true;
    }
    scratch_.append(segment, p_);
    scratch_.append(kReplacementChar);
    p_ += -n;
    segment = p_;
  }
  if (assembled) {
    scratch_.append(segment, p_);
    out.assign(scratch_);
  } else {
    out.assign(segment, p_);
  }
  ++p_;
  return true;
}

bool Reader::parse_hex4(uint32_t& v) {
  v = 0;
  for (int i = 0; i < 4; ++i, ++p_) {
    if (p_ == end_) return fail(ReadError::EofString, end_);
    const int h = hex_value(*p_);
    if (h < 0) return fail(ReadError::InvalidEscape, p_);
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return true;
}

// At a backslash inside a string; appends the escaped character to scratch_.
bool Reader::parse_escape() {
  ++p_;
  if (p_ == end_) return fail(ReadError::EofString, end_);
  char c = *p_;
  switch (c) {
    case '"': case '\\': case '/': break;
    case 'b': c = '\b'; break;
    case 'f': c = '\f'; break;
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'u': {
      ++p_;
      uint32_t first = 0;
      if (!parse_hex4(first)) return false;
      if (first >= 0xDC00 && first <= 0xDFFF) return fail(ReadError::LoneLeadingSurrogate, p_ - 1);
      uint32_t cp = first;
      if (first >= 0xD800 && first <= 0xDBFF) {
        for (char expected : {'\\', 'u'}) {
          if (p_ == end_) return fail(ReadError::EofString, end_);
          if (*p_ != expected) return fail(ReadError::UnexpectedEndOfHexEscape, p_);
          ++p_;
        }
        uint32_t second = 0;
        if (!parse_hex4(second)) return false;
        if (second < 0xDC00 || second > 0xDFFF) {
          return fail(ReadError::LoneLeadingSurrogate, p_ - 1);
        }
        cp = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
      }
      append_utf8(scratch_, static_cast<char32_t>(cp));
      return true;
    }
    default:
      return fail(ReadError::InvalidEscape, p_);
  }
  scratch_.push_back(c);
  ++p_;
  return true;
}

// At the first letter of true, false or null.
bool Reader::parse_ident(std::string_view word) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    const char* q = p_ + i;
    if (q == end_) return fail(ReadError::EofValue, end_);
    if (*q != word[i]) return fail(ReadError::ExpectedIdent, q);
  }
  p_ += word.size();
  return true;
}

bool Reader::parse_number(JsonValue& out) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return fail(ReadError::InvalidNumber, end_);
  if (!is_digit(*p_)) return fail(ReadError::InvalidNumber, p_);

  uint64_t magnitude = 0;
  bool too_long = false;  // beyond 64 bits: read as a float
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) return fail(ReadError::InvalidNumber, p_);
  } else {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (; p_ < end_ && is_digit(*p_); ++p_) {
      const auto d = static_cast<uint64_t>(*p_ - '0');
      if (magnitude > (kMax - d) / 10) {
        too_long = true;
      } else if (!too_long) {
        magnitude = magnitude * 10 + d;
      }
    }
  }

  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return fail(ReadError::InvalidNumber, end_);
    if (!is_digit(*p_)) return fail(ReadError::InvalidNumber, p_);
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail(ReadError::InvalidNumber, end_);
    if (!is_digit(*p_)) return fail(ReadError::InvalidNumber, p_);
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }

  if (!is_float && !too_long) {
    if (!negative) {
      out = JsonValue::unsigned_int(magnitude);
      return true;
    }
    // "-0" is not negative, and below the signed range there is no integer
    // form: both read as floats.
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (magnitude != 0 && magnitude <= kMinMagnitude) {
      out = JsonValue::integer(static_cast<int64_t>(0 - magnitude));
      return true;
    }
  }

  double d = 0;
  const auto r = std::from_chars(start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (leading_exponent(start, p_) >= 0) return fail(ReadError::NumberOutOfRange, p_ - 1);
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != p_) {
    return fail(ReadError::InvalidNumber, start);  // unreachable after the checks above
  }
  out = JsonValue::float64(d);
  return true;
}

}  // namespace

Result<JsonValue> read_json(std::string_view text) { return Reader(text).run(); }

}  // namespace zok
