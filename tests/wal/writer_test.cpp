/*
 * Drives a WalWriter through its whole life and checks the result both in its counters and by
 * reading the log file back. A record gets its LSN on append and waits in the buffer, a flush
 * moves it to the file, and a sync makes it durable; next_lsn, written_lsn and synced_lsn follow
 * these three stages. Failures are injected either through overrides that belong to the calling
 * thread or through fault plans tied to a file path. The tests then check what the writer keeps,
 * cuts off or refuses, and whether later records remain readable.
 */
#include "wal/writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "fault/fault.h"
#include "support/temp_dir.h"
#include "types/fatal.h"
#include "wal/reader.h"
#include "wal_test_util.h"

namespace zok {
namespace {

using test::lsns_of;
using test::make_insert;
using test::read_lsns;

class WalWriterTest : public ::testing::Test {
 protected:
  // The overrides and fault plans live outside the fixture. A test that stops at an ASSERT before
  // its own clean-up would otherwise leave them armed for the next test in the same process.
  void TearDown() override {
    clear_thread_io_fault_override();
    clear_thread_crash_override();
    disarm_all_file_faults();
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded
  // and gives null. The caller needs its own ASSERT_TRUE to stop there.
  std::unique_ptr<WalWriter> open(uint64_t first_lsn, std::optional<PageKey> key = std::nullopt) {
    auto w = open_wal_writer(path_, first_lsn, std::move(key));
    EXPECT_TRUE(w) << (w ? "" : w.error().message);
    return w ? std::move(*w) : nullptr;
  }
  test::TempDir dir_;
  std::string path_ = dir_.file("db.zok-wal");
};

TEST_F(WalWriterTest, AppendOnlyBuffersFlushWritesSyncMakesDurable) {
  auto w = open(10);
  ASSERT_TRUE(w);
  for (uint64_t want : {10, 11, 12}) {
    auto lsn = w->wal_append(make_insert(1, 3, 0));
    ASSERT_TRUE(lsn);
    EXPECT_EQ(*lsn, want);
  }
  EXPECT_EQ(test::file_size_of(path_), 0u);
  // An unsealed insert with an empty payload takes 35 bytes, so the three records make 105.
  EXPECT_EQ(w->buffered_bytes(), 3 * 35u);
  EXPECT_EQ(w->next_lsn(), 13u);
  // written_lsn and synced_lsn are exclusive bounds: 10 means that nothing from LSN 10 on has been
  // written. After the flush of 10, 11 and 12 the written bound is 13.
  EXPECT_EQ(w->written_lsn(), 10u);

  ASSERT_TRUE(w->wal_flush());
  EXPECT_EQ(test::file_size_of(path_), 3 * 35u);
  EXPECT_EQ(w->buffered_bytes(), 0u);
  EXPECT_EQ(w->written_lsn(), 13u);
  // A flush alone does not move the synced bound.
  EXPECT_EQ(w->synced_lsn(), 10u);

  ASSERT_TRUE(w->wal_append(make_insert(1, 4, 5)));
  ASSERT_TRUE(w->wal_sync());
  // The sync had to flush the buffered record 13 first; the bound is one past it.
  EXPECT_EQ(w->synced_lsn(), 14u);
  EXPECT_EQ(read_lsns(path_), (std::vector<uint64_t>{10, 11, 12, 13}));
}

TEST_F(WalWriterTest, BufferGrowsPastItsInitialCapacityWithoutWriting) {
  auto w = open(1);
  ASSERT_TRUE(w);
  // The division may drop a remainder of up to 999 bytes, which the five extra records more than
  // cover. A capacity of 2500 would give 7 records with at least 7000 payload bytes.
  const std::size_t n = kWalBufferCapacity / 1000 + 5;
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(w->wal_append(make_insert(1, 2, 1000)));
  EXPECT_GT(w->buffered_bytes(), kWalBufferCapacity);
  EXPECT_EQ(test::file_size_of(path_), 0u);
  ASSERT_TRUE(w->wal_flush());
  EXPECT_EQ(read_lsns(path_).size(), n);
}

TEST_F(WalWriterTest, BatchGivesConsecutiveLsnsAndPassesTheCrashPointPerRecord) {
  auto w = open(5);
  ASSERT_TRUE(w);
  // Armed far away, so passages are counted but never stop.
  // Hit counts live as long as the thread, so compare against a start.
  set_thread_crash_override(std::string(kFaultWalAppend), UINT64_MAX);
  const uint64_t start = thread_crash_hits(kFaultWalAppend);
  std::vector<WalRecord> none;
  // An empty batch succeeds without passing the crash point or using up an LSN.
  ASSERT_TRUE(w->wal_append_batch(none));
  EXPECT_EQ(thread_crash_hits(kFaultWalAppend), start);
  EXPECT_EQ(w->next_lsn(), 5u);

  std::vector<WalRecord> batch = {make_insert(1, 1, 3), make_insert(1, 2, 4), make_insert(1, 3, 5)};
  auto lsns = w->wal_append_batch(batch);
  ASSERT_TRUE(lsns);
  EXPECT_EQ(*lsns, (std::vector<uint64_t>{5, 6, 7}));
  // The batch append writes the assigned LSNs into the caller's records. The full comparison with
  // the records read back, further down, relies on this.
  EXPECT_EQ(lsns_of(batch), *lsns);
  // One passage for the batch as a whole plus one for each of its three records.
  EXPECT_EQ(thread_crash_hits(kFaultWalAppend) - start, 4u);
  ASSERT_TRUE(w->wal_flush());
  auto back = read_wal(path_, std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, batch);
}

// LSNs whose low four bytes spell "WENC" are never given to plain records,
// and next_lsn never rests on one.
TEST_F(WalWriterTest, PlainWriterSkipsWencLsns) {
  const uint64_t wenc = kWencLsnLow;
  // The same low four bytes under an upper half of 3, which shows that only the low half decides.
  const uint64_t high_wenc = (uint64_t{3} << 32) | kWencLsnLow;
  struct Case {
    const char* name;
    uint64_t first;
    std::size_t appends;
    std::vector<uint64_t> want;
  };
  // Starting at wenc - 2, three appends get wenc - 2, wenc - 1 and wenc + 1: the reserved value is
  // stepped over and no record is lost.
  const Case kCases[] = {
      {"open on a WENC LSN", wenc, 1, {wenc + 1}},
      {"append steps over it", wenc - 2, 3, {wenc - 2, wenc - 1, wenc + 1}},
      {"high words too", high_wenc - 1, 2, {high_wenc - 1, high_wenc + 1}},
  };
  for (const auto& c : kCases) {
    // Each case needs an empty log of its own, since its first LSN has nothing to do with the one
    // before.
    test::TempDir d;
    auto w = open_wal_writer(d.file("x.zok-wal"), c.first, std::nullopt);
    ASSERT_TRUE(w) << c.name;
    std::vector<uint64_t> got;
    for (std::size_t i = 0; i < c.appends; ++i) got.push_back((*w)->wal_append(make_insert(1, 1, 0)).value());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_FALSE(lsn_spells_wenc((*w)->next_lsn())) << c.name;
  }
  // A batch crossing the value, and the reset that follows it.
  auto w = open(wenc - 1);
  std::vector<WalRecord> batch = {make_insert(1, 1, 0), make_insert(1, 2, 0)};
  EXPECT_EQ(w->wal_append_batch(batch).value(), (std::vector<uint64_t>{wenc - 1, wenc + 1}));
  ASSERT_TRUE(w->wal_flush());
  EXPECT_EQ(read_lsns(path_), (std::vector<uint64_t>{wenc - 1, wenc + 1}));
  ASSERT_TRUE(w->reset_wal());
  // The batch ended at wenc + 1, and the reset must not move the numbering back.
  EXPECT_EQ(w->next_lsn(), wenc + 2);
}

TEST_F(WalWriterTest, InjectedAppendAndFlushFaultsChangeNothing) {
  auto w = open(1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->wal_append(make_insert(1, 1, 0)));
  // This one override fails both the single append and the batch below; it is not used up by the
  // first failure.
  set_thread_io_fault_override(std::string(kFaultWalAppend), 1);
  auto a = w->wal_append(make_insert(1, 1, 0));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), (EngineError{ErrorKind::Other, "ZOK_IO:wal_append"}));
  std::vector<WalRecord> batch = {make_insert(1, 1, 0)};
  auto b = w->wal_append_batch(batch);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "ZOK_IO:wal_append");
  // Only the first append counted: LSN 1 is used, 2 is still free, and the buffer holds one
  // 35-byte record.
  EXPECT_EQ(w->next_lsn(), 2u);
  EXPECT_EQ(w->buffered_bytes(), 35u);

