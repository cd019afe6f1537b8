// A database file and a log written by hand, for the recovery tests: pages
// are put into the file as a crash could have left them, and the log holds
// exactly the records a test names.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "buffer/pool.h"
#include "storage/data_file.h"
#include "storage/page.h"
#include "support/temp_dir.h"
#include "wal/reader.h"
#include "wal/record.h"
#include "wal/recovery.h"
#include "wal/writer.h"

namespace zok::test {

// The free functions build log records and serialised page images in memory, and RecoveryFiles
// puts them into a database file and a log in its own temporary directory. A test sets the state
// up with put_page and append, runs recover_now or recover_ok, then looks at the outcome through
// page, raw, page_count or records. These steps share only the two paths and the key: each opens
// the file or log anew, so a result is read from disk and not from a pool left over from recovery.
inline constexpr uint8_t kData = static_cast<uint8_t>(PageType::Data);
inline constexpr std::size_t kTestFrames = 16;

inline Bytes version(uint64_t xmin, uint64_t xmax, std::string_view payload) {
  return make_version_record(xmin, xmax, payload);
}

// The meaning of the blobs depends on the kind, so the helpers below fix their order: the state
// before goes in blob_a, the state after in blob_b. The LSN is not set here, as the writer hands
// it out on append.
inline WalRecord rec(WalKind kind, uint64_t txid, uint32_t page = 0, uint16_t slot = 0,
                     Bytes a = {}, Bytes b = {}) {
  return WalRecord{.txid = txid, .page = page, .slot = slot, .kind = kind, .blob_a = std::move(a),
                   .blob_b = std::move(b)};
}
inline WalRecord begin(uint64_t tx) { return rec(WalKind::Begin, tx); }
inline WalRecord commit(uint64_t tx) { return rec(WalKind::Commit, tx); }
inline WalRecord abort_rec(uint64_t tx) { return rec(WalKind::Abort, tx); }
// There is no earlier version, so blob_a stays empty. The new version has tx as its xmin and 0 as
// its xmax.
inline WalRecord insert(uint64_t tx, uint32_t page, uint16_t slot, std::string_view payload) {
  return rec(WalKind::Insert, tx, page, slot, {}, version(tx, 0, payload));
}
// A delete keeps the version and only stamps its xmax, the second 8-byte field: version(1, 0, "a")
// removed by transaction 2 becomes version(1, 2, "a"). The before bytes must be at least 16 long,
// since bytes 8 to 15 are overwritten.
inline WalRecord remove(uint64_t tx, uint32_t page, uint16_t slot, const Bytes& before) {
  Bytes after = before;
  store_u64(after.data() + 8, tx);
  return rec(WalKind::Delete, tx, page, slot, before, after);
}
// The record's own slot is the old version's. The new slot goes in front of the new version as two
// bytes, so blob_b is two bytes longer than after.
inline WalRecord update(uint64_t tx, uint32_t page, uint16_t slot, const Bytes& before,
                        uint16_t new_slot, const Bytes& after) {
  Bytes b;
  put_u16(b, new_slot);
  b.append(after);
  return rec(WalKind::Update, tx, page, slot, before, std::move(b));
}
inline WalRecord image(WalKind kind, uint64_t tx, uint32_t page, Bytes before, Bytes after) {
  return rec(kind, tx, page, 0, std::move(before), std::move(after));
}

// A data page with the given records at slots 0, 1, ... (an empty record
// leaves the slot empty), a link and a page LSN, serialised.
inline Bytes data_image(uint32_t id, const std::vector<Bytes>& records, uint64_t lsn = 0,
                        uint32_t link = 0) {
  SlottedPage p = new_slotted_page(id, kData);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // An empty record is first put as one placeholder byte, so that its slot exists and later
    // records keep their index. With {a, {}, b} slot 1 ends up with length 0 and b is still at
    // slot 2.
    EXPECT_TRUE(put_record_at_slot(p, static_cast<uint16_t>(i),
                                   records[i].empty() ? Bytes(1, '\0') : records[i]));
    if (records[i].empty()) p.slots[i].length = 0;
  }
  p.lsn = lsn;
  p.link = link;
  return serialize_page(p);
}

// An index page: the 21-byte header, "INDX" and a fill byte.
inline Bytes index_image(uint32_t id, char fill, uint64_t lsn = 0) {
  SlottedPage p = new_slotted_page(id, static_cast<uint8_t>(PageType::Index));
  p.lsn = lsn;
  Bytes img = serialize_page(p);
  img.replace(kPageHeaderSize, 4, "INDX");
  // The fill stops at kPageUsableEnd, so the bytes behind it stay as serialize_page wrote them.
  std::fill(img.begin() + kPageHeaderSize + 4, img.begin() + kPageUsableEnd, fill);
  return img;
}

class RecoveryFiles {
 public:
  explicit RecoveryFiles(std::optional<PageKey> key = std::nullopt)
      : key_(std::move(key)), db_(dir_.file("t.zok")), log_(dir_.file("t.zok-wal")) {
    // This pool lives only until the constructor ends, so it cannot hold a stale copy of a page
    // that put_page writes later.
    auto pool = BufferPool::open_buffer_pool(db_, kTestFrames, key_);
    EXPECT_TRUE(pool) << pool.error().message;
  }

