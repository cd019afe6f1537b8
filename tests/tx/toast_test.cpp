// Out-of-line values: thresholds, chain layout, round trips, the chunk
// marker with the value's type, failures, and durability of a chain before
// the row that refers to it commits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "buffer/pool.h"
#include "platform/file.h"
#include "storage/data_file.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tx/checkpoint_reopen.h"
#include "tx/toast.h"
#include "tx/tx_test_util.h"
#include "types/value.h"

namespace zok {
namespace {

using test::TxTest;

// ASCII for every seed up to 'h'.
std::string text_of(std::size_t n, char seed = 'a') {
  // The text repeats every 23 characters, so seed 'h' ends at '~', the last printable ASCII
  // character. As 23 does not divide the chunk size of 4039 seen below, chunks joined in the wrong
  // order give a different text: the second chunk of a text from 'a' starts with 'o'.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

Value::Vector floats(std::size_t n) {
  Value::Vector v(n);
  // Multiples of a quarter this small are exact in a float, so vectors can be compared for
  // equality after a round trip. The values run from -7.5 through 0 at element 30 to positive
  // ones.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.25f - 7.5f;
  return v;
}

// Adds a way to look at a stored chain page by page. chain_pages follows the next-page ids itself
// instead of calling toast_read, so the layout is checked apart from the read path.
class ToastTest : public TxTest {
 protected:
  // The chain's pages as the pool holds them, from the first along the
  // next-page ids.
  std::vector<SlottedPage> chain_pages(const ToastRef& ref) {
    std::vector<SlottedPage> out;
    // Id 0 ends a chain. The limit of 1000 pages keeps a chain that loops from hanging the test.
    for (uint32_t id = ref.first_page; id != 0 && out.size() < 1000;) {
      SlottedPage p = cached(id);
      out.push_back(p);
      // The next id is read from the first bytes of slot 0, so a page without such a record ends
      // the walk. It has already been added to the result, where the caller's checks can see it.
      if (p.slot_count == 0 || p.slots[0].length < kToastNextSize) break;
      id = load_u32(p.record(0).data());
    }
    return out;
  }
  // Takes the pool lock for this one expression, so the tests call it outside the scopes that hold
  // a guard of their own.
  uint32_t page_count() { return tm().lock_pool()->file().page_count(); }
};

// Values of up to 2800 bytes stay in the row; larger ones are cut into chunks of at most 4039
// bytes, one to a page. 4040 bytes therefore need a second page for a single byte, and 12000 bytes
// become 4039 + 4039 + 3922.
TEST_F(ToastTest, ThresholdsDecideWhatMovesAndHowManyChunkPages) {
  struct Case {
    const char* name;
    Value value;
    bool moved;
    std::vector<std::size_t> chunk_sizes;  // stored bytes per chunk page
  };
  // For vectors the limit counts four bytes per float: 700 floats are 2800 bytes and stay. The
  // stored form adds a four-byte count, so 701 floats are written as 2804 + 4 = 2808 bytes.
  const Case kCases[] = {
      {"text 2800", Value::text(text_of(2800)), false, {}},
      {"text 2801", Value::text(text_of(2801)), true, {2801}},
      {"text 4039", Value::text(text_of(4039)), true, {4039}},
      {"text 4040", Value::text(text_of(4040)), true, {4039, 1}},
      {"blob 2800", Value::blob(text_of(2800)), false, {}},
      {"blob 2801", Value::blob(text_of(2801)), true, {2801}},
      {"vector 700", Value::vector(floats(700)), false, {}},
      {"vector 701", Value::vector(floats(701)), true, {2808}},
      {"text 12000", Value::text(text_of(12000)), true, {4039, 4039, 3922}},
      {"int", Value::int64(7), false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint32_t pages_before = page_count();
    // The lambda gives up the pool lock before page_count and chain_pages are used below. The
    // clone leaves c.value untouched for the comparison.
    Result<Value> out = [&] {
      auto pool = tm().lock_pool();
      return toast_value(*pool, value_clone(c.value));
    }();
    ASSERT_TRUE(out) << out.error().message;
    if (!c.moved) {
      EXPECT_TRUE(value_eq(*out, c.value));
      EXPECT_EQ(page_count(), pages_before);
      continue;
    }
    ASSERT_EQ(out->tag(), ValueTag::Toast);
    const ToastRef ref = *out->get_if<ToastRef>();
    std::size_t total = 0;
    for (std::size_t s : c.chunk_sizes) total += s;
    // total_len counts the value's stored bytes and leaves out the next id at the head of each
    // chunk record.
    EXPECT_EQ(ref.total_len, total);
    EXPECT_EQ(page_count(), pages_before + c.chunk_sizes.size());
    const auto pages = chain_pages(ref);
    ASSERT_EQ(pages.size(), c.chunk_sizes.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const SlottedPage& p = pages[i];
      EXPECT_EQ(p.page_type, static_cast<uint8_t>(PageType::Data));
      ASSERT_EQ(p.slot_count, 1);
      EXPECT_EQ(p.slots[0].length, kToastNextSize + c.chunk_sizes[i]);
      // The chain runs through the record, not through the page's link field: each record begins
      // with the next page's id, and the last one holds 0.
      const uint32_t next = load_u32(p.record(0).data());
      if (i + 1 == pages.size()) {
        EXPECT_EQ(next, 0u);
      } else {
        EXPECT_EQ(next, pages[i + 1].page_id);
      }
      // On a chunk page the link field holds a marker instead of a page id. Its type bits carry
      // the tag of the original value, which lets detoast_value give back a Blob as a Blob even if
      // its bytes would pass as text.
      EXPECT_TRUE(is_toast_marker(p.link));
      EXPECT_EQ(p.link & kToastMarkerTypeMask, static_cast<uint8_t>(c.value.tag()));
    }
    auto back = [&] {
      auto pool = tm().lock_pool();
      return detoast_value(*pool, value_clone(*out));
    }();
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(value_eq(*back, c.value));
    EXPECT_EQ(back->tag(), c.value.tag());
  }
}

TEST_F(ToastTest, TypedChainsKeepTheirTypeAndUntypedOnesAreInferred) {
  // A Blob of valid UTF-8, and one shaped like a count and that many floats.
  const std::string utf8_blob = text_of(3000);
  const Bytes vector_shaped = vector_stored_bytes(floats(900));
  // The length of 4 is given because the literal contains a zero byte. 0xff cannot occur in UTF-8,
  // and the first four bytes, read as a count in either byte order, are far too large for this
  // length, so the bytes pass for neither text nor vector.
  const std::string binary = std::string("\xff\xfe\x00\x01", 4) + text_of(3500);
  struct Case {
    const char* name;
    Value stored;
    bool typed;  // through toast_value (typed) or toast_write (untyped)
    Value expected;
  };
  const Case kCases[] = {
      {"typed utf8 blob", Value::blob(utf8_blob), true, Value::blob(utf8_blob)},
      {"typed vector-shaped blob", Value::blob(vector_shaped), true, Value::blob(vector_shaped)},
      {"typed binary blob", Value::blob(binary), true, Value::blob(binary)},
      {"typed text", Value::text(utf8_blob), true, Value::text(utf8_blob)},
      {"typed vector", Value::vector(floats(900)), true, Value::vector(floats(900))},
      {"untyped utf8 bytes", Value::blob(utf8_blob), false, Value::text(utf8_blob)},
      {"untyped vector-shaped bytes", Value::blob(vector_shaped), false, Value::vector(floats(900))},
      {"untyped binary bytes", Value::blob(binary), false, Value::blob(binary)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pool = tm().lock_pool();
    Value toast;
    // toast_value knows the value's type and records it. toast_write gets bare bytes, so the type
    // has to be inferred on reading: the same UTF-8 bytes come back as a Blob by the first way and
    // as Text by the second.
    if (c.typed) {
      auto t = toast_value(*pool, value_clone(c.stored));
      ASSERT_TRUE(t) << t.error().message;
      toast = std::move(*t);
    } else {
      // The bytes are taken out of a Blob, so a case marked untyped has to store one.
      auto ref = toast_write(*pool, c.stored.get_if<Blob>()->bytes);
      ASSERT_TRUE(ref) << ref.error().message;
      toast = Value::toast(*ref);
    }
    ASSERT_EQ(toast.tag(), ValueTag::Toast);
    // The raw read comes first because detoast_value below consumes the reference.
    auto raw = toast_read(*pool, *toast.get_if<ToastRef>());
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), toast.get_if<ToastRef>()->total_len);
    auto back = detoast_value(*pool, std::move(toast));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->tag(), c.expected.tag());
    EXPECT_TRUE(value_eq(*back, c.expected));
  }
}

// Only fields of the row itself are considered for moving: the 9000-byte text moves as "big" but
// stays inline inside the array "nested", although it is the same text.
TEST_F(ToastTest, RowsMoveOnlyTopLevelLargeFieldsAndComeBackWhole) {
  const std::string big = text_of(9000, 'A');
  Row row;
  row.emplace("big", Value::text(big));
  row.emplace("small", Value::text("x"));
  row.emplace("vec", Value::vector(floats(1000)));
  row.emplace("nested", Value::array({Value::text(big)}));
  row.emplace("n", Value::int64(5));
  // toast_row consumes the row, so a copy is kept for the comparison at the end.
  const Row original = row;

  Row stored;
  {
    auto pool = tm().lock_pool();
    auto t = toast_row(*pool, std::move(row));
    ASSERT_TRUE(t) << t.error().message;
    stored = std::move(*t);
  }
  EXPECT_EQ(stored.at("big").tag(), ValueTag::Toast);
  EXPECT_EQ(stored.at("vec").tag(), ValueTag::Toast);
  EXPECT_EQ(stored.at("small").tag(), ValueTag::Text);
  EXPECT_EQ(stored.at("nested").tag(), ValueTag::Array);  // nested values stay
  EXPECT_EQ(stored.at("n").tag(), ValueTag::Int64);

  // The stored row round-trips through its record encoding and back.
  auto decoded = decode_row(encode_row(stored));
  ASSERT_TRUE(decoded);
  // This function takes the manager and locks the pool itself, so the guard used for toast_row had
  // to be released by the scope above.
  Row back = detoast_row_locked(tm(), std::move(*decoded));
  EXPECT_TRUE(value_eq(Value::document(std::move(back)), Value::document(original)));

  // A row without a large top-level field touches no page.
  const uint32_t before = page_count();
  Row plain;
  plain.emplace("nested", Value::array({Value::text(big)}));
  plain.emplace("t", Value::text(text_of(2800)));
  {
    auto pool = tm().lock_pool();
    auto t = toast_row(*pool, std::move(plain));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->at("nested").tag(), ValueTag::Array);
    EXPECT_EQ(t->at("t").tag(), ValueTag::Text);
  }
  EXPECT_EQ(page_count(), before);
}

// Builds each kind of damage on a page of its own and reads it through a reference that claims 10
// bytes. The error text tells a missing slot, an emptied slot and a malformed record apart.
TEST_F(ToastTest, DamagedChainsFailWithTheirMessages) {
  // Pages built by hand: one without slots, one with an empty slot 0, one
  // whose record is 3 bytes, and two 4-byte records naming each other.
  uint32_t no_slots = 0, empty_slot0 = 0, short_rec = 0, cycle_a = 0, cycle_b = 0;
  {
    auto pool = tm().lock_pool();
    auto make = [&](auto&& fill) {
      auto made = new_page_pinned(*pool, static_cast<uint8_t>(PageType::Data));
      // The lambda returns a page id, and a gtest ASSERT can be used only in a function returning
      // void; hence EXPECT here and ASSERT in the fill callbacks.
      EXPECT_TRUE(made);
      fill(made->second.page());
      pool->mark_frame_dirty(made->second.index(), 0);
      return made->first;
    };
    no_slots = make([](SlottedPage&) {});
    // Inserting and then emptying leaves a slot that exists without a record, which has to give a
    // different message from a page with no slots.
    empty_slot0 = make([](SlottedPage& p) {
      ASSERT_TRUE(page_insert(p, "abcdefgh"));
      empty_slot(p, 0);
    });
    short_rec = make([](SlottedPage& p) { ASSERT_TRUE(page_insert(p, "abc")); });
    // The id of cycle_b is not known yet, so this record starts as four zero bytes. They are
    // overwritten in place once both pages exist; the length stays the same, so the slot needs no
    // change.
    cycle_a = make([](SlottedPage& p) { ASSERT_TRUE(page_insert(p, Bytes(4, '\0'))); });
    cycle_b = make([&](SlottedPage& p) {
      Bytes rec;
      put_u32(rec, cycle_a);
      ASSERT_TRUE(page_insert(p, rec));
    });
    auto pin = fetch_pinned(*pool, cycle_a);
    ASSERT_TRUE(pin);
    store_u32(pin->page().image.data() + pin->page().slots[0].offset, cycle_b);
  }
  struct Case {
    const char* name;
    ToastRef ref;
    std::string message;
  };
  const Case kCases[] = {
      {"no slots", {no_slots, 10}, "toast read: слот 0 не найден"},
      {"empty slot 0", {empty_slot0, 10}, "toast read: слот 0 помечен как удалённый"},
      {"3-byte record", {short_rec, 10}, "corrupt toast record"},
      {"cycle of empty chunks", {cycle_a, 10}, "corrupt toast record"},
      {"past the end", {page_count() + 5, 10}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pool = tm().lock_pool();
    auto r = toast_read(*pool, c.ref);
    ASSERT_FALSE(r);
    // An empty message in the table means that the failure itself is checked, but not its wording.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  auto pool = tm().lock_pool();
  auto empty = toast_write(*pool, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "toast_write: empty payload");
  // A reference to page 0 holds nothing and reads as an empty Text; a
  // chain cut short reads as the bytes it has.
  auto zero = detoast_value(*pool, Value::toast(ToastRef{0, 99}));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(value_eq(*zero, Value::text("")));
  auto ref = toast_write(*pool, text_of(5000));
  ASSERT_TRUE(ref);
  // The length in the reference is an upper bound: 9000 over a chain of 5000 bytes gives the 5000
  // that exist, and 10 below stops inside the first chunk.
  auto longer = toast_read(*pool, ToastRef{ref->first_page, 9000});
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, text_of(5000));
  auto shorter = toast_read(*pool, ToastRef{ref->first_page, 10});
  ASSERT_TRUE(shorter);
  EXPECT_EQ(*shorter, text_of(10));
}

// One unreadable field costs the caller the whole row: "b" is a plain integer and could be
// returned, but the result is empty.
TEST_F(ToastTest, ReadersGetAnEmptyRowWhenTheChainCannotBeRead) {
  Row bad;
  bad.emplace("a", Value::toast(ToastRef{page_count() + 100, 5000}));
  bad.emplace("b", Value::int64(1));
  EXPECT_TRUE(detoast_row_locked(tm(), std::move(bad)).empty());

  // A row without Toast fields comes back without the pool mutex.
  Row plain;
  plain.emplace("b", Value::int64(1));
  // The guard stays held across the call, which is how the test shows that a plain row needs no
  // lock.
  auto held = tm().lock_pool();
  Row back = detoast_row_locked(tm(), std::move(plain));
  EXPECT_EQ(back.size(), 1u);
}

// Pins all four frames of a small pool so that toast_row finds no frame for its first chunk, then
// releases them and sends a longer value through the same pool.
TEST_F(ToastTest, AllFramesPinnedFailsAndLeavesNoPinBehind) {
  constexpr std::size_t kFrames = 4;
  open_fresh(kFrames);
  auto pool = tm().lock_pool();
  std::vector<PinnedFrame> held;
  for (std::size_t i = 0; i < kFrames; ++i) {
    auto made = new_page_pinned(*pool, static_cast<uint8_t>(PageType::Data));
    ASSERT_TRUE(made);
    // Moving the pin into the vector keeps its frame pinned after the loop body ends.
    held.push_back(std::move(made->second));
  }
  Row row;
  row.emplace("big", Value::text(text_of(10000)));
  auto r = toast_row(*pool, std::move(row));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "все кадры буферного пула закреплены (pin_count > 0)");
  // Exactly 1 means that the failed write neither left a pin of its own nor released one held by
  // the test.
  for (std::size_t i = 0; i < kFrames; ++i) EXPECT_EQ(pool->frame(i).pin_count, 1u) << i;
  held.clear();
  // With room again, long chains pass through a pool smaller than they are.
  Row again;
  // 40000 bytes need ten chunk pages (nine of 4039 and one of 3649) but there are four frames, so
  // pages must be unpinned and evicted while the chain is still being written or read.
  again.emplace("big", Value::text(text_of(40000)));
  auto ok = toast_row(*pool, std::move(again));
  ASSERT_TRUE(ok) << ok.error().message;
  auto back = detoast_row(*pool, std::move(*ok));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back->at("big").get_if<std::string>(), text_of(40000));
}

