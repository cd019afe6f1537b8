// Value: copy, strict equality, the binary codec and the f32 view.
// The byte layout is in value.h.
#include "types/value.h"

#include "types/fatal.h"
#include "types/utf8.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <random>

namespace zok {
namespace {

constexpr uint8_t kTagNull = 0;
constexpr uint8_t kTagBool = 1;
constexpr uint8_t kTagInt64 = 2;
constexpr uint8_t kTagFloat64 = 3;
constexpr uint8_t kTagText = 4;
constexpr uint8_t kTagBlob = 5;
constexpr uint8_t kTagArray = 6;
constexpr uint8_t kTagDocument = 7;
constexpr uint8_t kTagVector = 8;
// In memory Toast is alternative 9; on disk it is written as 10.
constexpr uint8_t kTagToastStored = 10;

constexpr std::size_t kLenWidth = 4;      // u32 length or count
constexpr std::size_t kKeyLenWidth = 2;   // u16 Document key length
constexpr std::size_t kScalarWidth = 8;   // i64 / f64
constexpr std::size_t kF32Width = 4;
constexpr std::size_t kToastWidth = 8;    // u32 first_page + u32 total_len
constexpr uint64_t kMaxLen = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxKeyLen = std::numeric_limits<uint16_t>::max();
// The smallest Document entry: empty key (u16 length) and a Null value.
constexpr std::size_t kMinEntryBytes = kKeyLenWidth + 1;
// Most elements or entries reserved before they are read. A count is only a
// promise: reserving by it alone would let each of the nested levels of a
// damaged record claim memory in proportion to the whole input. Beyond this,
// containers grow as elements actually decode.
constexpr std::size_t kMaxUpfrontReserve = 256;

// ---------------------------------------------------------------- hash

uint64_t process_hash_seed() {
  // A function-local static is initialised once, even with concurrent first calls. The seed must
  // then stay fixed: a changed seed would leave existing Row keys in buckets that lookups no
  // longer reach.
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

// Multiplies to 128 bits and xors the high half into the low one, so input bits that only
// influence the top of the product still reach the result.
inline uint64_t fold_mul(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// ---------------------------------------------------------------- equality

bool float_vectors_equal(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Element comparison follows IEEE rules: a vector holding NaN is not equal even to itself, and
    // 0.0 equals -0.0. A memcmp would change both answers.
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------- encoding

void put_len(std::string& out, std::size_t n) {
  ZOK_ASSERT(n <= kMaxLen);  // callers check value_fits_encoding
  put_u32(out, static_cast<uint32_t>(n));
}

void put_f32s(std::string& out, const std::vector<float>& f) {
  // The stored form is little-endian, so such a host can append its floats as one block. The other
  // branch writes them one by one and yields the same bytes.
  if constexpr (std::endian::native == std::endian::little) {
    out.append(reinterpret_cast<const char*>(f.data()), f.size() * kF32Width);
  } else {
    for (float x : f) put_u32(out, std::bit_cast<uint32_t>(x));
  }
}

void encode_document_into(const Row& doc, std::string& out, int depth);

// depth is the number of containers already around this value, 0 for a bare one. Output is
// appended to out, and the cases must stay in step with size_of and read_value.
void encode_into(const Value& value, std::string& out, int depth) {
  switch (value.tag()) {
    case ValueTag::Null:
      put_u8(out, kTagNull);
      return;
    case ValueTag::Bool:
      put_u8(out, kTagBool);
      put_u8(out, *value.get_if<bool>() ? 1 : 0);
      return;
    case ValueTag::Int64:
      put_u8(out, kTagInt64);
      put_u64(out, static_cast<uint64_t>(*value.get_if<int64_t>()));
      return;
    case ValueTag::Float64:
      put_u8(out, kTagFloat64);
      put_u64(out, std::bit_cast<uint64_t>(*value.get_if<double>()));
      return;
    case ValueTag::Text: {
      const auto& s = *value.get_if<std::string>();
      put_u8(out, kTagText);
      put_len(out, s.size());
      out.append(s);
      return;
    }
    case ValueTag::Blob: {
      const auto& b = value.get_if<Blob>()->bytes;
      put_u8(out, kTagBlob);
      put_len(out, b.size());
      out.append(b);
      return;
    }
    case ValueTag::Array: {
      // Containers at depths 0 to 255 pass, which makes 256 levels, the same limit read_value
      // applies. Anything written here can therefore be read back as far as nesting goes.
      ZOK_ASSERT(depth < kMaxValueNesting);
      const auto& a = *value.get_if<Value::Array>();
      put_u8(out, kTagArray);
      put_len(out, a.size());
      for (const auto& e : a) encode_into(e, out, depth + 1);
      return;
    }
    case ValueTag::Document:
      ZOK_ASSERT(depth < kMaxValueNesting);
      encode_document_into(*value.get_if<Row>(), out, depth + 1);
      return;
    case ValueTag::Vector: {
      const auto& f = *value.get_if<Value::Vector>();
      put_u8(out, kTagVector);
      put_len(out, f.size());
      put_f32s(out, f);
      return;
    }
    case ValueTag::Toast: {
      const auto& t = *value.get_if<ToastRef>();
      put_u8(out, kTagToastStored);
      put_u32(out, t.first_page);
      put_u32(out, t.total_len);
      return;
    }
  }
}

// depth here is that of the entry values, not of the document itself, so it is passed on
// unchanged. Entries follow the map's iteration order, so two equal rows can encode to different
// bytes; compare them with value_eq, not by encoding.
void encode_document_into(const Row& doc, std::string& out, int depth) {
  put_u8(out, kTagDocument);
  put_len(out, doc.size());
  for (const auto& [key, v] : doc) {
    ZOK_ASSERT(key.size() <= kMaxKeyLen);  // callers check value_fits_encoding
    put_u16(out, static_cast<uint16_t>(key.size()));
    out.append(key);
    encode_into(v, out, depth);
  }
}

std::size_t document_size(const Row& doc);

// Computes the exact number of bytes encode_into appends, without writing. An Array of an Int64
// and the Text "ab" takes 5 for tag and count, 9 for the integer and 5 + 2 for the text, 21 in
// all.
std::size_t size_of(const Value& value) {
  switch (value.tag()) {
    case ValueTag::Null: return 1;
    case ValueTag::Bool: return 2;
    case ValueTag::Int64:
    case ValueTag::Float64: return 1 + kScalarWidth;
    case ValueTag::Text: return 1 + kLenWidth + value.get_if<std::string>()->size();
    case ValueTag::Blob: return 1 + kLenWidth + value.get_if<Blob>()->bytes.size();
    case ValueTag::Array: {
      std::size_t n = 1 + kLenWidth;
      for (const auto& e : *value.get_if<Value::Array>()) n += size_of(e);
      return n;
    }
    case ValueTag::Document: return document_size(*value.get_if<Row>());
    case ValueTag::Vector: return 1 + kLenWidth + kF32Width * value.get_if<Value::Vector>()->size();
    case ValueTag::Toast: return 1 + kToastWidth;
  }
  return 0;
}

// Header, then key length, key bytes and value for each entry: {"a": true} gives 5 + 2 + 1 + 2 =
// 10.
std::size_t document_size(const Row& doc) {
  std::size_t n = 1 + kLenWidth;
  for (const auto& [key, v] : doc) n += kKeyLenWidth + key.size() + size_of(v);
  return n;
}

// Tests the same limits that the encoder asserts, so a value accepted here at depth 0 does not
// trip them in encode_value. Change the two together.
bool fits(const Value& value, int depth) {
  switch (value.tag()) {
    case ValueTag::Text: return value.get_if<std::string>()->size() <= kMaxLen;
    case ValueTag::Blob: return value.get_if<Blob>()->bytes.size() <= kMaxLen;
    case ValueTag::Vector: return value.get_if<Value::Vector>()->size() <= kMaxLen;
    case ValueTag::Array: {
      const auto& a = *value.get_if<Value::Array>();
      // Depth is tested before the elements are visited, which also bounds this function's own
      // recursion on a value nested too deeply.
      if (depth >= kMaxValueNesting || a.size() > kMaxLen) return false;
      for (const auto& e : a) {
        if (!fits(e, depth + 1)) return false;
      }
      return true;
    }
    case ValueTag::Document: {
      const auto& d = *value.get_if<Row>();
      if (depth >= kMaxValueNesting || d.size() > kMaxLen) return false;
      for (const auto& [key, v] : d) {
        if (key.size() > kMaxKeyLen || !fits(v, depth + 1)) return false;
      }
      return true;
    }
    // The remaining kinds have a fixed width and cannot exceed a limit.
    default: return true;
  }
}

// ---------------------------------------------------------------- decoding

struct Reader {
  // Cursor over bytes owned by the caller. pos never passes n, because each read checks left()
  // before advancing; otherwise the unsigned subtraction in left() would wrap and every later
  // bounds check would pass.
  const char* p;
  std::size_t n;
  std::size_t pos = 0;
  ValueDecodeError err{ValueDecodeError::Kind::ShortInput};

  std::size_t left() const { return n - pos; }
  // Records the reason and returns false, so a reader can leave with a single return statement.
  // err only has meaning after a read has returned false.
  bool fail(ValueDecodeError::Kind k, uint8_t tag = 0) {
    err = ValueDecodeError{k, tag};
    return false;
  }
};

bool read_value(Reader& r, Value& out, int depth);

// Reads the entries of a Document whose tag and count are already consumed.
bool read_entries(Reader& r, Row& row, uint32_t count, int depth) {
  // Takes the smallest of three bounds. With a claimed count of 4,000,000,000 and 30 bytes left,
  // at most 30 / 3 = 10 entries can follow, so 10 are reserved.
  row.reserve(std::min({std::size_t{count}, r.left() / kMinEntryBytes, kMaxUpfrontReserve}));
  for (uint32_t i = 0; i < count; ++i) {
    if (r.left() < kKeyLenWidth) return r.fail(ValueDecodeError::Kind::ShortInput);
    const std::size_t k = load_u16(r.p + r.pos);
    r.pos += kKeyLenWidth;
    if (r.left() < k) return r.fail(ValueDecodeError::Kind::ShortInput);
    const std::string_view key(r.p + r.pos, k);
    if (!utf8_valid(key)) return r.fail(ValueDecodeError::Kind::BadUtf8);
    r.pos += k;
    // Decoded straight into the map's node; a repeated key's value is
    // overwritten in place, which replaces the earlier entry.
    Value& slot = row.try_emplace(std::string(key)).first->second;
    // The reference stays valid during the recursion, which writes only inside this slot and not
    // to the enclosing map. On failure the entry remains half filled; both decode entry points
    // then discard the whole result.
    if (!read_value(r, slot, depth)) return false;
  }
  return true;
}

// On success the cursor stands just past the value. On failure neither the cursor nor out is
// rolled back, so out may hold a partial value and must not be used.
bool read_value(Reader& r, Value& out, int depth) {
  using K = ValueDecodeError::Kind;
  if (r.left() < 1) return r.fail(K::ShortInput);
  const uint8_t tag = load_u8(r.p + r.pos);
  // Points just past the tag and is computed before pos moves, so the cases can keep using it
  // afterwards. It may be the end of the input, hence the length check in each case before it is
  // read.
  const char* body = r.p + r.pos + 1;
  switch (tag) {
    case kTagNull:
      r.pos += 1;
      out.v.emplace<std::monostate>();
      return true;
    case kTagBool:
      if (r.left() < 2) return r.fail(K::ShortInput);
      // Any nonzero byte reads as true, although the encoder writes only 1. Decoding and encoding
      // again can thus change the byte.
      out.v.emplace<bool>(load_u8(body) != 0);
      r.pos += 2;
      return true;
    case kTagInt64:
    case kTagFloat64: {
      if (r.left() < 1 + kScalarWidth) return r.fail(K::ShortInput);
      const uint64_t bits = load_u64(body);
      if (tag == kTagInt64) {
        out.v.emplace<int64_t>(static_cast<int64_t>(bits));
      } else {
        out.v.emplace<double>(std::bit_cast<double>(bits));
      }
      r.pos += 1 + kScalarWidth;
      return true;
    }
    case kTagText:
    case kTagBlob: {
      if (r.left() < 1 + kLenWidth) return r.fail(K::ShortInput);
      const std::size_t len = load_u32(body);
      // The header check above guarantees the subtraction cannot wrap, and comparing this way
      // avoids adding an untrusted length to a position. With 12 bytes left, a length of 7 passes
      // and 8 fails.
      if (r.left() - 1 - kLenWidth < len) return r.fail(K::ShortInput);
      const std::string_view bytes(body + kLenWidth, len);
      if (tag == kTagText) {
        if (!utf8_valid(bytes)) return r.fail(K::BadUtf8);
        out.v.emplace<std::string>(bytes);
      } else {
        out.v.emplace<Blob>(Blob{std::string(bytes)});
      }
      r.pos += 1 + kLenWidth + len;
      return true;
    }
    case kTagArray: {
      if (r.left() < 1 + kLenWidth) return r.fail(K::ShortInput);
      // Checked before recursing, so the input cannot choose how much stack is used.
      if (depth >= kMaxValueNesting) return r.fail(K::TooDeep);
      const uint32_t count = load_u32(body);
      r.pos += 1 + kLenWidth;
      auto& arr = out.v.emplace<Value::Array>();
      // Every element takes at least one byte.
      arr.reserve(std::min({std::size_t{count}, r.left(), kMaxUpfrontReserve}));
      for (uint32_t i = 0; i < count; ++i) {
        // The element is decoded in place, avoiding a move. arr.back() stays valid because this
        // array grows again only after the nested read has returned.
        arr.emplace_back();
        if (!read_value(r, arr.back(), depth + 1)) return false;
      }
      return true;
    }
    case kTagDocument: {
      if (r.left() < 1 + kLenWidth) return r.fail(K::ShortInput);
      if (depth >= kMaxValueNesting) return r.fail(K::TooDeep);
      const uint32_t count = load_u32(body);
      r.pos += 1 + kLenWidth;
      // One level is added here because read_entries hands its depth on to the values unchanged.
      return read_entries(r, out.v.emplace<Row>(), count, depth + 1);
    }
    case kTagVector: {
      if (r.left() < 1 + kLenWidth) return r.fail(K::ShortInput);
      // Held in 64 bits so that the multiplication below cannot wrap. A count of 0x40000000 times
      // 4 is 2^32, which would become 0 in 32 bits and pass the length check.
      const uint64_t count = load_u32(body);
      if (r.left() - 1 - kLenWidth < count * kF32Width) return r.fail(K::ShortInput);
      // Allocating the full count at once is acceptable here, unlike for arrays: the check above
      // has shown that all its bytes are present.
      auto& f = out.v.emplace<Value::Vector>(count);
      const char* src = body + kLenWidth;
      if constexpr (std::endian::native == std::endian::little) {
        // An empty vector's data() may be null, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (count) std::memcpy(f.data(), src, count * kF32Width);
      } else {
        for (uint64_t i = 0; i < count; ++i) f[i] = std::bit_cast<float>(load_u32(src + i * kF32Width));
      }
      r.pos += 1 + kLenWidth + count * kF32Width;
      return true;
    }
    case kTagToastStored:
      if (r.left() < 1 + kToastWidth) return r.fail(K::ShortInput);
      out.v.emplace<ToastRef>(ToastRef{load_u32(body), load_u32(body + kLenWidth)});
      r.pos += 1 + kToastWidth;
      return true;
    default:
      // In-memory tag 9 ends up here too, since Toast is stored as 10.
      return r.fail(K::UnknownTag, tag);
  }
}

}  // namespace

// Mixes the key eight bytes at a time, then a tail of one to eight bytes, then once more to spread
// the bits. The seed enters both the start state and the multiplier. Values differ between
// processes, so a hash must not be stored.
std::size_t RowKeyHash::operator()(std::string_view key) const noexcept {
  constexpr uint64_t kMulA = 0x9E3779B97F4A7C15ull;
  constexpr uint64_t kMulB = 0xBF58476D1CE4E5B9ull;
  const uint64_t seed = process_hash_seed();
  const uint64_t mul = kMulB ^ seed;
  const char* p = key.data();
  std::size_t n = key.size();
  uint64_t h = seed ^ (n * kMulA);
  // The last partial word is read with overlapping loads instead of byte by
  // byte; the length mixed in above keeps such reads unambiguous.
  uint64_t tail = 0;
  // The loop runs while more than 8 bytes remain, so it leaves 1 to 8 and the tail is never empty.
  // The load after it ends at the key's last byte and may reach back into bytes already mixed: for
  // 13 bytes the loop takes 0 to 7 and the tail 5 to 12.
  if (n > 8) {
    while (n > 8) {
      h = fold_mul(h ^ load_u64(p), mul);
      p += 8;
      n -= 8;
    }
    tail = load_u64(p + n - 8);
  } else if (n >= 4) {
    // Covers 4 to 8 bytes with two loads: a 5-byte key reads bytes 0 to 3 and 1 to 4.
    tail = (static_cast<uint64_t>(load_u32(p)) << 32) | load_u32(p + n - 4);
  } else if (n > 0) {
    // First, middle and last byte cover each length from 1 to 3. One byte is used three times, two
    // bytes read as 0, 1, 1, and three as 0, 1, 2.
    tail = (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
           (static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8) | static_cast<uint8_t>(p[n - 1]);
  }
  h = fold_mul(h ^ tail, mul);
  return static_cast<std::size_t>(fold_mul(h, kMulA));
}

// The variant owns its contents, so nested containers are copied in full. For a Toast only the
// reference is copied, not the value it points to.
Value value_clone(const Value& value) { return value; }

// Kinds must match first: Int64 1 and Float64 1.0 are different here, unlike in
// values_equal_loose. Floats compare by IEEE rules, so a value containing NaN differs from its own
// copy.
bool value_eq(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case ValueTag::Null: return true;
    case ValueTag::Bool: return *a.get_if<bool>() == *b.get_if<bool>();
    case ValueTag::Int64: return *a.get_if<int64_t>() == *b.get_if<int64_t>();
    case ValueTag::Float64: return *a.get_if<double>() == *b.get_if<double>();
    case ValueTag::Text: return *a.get_if<std::string>() == *b.get_if<std::string>();
    case ValueTag::Blob: return a.get_if<Blob>()->bytes == b.get_if<Blob>()->bytes;
    case ValueTag::Array: {
      const auto& x = *a.get_if<Value::Array>();
      const auto& y = *b.get_if<Value::Array>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!value_eq(x[i], y[i])) return false;
      }
      return true;
    }
    case ValueTag::Document: {
      const auto& x = *a.get_if<Row>();
      const auto& y = *b.get_if<Row>();
      // Keys are unique, so with equal sizes, finding each key of x in y is enough; y cannot hold
      // an extra one.
      if (x.size() != y.size()) return false;
      for (const auto& [key, v] : x) {
        auto it = y.find(key);
        if (it == y.end() || !value_eq(v, it->second)) return false;
      }
      return true;
    }
    case ValueTag::Vector: return float_vectors_equal(*a.get_if<Value::Vector>(), *b.get_if<Value::Vector>());
    case ValueTag::Toast: return *a.get_if<ToastRef>() == *b.get_if<ToastRef>();
  }
  return false;
}

bool value_fits_encoding(const Value& value) { return fits(value, 0); }

const std::string* first_unencodable_field(const Row& row) {
  for (const auto& [name, value] : row) {
    // Starts at depth 1 because the row itself is the outermost container. The returned pointer
    // refers to the key inside the row and lives only as long as that entry. With several bad
    // fields, iteration order decides which is named.
    if (name.size() > kMaxKeyLen || !fits(value, 1)) return &name;
  }
  return nullptr;
}

std::size_t encoded_value_size(const Value& value) { return size_of(value); }

void encode_value_into(const Value& value, std::string& out) { encode_into(value, out, 0); }

std::string encode_value(const Value& value) {
  std::string out;
  out.reserve(size_of(value));
  encode_into(value, out, 0);
  return out;
}

void encode_row_into(const Row& row, std::string& out) {
  encode_document_into(row, out, 1);
}

std::string encode_row(const Row& row) {
  std::string out;
  out.reserve(document_size(row));
  encode_document_into(row, out, 1);
  return out;
}

std::variant<DecodedValue, ValueDecodeError> decode_value(std::string_view bytes) {
  Reader r{bytes.data(), bytes.size()};
  DecodedValue d;
  // Bytes after the value are not an error; used tells the caller where the next item would begin.
  if (!read_value(r, d.value, 0)) return r.err;
  d.used = r.pos;
  return d;
}

std::optional<Row> decode_row(std::string_view bytes) {
  // Anything but a Document is no row, whatever follows the tag.
  if (bytes.size() < 1 + kLenWidth || load_u8(bytes.data()) != kTagDocument) return std::nullopt;
  // The cursor starts at 5, past the tag and count checked above. Reading entries directly fills
  // the Row without a Value around it, and depth 1 gives the same nesting limit as decode_value.
  Reader r{bytes.data(), bytes.size(), 1 + kLenWidth};
  Row row;
  if (!read_entries(r, row, load_u32(bytes.data() + 1), 1)) return std::nullopt;
  return row;
}

// A Vector is copied, a Blob is parsed and an Array is converted element by element. Other kinds,
// and a Toast among them, give no result.
std::optional<std::vector<float>> value_to_f32_vec(const Value& value) {
  switch (value.tag()) {
    case ValueTag::Vector: return *value.get_if<Value::Vector>();
    case ValueTag::Blob: {
      const auto& b = value.get_if<Blob>()->bytes;
      if (b.size() < kLenWidth) return std::nullopt;
      // The blob holds a u32 count and then the floats, like a Vector's encoding without its tag.
      // A count of 2 needs 4 + 8 = 12 bytes; extra bytes are ignored.
      const uint64_t count = load_u32(b.data());
      if (b.size() - kLenWidth < count * kF32Width) return std::nullopt;
      std::vector<float> f(count);
      for (uint64_t i = 0; i < count; ++i) {
        f[i] = std::bit_cast<float>(load_u32(b.data() + kLenWidth + i * kF32Width));
      }
      return f;
    }
    case ValueTag::Array: {
      const auto& a = *value.get_if<Value::Array>();
      std::vector<float> f;
      f.reserve(a.size());
      for (const auto& e : a) {
        // One element that is neither Int64 nor Float64 rejects the whole array, while an empty
        // array gives an empty vector. Narrowing to float can round: 16777217 becomes 16777216.
        if (const auto* i = e.get_if<int64_t>()) {
          f.push_back(static_cast<float>(*i));
        } else if (const auto* d = e.get_if<double>()) {
          f.push_back(static_cast<float>(*d));
        } else {
          return std::nullopt;
        }
      }
      return f;
    }
    default: return std::nullopt;
  }
}

}  // namespace zok
