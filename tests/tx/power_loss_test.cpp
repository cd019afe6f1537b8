// Power loss: a child process runs the engine with both files tracked by the
// file layer's hook, then loses power (every unsynced write dropped, or an
// in-order prefix of each file's unsynced writes kept) and ends; the parent
// reopens the files as the disk would hold them and checks that every commit
// whose log was synced is there, on pages the file still has, with a sound
// free list and heap chain.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fault/fault.h"
#include "platform/file.h"
#include "storage/data_file.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tx/manager.h"
#include "tx/open.h"
#include "wal/reader.h"
#include "wal/writer.h"

namespace zok {
namespace {

constexpr std::size_t kFrames = 64;
constexpr uint8_t kIndexType = static_cast<uint8_t>(PageType::Index);
constexpr uint8_t kDataType = static_cast<uint8_t>(PageType::Data);
constexpr uint8_t kFreeType = static_cast<uint8_t>(PageType::Free);
constexpr uint8_t kCatalogType = static_cast<uint8_t>(PageType::Catalog);

// Ends the child with a message when a step fails.
#define CHILD_NEED(expr)                                                            \
  do {                                                                              \
    if (auto need_r = (expr); !need_r) {                                            \
      std::fprintf(stderr, "%s: %s\n", #expr, need_r.error().message.c_str());      \
      ::_exit(3);                                                                   \
    }                                                                               \
  } while (0)

template <typename T>
T child_value(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    ::_exit(3);
  }
  return std::move(*r);
}

class PowerLoss : public ::testing::Test {
 protected:
  void TearDown() override { disarm_all_file_faults(); }

  Result<std::unique_ptr<TransactionManager>> open() {
    return open_transaction_manager(db_, log_, kFrames, key_);
  }

  // A database with one heap chain head and, when asked, a page that was
  // used and freed; checkpointed, so that nothing is unsynced.
  void set_up(bool with_free_page, bool sealed = false) {
    if (sealed) key_ = parse_key_hex(std::string(64, 'b'));
    auto tm = open();
    ASSERT_TRUE(tm) << tm.error().message;
    // Page 1 is the catalog's, as in every database of the engine.
    auto one = (*tm)->lock_pool()->file().allocate_page(kCatalogType);
    ASSERT_TRUE(one && *one == 1);
    auto h = (*tm)->new_data_page();
    ASSERT_TRUE(h);
    head_ = *h;
    if (with_free_page) {
      auto p = (*tm)->new_data_page();
      ASSERT_TRUE(p);
      free_ = *p;
      ASSERT_TRUE((*tm)->write_checkpoint());
      ASSERT_TRUE((*tm)->lock_pool()->evict_page(free_));
    }
    ASSERT_TRUE((*tm)->write_checkpoint());
  }

  // Runs `body` in a child over the opened database with both files
  // tracked, then loses power keeping the first `keep_db` / `keep_log`
  // unsynced changes of each file. The child's exit code (body may set it).
  int lose_power_after(const std::function<int(TransactionManager&)>& body, uint64_t keep_db = 0,
                       uint64_t keep_log = 0) {
    auto out = test::run_in_child([&] {
      auto tm = open();
      if (!tm) {
        std::fprintf(stderr, "open: %s\n", tm.error().message.c_str());
        ::_exit(2);
      }
      arm_file_faults(db_, FileFaultPlan{.track_unsynced = true});
      arm_file_faults(log_, FileFaultPlan{.track_unsynced = true});
      const int code = body(**tm);
      if (!keep_unsynced_prefix(db_, keep_db) || !keep_unsynced_prefix(log_, keep_log)) ::_exit(4);
      ::_exit(code);  // no flush, no destructor
    });
    EXPECT_TRUE(out.exited) << out.stderr_text;
    EXPECT_TRUE(out.stderr_text.empty()) << out.stderr_text;
    return out.exit_code;
  }