  clear_thread_io_fault_override();
  set_thread_io_fault_override(std::string(kFaultWalFlush), 1);
  auto f = w->wal_flush();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), (EngineError{ErrorKind::Other, "ZOK_IO:wal_flush"}));
  // The failed flush must keep the buffer whole, because the retry below writes the record from
  // there.
  EXPECT_EQ(w->buffered_bytes(), 35u);
  EXPECT_EQ(test::file_size_of(path_), 0u);
  clear_thread_io_fault_override();
  ASSERT_TRUE(w->wal_flush());
  EXPECT_EQ(read_lsns(path_), (std::vector<uint64_t>{1}));
}

// A flush whose write lands in part leaves bytes behind the good end; the
// next flush cuts them off, so every later record stays readable.
TEST_F(WalWriterTest, FailedFlushIsRepairedByTheNextFlush) {
  auto w = open(1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->wal_append(make_insert(1, 1, 10)));
  ASSERT_TRUE(w->wal_flush());
  const uint64_t good = test::file_size_of(path_);

  ASSERT_TRUE(w->wal_append(make_insert(1, 2, 100)));
  // The payload alone is 100 bytes, so the 40 bytes that land cannot form a complete record.
  arm_file_faults(path_, FileFaultPlan{.fail_write_at = 1, .torn_write_bytes = 40});
  ASSERT_FALSE(w->wal_flush());
  EXPECT_EQ(test::file_size_of(path_), good + 40);  // the torn part is there
  // good_end stays at the end of the last complete flush; this is the length the next flush cuts
  // the file back to.
  EXPECT_EQ(w->good_end(), good);
  disarm_file_faults(path_);

  ASSERT_TRUE(w->wal_append(make_insert(1, 3, 7)));
  ASSERT_TRUE(w->wal_flush());
  // Record 2 was still buffered after the failure, so it goes out again together with record 3.
  EXPECT_EQ(read_lsns(path_), (std::vector<uint64_t>{1, 2, 3}));
  // Equal lengths show that no torn bytes are left behind the last record.
  EXPECT_EQ(test::file_size_of(path_), w->good_end());
}

