// Garbage collection: versions deleted below the horizon are purged and
// logged, versions a running snapshot can see stay, chunk pages of large
// values are counted and never touched, unreadable pages are skipped, and a
// failing pass leaves no transaction of its own behind.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fault/fault.h"
#include "support/child_process.h"
#include "tx/toast.h"
#include "tx_test_util.h"

namespace zok {
namespace {

using test::TxTest;

class GcTest : public TxTest {
 protected:
  std::pair<uint64_t, uint64_t> gc() {
    auto r = tm().collect_garbage();
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(std::pair<uint64_t, uint64_t>{~0ull, ~0ull});
  }
  void remove(uint64_t txid, uint32_t page, uint16_t slot) {
    auto d = tm().delete_record(txid, page, slot);
    EXPECT_TRUE(d) << d.error().message;
  }
  uint32_t page_count() { return tm().lock_pool()->file().page_count(); }
  bool table_empty() { return tm().lock_state()->active.empty(); }
};

TEST_F(GcTest, PurgesVersionsDeletedBelowTheHorizonAndLogsEach) {
  const uint32_t p = new_page();
  const uint64_t w = begin();
  for (int i = 0; i < 6; ++i) insert(w, p, "v" + std::to_string(i));
  commit(w);
  const uint64_t d = begin();
  remove(d, p, 1);
  remove(d, p, 4);
  commit(d);

  const uint64_t pass = tm().peek_next_txid();
  const auto [seen, removed] = gc();
  EXPECT_EQ(seen, page_count() - 1);
  EXPECT_EQ(removed, 2u);
  EXPECT_TRUE(table_empty());
  const SlottedPage page = cached(p);
  for (uint16_t s = 0; s < 6; ++s) {
    EXPECT_EQ(payload_at(page, s), s == 1 || s == 4 ? "" : "v" + std::to_string(s)) << s;
  }
  std::vector<uint16_t> purged;
  for (const WalRecord& r : records_of(pass)) {
    if (r.kind != WalKind::GcPurge) continue;
    purged.push_back(r.slot);
    EXPECT_EQ(r.page, p);
    EXPECT_EQ(version_xmax(r.blob_a), d);
    EXPECT_TRUE(r.blob_b.empty());
  }
  EXPECT_EQ(purged, (std::vector<uint16_t>{1, 4}));
  EXPECT_EQ(records_of(pass).back().kind, WalKind::Commit);

  // Nothing left: the pass aborts its own transaction.
  const uint64_t second = tm().peek_next_txid();
  EXPECT_EQ(gc().second, 0u);
  EXPECT_TRUE(table_empty());
  EXPECT_EQ(records_of(second).back().kind, WalKind::Abort);
}

TEST_F(GcTest, VersionsARunningSnapshotCanSeeStay) {
  const uint32_t p = new_page();
  const uint64_t w = begin();
  insert(w, p, "old");
  commit(w);
  const uint64_t reader = begin();  // sees "old"
  const uint64_t d = begin();
  remove(d, p, 0);
  commit(d);

  EXPECT_EQ(gc().second, 0u);
  EXPECT_EQ(seen(reader, p, 0), "old");
  commit(reader);
  EXPECT_EQ(gc().second, 1u);
  EXPECT_EQ(record_at(cached(p), 0), "");
}

// Chunk records look like anything: these carry a small non-zero u64 where
// a version header keeps its deleter, which a heap page's purge would take
// for a long-dead version.
TEST_F(GcTest, ManyPassesLeaveEveryLargeValueIntact) {
  std::vector<std::pair<ToastRef, Bytes>> chains;
  const uint32_t heap = new_page();
  for (int i = 0; i < 12; ++i) {
    Bytes b(3000 + 1500 * static_cast<std::size_t>(i), '\0');
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<char>(k * 7 + i);
    // Record bytes 8..16 of every chunk (its stored bytes 4..12): "deleted
    // by transaction 1".
    for (std::size_t at = 0; at + 12 <= b.size(); at += kToastChunkBytes) store_u64(b.data() + at + 4, 1);
    Row row;
    row.emplace("b", Value::blob(b));
    Result<Row> stored = [&] {
      auto pool = tm().lock_pool();
      return toast_row(*pool, std::move(row));
    }();
    ASSERT_TRUE(stored) << stored.error().message;
    chains.emplace_back(*stored->at("b").get_if<ToastRef>(), b);
    const uint64_t t = begin();
    const uint16_t s = insert(t, heap, encode_row(*stored));
    commit(t);
    if (i % 2 == 0) {
      const uint64_t d = begin();
      remove(d, heap, s);
      commit(d);
    }
  }
  std::size_t chunk_pages = 0;
  for (const auto& [ref, bytes] : chains) chunk_pages += (bytes.size() + kToastChunkBytes - 1) / kToastChunkBytes;

  uint64_t removed = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto [seen, r] = gc();
    EXPECT_EQ(seen, chunk_pages + 1) << pass;  // every chunk page and the heap page
    removed += r;
  }
  EXPECT_EQ(removed, 6u);
  auto pool = tm().lock_pool();
  for (const auto& [ref, bytes] : chains) {
    auto back = detoast_value(*pool, Value::toast(ref));
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->tag(), ValueTag::Blob);
    EXPECT_EQ(back->get_if<Blob>()->bytes, bytes);
  }
}