  static void commit_synced(TransactionManager& tm, uint64_t t) {
    tm.sync_mode.store(static_cast<uint8_t>(SyncMode::FlushAndSync));
    CHILD_NEED(tm.commit_transaction(t));
  }

  // The payloads visible on the heap chain from head_, or the walk's error.
  static Result<std::vector<Bytes>> visible_rows(TransactionManager& tm, uint32_t head,
                                                 std::vector<uint32_t>* pages = nullptr) {
    std::vector<Bytes> rows;
    const uint64_t reader = tm.peek_next_txid();
    std::set<uint32_t> seen;
    for (uint32_t page = head; page != 0;) {
      if (!seen.insert(page).second) return make_error(ErrorKind::InvalidData, "chain loops");
      if (pages) pages->push_back(page);
      ZOK_TRY(auto scan, tm.scan_page_visible(reader, page));
      for (uint16_t slot : scan.first) {
        ZOK_TRY(auto rec, tm.read_record(reader, page, slot));
        if (rec) rows.push_back(std::move(*rec));
      }
      page = scan.second;
    }
    return rows;
  }

  // Every page of the free list is a free page on no chain; every chain page
  // is a data page. Empty when sound.
  static std::string structure_problems(TransactionManager& tm, const std::vector<uint32_t>& chain) {
    std::string out;
    const std::set<uint32_t> on_chain(chain.begin(), chain.end());
    auto pool = tm.lock_pool();
    for (uint32_t p : chain) {
      auto img = pool->read_page_image(p);
      if (!img || load_u8(img->data() + kPageTypeOffset) != kDataType) out += fmt::format("chain page {} is not a data page\n", p);
    }
    auto header = pool->file().read_header();
    if (!header) return out + header.error().message;
    uint32_t page = header->free_list_head;
    for (uint32_t steps = 0; page != kNoFreePage && page != 0; ++steps) {
      if (steps > pool->file().page_count()) return out + "free list loops\n";
      auto img = pool->read_page_image(page);
      if (!img) return out + fmt::format("free page {}: {}\n", page, img.error().message);
      if (load_u8(img->data() + kPageTypeOffset) != kFreeType) out += fmt::format("free-list page {} is not free\n", page);
      if (on_chain.contains(page)) out += fmt::format("free-list page {} is on a heap chain\n", page);
      page = load_u32(img->data() + kLinkOffset);
    }
    return out;
  }

  static Bytes index_image(uint32_t page, char fill) {
    Bytes image(kPageSize, '\0');
    image[kPageTypeOffset] = static_cast<char>(kIndexType);
    store_u32(image.data() + kPageIdOffset, page);
    std::memcpy(image.data() + kPageHeaderSize, "INDX", 4);
    std::memset(image.data() + kPageHeaderSize + 8, fill, 600);
    return image;
  }

  // The image's content, without the LSN the write stamped into it.
  static bool same_content(BytesView a, BytesView b) {
    return a.size() == b.size() && a[kPageTypeOffset] == b[kPageTypeOffset] &&
           a.substr(kPageHeaderSize) == b.substr(kPageHeaderSize);
  }

