// The buffer pool and the real log writer together: one transaction changes
// more pages than the pool has frames while its records stay in the log
// buffer (sync mode 2), and no page reaches the database file before the log
// file holds, synced, the record of that page's LSN.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "buffer/pool.h"
#include "platform/file.h"
#include "support/temp_dir.h"
#include "wal/reader.h"
#include "wal/writer.h"

namespace zok {
namespace {

constexpr uint8_t kDataPage = static_cast<uint8_t>(PageType::Data);

// What the manager hands the pool: the writer's sync under its own lock.
// This one also notes, for each sync, how many writes the database file had
// seen when it was asked.
class CountingSyncer : public WalSyncer {
 public:
  CountingSyncer(WalWriter& wal, std::string db_path) : wal_(wal), db_path_(std::move(db_path)) {}
  Result<void> sync_wal_through(uint64_t lsn) override {
    const uint64_t db_writes = file_fault_counts(db_path_).writes;
    ZOK_TRY_VOID(wal_.wal_sync_through(lsn));
    syncs_.push_back({wal_.synced_lsn(), db_writes});
    return {};
  }
  std::optional<uint64_t> db_writes_when_durable(uint64_t lsn) const {
    for (const auto& s : syncs_) {
      if (lsn < s.synced) return s.db_writes;
    }
    return std::nullopt;
  }

 private:
  struct Sync {
    uint64_t synced;
    uint64_t db_writes;
  };
  WalWriter& wal_;
  std::string db_path_;
  std::vector<Sync> syncs_;
};

TEST(PoolAndLog, TransactionLargerThanThePoolObeysTheWriteAheadRule) {
  test::TempDir dir;
  const std::string db = dir.file("db.zok");
  const std::string log = wal_path_for_database(db);
  auto pool = std::move(BufferPool::open_buffer_pool(db, kDefaultPoolFrames, std::nullopt).value());
  auto wal = std::move(open_wal_writer(log, 1, std::nullopt).value());
  arm_file_faults(db, FileFaultPlan{});  // counting only
  CountingSyncer syncer(*wal, db);
  pool.set_wal_syncer(&syncer);

  constexpr uint64_t kTxid = 1;
  WalRecord begin{.txid = kTxid, .kind = WalKind::Begin};
  ASSERT_TRUE(wal->wal_append(begin));

  constexpr int kPages = 3000;
  std::vector<uint32_t> owner(kDefaultPoolFrames, 0);
  std::map<uint32_t, uint64_t> lsn_of;
  for (int k = 0; k < kPages; ++k) {
    auto made = new_page_pinned(pool, kDataPage);
    ASSERT_TRUE(made) << "page " << k << ": " << made.error().message;
    auto& [id, pin] = *made;
    const Bytes payload = "row " + std::to_string(k);
    const uint16_t slot = mvcc_insert_version(pin.page(), kTxid, payload).value();
    WalRecord insert{.txid = kTxid, .page = id, .slot = slot, .kind = WalKind::Insert,
                     .blob_b = Bytes(pin.page().record(slot))};
    const uint64_t lsn = wal->wal_append(std::move(insert)).value();
    pin.page().lsn = lsn;
    pool.mark_frame_dirty(pin.index(), lsn);
    lsn_of[id] = lsn;
    const uint64_t db_writes = file_fault_counts(db).writes;

    if (const uint32_t victim = owner[pin.index()]; victim != 0) {
      Bytes raw(kPageSize, '\0');
      ASSERT_TRUE(File::open(db, OpenMode::ReadOnly)->read_at(uint64_t{victim} * kPageSize, raw.data(), raw.size()));
      ASSERT_EQ(load_u64(raw.data() + kLsnOffset), lsn_of[victim]) << "victim " << victim;
      const auto durable_at = syncer.db_writes_when_durable(lsn_of[victim]);
      ASSERT_TRUE(durable_at) << "victim " << victim;
      ASSERT_LT(*durable_at, db_writes) << "victim " << victim;
    }
    owner[pin.index()] = id;
  }
  WalRecord commit{.txid = kTxid, .kind = WalKind::Commit};
  ASSERT_TRUE(wal->wal_append(commit));  // sync mode 2: stays in the buffer

  // Every page already in the file has its record in the synced log.
  auto records = read_wal(log, std::nullopt);
  ASSERT_TRUE(records);
  std::set<uint64_t> logged;
  for (const auto& r : *records) logged.insert(r.lsn);
  EXPECT_LE(*logged.rbegin(), wal->synced_lsn());
  auto file = File::open(db, OpenMode::ReadOnly).value();
  int written = 0;
  for (const auto& [id, lsn] : lsn_of) {
    Bytes raw(kPageSize, '\0');
    ASSERT_TRUE(file.read_at(uint64_t{id} * kPageSize, raw.data(), raw.size()));
    const uint64_t on_disk = load_u64(raw.data() + kLsnOffset);
    if (on_disk == 0) continue;  // allocated, never written back
    ++written;
    EXPECT_EQ(on_disk, lsn);
    EXPECT_TRUE(logged.contains(on_disk)) << "page " << id << " lsn " << on_disk;
  }
  EXPECT_EQ(written, kPages - static_cast<int>(kDefaultPoolFrames));
  disarm_all_file_faults();
}

}  // namespace
}  // namespace zok
