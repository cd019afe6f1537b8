// Reading covering payloads (layout in covering_payload.h) and the
// conversions of index entry lists that covering reads use.
#include "index/covering_payload.h"

#include "types/utf8.h"

namespace zok {

namespace {
constexpr std::size_t kCountWidth = 2;
constexpr std::size_t kNameLenWidth = 2;
constexpr std::size_t kValueLenWidth = 4;
// Shorter than this holds not even the item count.
constexpr std::size_t kMinPayload = kCountWidth;
}  // namespace

CoveringPayload::CoveringPayload(BytesView bytes) : bytes_(bytes) {
  if (bytes_.size() < kMinPayload) return;
  remaining_ = load_u16(bytes_.data());
  pos_ = kCountWidth;
}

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

std::optional<Value> covering_find_field(BytesView payload, std::string_view name) {
  CoveringPayload reader(payload);
  while (auto item = reader.next()) {
    if (item->name != name) continue;
    auto decoded = decode_value(item->value);
    if (auto* ok = std::get_if<DecodedValue>(&decoded)) return std::move(ok->value);
    return std::nullopt;
  }
  return std::nullopt;
}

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