  test::TempDir dir_;
  std::string db_ = dir_.file("p.zok");
  std::string log_ = wal_path_for_database(db_);
  std::optional<PageKey> key_;
  uint32_t head_ = 0;
  uint32_t free_ = 0;
};

// A page taken off the free list for a heap page holds a row committed in
// sync mode 0; after the power loss the row is on a data page of the chain,
// the page is off the free list, and the next allocation does not take it.
// Kept prefixes: nothing of the data file, or its page-0 write alone (the
// page's own write lost).
TEST_F(PowerLoss, ARowOnAPageTakenFromTheFreeListSurvives) {
  for (uint64_t keep_db : {0u, 1u}) {
    SCOPED_TRACE(fmt::format("data-file writes kept: {}", keep_db));
    disarm_all_file_faults();
    std::filesystem::remove(db_);
    std::filesystem::remove(log_);
    set_up(true);
    const uint32_t head = head_, freed = free_;
    const int code = lose_power_after([&](TransactionManager& tm) {
      const uint64_t t = child_value(tm.begin_transaction(), "begin");
      const uint32_t q = child_value(tm.new_data_page(), "new_data_page");
      if (q != freed) return 6;
      CHILD_NEED(tm.link_heap_page(head, q, HeapLinkRoad::InTransaction, t));
      CHILD_NEED(tm.insert_record(t, q, "committed"));
      commit_synced(tm, t);
      return 0;
    }, keep_db);
    ASSERT_EQ(code, 0);
    auto tm = open();
    ASSERT_TRUE(tm) << tm.error().message;
    std::vector<uint32_t> chain;
    auto rows = visible_rows(**tm, head, &chain);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, std::vector<Bytes>{"committed"});
    EXPECT_EQ(structure_problems(**tm, chain), "");
    // The chain can still grow, and not over the committed row.
    const uint64_t t = (*tm)->begin_transaction().value_or(0);
    auto next = (*tm)->new_data_page();
    ASSERT_TRUE(next);
    EXPECT_NE(*next, freed);
    auto linked = (*tm)->link_heap_page(head, *next, HeapLinkRoad::InTransaction, t);
    EXPECT_TRUE(linked) << linked.error().message;
    ASSERT_TRUE((*tm)->commit_transaction(t));
    rows = visible_rows(**tm, head);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, std::vector<Bytes>{"committed"});
  }
}

// A commit not promised durable (sync mode 1 writes the log without a sync,
// mode 2 leaves it to the buffer's next write) on a page taken from the free
// list: the log write reaches the disk, the data file's unsynced writes do
// not. Recovery then redoes the row and its link; the page they name must
// not still be on the free list, or the next allocation would wipe the row.
TEST_F(PowerLoss, AnUnsyncedCommitWrittenToTheLogKeepsItsPageOffTheFreeList) {
  for (SyncMode mode : {SyncMode::FlushSyncEvery, SyncMode::NoFlush}) {
    SCOPED_TRACE(fmt::format("sync mode {}", static_cast<int>(mode)));
    disarm_all_file_faults();
    std::filesystem::remove(db_);
    std::filesystem::remove(log_);
    set_up(true);
    const uint32_t head = head_, freed = free_;
    const int code = lose_power_after([&](TransactionManager& tm) {
      tm.sync_mode.store(static_cast<uint8_t>(mode));
      tm.sync_every.store(1000);
      const uint64_t t = child_value(tm.begin_transaction(), "begin");
      const uint32_t q = child_value(tm.new_data_page(), "new_data_page");
      if (q != freed) return 6;
      CHILD_NEED(tm.link_heap_page(head, q, HeapLinkRoad::InTransaction, t));
      CHILD_NEED(tm.insert_record(t, q, "unsynced"));
      CHILD_NEED(tm.commit_transaction(t));
      // Mode 2: the buffer is written when it fills; write it now.
      if (mode == SyncMode::NoFlush) CHILD_NEED(tm.lock_state()->wal->wal_flush());
      return 0;
    }, 0, UINT64_MAX);
    ASSERT_EQ(code, 0);
    auto tm = open();
    ASSERT_TRUE(tm) << tm.error().message;
    std::vector<uint32_t> chain;
    auto rows = visible_rows(**tm, head, &chain);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, std::vector<Bytes>{"unsynced"});
    EXPECT_EQ(structure_problems(**tm, chain), "");
    auto next = (*tm)->new_data_page();
    ASSERT_TRUE(next);
    EXPECT_NE(*next, freed) << "the row's page was handed out again";
  }
}

