/*
 * Moves large values into chains of chunk pages and rebuilds them on demand. On the way in,
 * passes_threshold picks the values, write_chain cuts their stored bytes into pages, and a small
 * ToastRef takes each value's place. The outer write functions then sync the file once, after the
 * last chain, and that sync has to precede the log record of the row. On the way out, read_chain
 * follows the page ids and stored_value turns the bytes back into a typed value.
 */
#include "tx/toast.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "tx/manager.h"
#include "types/utf8.h"

namespace zok {
namespace {

constexpr uint8_t kDataPageType = static_cast<uint8_t>(PageType::Data);
constexpr std::size_t kF32Size = 4;

uint8_t tag_byte(ValueTag tag) { return static_cast<uint8_t>(tag); }

// Writes the frame's page to the file now and leaves the frame clean. Chunk
// pages carry no logged change (page LSN 0), so the write-ahead rule asks
// nothing of the log here.
Result<void> write_through(BufferPool& pool, const PinnedFrame& pin, Bytes& scratch) {
  Frame& f = pin.frame();
  serialize_page_into(f.page, scratch.data());
  ZOK_TRY_VOID(pool.file().write_page(f.page.page_id, scratch));
  // Cleared only after the write succeeded; a failed write returns above and leaves the frame
  // dirty.
  f.dirty = false;
  f.rec_lsn.reset();
  return {};
}

// Writes the chain's pages to the file, unsynced.
Result<ToastRef> write_chain(BufferPool& pool, BytesView bytes, uint8_t type) {
  if (bytes.empty()) return other_error("toast_write: empty payload");
  // total_len is a 32-bit field, so a longer payload would be cut short by the cast below.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("toast_write: {} bytes do not fit a ToastRef", bytes.size()));
  }
  ToastRef ref{.first_page = 0, .total_len = static_cast<uint32_t>(bytes.size())};
  Bytes scratch(kPageSize, '\0');
  Bytes record;
  record.reserve(kToastNextSize + kToastChunkBytes);
  // The previous chunk's page stays pinned until it is linked to the next.
  std::optional<PinnedFrame> prev;
  // One fresh page per chunk: 9000 bytes become chunks of 4039, 4039 and 922. A page is written
  // through only when its successor's id is known, hence one step behind the loop.
  for (std::size_t pos = 0; pos < bytes.size();) {
    ZOK_TRY(auto made, new_page_pinned(pool, kDataPageType));
    const uint32_t id = made.first;
    PinnedFrame pin = std::move(made.second);
    const std::size_t n = std::min(kToastChunkBytes, bytes.size() - pos);
    // The next-page id starts as zero and is patched once a successor exists; in the last chunk
    // the zero stays and ends the chain.
    record.assign(kToastNextSize, '\0');
    record.append(bytes.substr(pos, n));
    SlottedPage& page = pin.page();
    page.link = toast_marker(type);
    if (auto slot = page_insert(page, record); !slot) {
      return other_error(fmt::format("toast insert: {}", slot.error().display()));
    }
    pool.mark_frame_dirty(pin.index(), 0);
    if (ref.first_page == 0) ref.first_page = id;
    if (prev) {
      SlottedPage& pp = prev->page();
      // Same length, so the record is rewritten in place.
      store_u32(pp.image.data() + pp.slots[0].offset, id);
      pool.mark_frame_dirty(prev->index(), 0);
      ZOK_TRY_VOID(write_through(pool, *prev, scratch));
    }
    // Replacing the held pin lets go of the page just written, so at most two pages of the chain
    // are pinned at a time, however long it is.
    prev.emplace(std::move(pin));
    pos += n;
  }
  // The last page has no successor to trigger its write in the loop. prev is set here because an
  // empty payload was refused at the top.
  ZOK_TRY_VOID(write_through(pool, *prev, scratch));
  return ref;
}

// The limits are inclusive for inline storage: a Text of 2800 bytes stays, one of 2801 moves.
// Arrays and documents never pass, whatever the size of their members.
bool passes_threshold(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Text: return v.get_if<std::string>()->size() > kToastMaxInlineBytes;
    case ValueTag::Blob: return v.get_if<Blob>()->bytes.size() > kToastMaxInlineBytes;
    case ValueTag::Vector: return v.get_if<Value::Vector>()->size() > kToastMaxInlineElements;
    default: return false;
  }
}

