// Logged whole-page writes of index and catalog pages: the order of the
// checks, the log record and undo entry, abort restoring cache and file, a
// write to a new page undone into a proper free page, and refusals that
// must not leave a half-logged change behind.
#include <gtest/gtest.h>

#include <cstring>

#include "fault/fault.h"
#include "storage/data_file.h"
#include "tx/checkpoint_reopen.h"
#include "tx/raw_page.h"
#include "tx/toast.h"
#include "tx_test_util.h"

namespace zok {
namespace {

using test::TxTest;

constexpr uint8_t kIndexKind = static_cast<uint8_t>(WalKind::IndexPage);
constexpr uint8_t kCatalogKind = static_cast<uint8_t>(WalKind::CatalogPage);

// An index page image: no slots, the "INDX" tag and some content after the
// header.
Bytes index_image(uint32_t page, std::string_view content) {
  Bytes img = serialize_page(new_slotted_page(page, static_cast<uint8_t>(PageType::Index)));
  std::memcpy(img.data() + kPageHeaderSize, "INDX", 4);
  std::memcpy(img.data() + kPageHeaderSize + 4, content.data(), content.size());
  return img;
}

Bytes stamped(Bytes img, uint64_t lsn) {
  store_u64(img.data() + kLsnOffset, lsn);
  return img;
}

class RawPageTest : public TxTest {
 protected:
  uint32_t page_count() { return tm().lock_pool()->file().page_count(); }
  Result<void> raw(uint64_t txid, uint8_t kind, uint32_t page, const Bytes& img) {
    return tm().durable_write_raw_page(txid, kind, page, img);
  }
  Bytes file_image(uint32_t page) {
    auto img = tm().lock_pool()->file().read_page(page);
    EXPECT_TRUE(img) << img.error().message;
    return img.value_or(Bytes{});
  }
  Bytes cached_image(uint32_t page) {
    auto pool = tm().lock_pool();
    auto pin = fetch_pinned(*pool, page);
    EXPECT_TRUE(pin) << pin.error().message;
    return pin ? serialize_page(pin->page()) : Bytes{};
  }
  std::optional<WalRecord> last_of_kind(uint64_t txid, WalKind kind) {
    std::optional<WalRecord> out;
    for (auto& r : records_of(txid)) {
      if (r.kind == kind) out = std::move(r);
    }
    return out;
  }
  FileHeader header() { return tm().lock_pool()->file().read_header().value(); }
};

// The transaction is checked before the kind, as the messages show.
TEST_F(RawPageTest, TransactionIsCheckedBeforeTheKind) {
  const uint64_t active = begin();
  const uint64_t stuck = begin();
  set_thread_io_fault_override(std::string(kFaultWalAppend), thread_io_fault_hits(kFaultWalAppend) + 1);
  ASSERT_FALSE(tm().commit_transaction(stuck));  // left committing
  clear_thread_io_fault_override();
  const uint32_t p = page_count();
  struct Case {
    const char* name;
    uint64_t txid;
    uint8_t kind;
    std::optional<ErrorKind> kind_of_error;
    std::string message;
  };
  const Case kCases[] = {
      {"unknown id, wrong kind", 999, 34, ErrorKind::NotFound, "транзакция 999 не найдена"},
      {"finished id, wrong kind", stuck, 34, ErrorKind::InvalidInput,
       "транзакция " + std::to_string(stuck) + " не активна"},
      {"data page image kind", active, 34, ErrorKind::InvalidInput,
       "durable_write_raw_page ожидает IndexPage или CatalogPage"},
      {"row kind", active, 1, ErrorKind::InvalidInput,
       "durable_write_raw_page ожидает IndexPage или CatalogPage"},
      {"index page", active, kIndexKind, std::nullopt, ""},
      {"catalog page", active, kCatalogKind, std::nullopt, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = raw(c.txid, c.kind, p, index_image(p, c.name));
    if (!c.kind_of_error) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.kind_of_error);
    EXPECT_EQ(r.error().message, c.message);
  }
  commit(active);
  tm().lock_state()->active.erase(stuck);
}

TEST_F(RawPageTest, AbortRestoresTheCacheAndTheFile) {
  const uint32_t p = page_count();
  const uint64_t t1 = begin();
  ASSERT_TRUE(raw(t1, kIndexKind, p, index_image(p, "first")));
  commit(t1);
  const auto first_rec = last_of_kind(t1, WalKind::IndexPage);
  ASSERT_TRUE(first_rec);
  EXPECT_TRUE(first_rec->blob_a.empty());  // the page was new
  const Bytes first = stamped(index_image(p, "first"), first_rec->lsn);
  EXPECT_EQ(first_rec->blob_b, first);
  EXPECT_EQ(file_image(p), first);
  ASSERT_EQ(cached_image(p), first);  // now cached as well

  const uint64_t t2 = begin();
  ASSERT_TRUE(raw(t2, kIndexKind, p, index_image(p, "second")));
  const auto rec = last_of_kind(t2, WalKind::IndexPage);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->blob_a, first);
  const Bytes second = stamped(index_image(p, "second"), rec->lsn);
  EXPECT_EQ(rec->blob_b, second);
  EXPECT_EQ(file_image(p), second);  // in the file before the transaction ends
  EXPECT_EQ(cached_image(p), second);
  const TxEntry entry = *tm().tx_entry(t2);
  ASSERT_EQ(entry.undo.size(), 1u);
  EXPECT_EQ(entry.undo[0].tag, UndoTag::RawPage);
  EXPECT_EQ(entry.undo[0].lsn, rec->lsn);
  EXPECT_EQ(entry.undo[0].old_image, first);

