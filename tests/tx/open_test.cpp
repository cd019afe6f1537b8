// Opening a database: creation, recovery hand-off, the page 0 updates and
// log deletion after a recovery that changed something, the starting LSN and
// transaction id, and the key test of page 1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "platform/file.h"
#include "storage/data_file.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tx/open.h"
#include "wal/reader.h"
#include "wal/writer.h"

namespace zok {
namespace {

constexpr std::size_t kFrames = 64;
constexpr uint8_t kCatalog = static_cast<uint8_t>(PageType::Catalog);

std::optional<PageKey> key_of(char c) { return parse_key_hex(std::string(64, c)); }

class OpenTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string db_ = dir_.file("db.zok");
  std::string log_ = wal_path_for_database(db_);

  Result<std::unique_ptr<TransactionManager>> open(std::optional<PageKey> key = std::nullopt,
                                                   std::optional<RecoveryOutcome>* out = nullptr) {
    return open_transaction_manager(db_, log_, kFrames, std::move(key), out);
  }
  std::unique_ptr<TransactionManager> open_ok(std::optional<PageKey> key = std::nullopt,
                                              std::optional<RecoveryOutcome>* out = nullptr) {
    auto tm = open(std::move(key), out);
    EXPECT_TRUE(tm) << tm.error().message;
    return tm ? std::move(*tm) : nullptr;
  }
  // A database whose page 1 is the empty catalog page, as the engine makes it.
  std::unique_ptr<TransactionManager> create(std::optional<PageKey> key = std::nullopt) {
    auto tm = open_ok(key);
    auto pool = tm->lock_pool();
    auto id = pool->file().allocate_page(kCatalog);
    EXPECT_EQ(id.value_or(0), 1u);
    return tm;
  }
  uint64_t next_lsn(TransactionManager& tm) { return tm.lock_state()->wal->next_lsn(); }
  FileHeader header() {
    auto f = open_data_file(db_, std::nullopt);
    EXPECT_TRUE(f);
    return f->read_header().value_or(FileHeader{});
  }
  uint64_t log_size() {
    auto m = file_metadata(log_);
    return m ? m->size : UINT64_MAX;
  }
};

TEST_F(OpenTest, NewPathCreatesTheFileAndAnEmptyLog) {
  std::optional<RecoveryOutcome> out;
  auto tm = open_ok(std::nullopt, &out);
  EXPECT_FALSE(out);  // no log existed
  EXPECT_FALSE(tm->recovery_outcome);
  EXPECT_EQ(tm->peek_next_txid(), 1u);
  EXPECT_EQ(next_lsn(*tm), 1u);
  EXPECT_EQ(log_size(), 0u);
  EXPECT_FALSE(tm->rebuild_pending.load());
  auto f = open_data_file(db_, std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->page_count(), 1u);
}

// Recovery changed nothing: the log stays, with recovery's Abort behind the
// old records, and no id or LSN of it is handed out again.
TEST_F(OpenTest, LogWithOnlyABeginIsKeptAndItsIdIsPassed) {
  open_ok().reset();
  {
    auto w = WalWriter::open_wal_writer(log_, 1, std::nullopt);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->wal_append(WalRecord{.txid = 7, .kind = WalKind::Begin}));
    ASSERT_TRUE((*w)->wal_sync());
  }
  std::optional<RecoveryOutcome> out;
  auto tm = open_ok(std::nullopt, &out);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->redone, 0u);
  EXPECT_EQ(out->undone_txs, 0u);
  EXPECT_GE(tm->peek_next_txid(), 8u);
  auto records = read_wal(log_, std::nullopt);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[1].kind, WalKind::Abort);
  EXPECT_EQ((*records)[1].txid, 7u);
  EXPECT_GT(next_lsn(*tm), (*records)[1].lsn);
  // New records follow the kept ones.
  auto t = tm->begin_transaction();
  ASSERT_TRUE(t);
  EXPECT_GE(*t, 8u);
  ASSERT_TRUE(tm->sync_wal());
  EXPECT_EQ(read_wal(log_, std::nullopt)->size(), 3u);
}

