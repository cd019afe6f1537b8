// Taking back the last appended record, from the buffer or from the file.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "wal/writer.h"
#include "wal_test_util.h"

namespace zok {
namespace {

using test::lsns_of;
using test::make_insert;

// The member order matters: path is built from dir, and destruction in reverse order drops the
// writer before the directory object.
struct Opened {
  test::TempDir dir;
  std::string path = dir.file("db.zok-wal");
  std::unique_ptr<WalWriter> wal;
};

void open_writer(Opened& o, bool sealed) {
  std::optional<PageKey> key;
  if (sealed) key = parse_key_hex(std::string(64, '7'));
  auto w = open_wal_writer(o.path, 1, key);
  ASSERT_TRUE(w) << w.error().message;
  o.wal = std::move(*w);
}

TEST(WalRetract, TakesBackOnlyTheLastRecordWhereverItIs) {
  struct Case {
    bool flushed;  // the record already in the file
    bool sealed;
  };
  for (const auto& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "flushed " << c.flushed << " sealed " << c.sealed);
    Opened o;
    open_writer(o, c.sealed);
    const uint64_t keep = o.wal->wal_append(make_insert(1, 2, 40)).value();
    ASSERT_TRUE(o.wal->wal_flush());
    // Buffered bytes are not part of good_end, so this is the end of the first record in all four
    // cases.
    const uint64_t end_before = o.wal->good_end();
    const WalRecord last = make_insert(2, 3, 70);
    const uint64_t lsn = o.wal->wal_append(last).value();
    if (c.flushed) {
      ASSERT_TRUE(o.wal->wal_flush());
    }
    // Only the last one can go.
    EXPECT_FALSE(o.wal->wal_retract_last(keep));
    ASSERT_TRUE(o.wal->wal_retract_last(lsn));
    // In the flushed cases good_end had moved past the second record and must come back; in the
    // others it never moved.
    EXPECT_EQ(o.wal->good_end(), end_before);
    EXPECT_EQ(o.wal->buffered_bytes(), 0u);
    EXPECT_GT(o.wal->next_lsn(), lsn) << "never moves back";
    const uint64_t next = o.wal->wal_append(make_insert(3, 4, 10)).value();
    EXPECT_GT(next, lsn);
    ASSERT_TRUE(o.wal->wal_sync());
    std::optional<PageKey> key;
    if (c.sealed) key = parse_key_hex(std::string(64, '7'));
    auto records = read_wal(o.path, key);
    ASSERT_TRUE(records);
    // The log starts at LSN 1, so keep is 1 and the retracted record had 2. The reader must accept
    // the gap this leaves before next.
    EXPECT_EQ(lsns_of(*records), (std::vector<uint64_t>{keep, next}));
  }
}

TEST(WalRetract, CutsATornTailThatMayHoldTheRecord) {
  Opened o;
  open_writer(o, false);
  ASSERT_TRUE(o.wal->wal_append(make_insert(1, 2, 40)));
  ASSERT_TRUE(o.wal->wal_flush());
  const WalRecord last = make_insert(2, 3, 70);
  const uint64_t lsn = o.wal->wal_append(last).value();
  // The write reports failure although all its bytes landed.
  arm_file_faults(o.path, FileFaultPlan{.fail_write_at = 1, .torn_write_bytes = 1 << 20});
  ASSERT_FALSE(o.wal->wal_flush());
  disarm_file_faults(o.path);
  // Confirms the setup: the torn limit of 1 << 20 bytes exceeds the record, so a reader already
  // finds it although the flush failed.
  ASSERT_EQ(read_wal(o.path, std::nullopt)->size(), 2u);
  // Dropping the buffered copy is not enough here. Without cutting the file back too, the next
  // reader would bring the retracted record back.
  ASSERT_TRUE(o.wal->wal_retract_last(lsn));
  EXPECT_EQ(read_wal(o.path, std::nullopt)->size(), 1u);
}

}  // namespace
}  // namespace zok