// Writes a chain of three chunks through a pool opened with a key, closes that pool, and reads the
// chain with a second pool using the same key. The reference is carried over in memory, since no
// row in the file holds it.
TEST(ToastSealed, ChainsRoundTripThroughASealedFile) {
  test::TempDir dir;
  const std::string db = dir.file("sealed.zok");
  auto key = parse_key_hex(std::string(64, 'c'));
  ASSERT_TRUE(key);
  const std::string big = text_of(10000);
  ToastRef ref;
  {
    auto pool = BufferPool::open_buffer_pool(db, 8, key);
    ASSERT_TRUE(pool);
    auto r = toast_write(*pool, big);
    ASSERT_TRUE(r) << r.error().message;
    ref = *r;
  }
  // Written through: a fresh pool over the file reads it without any flush.
  auto pool = BufferPool::open_buffer_pool(db, 8, key);
  ASSERT_TRUE(pool);
  auto back = toast_read(*pool, ref);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, big);
}

// The chain must be on stable storage before the row's record is logged. A
// simulated power loss right after toast_row (every unsynced write to the
// database file undone) keeps the chain and the page-0 free-list state.
TEST(ToastDurability, ChainsSurviveAPowerLossRightAfterToastRow) {
  test::TempDir dir;
  const std::string db = dir.file("power.zok");
  const std::string big = text_of(10240, 'K');
  {
    auto pool = BufferPool::open_buffer_pool(db, 16, std::nullopt);
    ASSERT_TRUE(pool);
    // Syncing the new database first gives the child a stable file to fall back to when its
    // unsynced writes are dropped.
    ASSERT_TRUE(pool->file().sync());
  }
  const std::string ref_file = dir.file("ref");
  auto out = test::run_in_child([&] {
    auto pool = BufferPool::open_buffer_pool(db, 16, std::nullopt);
    if (!pool) _exit(3);
    // Tracking starts after the pool is open, so it covers the writes made by toast_row and not
    // those made while opening.
    arm_file_faults(db, FileFaultPlan{.track_unsynced = true});
    Row row;
    row.emplace("t", Value::text(big));
    auto stored = toast_row(*pool, std::move(row));
    if (!stored) _exit(4);
    const ToastRef ref = *stored->at("t").get_if<ToastRef>();
    // Whatever toast_row wrote without syncing disappears here, so the parent finds the chain only
    // if it was synced before toast_row returned.
    if (!drop_unsynced_writes(db)) _exit(5);
    // The reference goes to the parent through a separate file, written after the drop and outside
    // the tracked database. It holds eight bytes: the first page, then the length. The exit codes
    // 3 to 7 show which step failed.
    auto f = File::open(ref_file, OpenMode::CreateTruncate);
    if (!f) _exit(6);
    Bytes b;
    put_u32(b, ref.first_page);
    put_u32(b, ref.total_len);
    if (!f->write_at(0, b.data(), b.size()) || !f->sync()) _exit(7);
    _exit(0);  // no flush, no destructor
  });
  ASSERT_TRUE(out.exited) << out.stderr_text;
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  auto f = File::open(ref_file, OpenMode::ReadOnly);
  ASSERT_TRUE(f);
  char b[8];
  ASSERT_TRUE(f->read_at(0, b, sizeof b));
  const ToastRef ref{load_u32(b), load_u32(b + 4)};
  auto pool = BufferPool::open_buffer_pool(db, 16, std::nullopt);
  ASSERT_TRUE(pool);
  auto back = toast_read(*pool, ref);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, big);
  // The pages are allocated: the next allocation does not reuse them.
  auto next = pool->file().allocate_page(static_cast<uint8_t>(PageType::Data));
  ASSERT_TRUE(next);
  // 10240 bytes take three chunks (4039, 4039 and 2162), so a lower id could be a page the chain
  // already uses.
  EXPECT_GE(*next, ref.first_page + 3);
}