TEST_F(WalWriterTest, TornBatchIsCutOffBeforeTheNextWrite) {
  auto w = open(1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->wal_append(make_insert(1, 1, 0)));  // stays in the buffer
  std::vector<WalRecord> batch = {make_insert(2, 5, 50), make_insert(2, 6, 50)};
  // Needed to work out where the tear falls: the injected partial write stops after half of the
  // batch's bytes.
  const std::size_t batch_bytes = wal_record_size(batch[0]) + wal_record_size(batch[1]);
  set_thread_io_fault_override(std::string(kFaultWalPartialWrite), 1);
  auto torn = w->wal_append_batch(batch);
  clear_thread_io_fault_override();
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error(), (EngineError{ErrorKind::Interrupted, "ZOK_IO:wal_partial_write"}));
  // The torn batch gives its LSNs back: 1 belongs to the buffered record, and the next batch below
  // starts at 2 again.
  EXPECT_EQ(w->next_lsn(), 2u);
  // The buffer went out before the torn half batch: the file never holds a
  // record ahead of the ones it follows.
  EXPECT_EQ(test::file_size_of(path_), 35u + batch_bytes / 2);
  EXPECT_EQ(w->buffered_bytes(), 0u);
  // The formerly buffered record was written whole and counts as good; the half batch behind it
  // does not.
  EXPECT_EQ(w->good_end(), 35u);

  std::vector<WalRecord> again = {make_insert(3, 7, 1)};
  ASSERT_TRUE(w->wal_append_batch(again));
  ASSERT_TRUE(w->wal_append(make_insert(3, 8, 1)));
  ASSERT_TRUE(w->wal_flush());
  // A fresh read sees every record the writer kept.
  EXPECT_EQ(read_lsns(path_), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(WalWriterTest, FailedFsyncIsFinalUntilReopen) {
  auto w = open(1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->wal_append(make_insert(1, 1, 0)));
  arm_file_faults(path_, FileFaultPlan{.fail_sync_at = 1});
  auto s = w->wal_sync();
  ASSERT_FALSE(s);
  // The bound does not move on a failed sync, although the record itself has reached the file.
  EXPECT_EQ(w->synced_lsn(), 1u);
  EXPECT_TRUE(w->refusing_writes());
  // With the fault gone, the refusals below can only come from the writer's own state.
  disarm_file_faults(path_);

  std::vector<WalRecord> batch = {make_insert(1, 2, 0)};
  // Looks for "fsync" in the message, so that a call failing for some other reason does not pass
  // as a refusal.
  auto refused = [](const auto& r) {
    return !r && r.error().message.find("fsync") != std::string::npos;
  };
  EXPECT_TRUE(refused(w->wal_append(make_insert(1, 1, 0))));
  EXPECT_TRUE(refused(w->wal_append_batch(batch)));
  EXPECT_TRUE(refused(w->wal_flush()));
  EXPECT_TRUE(refused(w->wal_sync()));
  EXPECT_TRUE(refused(w->wal_sync_file()));
  EXPECT_TRUE(refused(w->wal_sync_through(1)));
  EXPECT_TRUE(refused(w->rewrite_wal(0)));
  EXPECT_TRUE(refused(w->reset_wal()));
  // The refused append and batch have used up no LSN.
  EXPECT_EQ(w->next_lsn(), 2u);

  w.reset();
  auto reopened = open(2);
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->wal_append(make_insert(1, 1, 0)));
  ASSERT_TRUE(reopened->wal_sync());
  // Record 1 is still readable because the failed sync had flushed it before the fsync; the new
  // writer therefore starts at 2.
  EXPECT_EQ(read_lsns(path_), (std::vector<uint64_t>{1, 2}));
}