// Committed changes that reached only the log: the open recovers them,
// raises page 0's fields, flushes, deletes the log and starts a fresh one.
TEST_F(OpenTest, CommittedChangesOnlyInTheLogAreRecoveredAndTheLogReplaced) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    std::remove(db_.c_str());
    std::remove(log_.c_str());
    const auto key = sealed ? key_of('b') : std::nullopt;
    uint32_t page = 0;
    {
      auto tm = create(key);
      page = tm->new_data_page().value_or(0);
    }
    const auto child = test::run_in_child([&] {
      auto tm = open(key);
      if (!tm) _exit(3);
      (*tm)->sync_mode.store(0);
      auto t = (*tm)->begin_transaction();
      if (!t || !(*tm)->insert_record(*t, page, "durable") || !(*tm)->commit_transaction(*t)) _exit(4);
      _exit(0);  // no page ever written back
    });
    ASSERT_TRUE(child.exited && child.exit_code == 0) << child.stderr_text;
    const FileHeader before = header();
    std::optional<RecoveryOutcome> out;
    auto tm = open_ok(key, &out);
    ASSERT_TRUE(tm && out);
    EXPECT_EQ(out->redone, 1u);
    EXPECT_EQ(tm->recovery_outcome, out) << "the manager keeps the outcome";
    EXPECT_TRUE(tm->rebuild_pending.load());
    EXPECT_EQ(log_size(), 0u);
    const FileHeader after = header();
    EXPECT_GT(after.next_txid, before.next_txid);
    EXPECT_GE(after.checkpoint_lsn, out->next_lsn);
    // The deleted log was the only sign that the indexes lag: the old
    // version marks the file until an upgrade succeeds.
    EXPECT_EQ(after.version, kOldestFormatVersion);
    EXPECT_GE(next_lsn(*tm), out->next_lsn);
    EXPECT_GE(tm->peek_next_txid(), out->next_txid);
    auto row = tm->read_record(kNoTransaction, page, 0);
    ASSERT_TRUE(row && *row) << (row ? "invisible" : row.error().message);
    EXPECT_EQ(**row, "durable");
    // A second open finds an empty log and changes nothing.
    tm.reset();
    std::optional<RecoveryOutcome> again;
    auto tm2 = open_ok(key, &again);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->redone + again->undone_txs, 0u);
    EXPECT_FALSE(tm2->rebuild_pending.load());
    EXPECT_EQ(header(), after);
  }
}

// A committed row whose page reached the file before the crash: recovery
// changes nothing and keeps the log, and the rebuild is still due, since
// the index pages never saw the row. The kept log says so again at every
// open; the file's version stays.
TEST_F(OpenTest, CommittedRowsAlreadyOnTheirPageStillAskForARebuild) {
  uint32_t page = 0;
  {
    auto tm = create();
    page = tm->new_data_page().value_or(0);
  }
  const auto child = test::run_in_child([&] {
    auto tm = open(std::nullopt);
    if (!tm) _exit(3);
    auto t = (*tm)->begin_transaction();
    if (!t || !(*tm)->insert_record(*t, page, "written") || !(*tm)->commit_transaction(*t)) _exit(4);
    if (!(*tm)->sync_wal() || !(*tm)->lock_pool()->flush_pool_and_sync()) _exit(5);
    _exit(0);
  });
  ASSERT_TRUE(child.exited && child.exit_code == 0) << child.stderr_text;
  for (int open_no = 0; open_no < 2; ++open_no) {
    SCOPED_TRACE(open_no);
    std::optional<RecoveryOutcome> out;
    auto tm = open_ok(std::nullopt, &out);
    ASSERT_TRUE(tm && out);
    EXPECT_EQ(out->redone + out->undone_txs, 0u);
    EXPECT_TRUE(tm->rebuild_pending.load());
    EXPECT_GT(log_size(), 0u);
    EXPECT_EQ(header().version, kFormatVersion);
  }
}

// The first LSN lies above every page LSN, also when some page of the file
// does not read.
TEST_F(OpenTest, FirstLsnIsAboveEveryReadablePage) {
  uint32_t page = 0;
  {
    auto tm = create();
    page = tm->new_data_page().value_or(0);
    (void)tm->new_data_page();
  }
  {
    auto f = open_data_file(db_, std::nullopt);
    ASSERT_TRUE(f);
    SlottedPage p = new_slotted_page(page, static_cast<uint8_t>(PageType::Data));
    p.lsn = 5000;
    ASSERT_TRUE(f->write_page(page, serialize_page(p)));
    ASSERT_TRUE(f->write_page(page + 1, Bytes(kPageSize, '\x7f')));  // does not parse
  }
  std::remove(log_.c_str());
  auto tm = open_ok();
  EXPECT_EQ(next_lsn(*tm), 5001u);
}

