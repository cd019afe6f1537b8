// Writing and reading covering payloads (layout in covering_payload.h) and
// the conversions of index entry lists that covering reads use.
#include "index/covering_payload.h"

#include "types/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace zok {

namespace {
// The encoder and the reader share these widths, so changing one makes stored payloads unreadable.
constexpr std::size_t kCountWidth = 2;
constexpr std::size_t kNameLenWidth = 2;
constexpr std::size_t kValueLenWidth = 4;
// Shorter than this holds not even the item count.
constexpr std::size_t kMinPayload = kCountWidth;
}  // namespace

// Works in two passes. The first checks every limit and sums the size, so the narrowing casts of
// the second cannot cut a length and a refused list writes nothing. Each item's value pointer must
// be non-null, as it is dereferenced unchecked.
Result<Bytes> encode_covering_payload(std::span<const CoveringItem> items) {
  if (items.size() > kCoveringMaxItems) {
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("покрывающий индекс не может хранить {} полей, допустимо не более {}",
                                  items.size(), kCoveringMaxItems));
  }
  // One item with a 2-byte name and a 5-byte value comes to 2 + 2 + 2 + 4 + 5 = 15 bytes.
  std::size_t total = kCountWidth;
  for (const CoveringItem& item : items) {
    if (item.name.size() > kCoveringMaxName) {
      return make_error(ErrorKind::InvalidInput,
                        fmt::format("покрывающий индекс не может хранить имя поля длиной {} байт, "
                                    "допустимо не более {}",
                                    item.name.size(), kCoveringMaxName));
    }
    const std::size_t value_size = encoded_value_size(*item.value);
    if (value_size > kCoveringMaxValue) {
      return make_error(ErrorKind::InvalidInput,
                        fmt::format("значение поля '{}' слишком велико для покрывающего индекса: {} байт",
                                    item.name, value_size));
    }
    total += kNameLenWidth + item.name.size() + kValueLenWidth + value_size;
  }
  Bytes out;
  out.reserve(total);
  put_u16(out, static_cast<uint16_t>(items.size()));
  for (const CoveringItem& item : items) {
    put_u16(out, static_cast<uint16_t>(item.name.size()));
    out.append(item.name);
    // Kept as an offset, since appending the value may move the buffer. The zero written next
    // holds the place until the length is known: in the 15-byte example length_at is 6, and 15 - 6
    // - 4 gives 5.
    const std::size_t length_at = out.size();
    put_u32(out, 0);
    encode_value_into(*item.value, out);
    store_u32(out.data() + length_at, static_cast<uint32_t>(out.size() - length_at - kValueLenWidth));
  }
  return out;
}

// Include {a, b} with fields {b, c} gives a, b, c. Both lists must outlive the result.
std::vector<std::string_view> covering_names(std::span<const std::string> include,
                                             std::span<const std::string> fields, bool fts) {
  std::vector<std::string_view> names;
  if (include.empty() || fts) return names;
  names.reserve(include.size() + fields.size());
  // Index lists are short; a set only pays for long ones.
  constexpr std::size_t kLinearDedupe = 32;
  // Decided on the undeduplicated total, 33 names or more taking the set. Order comes from `names`
  // either way, so the choice affects speed alone.
  const bool use_set = include.size() + fields.size() > kLinearDedupe;
  std::unordered_set<std::string_view> seen;
  auto add = [&](std::string_view name) {
    const bool fresh = use_set ? seen.insert(name).second
                               : std::find(names.begin(), names.end(), name) == names.end();
    if (fresh) names.push_back(name);
  };
  for (const std::string& name : include) add(name);
  for (const std::string& name : fields) add(name);
  return names;
}