TEST_F(WalWriterTest, SyncThroughSyncsOnlyWhenNeeded) {
  auto w = open(1);
  ASSERT_TRUE(w);
  // An empty plan injects nothing but makes the file's syncs countable.
  arm_file_faults(path_, FileFaultPlan{});
  ASSERT_TRUE(w->wal_append(make_insert(1, 1, 0)));
  ASSERT_TRUE(w->wal_append(make_insert(1, 2, 0)));
  // Asking for LSN 1 syncs everything appended so far, so the bound moves past record 2 as well,
  // to 3.
  ASSERT_TRUE(w->wal_sync_through(1));
  EXPECT_EQ(w->synced_lsn(), 3u);
  EXPECT_EQ(file_fault_counts(path_).syncs, 1u);
  ASSERT_TRUE(w->wal_sync_through(2));  // already durable
  EXPECT_EQ(file_fault_counts(path_).syncs, 1u);
  // LSN 3 is the next one to be given out. Waiting for it must fail, not report success for a
  // record that does not exist.
  auto future = w->wal_sync_through(3);  // not appended yet
  ASSERT_FALSE(future);
  EXPECT_EQ(file_fault_counts(path_).syncs, 1u);
  EXPECT_EQ(read_lsns(path_), (std::vector<uint64_t>{1, 2}));
}