// The chain of a large value, unsynced; other values unchanged.
Result<Value> toast_value_unsynced(BufferPool& pool, Value value, bool& wrote) {
  if (!passes_threshold(value)) return value;
  std::optional<ToastRef> ref;
  switch (value.tag()) {
    case ValueTag::Text: {
      ZOK_TRY(ref, write_chain(pool, *value.get_if<std::string>(), tag_byte(ValueTag::Text)));
      break;
    }
    case ValueTag::Blob: {
      ZOK_TRY(ref, write_chain(pool, value.get_if<Blob>()->bytes, tag_byte(ValueTag::Blob)));
      break;
    }
    // Only a Vector gets here, since passes_threshold lets through no tag but Text, Blob and
    // Vector.
    default: {
      const Bytes stored = vector_stored_bytes(*value.get_if<Value::Vector>());
      ZOK_TRY(ref, write_chain(pool, stored, tag_byte(ValueTag::Vector)));
      break;
    }
  }
  // Set but never cleared here, so one flag can gather the outcome over all fields of a row.
  wrote = true;
  return Value::toast(*ref);
}

// The stored bytes, and the type byte of the first page's marker when it
// has one.
Result<std::pair<Bytes, uint8_t>> read_chain(BufferPool& pool, const ToastRef& ref) {
  Bytes out;
  uint8_t type = kToastUntyped;
  if (ref.first_page == 0 || ref.total_len == 0) return std::pair{std::move(out), type};
  // total_len comes from a stored record: reserve no more than the file can
  // hold, so that a damaged reference cannot make the reader allocate wildly.
  const uint32_t pages = pool.file().page_count();
  out.reserve(std::min<uint64_t>(ref.total_len, static_cast<uint64_t>(pages) * kToastChunkBytes));
  uint32_t page_id = ref.first_page;
  // A chain visits each page once; more visits than pages is a cycle.
  uint64_t visited = 0;
  while (page_id != 0 && out.size() < ref.total_len) {
    if (++visited > pages) return other_error("corrupt toast record");
    ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, page_id));
    if (!pin.frame().occupied) return other_error("toast page missing");
    const SlottedPage& page = pin.page();
    if (page.slot_count == 0) {
      return other_error(fmt::format("toast read: {}", PageError::slot_not_found(0).display()));
    }
    // A length of zero marks an emptied slot, so it is ruled out before the record is read.
    if (page.slots[0].length == 0) {
      return other_error(fmt::format("toast read: {}", PageError::slot_deleted(0).display()));
    }
    const BytesView rec = page.record(0);
    if (rec.size() < kToastNextSize) return other_error("corrupt toast record");
    // The first page alone decides the type: 0xFFFFFF05 masks to 5, a Blob. Without a marker the
    // type stays kToastUntyped.
    if (visited == 1 && is_toast_marker(page.link)) type = static_cast<uint8_t>(page.link & kToastMarkerTypeMask);
    // rec is a view into the pinned page, so the id and the bytes are copied out before the pin
    // ends with this iteration.
    page_id = load_u32(rec.data());
    out.append(rec.substr(kToastNextSize));
  }
  // Whole chunks are appended, so the last may overshoot: with total_len 5000, two full chunks
  // give 8078 bytes, which are cut back to 5000.
  if (out.size() > ref.total_len) out.resize(ref.total_len);
  return std::pair{std::move(out), type};
}

Value inferred_value(Bytes bytes) {
  // The Vector shape is tested before UTF-8 because bytes can satisfy both: 01 00 00 00 41 41 41
  // 41 is valid text, yet reads as a Vector of one element.
  if (auto v = vector_from_stored_bytes(bytes)) return Value::vector(std::move(*v));
  if (utf8_valid(bytes)) return Value::text(std::move(bytes));
  return Value::blob(std::move(bytes));
}

// The value of a chain's bytes: by the recorded type when the bytes fit it,
// else by inference.
Value stored_value(Bytes bytes, uint8_t type) {
  if (type == tag_byte(ValueTag::Blob)) return Value::blob(std::move(bytes));
  if (type == tag_byte(ValueTag::Text) && utf8_valid(bytes)) return Value::text(std::move(bytes));
  if (type == tag_byte(ValueTag::Vector)) {
    if (auto v = vector_from_stored_bytes(bytes)) return Value::vector(std::move(*v));
  }
  return inferred_value(std::move(bytes));
}

