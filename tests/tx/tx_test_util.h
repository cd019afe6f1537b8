// A fresh manager over a temporary database, and checks shared by the
// transaction manager tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fault/fault.h"
#include "platform/file.h"
#include "replay.h"
#include "support/temp_dir.h"
#include "tx/manager.h"
#include "wal/reader.h"

namespace zok::test {

class TxTest : public ::testing::Test {
 protected:
  void SetUp() override { open_fresh(); }
  void TearDown() override {
    clear_thread_io_fault_override();
    if (tm_) {
      EXPECT_TRUE(no_pins_or_latches());
    }
    tm_.reset();
    disarm_all_file_faults();
  }

  // A new database; sealed with a fixed key when asked.
  void open_fresh(std::size_t frames = kDefaultPoolFrames, bool sealed = false) {
    tm_.reset();
    db_ = dir_.file("t" + std::to_string(++opened_) + ".zok");
    log_ = wal_path_for_database(db_);
    key_.reset();
    if (sealed) key_ = parse_key_hex(std::string(64, 'a'));
    auto made = TransactionManager::create_for_tests(db_, key_, frames);
    ASSERT_TRUE(made) << made.error().message;
    tm_ = std::move(*made);
  }

  TransactionManager& tm() { return *tm_; }

  // Arms the I/O fault point for its k-th passage from now on this thread.
  static void arm_io_fault(std::string_view name, uint64_t k) {
    set_thread_io_fault_override(std::string(name), thread_io_fault_hits(name) + k);
  }

  uint64_t begin() {
    auto id = tm().begin_transaction();
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or(0);
  }
  uint32_t new_page() {
    auto p = tm().new_data_page();
    EXPECT_TRUE(p) << p.error().message;
    return p.value_or(0);
  }
  uint16_t insert(uint64_t txid, uint32_t page, std::string_view payload) {
    auto s = tm().insert_record(txid, page, payload);
    EXPECT_TRUE(s) << s.error().message;
    return s.value_or(0);
  }
  void commit(uint64_t txid) {
    auto c = tm().commit_transaction(txid);
    EXPECT_TRUE(c) << c.error().message;
  }
  void abort(uint64_t txid) {
    auto a = tm().abort_transaction(txid);
    EXPECT_TRUE(a) << a.error().message;
  }
  // The payload the reader sees at (page, slot), "<none>" when invisible,
  // "<error: ...>" on failure.
  std::string seen(uint64_t reader, uint32_t page, uint16_t slot) {
    auto r = tm().read_record(reader, page, slot);
    if (!r) return "<error: " + r.error().message + ">";
    if (!*r) return "<none>";
    return **r;
  }
  std::string seen_outside(uint32_t page, uint16_t slot) {
    return seen(kNoTransaction, page, slot);
  }

  ::testing::AssertionResult no_pins_or_latches() {
    auto pool = tm().lock_pool();
    for (std::size_t i = 0; i < pool->capacity(); ++i) {
      const Frame& f = pool->frame(i);
      if (f.pin_count != 0 || f.shared_latches != 0 || f.exclusive_latch) {
        return ::testing::AssertionFailure() << "frame " << i << " pin=" << f.pin_count
                                             << " shared=" << f.shared_latches
                                             << " exclusive=" << f.exclusive_latch;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // The cached page (copied under the pool mutex).
  SlottedPage cached(uint32_t page) {
    auto pool = tm().lock_pool();
    auto pin = fetch_pinned(*pool, page);
    EXPECT_TRUE(pin);
    return pin ? pin->page() : SlottedPage{};
  }
  // The page as the database file holds it.
  SlottedPage stored(uint32_t page) {
    auto pool = tm().lock_pool();
    auto image = pool->file().read_page(page);
    EXPECT_TRUE(image);
    auto parsed = parse_page(image.value_or(Bytes(kPageSize, '\0')));
    EXPECT_TRUE(parsed);
    return parsed.value_or(SlottedPage{});
  }
  // The frame state of a cached page.
  Frame frame_of(uint32_t page) {
    auto pool = tm().lock_pool();
    auto i = pool->cached_frame(page);
    EXPECT_TRUE(i);
    return i ? pool->frame(*i) : Frame{};
  }

  // Fills the page with committed rows until fewer than `left` bytes stay.
  void fill_page(uint32_t p, uint64_t left) {
    const uint64_t t = begin();
    for (;;) {
      auto frame = tm().fetch_page(p).value();
      const uint64_t room = tm().frame_free_space(frame);
      tm().unpin_page(frame);
      if (room < left) break;
      insert(t, p, std::string(std::min<uint64_t>(room - kVersionHeaderSize, 1000), 'f'));
    }
    commit(t);
  }

  // Copies the database file as it is now, to replay the log onto later.
  std::string copy_now() {
    const std::string copy = dir_.file("copy" + std::to_string(++copies_) + ".zok");
    EXPECT_TRUE(copy_file(db_, copy));
    return copy;
  }
  // Replays the whole log onto the copy and returns the page from it.
  SlottedPage replayed_page(const std::string& copy, uint32_t page) {
    auto records = log_records();
    auto pool = BufferPool::open_buffer_pool(copy, 64, std::nullopt);
    EXPECT_TRUE(pool);
    if (!pool) return SlottedPage{};
    replay_log(*pool, records);
    auto pin = fetch_pinned(*pool, page);
    EXPECT_TRUE(pin);
    return pin ? pin->page() : SlottedPage{};
  }

  // Every record of the log, after writing the buffer out (no sync).
  std::vector<WalRecord> log_records() {
    {
      auto st = tm().lock_state();
      auto f = st->wal->wal_flush();
      EXPECT_TRUE(f) << f.error().message;
    }
    auto records = read_wal(log_, key_);
    EXPECT_TRUE(records) << records.error().message;
    return records.value_or(std::vector<WalRecord>{});
  }
  std::vector<WalRecord> records_of(uint64_t txid) {
    std::vector<WalRecord> out;
    for (auto& r : log_records()) {
      if (r.txid == txid) out.push_back(std::move(r));
    }
    return out;
  }

  // Record bytes at a slot, "" for an empty or missing slot.
  static std::string record_at(const SlottedPage& page, uint16_t slot) {
    if (slot >= page.slot_count || page.slots[slot].length == 0) return "";
    return std::string(page.record(slot));
  }
  static std::string payload_at(const SlottedPage& page, uint16_t slot) {
    const std::string rec = record_at(page, slot);
    return rec.size() < kVersionHeaderSize ? rec : rec.substr(kVersionHeaderSize);
  }

  TempDir dir_;
  std::string db_;
  std::string log_;
  std::optional<PageKey> key_;
  int opened_ = 0;
  int copies_ = 0;
  std::unique_ptr<TransactionManager> tm_;
};

}  // namespace zok::test