// An index image written through durable_write_raw_page onto a page taken
// from the free list, committed: after the power loss the page holds it.
TEST_F(PowerLoss, AnIndexImageOnAPageTakenFromTheFreeListSurvives) {
  set_up(true);
  const uint32_t freed = free_;
  const Bytes image = index_image(freed, 'x');
  ASSERT_EQ(lose_power_after([&](TransactionManager& tm) {
              const uint64_t t = child_value(tm.begin_transaction(), "begin");
              const uint32_t p = child_value(tm.lock_pool()->file().allocate_page(kIndexType), "allocate_page");
              if (p != freed) return 6;
              CHILD_NEED(tm.durable_write_raw_page(t, 32, p, image));
              commit_synced(tm, t);
              return 0;
            }),
            0);
  auto tm = open();
  ASSERT_TRUE(tm) << tm.error().message;
  auto found = (*tm)->lock_pool()->read_page_image(freed);
  ASSERT_TRUE(found);
  EXPECT_TRUE(same_content(*found, image)) << "page type " << int(load_u8(found->data()));
}

// No free list: an index page appended at the end, then a heap page behind
// it whose row commits first; the index image commits after. Redo must not
// turn the index page into a data page and then refuse the image over it.
TEST_F(PowerLoss, AnIndexPageAppendedBeforeAHeapPageKeepsItsImage) {
  set_up(false);
  const uint32_t head = head_;
  uint32_t index_page = 0;
  {
    auto tm = open();
    ASSERT_TRUE(tm);
    index_page = (*tm)->lock_pool()->file().page_count();
  }
  const Bytes image = index_image(index_page, 'y');
  ASSERT_EQ(lose_power_after([&](TransactionManager& tm) {
              const uint32_t e = child_value(tm.lock_pool()->file().allocate_page(kIndexType), "allocate_page");
              if (e != index_page) return 6;
              const uint64_t a = child_value(tm.begin_transaction(), "begin");
              const uint32_t f = child_value(tm.new_data_page(), "new_data_page");
              CHILD_NEED(tm.link_heap_page(head, f, HeapLinkRoad::InTransaction, a));
              CHILD_NEED(tm.insert_record(a, f, "row"));
              commit_synced(tm, a);
              const uint64_t b = child_value(tm.begin_transaction(), "begin");
              CHILD_NEED(tm.durable_write_raw_page(b, 32, e, image));
              commit_synced(tm, b);
              return 0;
            }),
            0);
  auto tm = open();
  ASSERT_TRUE(tm) << tm.error().message;
  auto found = (*tm)->lock_pool()->read_page_image(index_page);
  ASSERT_TRUE(found);
  EXPECT_TRUE(same_content(*found, image)) << "page type " << int(load_u8(found->data()));
  std::vector<uint32_t> chain;
  auto rows = visible_rows(**tm, head, &chain);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, std::vector<Bytes>{"row"});
  EXPECT_EQ(structure_problems(**tm, chain), "");
}

// A running transaction appends a page and logs its link; another
// transaction's mode-0 commit syncs that link. After the power loss the
// chain names no page past the end of the file: it scans and can grow.
TEST_F(PowerLoss, ALinkSyncedByAnotherCommitNamesAPageTheFileHas) {
  set_up(false);
  const uint32_t head = head_;
  ASSERT_EQ(lose_power_after([&](TransactionManager& tm) {
              const uint64_t a = child_value(tm.begin_transaction(), "begin");
              const uint32_t q = child_value(tm.new_data_page(), "new_data_page");
              CHILD_NEED(tm.link_heap_page(head, q, HeapLinkRoad::InTransaction, a));
              const uint64_t b = child_value(tm.begin_transaction(), "begin");
              CHILD_NEED(tm.insert_record(b, head, "other"));
              commit_synced(tm, b);
              return 0;
            }),
            0);
  auto tm = open();
  ASSERT_TRUE(tm) << tm.error().message;
  std::vector<uint32_t> chain;
  auto rows = visible_rows(**tm, head, &chain);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, std::vector<Bytes>{"other"});
  EXPECT_EQ(structure_problems(**tm, chain), "");
  const uint64_t t = (*tm)->begin_transaction().value_or(0);
  auto next = (*tm)->new_data_page();
  ASSERT_TRUE(next);
  auto linked = (*tm)->link_heap_page(head, *next, HeapLinkRoad::InTransaction, t);
  EXPECT_TRUE(linked) << linked.error().message;
}