bool has_toast_field(const Row& row) {
  return std::any_of(row.begin(), row.end(),
                     [](const auto& field) { return field.second.tag() == ValueTag::Toast; });
}

}  // namespace

Bytes vector_stored_bytes(const Value::Vector& v) {
  Bytes out;
  out.reserve(kToastNextSize + kF32Size * v.size());
  put_u32(out, static_cast<uint32_t>(v.size()));
  const std::size_t start = out.size();
  out.resize(start + kF32Size * v.size());
  // Taken after the resize, which may move the buffer.
  char* p = out.data() + start;
  for (float f : v) {
    // The bit pattern is stored, not a converted number, so negative zero and NaN payloads are
    // kept. 1.0 is stored as 00 00 80 3F.
    store_u32(p, std::bit_cast<uint32_t>(f));
    p += kF32Size;
  }
  return out;
}

std::optional<Value::Vector> vector_from_stored_bytes(BytesView bytes) {
  if (bytes.size() < kF32Size) return std::nullopt;
  const uint64_t n = load_u32(bytes.data());
  // n is 64 bits wide, so 4 + 4n cannot wrap for any 32-bit count. The exact match also bounds the
  // allocation below by the input's size: a count of 3 needs 16 bytes.
  if (n == 0 || bytes.size() != kF32Size + kF32Size * n) return std::nullopt;
  Value::Vector out(n);
  const char* p = bytes.data() + kF32Size;
  for (uint64_t i = 0; i < n; ++i, p += kF32Size) out[i] = std::bit_cast<float>(load_u32(p));
  return out;
}

Result<ToastRef> toast_write(BufferPool& pool, BytesView bytes) {
  ZOK_TRY(ToastRef ref, write_chain(pool, bytes, kToastUntyped));
  ZOK_TRY_VOID(pool.file().sync());
  return ref;
}

Result<Bytes> toast_read(BufferPool& pool, const ToastRef& ref) {
  ZOK_TRY(auto chain, read_chain(pool, ref));
  return std::move(chain.first);
}

Result<Value> toast_value(BufferPool& pool, Value value) {
  bool wrote = false;
  ZOK_TRY(Value out, toast_value_unsynced(pool, std::move(value), wrote));
  if (wrote) ZOK_TRY_VOID(pool.file().sync());
  return out;
}

Result<Row> toast_row(BufferPool& pool, Row row) {
  if (std::none_of(row.begin(), row.end(), [](const auto& f) { return passes_threshold(f.second); })) {
    return row;
  }
  bool wrote = false;
  for (auto& [name, value] : row) {
    // Each value is moved out and its replacement assigned back. On an error the half-converted
    // row is dropped with this function's copy and the caller gets only the error.
    ZOK_TRY(value, toast_value_unsynced(pool, std::move(value), wrote));
  }
  // One sync for every chain of the row, before its record can be logged.
  if (wrote) ZOK_TRY_VOID(pool.file().sync());
  return row;
}

Result<Value> detoast_value(BufferPool& pool, Value value) {
  switch (value.tag()) {
    case ValueTag::Toast: {
      ZOK_TRY(auto chain, read_chain(pool, *value.get_if<ToastRef>()));
      // No further descent is needed: stored_value yields only a Text, Blob or Vector, none of
      // which can hold a Toast.
      return stored_value(std::move(chain.first), chain.second);
    }
    case ValueTag::Array: {
      for (Value& element : *value.get_if<Value::Array>()) {
        ZOK_TRY(element, detoast_value(pool, std::move(element)));
      }
      return value;
    }
    case ValueTag::Document: {
      for (auto& [name, member] : *value.get_if<Value::Document>()) {
        ZOK_TRY(member, detoast_value(pool, std::move(member)));
      }
      return value;
    }
    default: return value;
  }
}

Result<Row> detoast_row(BufferPool& pool, Row row) {
  if (!has_toast_field(row)) return row;
  for (auto& [name, value] : row) {
    ZOK_TRY(value, detoast_value(pool, std::move(value)));
  }
  return row;
}

Row detoast_row_locked(TransactionManager& manager, Row row) {
  if (!has_toast_field(row)) return row;
  // Held until the function returns, so all chains of the row are read under one lock.
  auto pool = manager.lock_pool();
  auto out = detoast_row(*pool, std::move(row));
  if (!out) return Row{};
  return std::move(*out);
}

}  // namespace zok