  const std::string& db() const { return db_; }
  const std::string& log() const { return log_; }
  const std::optional<PageKey>& key() const { return key_; }

  // Writes page `id` (appending empty data pages below it when needed).
  void put_page(uint32_t id, BytesView img) {
    auto file = open_data_file(db_, key_);
    ASSERT_TRUE(file) << file.error().message;
    // The loop ends once the count reaches id, so the write below either appends the page or
    // replaces an existing one. With one page in the file and id 3, pages 1 and 2 are added empty
    // and then page 3 is written.
    while (file->page_count() < id) {
      const uint32_t n = file->page_count();
      ASSERT_TRUE(file->write_page(n, serialize_page(new_slotted_page(n, kData))));
    }
    auto w = file->write_page(id, img);
    ASSERT_TRUE(w) << w.error().message;
  }

  // Appends the records to the log (LSNs from the log's current end) and
  // syncs it; returns their LSNs.
  std::vector<uint64_t> append(std::vector<WalRecord> records) {
    auto old = read_wal(log_, key_);
    // Numbering starts at 1 when the read fails or gives no records. If the last record has LSN 4,
    // the writer is opened at 5.
    uint64_t first = 1;
    if (old && !old->empty()) first = old->back().lsn + 1;
    auto w = WalWriter::open_wal_writer(log_, first, key_);
    EXPECT_TRUE(w) << w.error().message;
    std::vector<uint64_t> lsns;
    for (auto& r : records) {
      auto lsn = (*w)->wal_append(std::move(r));
      EXPECT_TRUE(lsn);
      lsns.push_back(*lsn);
    }
    EXPECT_TRUE((*w)->wal_sync());
    return lsns;
  }

  // Recovery gets a new pool and so starts from what is on disk, as after a restart. An error is
  // returned and not reported as a test failure, so a test can also expect recovery to fail.
  Result<RecoveryOutcome> recover_now() {
    auto pool = BufferPool::open_buffer_pool(db_, kTestFrames, key_);
    if (!pool) return std::unexpected(pool.error());
    auto out = recover(log_, key_, *pool);
    // Pins and latches must be released whether recovery succeeded or not. Dirty frames count only
    // after a success: the readers below go to the file, and would miss a change left in the pool.
    for (std::size_t i = 0; i < pool->capacity(); ++i) {
      const Frame& f = pool->frame(i);
      EXPECT_FALSE(f.pin_count != 0 || f.shared_latches != 0 || f.exclusive_latch) << "frame " << i;
      if (out) {
        EXPECT_FALSE(f.occupied && f.dirty) << "frame " << i << " left dirty";
      }
    }
    return out;
  }

  // For tests where recovery must succeed. A failure is recorded and a default outcome returned,
  // so the test runs on.
  RecoveryOutcome recover_ok() {
    auto out = recover_now();
    EXPECT_TRUE(out) << out.error().message;
    return out.value_or(RecoveryOutcome{});
  }

  std::vector<WalRecord> records() {
    auto r = read_wal(log_, key_);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(std::vector<WalRecord>{});
  }

  // Page `id` as the file holds it.
  SlottedPage page(uint32_t id) {
    auto file = open_data_file(db_, key_);
    EXPECT_TRUE(file);
    auto img = file->read_page(id);
    EXPECT_TRUE(img) << img.error().message;
    // A page that could not be read is replaced by zero bytes of full page size, so the parser
    // still gets a whole page. The failure has been recorded by then.
    auto p = parse_page(img.value_or(Bytes(kPageSize, '\0')));
    EXPECT_TRUE(p);
    return p.value_or(SlottedPage{});
  }
  Bytes raw(uint32_t id) {
    auto file = open_data_file(db_, key_);
    auto img = file->read_page(id);
    EXPECT_TRUE(img);
    return img.value_or(Bytes{});
  }
  uint32_t page_count() {
    auto file = open_data_file(db_, key_);
    return file ? file->page_count() : 0;
  }

 private:
  std::optional<PageKey> key_;
  // Must stay declared before db_ and log_, because members are initialised in declaration order
  // and both paths come from it.
  TempDir dir_;
  std::string db_;
  std::string log_;
};

// The record at a slot, empty when the slot is empty or absent.
inline Bytes slot_bytes(const SlottedPage& p, uint16_t slot) {
  // The range test has to come first, as slots may only be indexed below slot_count.
  if (slot >= p.slot_count || p.slots[slot].length == 0) return {};
  return Bytes(p.record(slot));
}

// The copies keep the order of the log.
inline std::vector<WalRecord> of_kind(const std::vector<WalRecord>& rs, WalKind k) {
  std::vector<WalRecord> out;
  for (const auto& r : rs) {
    if (r.kind == k) out.push_back(r);
  }
  return out;
}

// Reads the first eight bytes of blob_a without a length check, so pass only records that carry
// them; one built by insert() has an empty blob_a.
inline uint64_t undo_next(const WalRecord& clr) { return load_u64(clr.blob_a.data()); }
inline uint8_t undone_kind(const WalRecord& clr) { return load_u8(clr.blob_b.data()); }

}  // namespace zok::test