TEST_F(WalWriterTest, ResetEmptiesTheFileAndLsnsContinue) {
  auto w = open(1);
  ASSERT_TRUE(w);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->wal_append(make_insert(1, 1, 20)));
  ASSERT_TRUE(w->wal_flush());
  ASSERT_TRUE(w->wal_append(make_insert(1, 1, 20)));  // dropped by the reset
  ASSERT_TRUE(w->reset_wal());
  EXPECT_EQ(test::file_size_of(path_), 0u);
  EXPECT_EQ(w->buffered_bytes(), 0u);
  // LSNs 1 to 4 were used, the last by the dropped record. With nothing left to sync the bound
  // moves up to 5, which is also the next LSN.
  EXPECT_EQ(w->synced_lsn(), 5u);
  EXPECT_EQ(w->wal_append(make_insert(1, 1, 0)).value(), 5u);
  ASSERT_TRUE(w->wal_flush());
  EXPECT_EQ(read_lsns(path_), (std::vector<uint64_t>{5}));
}

TEST_F(WalWriterTest, RewriteKeepsRecordsFromTheGivenLsn) {
  struct Case {
    uint64_t keep_from;
    std::vector<uint64_t> want;
  };
  // The bound is inclusive: 3 keeps records 3 and 4. A bound past the end, such as 99, empties the
  // log but does not change the numbering.
  const Case kCases[] = {{0, {1, 2, 3, 4}}, {3, {3, 4}}, {4, {4}}, {99, {}}};
  for (const auto& c : kCases) {
    test::TempDir d;
    const std::string p = d.file("db.zok-wal");
    auto w = std::move(open_wal_writer(p, 1, std::nullopt).value());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->wal_append(make_insert(1, i, 30)));
    ASSERT_TRUE(w->wal_flush());
    ASSERT_TRUE(w->wal_append(make_insert(1, 9, 30)));  // still buffered: flushed first
    ASSERT_TRUE(w->rewrite_wal(c.keep_from));
    EXPECT_EQ(read_lsns(p), c.want) << c.keep_from;
    // The rewrite leaves its result durable: the bound is one past record 4, even where that
    // record was dropped.
    EXPECT_EQ(w->synced_lsn(), 5u);
    EXPECT_FALSE(file_exists(p + ".tmp"));
    // The writer goes on appending to the new file.
    ASSERT_TRUE(w->wal_append(make_insert(1, 1, 0)));
    ASSERT_TRUE(w->wal_sync());
    auto want = c.want;
    // The record appended after the rewrite gets LSN 5 in each case, also when the new log starts
    // out empty.
    want.push_back(5);
    EXPECT_EQ(read_lsns(p), want) << c.keep_from;
  }
}