// The data file's fsync fails inside a checkpoint and the kernel drops the
// pages it could not write; a second checkpoint is refused (it would have
// emptied the log), and after the power loss the reopen replays the
// committed row from the log.
TEST_F(PowerLoss, AFailedDataFileSyncIsFinalAndTheLogKeepsTheRow) {
  set_up(false);
  const uint32_t head = head_;
  constexpr int kFirstFailed = 1, kSecondRefused = 2, kRefusalNamesFsync = 4;
  const int code = lose_power_after([&](TransactionManager& tm) {
    const uint64_t t = child_value(tm.begin_transaction(), "begin");
    CHILD_NEED(tm.insert_record(t, head, "kept"));
    commit_synced(tm, t);
    arm_file_faults(db_, FileFaultPlan{.fail_sync_at = 1, .track_unsynced = true});
    CHILD_NEED(tm.background_write(64));
    int bits = 0;
    if (!tm.write_checkpoint()) bits |= kFirstFailed;
    // What a failed fsync may do: the written pages never reach the disk.
    CHILD_NEED(drop_unsynced_writes(db_));
    auto second = tm.write_checkpoint();
    if (!second) bits |= kSecondRefused;
    if (!second && second.error().message.find("fsync") != std::string::npos) bits |= kRefusalNamesFsync;
    return bits;
  });
  EXPECT_EQ(code, kFirstFailed | kSecondRefused | kRefusalNamesFsync);
  auto tm = open();
  ASSERT_TRUE(tm) << tm.error().message;
  auto rows = visible_rows(**tm, head);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, std::vector<Bytes>{"kept"});
}

// A new database: the creating open and a commit in sync mode 0, then a
// power loss. The file must open and hold the row.
TEST_F(PowerLoss, ANewDatabaseIsDurableBeforeItsFirstCommit) {
  auto out = test::run_in_child([&] {
    arm_file_faults(db_, FileFaultPlan{.track_unsynced = true});
    arm_file_faults(log_, FileFaultPlan{.track_unsynced = true});
    auto tm = child_value(open(), "open");
    if (child_value(tm->lock_pool()->file().allocate_page(kCatalogType), "allocate_page") != 1) ::_exit(6);
    const uint64_t t = child_value(tm->begin_transaction(), "begin");
    const uint32_t p = child_value(tm->new_data_page(), "new_data_page");
    if (p != 2) ::_exit(6);
    CHILD_NEED(tm->insert_record(t, p, "first"));
    commit_synced(*tm, t);
    if (!drop_unsynced_writes(db_) || !drop_unsynced_writes(log_)) ::_exit(4);
    ::_exit(0);
  });
  ASSERT_TRUE(out.exited && out.exit_code == 0) << out.stderr_text;
  auto tm = open();
  ASSERT_TRUE(tm) << tm.error().message;
  auto rows = visible_rows(**tm, 2);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, std::vector<Bytes>{"first"});
}