TEST_F(GcTest, PagesThatCannotBeFetchedAreSkipped) {
  const uint32_t p = new_page();
  const uint64_t w = begin();
  insert(w, p, "gone");
  commit(w);
  {
    // A zero page at the end of the file: no page type, no id.
    auto pool = tm().lock_pool();
    ASSERT_TRUE(pool->file().write_page(pool->file().page_count(), Bytes(kPageSize, '\0')));
  }
  const uint32_t q = new_page();
  const uint64_t w2 = begin();
  insert(w2, q, "gone too");
  commit(w2);
  const uint64_t d = begin();
  remove(d, p, 0);
  remove(d, q, 0);
  commit(d);

  const auto [seen, removed] = gc();
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(removed, 2u);
}

// Errors inside the loop (the "gc" fault point, a failed purge record)
// abort the pass's own transaction: the table empties, the purges already
// done are put back, and the next checkpoint can empty the log. (An armed
// I/O point fires at every passage from its count on, so after a failed
// purge record the abort's own compensation fails too: the entry is then
// left aborting, no longer active.)
TEST_F(GcTest, AFailedPassAbortsItsOwnTransaction) {
  struct Case {
    const char* name;
    std::string_view point;
    uint64_t passage;
    std::string message;
    bool abort_completes;
  };
  const Case kCases[] = {
      {"fault point on the second data page", kFaultGc, 2, "ZOK_IO:gc", true},
      // Begin is the first append; purges on the first page are the next.
      {"second purge record", kFaultWalAppend, 3, "ZOK_IO:wal_append", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    open_fresh();
    const uint32_t p = new_page();
    const uint32_t q = new_page();
    const uint64_t w = begin();
    for (uint32_t page : {p, q}) {
      insert(w, page, "x");
      insert(w, page, "y");
    }
    commit(w);
    const uint64_t d = begin();
    for (uint32_t page : {p, q}) {
      remove(d, page, 0);
      remove(d, page, 1);
    }
    commit(d);
    const std::string p_before = record_at(cached(p), 0) + record_at(cached(p), 1);

    const uint64_t pass = tm().peek_next_txid();
    arm_io_fault(c.point, c.passage);
    auto r = tm().collect_garbage();
    clear_thread_io_fault_override();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    if (!c.abort_completes) {
      ASSERT_TRUE(tm().tx_entry(pass));
      EXPECT_EQ(tm().tx_entry(pass)->state, TxState::Aborted);
      tm().lock_state()->active.erase(pass);
      continue;
    }
    EXPECT_TRUE(table_empty());
    EXPECT_EQ(tm().gc_horizon(), tm().peek_next_txid());
    EXPECT_EQ(record_at(cached(p), 0) + record_at(cached(p), 1), p_before);
    auto ck = tm().write_checkpoint();
    ASSERT_TRUE(ck) << ck.error().message;
    EXPECT_EQ(file_metadata(log_)->size, 0u);
    EXPECT_EQ(gc().second, 4u);
  }
}


TEST(GcCrash, ArmedCrashPointEndsTheProcessAtADataPage) {
  test::TempDir dir;
  const std::string db = dir.file("gc_crash.zok");
  auto out = test::run_in_child([&] {
    auto made = TransactionManager::create_for_tests(db, std::nullopt);
    if (!made) _exit(3);
    TransactionManager& tm = **made;
    auto p = tm.new_data_page();
    auto t = tm.begin_transaction();
    if (!p || !t || !tm.insert_record(*t, *p, "x") || !tm.commit_transaction(*t)) _exit(4);
    ::setenv(kCrashEnvVar, "gc", 1);
    (void)tm.collect_garbage();
    _exit(5);  // not reached
  });
  ASSERT_TRUE(out.signaled) << "exit " << out.exit_code << ": " << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("ZOK_CRASH:gc"), std::string::npos) << out.stderr_text;
  auto pool = BufferPool::open_buffer_pool(db, 16, std::nullopt);
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_TRUE(pool->file().read_header());
}

}  // namespace
}  // namespace zok
