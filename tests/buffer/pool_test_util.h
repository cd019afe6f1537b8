// Builders and checks shared by the buffer pool tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffer/pool.h"
#include "platform/file.h"
#include "storage/page.h"

namespace zok::test {

inline constexpr uint8_t kDataPage = static_cast<uint8_t>(PageType::Data);
inline constexpr uint8_t kIndexPage = static_cast<uint8_t>(PageType::Index);
inline constexpr uint8_t kFreePage = static_cast<uint8_t>(PageType::Free);

// No frame may stay pinned or latched after an operation, whatever its outcome.
inline ::testing::AssertionResult no_pins_or_latches(const BufferPool& pool) {
  for (std::size_t i = 0; i < pool.capacity(); ++i) {
    const Frame& f = pool.frame(i);
    if (f.pin_count != 0 || f.shared_latches != 0 || f.exclusive_latch) {
      return ::testing::AssertionFailure()
             << "frame " << i << " pin=" << f.pin_count << " shared=" << f.shared_latches
             << " exclusive=" << f.exclusive_latch;
    }
  }
  return ::testing::AssertionSuccess();
}

// The raw bytes of page n as they are in the file (unsealed databases only).
inline Bytes raw_page(const std::string& db_path, uint32_t n) {
  Bytes b(kPageSize, '\0');
  auto f = File::open(db_path, OpenMode::ReadOnly);
  EXPECT_TRUE(f);
  if (f) {
    EXPECT_TRUE(f->read_at(uint64_t{n} * kPageSize, b.data(), b.size()));
  }
  return b;
}

inline void write_raw_page(const std::string& db_path, uint32_t n, BytesView image) {
  auto f = File::open(db_path, OpenMode::ReadWrite);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_at(uint64_t{n} * kPageSize, image.data(), image.size()));
}

inline uint64_t raw_page_lsn(const std::string& db_path, uint32_t n) {
  return load_u64(raw_page(db_path, n).data() + kLsnOffset);
}

// Creates a data page holding one version with `payload`, stamped with
// `lsn`, written to the file and left uncached-clean in the pool.
inline uint32_t make_written_data_page(BufferPool& pool, std::string_view payload, uint64_t lsn = 0) {
  auto made = new_page_pinned(pool, kDataPage);
  EXPECT_TRUE(made);
  auto& [id, pin] = *made;
  EXPECT_TRUE(mvcc_insert_version(pin.page(), 1, payload));
  pin.page().lsn = lsn;
  pool.mark_frame_dirty(pin.index(), lsn);
  pin.reset();
  EXPECT_TRUE(pool.flush_dirty_frames());
  return id;
}

}  // namespace zok::test
