// Small builders shared by the log tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "wal/reader.h"
#include "wal/record.h"

namespace zok::test {

// Leaves lsn at its default, since the writer assigns it on append. The slot follows from the
// page: page 9 gives slot 2.
inline WalRecord make_insert(uint64_t txid, uint32_t page, std::size_t payload_len,
                             char fill = 'x') {
  WalRecord r;
  r.txid = txid;
  r.page = page;
  r.slot = static_cast<uint16_t>(page % 7);
  r.kind = WalKind::Insert;
  r.blob_b.assign(payload_len, fill);
  return r;
}

inline std::vector<uint64_t> lsns_of(const std::vector<WalRecord>& records) {
  std::vector<uint64_t> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.lsn);
  return out;
}

// A failed open or size query gives the same empty result as an empty file; only a failed read is
// reported.
inline Bytes read_file_bytes(const std::string& path) {
  auto f = File::open(path, OpenMode::ReadOnly);
  if (!f) return {};
  auto size = f->size();
  Bytes b(size.value_or(0), '\0');
  if (!b.empty()) {
    EXPECT_TRUE(f->read_at(0, b.data(), b.size()));
  }
  return b;
}

// The ASSERTs return from this helper only, so the calling test runs on after a failure.
inline void write_file_bytes(const std::string& path, BytesView bytes) {
  auto f = File::open(path, OpenMode::CreateTruncate);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->write_at(0, bytes.data(), bytes.size()));
}

// A failed lookup also gives 0, so 0 alone does not prove that the file exists.
inline uint64_t file_size_of(const std::string& path) {
  auto m = file_metadata(path);
  return m ? m->size : 0;
}

// An unreadable log records a failure and yields an empty list, so the caller's own comparison
// still runs.
inline std::vector<uint64_t> read_lsns(const std::string& path,
                                       const std::optional<PageKey>& key = std::nullopt) {
  auto recs = read_wal(path, key);
  EXPECT_TRUE(recs) << (recs ? "" : recs.error().message);
  return recs ? lsns_of(*recs) : std::vector<uint64_t>{};
}

}  // namespace zok::test
