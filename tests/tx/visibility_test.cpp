// Who sees which version: transactions read with the snapshot of their
// begin, readers outside one (kNoTransaction) with a fresh snapshot at every
// call and no writes of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tx_test_util.h"

namespace zok {
namespace {

using test::TxTest;

class VisibilityTest : public TxTest {};

TEST_F(VisibilityTest, SnapshotMatrixOfACommittedInsert) {
  const uint32_t p = new_page();
  const uint64_t t1 = begin();
  const uint64_t t2 = begin();
  const uint16_t s = insert(t1, p, "r1");

  EXPECT_EQ(seen(t1, p, s), "r1");  // its own insert
  EXPECT_EQ(seen(t2, p, s), "<none>");
  EXPECT_EQ(seen_outside(p, s), "<none>");  // still running
  commit(t1);
  const uint64_t t3 = begin();
  struct Case {
    uint64_t reader;
    const char* expected;
    const char* who;
  };
  const Case kCases[] = {
      {t2, "<none>", "T2 began while T1 ran"},
      {kNoTransaction, "r1", "reader outside a transaction"},
      {t3, "r1", "T3 began after the commit"},
  };
  for (const auto& c : kCases) EXPECT_EQ(seen(c.reader, p, s), c.expected) << c.who;
  commit(t2);
  commit(t3);
}

TEST_F(VisibilityTest, DeletedVersions) {
  const uint32_t p = new_page();
  const uint64_t setup = begin();
  const uint16_t own = insert(setup, p, "base");
  const uint16_t other = insert(setup, p, "other");
  commit(setup);

  // Deleted by the reader itself: gone for it, still there for others.
  const uint64_t reader = begin();
  ASSERT_TRUE(tm().delete_record(reader, p, own));
  EXPECT_EQ(seen(reader, p, own), "<none>");
  EXPECT_EQ(seen_outside(p, own), "base");

  // Deleted by a transaction running at the reader's begin: stays visible
  // to the reader after the deleter commits; a new reader no longer sees it.
  const uint64_t deleter = begin();
  const uint64_t old_reader = begin();
  ASSERT_TRUE(tm().delete_record(deleter, p, other));
  commit(deleter);
  EXPECT_EQ(seen(old_reader, p, other), "other");
  EXPECT_EQ(seen(reader, p, other), "other");  // began before the deleter
  EXPECT_EQ(seen_outside(p, other), "<none>");

  // A version created and deleted by one transaction is invisible to it.
  const uint16_t mine = insert(reader, p, "mine");
  EXPECT_EQ(seen(reader, p, mine), "mine");
  ASSERT_TRUE(tm().delete_record(reader, p, mine));
  EXPECT_EQ(seen(reader, p, mine), "<none>");
  commit(reader);
  commit(old_reader);
}

TEST_F(VisibilityTest, AutocommitInsertIsInvisibleToEarlierTransactions) {
  const uint32_t p = new_page();
  const uint64_t before = begin();
  auto made = tm().autocommit_insert(p, "auto");
  ASSERT_TRUE(made) << made.error().message;
  const auto [id, slot] = *made;
  EXPECT_EQ(seen(before, p, slot), "<none>");
  EXPECT_EQ(seen_outside(p, slot), "auto");
  const uint64_t after = begin();
  EXPECT_EQ(seen(after, p, slot), "auto");
  EXPECT_GT(id, before);
  EXPECT_LT(id, after);
  EXPECT_FALSE(tm().tx_entry(id));  // never in the table
  commit(before);
  commit(after);
}

TEST_F(VisibilityTest, OutsideReaderSeesACommitAtItsNextCall) {
  const uint32_t p = new_page();
  const uint64_t w = begin();
  const uint16_t s = insert(w, p, "late");
  const uint64_t reader = reader_id(std::nullopt);
  EXPECT_EQ(reader, kNoTransaction);
  EXPECT_EQ(seen(reader, p, s), "<none>");
  commit(w);
  // A fresh snapshot at every call.
  EXPECT_EQ(seen(reader, p, s), "late");
  EXPECT_EQ(reader_id(w), w);
}

// The interleaving that made the next id unusable as a reader id: the
// reader learns the next id, a writer begins and receives exactly that id,
// inserts and deletes, and only then does the reader read. Every read call
// must see committed data only: nothing of the insert, all of the deleted
// row.
TEST_F(VisibilityTest, WriterBegunBetweenPeekAndReadIsNotTheReader) {
  const uint32_t p = new_page();
  const uint64_t setup = begin();
  const uint16_t kept = insert(setup, p, "committed");
  commit(setup);

  const uint64_t peeked = tm().peek_next_txid();
  const uint64_t reader = reader_id(std::nullopt);
  const uint64_t w = begin();
  ASSERT_EQ(w, peeked) << "the writer got the id the reader peeked";
  const uint16_t dirty = insert(w, p, "uncommitted");
  ASSERT_TRUE(tm().delete_record(w, p, kept));

  EXPECT_EQ(seen(reader, p, dirty), "<none>");
  EXPECT_EQ(seen(reader, p, kept), "committed");
  auto row_read = tm().read_row(reader, p, dirty);
  ASSERT_TRUE(row_read);
  EXPECT_FALSE(*row_read);
  EXPECT_EQ(tm().is_row_visible(reader, p, dirty).value_or(true), false);
  EXPECT_EQ(tm().is_row_visible(reader, p, kept).value_or(false), true);
  EXPECT_EQ(tm().fetch_rows(reader, {{p, kept}, {p, dirty}}), (std::vector<bool>{true, false}));
  auto scan = tm().scan_page_visible(reader, p);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->first, std::vector<uint16_t>{kept});
  // The writer itself still sees its own work.
  EXPECT_EQ(seen(w, p, dirty), "uncommitted");
  EXPECT_EQ(seen(w, p, kept), "<none>");

  commit(w);
  EXPECT_EQ(seen(reader, p, dirty), "uncommitted");
  EXPECT_EQ(seen(reader, p, kept), "<none>");
}

TEST_F(VisibilityTest, AbortedVersionsAreGoneForEveryone) {
  const uint32_t p = new_page();
  const uint64_t w = begin();
  const uint16_t s = insert(w, p, "doomed");
  const uint64_t watcher = begin();
  abort(w);
  auto r = tm().read_record(watcher, p, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("ошибка страницы: слот {} помечен как удалённый", s));
  commit(watcher);
}

// Readers outside a transaction run beside a writer: each read sees a row
// either not at all or committed whole, and nobody deadlocks on the two
// mutexes (readers never hold both; writers take state before pool).
TEST_F(VisibilityTest, ConcurrentReadersSeeOnlyCommittedRows) {
  const uint32_t p = new_page();
  constexpr int kRows = 100;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::vector<RowId> ids;
        for (uint16_t s = 0; s < kRows; ++s) ids.push_back({p, s});
        const auto flags = tm().fetch_rows(kNoTransaction, ids);
        for (uint16_t s = 0; s < kRows; ++s) {
          if (!flags[s]) continue;
          auto got = tm().read_record(kNoTransaction, p, s);
          if (!got || !*got || **got != "row " + std::to_string(s)) ++bad;
        }
      }
    });
  }
  for (int i = 0; i < kRows; ++i) {
    const uint64_t t = begin();
    // Written wrong first, then fixed: only the committed form may be seen.
    const uint16_t s = insert(t, p, "x");
    EXPECT_EQ(s, i);
    EXPECT_TRUE(tm().update_record(t, p, s, "row " + std::to_string(i), p));
    commit(t);
  }
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zok