// A 10 KB text inserted and committed in sync mode 0 by a process that ends
// before any page write-back: the log holds the committed row with its
// reference, and the file holds the whole chain it names.
TEST(ToastDurability, CommittedLargeTextIsOnDiskWhenTheProcessEndsBeforeWriteBack) {
  test::TempDir dir;
  const std::string db = dir.file("commit.zok");
  const std::string big = text_of(10 * 1024, 'Q');
  auto out = test::run_in_child([&] {
    auto made = TransactionManager::create_for_tests(db, std::nullopt);
    if (!made) _exit(3);
    TransactionManager& tm = **made;
    tm.sync_mode = static_cast<uint8_t>(SyncMode::FlushAndSync);
    auto page = tm.new_data_page();
    auto txid = tm.begin_transaction();
    if (!page || !txid) _exit(4);
    Row row;
    row.emplace("body", Value::text(big));
    // The chain is written before the row is inserted, so the log record carries a reference to
    // pages that already exist. The lambda also releases the pool lock before insert_record is
    // called.
    Result<Row> stored = [&] {
      auto pool = tm.lock_pool();
      return toast_row(*pool, std::move(row));
    }();
    if (!stored) _exit(5);
    if (!tm.insert_record(*txid, *page, encode_row(*stored))) _exit(6);
    if (!tm.commit_transaction(*txid)) _exit(7);
    _exit(0);  // before any write-back of the heap page or the pool
  });
  ASSERT_TRUE(out.exited) << out.stderr_text;
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;

  auto records = read_wal(wal_path_for_database(db), std::nullopt);
  ASSERT_TRUE(records) << records.error().message;
  std::optional<ToastRef> ref;
  RowId at{};
  bool committed = false;
  for (const WalRecord& r : *records) {
    if (r.kind == WalKind::Commit) committed = true;
    // blob_b starts with the version header, so the encoded row begins behind it. The size check
    // keeps substr within the record.
    if (r.kind != WalKind::Insert || r.blob_b.size() < kVersionHeaderSize) continue;
    auto row = decode_row(BytesView(r.blob_b).substr(kVersionHeaderSize));
    ASSERT_TRUE(row);
    ASSERT_EQ(row->at("body").tag(), ValueTag::Toast);
    ref = *row->at("body").get_if<ToastRef>();
    // The row's address is kept for reading it through the manager after recovery.
    at = RowId{r.page, r.slot};
  }
  ASSERT_TRUE(committed);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->total_len, big.size());
  {
    auto pool = BufferPool::open_buffer_pool(db, 16, std::nullopt);
    ASSERT_TRUE(pool);
    // No recovery has run on the file yet and the page is not cached, so the text read next can
    // come only from what the child left on disk.
    ASSERT_EQ(pool->cached_frame(ref->first_page), std::nullopt);  // read from the file
    Result<Value> back = detoast_value(*pool, Value::toast(*ref));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(value_eq(*back, Value::text(big)));
  }

  // Reopened with recovery, the row reads back with its text intact.
  auto reopened = test::reopen_after_crash(db);
  ASSERT_TRUE(reopened) << reopened.error().message;
  TransactionManager& tm = *reopened->tm;
  auto row = tm.read_row(kNoTransaction, at.page, at.slot);
  // Two checks are needed: the first for a failed read, the second for a read that worked but
  // found no visible row.
  ASSERT_TRUE(row) << row.error().message;
  ASSERT_TRUE(*row);
  Row full = detoast_row_locked(tm, std::move(**row));
  // detoast_row_locked reports a broken chain as an empty row, so the field is checked before at()
  // is called, which would throw if it were absent.
  ASSERT_EQ(full.count("body"), 1u);
  const Value back = std::move(full.at("body"));
  EXPECT_TRUE(value_eq(back, Value::text(big)));
}

}  // namespace
}  // namespace zok