// Three commits synced, then a fourth written but not synced whose last 512
// bytes the power loss zeroed: a sealed and a plain database both open with
// the three. A sealed log damaged in its first frame, with sound frames
// behind it, still fails.
TEST_F(PowerLoss, ALogWithAZeroedTailOpensWithEverySyncedCommit) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    disarm_all_file_faults();
    std::filesystem::remove(db_);
    std::filesystem::remove(log_);
    key_.reset();
    set_up(false, sealed);
    const uint32_t head = head_;
    auto out = test::run_in_child([&] {
      auto tm = child_value(open(), "open");
      for (int i = 0; i < 3; ++i) {
        const uint64_t t = child_value(tm->begin_transaction(), "begin");
        CHILD_NEED(tm->insert_record(t, head, fmt::format("synced {}", i)));
        commit_synced(*tm, t);
      }
      const uint64_t t = child_value(tm->begin_transaction(), "begin");
      CHILD_NEED(tm->insert_record(t, head, std::string(1500, 'u')));
      tm->sync_mode.store(static_cast<uint8_t>(SyncMode::FlushSyncEvery));
      CHILD_NEED(tm->commit_transaction(t));  // written, not synced
      ::raise(SIGKILL);
    });
    ASSERT_TRUE(out.signaled) << out.stderr_text;
    const std::string log_bytes = [&] {
      std::ifstream in(log_, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    ASSERT_GT(log_bytes.size(), 2000u);
    auto write_log = [&](const std::string& bytes) {
      std::ofstream(log_, std::ios::binary | std::ios::trunc) << bytes;
    };

    // Damage in the first frame (inside its sealed body), sound ones after.
    if (sealed) {
      std::string damaged = log_bytes;
      damaged[kWalFrameHeaderSize + 4] ^= 0x40;
      write_log(damaged);
      auto bad = open();
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().message, "wal open failed");
    }

    std::string torn = log_bytes;
    std::fill(torn.end() - 512, torn.end(), '\0');
    write_log(torn);
    auto tm = open();
    ASSERT_TRUE(tm) << tm.error().message;
    auto rows = visible_rows(**tm, head);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, (std::vector<Bytes>{"synced 0", "synced 1", "synced 2"}));
  }
}

// The log's torn-batch fault while a transaction's Begin and first change
// are still in the buffer, then a crash: the half batch must not make the
// transaction's rows read as committed.
TEST_F(PowerLoss, ATornBatchAheadOfItsBeginIsNotCommitted) {
  set_up(false);
  const uint32_t head = head_;
  auto out = test::run_in_child([&] {
    auto tm = child_value(open(), "open");
    tm->sync_mode.store(static_cast<uint8_t>(SyncMode::FlushSyncEvery));
    const uint64_t t = child_value(tm->begin_transaction(), "begin");
    CHILD_NEED(tm->insert_record(t, head, "buffered"));
    std::vector<std::pair<uint32_t, Bytes>> rows;
    for (int i = 0; i < 6; ++i) rows.emplace_back(head, fmt::format("bulk {}", i));
    set_thread_io_fault_override(std::string(kFaultWalPartialWrite), thread_io_fault_hits(kFaultWalPartialWrite) + 1);
    if (tm->bulk_insert(t, rows)) ::_exit(7);  // the fault tears it
    ::raise(SIGKILL);
  });
  ASSERT_TRUE(out.signaled) << out.stderr_text;
  auto tm = open();
  ASSERT_TRUE(tm) << tm.error().message;
  auto rows = visible_rows(**tm, head);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_TRUE(rows->empty()) << rows->size() << " rows of an unfinished transaction, first: " << (*rows)[0];
}

// A log holding change records of a transaction whose Begin it lacks, and
// no Commit: recovery undoes them.
TEST_F(PowerLoss, ChangesWithoutABeginAreUndone) {
  set_up(false);
  const uint32_t head = head_;
  {
    auto wal = open_wal_writer(log_, 1000, std::nullopt);
    ASSERT_TRUE(wal);
    Bytes version(kVersionHeaderSize, '\0');
    store_u64(version.data(), 77);  // created by transaction 77
    version += "no begin";
    ASSERT_TRUE((*wal)->wal_append(WalRecord{.txid = 77, .page = head, .slot = 0, .kind = WalKind::Insert, .blob_b = version}));
    ASSERT_TRUE((*wal)->wal_sync());
  }
  std::optional<RecoveryOutcome> outcome;
  auto tm = open_transaction_manager(db_, log_, kFrames, key_, &outcome);
  ASSERT_TRUE(tm) << tm.error().message;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->undone_txs, 1u);
  auto rows = visible_rows(**tm, head);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace zok