// The key test of page 1: every mismatch fails the open before anything is
// written, with the cipher's message or one naming the missing key.
TEST_F(OpenTest, WrongOrMissingKeyFailsTheOpen) {
  struct Case {
    const char* what;
    char created_with;  // 0: no key
    char opened_with;
    const char* message;  // nullptr: opens
  };
  const Case kCases[] = {
      {"right key", 'a', 'a', nullptr},
      {"no key at all", 0, 0, nullptr},
      {"wrong key", 'a', 'c', "aes-gcm open failed (wrong key or tampered page)"},
      {"sealed, opened without key", 'a', 0, kMissingKeyMessage.data()},
      {"plain, opened with a key", 0, 'a', "aes-gcm open failed (wrong key or tampered page)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::remove(db_.c_str());
    std::remove(log_.c_str());
    const auto made_key = c.created_with ? key_of(c.created_with) : std::nullopt;
    {
      auto tm = create(made_key);
      auto p = tm->new_data_page();
      auto t = tm->begin_transaction();
      ASSERT_TRUE(p && t && tm->insert_record(*t, *p, "x") && tm->commit_transaction(*t));
      ASSERT_TRUE(tm->write_checkpoint());
    }
    auto f = open_data_file(db_, std::nullopt);
    ASSERT_TRUE(f);
    const Bytes page1 = f->read_page(1).value();
    auto tm = open(c.opened_with ? key_of(c.opened_with) : std::nullopt);
    if (c.message == nullptr) {
      EXPECT_TRUE(tm) << tm.error().message;
      continue;
    }
    ASSERT_FALSE(tm);
    EXPECT_EQ(tm.error().message, c.message);
    EXPECT_EQ(tm.error().kind, ErrorKind::InvalidData);
    auto g = open_data_file(db_, std::nullopt);
    EXPECT_EQ(g->read_page(1).value(), page1);  // nothing written
  }
}

TEST_F(OpenTest, FileWithoutPageOneIsNotTested) {
  open_ok(key_of('a')).reset();
  std::remove(log_.c_str());
  EXPECT_TRUE(open(key_of('d')));
  std::remove(log_.c_str());
  EXPECT_TRUE(open());
}

// A page 1 that does not pass (torn) is accepted when the log holds a
// catalog image of page 1 from frames this key opens; recovery rewrites it.
TEST_F(OpenTest, TornPageOneIsAcceptedWhenTheLogProvesTheKey) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    std::remove(db_.c_str());
    std::remove(log_.c_str());
    const auto key = sealed ? key_of('e') : std::nullopt;
    Bytes catalog = serialize_page(new_slotted_page(1, kCatalog));
    catalog.replace(kPageHeaderSize, 4, "CTLG");
    {
      auto tm = create(key);
      auto t = tm->begin_transaction();
      ASSERT_TRUE(t);
      ASSERT_TRUE(tm->durable_write_raw_page(*t, static_cast<uint8_t>(WalKind::CatalogPage), 1, catalog));
      ASSERT_TRUE(tm->commit_transaction(*t));
      ASSERT_TRUE(tm->sync_wal());
    }
    {
      auto f = File::open(db_, OpenMode::ReadWrite);
      ASSERT_TRUE(f);
      const Bytes junk(kPageSize, '\x55');
      ASSERT_TRUE(f->write_at(kPageSize, junk.data(), junk.size()));
    }
    if (sealed) {
      auto wrong = open(key_of('f'));
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error().message, "aes-gcm open failed (wrong key or tampered page)");
    } else {
      // A log without a key proves nothing for a key.
      auto with_key = open(key_of('f'));
      ASSERT_FALSE(with_key);
    }
    auto tm = open_ok(key);
    ASSERT_TRUE(tm);
    auto pool = tm->lock_pool();
    auto img = pool->file().read_page(1);
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_EQ(img->substr(kPageHeaderSize, 4), "CTLG");
  }
}

TEST_F(OpenTest, ProofNeedsACatalogImageOfPageOneUnderTheSameKey) {
  struct Case {
    const char* what;
    char written_with;  // key the log was written with, 0 for none
    WalKind kind;
    uint32_t page;
    char checked_with;
    bool proves;
  };
  const Case kCases[] = {
      {"plain catalog image of page 1", 0, WalKind::CatalogPage, 1, 0, true},
      {"sealed, same key", 'a', WalKind::CatalogPage, 1, 'a', true},
      {"sealed, other key", 'a', WalKind::CatalogPage, 1, 'b', false},
      {"sealed, no key", 'a', WalKind::CatalogPage, 1, 0, false},
      {"plain log, a key", 0, WalKind::CatalogPage, 1, 'a', false},
      {"catalog image of page 2", 0, WalKind::CatalogPage, 2, 0, false},
      {"index image of page 1", 0, WalKind::IndexPage, 1, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::remove(log_.c_str());
    {
      auto w = WalWriter::open_wal_writer(log_, 1, c.written_with ? key_of(c.written_with) : std::nullopt);
      ASSERT_TRUE(w);
      ASSERT_TRUE((*w)->wal_append(WalRecord{.txid = 1, .kind = WalKind::Begin}));
      ASSERT_TRUE((*w)->wal_append(WalRecord{.txid = 1, .page = c.page, .kind = c.kind,
                                             .blob_b = Bytes(kPageSize, '\0')}));
      ASSERT_TRUE((*w)->wal_sync());
    }
    auto proves = log_proves_key(log_, c.checked_with ? key_of(c.checked_with) : std::nullopt);
    ASSERT_TRUE(proves);
    EXPECT_EQ(*proves, c.proves);
  }
}

}  // namespace
}  // namespace zok