// A name the row lacks is left out without an error. If the row holds none of them, the result is
// still a two-byte payload with count 0, unlike the empty bytes returned for no names.
Result<Bytes> build_covering_payload(std::span<const std::string_view> names, const Row& row) {
  if (names.empty()) return Bytes();
  std::vector<CoveringItem> items;
  items.reserve(names.size());
  for (std::string_view name : names) {
    // The item points into `row`, which stays untouched until the encoder has copied the value
    // out.
    if (auto it = row.find(name); it != row.end()) items.push_back(CoveringItem{name, &it->second});
  }
  return encode_covering_payload(items);
}

Result<Bytes> build_covering_payload(std::span<const std::string> include,
                                     std::span<const std::string> fields, bool fts, const Row& row) {
  const std::vector<std::string_view> names = covering_names(include, fields, fts);
  return build_covering_payload(names, row);
}

CoveringPayload::CoveringPayload(BytesView bytes) : bytes_(bytes) {
  // With remaining_ left at 0, the first next() returns none and defective() stays false.
  if (bytes_.size() < kMinPayload) return;
  remaining_ = load_u16(bytes_.data());
  pos_ = kCountWidth;
}

// The cursor moves once the whole item has passed its checks, so pos_ stays within the payload and
// the subtraction below cannot wrap.
std::optional<CoveringPayload::Item> CoveringPayload::next() {
  if (defective_ || remaining_ == 0) return std::nullopt;
  const std::size_t left = bytes_.size() - pos_;
  if (left < kNameLenWidth) {
    remaining_ = 0;
    return std::nullopt;
  }
  auto fail = [&]() -> std::optional<Item> {
    defective_ = true;
    remaining_ = 0;
    return std::nullopt;
  };
  const std::size_t name_len = load_u16(bytes_.data() + pos_);
  std::size_t at = pos_ + kNameLenWidth;
  // Each length is compared with the bytes left instead of being added to `at`, so a huge stored
  // length cannot overflow the sum. With 10 bytes left, a value length of 4294967295 simply fails.
  if (bytes_.size() - at < name_len) return fail();
  const std::string_view name = bytes_.substr(at, name_len);
  at += name_len;
  if (bytes_.size() - at < kValueLenWidth) return fail();
  const std::size_t value_len = load_u32(bytes_.data() + at);
  at += kValueLenWidth;
  if (bytes_.size() - at < value_len) return fail();
  if (!utf8_valid(name)) return fail();
  const BytesView value = bytes_.substr(at, value_len);
  pos_ = at + value_len;
  --remaining_;
  return Item{name, value};
}

// Values of other names are skipped undecoded, so a bad value ahead of the wanted field does no
// harm here, whereas decode_covering_payload stops at it.
std::optional<Value> covering_find_field(BytesView payload, std::string_view name) {
  CoveringPayload reader(payload);
  while (auto item = reader.next()) {
    if (item->name != name) continue;
    auto decoded = decode_value(item->value);
    if (auto* ok = std::get_if<DecodedValue>(&decoded)) return std::move(ok->value);
    // A matching item that does not decode ends the search; a later item of the same name is not
    // tried.
    return std::nullopt;
  }
  return std::nullopt;
}

Row decode_covering_payload(BytesView payload) {
  Row out;
  CoveringPayload reader(payload);
  while (auto item = reader.next()) {
    auto decoded = decode_value(item->value);
    auto* ok = std::get_if<DecodedValue>(&decoded);
    if (ok == nullptr) break;
    // The name is copied because the item views the payload, while the returned row may outlive
    // it.
    out.insert_or_assign(std::string(item->name), std::move(ok->value));
  }
  return out;
}

// Takes the list by value so payloads can be moved out; a caller that passes an rvalue avoids
// copying them.
std::vector<RowIdPayload> entries_to_rowid_payloads(std::vector<IndexEntry> entries) {
  std::vector<RowIdPayload> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.emplace_back(e.row, std::move(e.payload));
  return out;
}

std::vector<KeyRowId> entries_to_key_rowids(std::vector<IndexEntry> entries) {
  std::vector<KeyRowId> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.emplace_back(std::move(e.key), e.row);
  return out;
}

}  // namespace zok