TEST_F(WalWriterTest, RewriteThatCannotWriteItsNewLogLeavesTheOldOne) {
  auto w = open(1);
  ASSERT_TRUE(w);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w->wal_append(make_insert(1, i, 30)));
  ASSERT_TRUE(w->wal_sync());
  const Bytes before = test::read_file_bytes(path_);
  const std::string tmp = path_ + ".tmp";
  // The new log is built under the .tmp name, so arming that path fails its write or its sync and
  // leaves the real log alone.
  for (const FileFaultPlan& plan :
       {FileFaultPlan{.fail_write_at = 1, .torn_write_bytes = 10}, FileFaultPlan{.fail_sync_at = 1}}) {
    arm_file_faults(tmp, plan);
    ASSERT_FALSE(w->rewrite_wal(3));
    disarm_file_faults(tmp);
    EXPECT_EQ(test::read_file_bytes(path_), before);
    EXPECT_FALSE(file_exists(tmp));
    // A failed sync of the temporary log is not final, unlike one of the log itself: the old file
    // is still complete and in use.
    EXPECT_FALSE(w->refusing_writes());
  }
  ASSERT_TRUE(w->wal_append(make_insert(1, 1, 0)));
  ASSERT_TRUE(w->wal_flush());
  EXPECT_EQ(read_lsns(path_), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(WalWriterTest, OpenCutsATornTailAndRemovesALeftoverTemporaryLog) {
  // No writer is involved here, so the LSNs have to be set by hand before the records are turned
  // into bytes.
  Bytes log = wal_record_bytes([] {
    WalRecord r = make_insert(1, 1, 8);
    r.lsn = 1;
    return r;
  }());
  const std::size_t good = log.size();
  WalRecord second = make_insert(1, 2, 50);
  second.lsn = 2;
  // Even an insert without payload takes 35 bytes, so 30 can never be a complete record.
  log += wal_record_bytes(second).substr(0, 30);  // cut by a crash
  test::write_file_bytes(path_, log);
  test::write_file_bytes(path_ + ".tmp", "half a rewrite");

  // Record 1 survives in the file, so numbering goes on at 2, the LSN of the torn record.
  auto w = open(2);
  ASSERT_TRUE(w);
  EXPECT_FALSE(file_exists(path_ + ".tmp"));
  EXPECT_EQ(test::file_size_of(path_), good);
  ASSERT_TRUE(w->wal_append(make_insert(1, 3, 0)));
  ASSERT_TRUE(w->wal_flush());
  EXPECT_EQ(read_lsns(path_), (std::vector<uint64_t>{1, 2}));
}

// An operation that fails after appending takes its record back, from the
// buffer or from the file, and the LSN is not reused.
TEST_F(WalWriterTest, RetractLastTakesTheRecordBackFromBufferOrFile) {
  auto w = open(1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->wal_append(make_insert(1, 1, 10)));
  ASSERT_TRUE(w->wal_flush());
  const uint64_t good = w->good_end();

  const uint64_t buffered = w->wal_append(make_insert(2, 2, 10)).value();
  EXPECT_FALSE(w->wal_retract_last(buffered - 1));  // not the last one
  ASSERT_TRUE(w->wal_retract_last(buffered));
  EXPECT_EQ(w->buffered_bytes(), 0u);
  EXPECT_FALSE(w->wal_retract_last(buffered));  // only once

  const uint64_t written = w->wal_append(make_insert(3, 3, 10)).value();
  // The retracted LSN 2 stays used, so this record gets 3.
  EXPECT_EQ(written, buffered + 1);
  ASSERT_TRUE(w->wal_flush());
  ASSERT_TRUE(w->wal_retract_last(written));
  EXPECT_EQ(test::file_size_of(path_), good);

  const uint64_t kept = w->wal_append(make_insert(4, 4, 10)).value();
  ASSERT_TRUE(w->wal_sync());
  // The file ends up with LSNs 1 and 4; 2 and 3 belonged to the retracted records.
  EXPECT_EQ(read_lsns(path_), (std::vector<uint64_t>{1, kept}));
  std::vector<WalRecord> batch = {make_insert(5, 5, 1)};
  ASSERT_TRUE(w->wal_append_batch(batch));
  EXPECT_FALSE(w->wal_retract_last(batch[0].lsn));  // batches are not taken back
}

// A fatal failure while the writer's mutex is held (a crash point inside a
// batch on a background thread) poisons it for every later user.
TEST_F(WalWriterTest, FatalFailureUnderTheLockPoisonsIt) {
  auto w = open(1);
  ASSERT_TRUE(w);
  // The crash override and the background scope belong to a thread, so both are set up inside the
  // one that is meant to fail. There the fatal failure arrives as FatalThreadExit, which the test
  // can catch.
  std::thread t([&] {
    BackgroundThreadScope scope;
    // The second passage is the first per-record one, inside the lock.
    set_thread_crash_override(std::string(kFaultWalAppend), 2);
    std::vector<WalRecord> batch = {make_insert(1, 1, 0)};
    try {
      (void)w->wal_append_batch(batch);
      ADD_FAILURE() << "crash point did not stop the batch";
    } catch (const FatalThreadExit&) {
    }
  });
  t.join();
  // The main thread is outside the background scope, so meeting the poisoned mutex ends the
  // process. EXPECT_DEATH runs the call in a child process and matches the message there.
  EXPECT_DEATH((void)w->wal_flush(), "WalWriter mutex poisoned");
}

}  // namespace
}  // namespace zok