  abort(t2);
  EXPECT_EQ(file_image(p), first);
  EXPECT_EQ(cached_image(p), first);
}

// A refusal of the install comes after the record is in the log; the undo
// entry is there all the same, so the abort compensates the logged change.
TEST_F(RawPageTest, RefusedInstallIsStillUndoneByTheAbort) {
  new_page();  // page 1, which the refusal spares
  const uint32_t data = new_page();
  const uint64_t w = begin();
  insert(w, data, "row");
  commit(w);
  ASSERT_TRUE(tm().flush_pages());
  const Bytes before = cached_image(data);

  const uint64_t t = begin();
  auto r = raw(t, kIndexKind, data, index_image(data, "over a data page"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message, fmt::format("refusing Index write onto page {} (type 0x03)", data));
  EXPECT_EQ(tm().tx_entry(t)->undo.size(), 1u);
  abort(t);
  EXPECT_EQ(payload_at(cached(data), 0), "row");
  EXPECT_EQ(payload_at(stored(data), 0), "row");
}

// Refused before anything is logged.
TEST_F(RawPageTest, UnusableTargetsAreRefusedBeforeLogging) {
  const uint64_t t = begin();
  const uint32_t count = page_count();
  struct Case {
    const char* name;
    uint32_t page;
    Bytes image;
  };
  const Case kCases[] = {
      {"page 0", 0, index_image(0, "x")},
      {"gap past the end", count + 1, index_image(count + 1, "x")},
      {"short image", count, Bytes(100, '\0')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = raw(t, kIndexKind, c.page, c.image);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  }
  EXPECT_FALSE(last_of_kind(t, WalKind::IndexPage));
  EXPECT_TRUE(tm().tx_entry(t)->undo.empty());
  EXPECT_EQ(page_count(), count);
  EXPECT_EQ(file_image(0).substr(0, kFileMagic.size()), kFileMagic);
  abort(t);
}

TEST_F(RawPageTest, FreeingANewPagePutsItAtTheHeadOfTheFreeList) {
  const uint32_t p = page_count();
  const uint32_t q = p + 1;
  {
    auto pool = tm().lock_pool();
    ASSERT_TRUE(pool->install_index_page(p, index_image(p, "p")));
    ASSERT_TRUE(pool->install_index_page(q, index_image(q, "q")));
    ASSERT_TRUE(free_new_raw_page(*pool, p));
    ASSERT_TRUE(free_new_raw_page(*pool, q));
    ASSERT_TRUE(free_new_raw_page(*pool, q));  // already free: no loop
  }
  EXPECT_EQ(header().free_list_head, q);
  const SlottedPage fq = stored(q);
  EXPECT_EQ(fq.page_type, static_cast<uint8_t>(PageType::Free));
  EXPECT_EQ(fq.page_id, q);
  EXPECT_EQ(fq.link, p);
  const SlottedPage fp = stored(p);
  EXPECT_EQ(fp.page_id, p);
  EXPECT_EQ(fp.link, 0u);
  EXPECT_EQ(new_page(), q);
  EXPECT_EQ(new_page(), p);
  EXPECT_EQ(header().free_list_head, kNoFreePage);
}

// The abort of a raw write that appended a page leaves a valid free page,
// which a later pass of garbage collection reads past and the next
// allocation takes.
TEST_F(RawPageTest, AbortingAWriteToANewPageLeavesAFreePageForLaterUse) {
  const uint32_t p = page_count();
  const uint64_t t = begin();
  ASSERT_TRUE(raw(t, kIndexKind, p, index_image(p, "new")));
  EXPECT_EQ(page_count(), p + 1);
  abort(t);
  const SlottedPage freed = stored(p);
  EXPECT_EQ(freed.page_type, static_cast<uint8_t>(PageType::Free));
  EXPECT_EQ(freed.page_id, p);
  EXPECT_EQ(freed.slot_count, 0);
  EXPECT_EQ(header().free_list_head, p);

  const uint32_t data = new_page();
  EXPECT_EQ(data, p);
  const uint64_t w = begin();
  insert(w, data, "reused");
  commit(w);
  const uint64_t d = begin();
  ASSERT_TRUE(tm().delete_record(d, data, 0));
  commit(d);
  auto gc = tm().collect_garbage();
  ASSERT_TRUE(gc) << gc.error().message;
  EXPECT_EQ(gc->second, 1u);
}

// The freed pages are taken up again, by a committed row and by a large
// value's chain (whose page carries no logged change), and then the process
// crashes: recovery must not put the aborted page images back over either.
TEST_F(RawPageTest, PagesFreedByAnAbortAndReusedSurviveARecovery) {
  new_page();  // page 1, which install_index_page treats apart
  const uint32_t p = page_count();
  const uint64_t t = begin();
  ASSERT_TRUE(raw(t, kIndexKind, p, index_image(p, "new")));
  ASSERT_TRUE(raw(t, kIndexKind, p + 1, index_image(p + 1, "new too")));
  abort(t);  // newest first: p + 1 freed, then p, which heads the list
  const uint32_t heap = new_page();
  ASSERT_EQ(heap, p);
  const uint64_t w = begin();
  insert(w, heap, "kept");
  commit(w);
  const std::string big(3000, 'z');
  ToastRef ref;
  {
    auto pool = tm().lock_pool();
    auto r = toast_write(*pool, big);
    ASSERT_TRUE(r) << r.error().message;
    ref = *r;
  }
  ASSERT_EQ(ref.first_page, p + 1);
  ASSERT_TRUE(tm().sync_wal());
  tm_.reset();
  auto reopened = test::reopen_after_crash(db_);
  ASSERT_TRUE(reopened) << reopened.error().message;
  tm_ = std::move(reopened->tm);
  EXPECT_EQ(seen_outside(heap, 0), "kept");
  auto pool = tm().lock_pool();
  auto back = toast_read(*pool, ref);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, big);
}

TEST(RawPageSealed, UnreadablePreviousImageFailsTheWrite) {
  test::TempDir dir;
  const std::string db = dir.file("sealed.zok");
  auto key = parse_key_hex(std::string(64, 'e'));
  auto made = TransactionManager::create_for_tests(db, key);
  ASSERT_TRUE(made) << made.error().message;
  TransactionManager& tm = **made;
  uint32_t p = 0;
  {
    // Straight to the file, so that the pool holds no copy.
    auto pool = tm.lock_pool();
    p = pool->file().page_count();
    ASSERT_TRUE(pool->file().write_page(p, index_image(p, "sealed")));
  }
  {
    auto f = File::open(db, OpenMode::ReadWrite);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_at(static_cast<uint64_t>(p) * kPageSize + 200, "damage", 6));
  }
  auto t = tm.begin_transaction();
  ASSERT_TRUE(t);
  auto r = tm.durable_write_raw_page(*t, kIndexKind, p, index_image(p, "new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  EXPECT_TRUE(tm.tx_entry(*t)->undo.empty());
  ASSERT_TRUE(tm.abort_transaction(*t));
  auto log = read_wal(tm.wal_path(), key);
  ASSERT_TRUE(log);
  for (const auto& rec : *log) EXPECT_NE(rec.kind, WalKind::IndexPage);
}

}  // namespace
}  // namespace zok
