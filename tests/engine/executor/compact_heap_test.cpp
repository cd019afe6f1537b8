// Heap compaction of single chains: which pages go, what the links and the
// chain end become, and that a freed page is on the file's free list.
#include "engine/executor/compact_heap.h"
#include "engine/executor/maintenance.h"

#include "support/executor_db.h"
#include "support/row_of.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zok {
namespace {

using test::row_of;

constexpr int kEmptiedByPurge = -1;  // a page whose records were deleted and purged

// A chain whose i-th page holds `rows[i]` live records (0: never written;
// kEmptiedByPurge: one record, deleted and purged). Returns the pages.
std::vector<uint32_t> write_chain(Executor& ex, const std::vector<int>& rows) {
  TransactionManager& m = *ex.tx_manager;
  std::vector<uint32_t> pages;
  auto tx = m.begin_transaction();
  EXPECT_TRUE(tx);
  // Ids run on across pages, so no two records of the chain are equal.
  int n = 0;
  for (int count : rows) {
    auto page = m.new_data_page();
    EXPECT_TRUE(page);
    if (!pages.empty()) {
      // The call is given the chain's first page each time, not the previous page. The tests rely
      // on it appending at the end: the {2, 1, 1} case expects its pages in the order they were
      // created.
      EXPECT_TRUE(m.link_heap_page(pages.front(), *page, HeapLinkRoad::InTransaction, *tx));
    }
    pages.push_back(*page);
    const int written = count == kEmptiedByPurge ? 1 : count;
    for (int i = 0; i < written; ++i) {
      auto slot = m.insert_record(*tx, *page, encode_row(row_of({{"id", Value::int64(n++)}})));
      EXPECT_TRUE(slot);
      if (count == kEmptiedByPurge) {
        EXPECT_TRUE(m.delete_record(*tx, *page, *slot));
      }
    }
  }
  EXPECT_TRUE(m.commit_transaction(*tx));
  // Purging has to follow the commit: a deleted record can go for good once the deleting
  // transaction is over, and a kEmptiedByPurge page counts as empty only after that.
  EXPECT_TRUE(m.collect_garbage());
  return pages;
}

// Follows the links as the transaction manager reports them, until link 0 ends the chain. The
// limit of 100 pages stops a chain that loops back on itself; such a result then fails the
// comparison with the expected pages instead of hanging the test.
std::vector<uint32_t> chain_of(TransactionManager& m, uint32_t first) {
  std::vector<uint32_t> out;
  for (uint32_t page = first; page != 0 && out.size() < 100;) {
    out.push_back(page);
    auto link = m.page_slots_and_link(page);
    EXPECT_TRUE(link);
    if (!link) break;
    page = link->second;
  }
  return out;
}

// Reads the page from the file beneath the pool, so a change that exists only in a cached page
// does not show. A failed read is recorded as a test failure and answers 0.
uint8_t page_type_in_file(TransactionManager& m, uint32_t page) {
  auto pool = m.lock_pool();
  auto image = pool->file().read_page(page);
  EXPECT_TRUE(image);
  return image ? static_cast<uint8_t>((*image)[kPageTypeOffset]) : 0;
}

TEST(CompactHeap, FreesEmptyPagesButNeverTheFirst) {
  struct Case {
    const char* name;
    std::vector<int> rows;
    std::vector<int> kept;  // indexes into the chain's pages, in chain order
    int last;               // index of the chain's last page afterwards
  };
  const std::vector<Case> cases = {
      {"first only, empty", {0}, {0}, 0},
      {"first, A empty, B", {1, 0, 2}, {0, 2}, 2},
      {"first, A empty and last", {3, 0}, {0}, 0},
      {"every page but the first empty", {1, 0, kEmptiedByPurge, 0}, {0}, 0},
      {"empty first, then rows", {0, kEmptiedByPurge, 1}, {0, 2}, 2},
      {"runs of empty pages between rows", {1, 0, 0, 1, kEmptiedByPurge, 1, 0}, {0, 3, 5}, 5},
      {"no empty page", {2, 1, 1}, {0, 1, 2}, 2},
  };
  for (const Case& c : cases) {
    test::ExecutorDb t;
    Executor& ex = t.ex();
    const std::vector<uint32_t> pages = write_chain(ex, c.rows);
    // compact_heap receives nothing but the executor, so the chain has to be entered in the
    // committed catalog for it to be found. The last page is set by hand because new_table_schema
    // is told the first page only.
    TableSchema schema = new_table_schema("T", pages.front());
    schema.last_data_page = pages.back();
    ex.committed_catalog.insert_or_assign("T", std::move(schema));

    auto freed = compact_heap(ex);
    ASSERT_TRUE(freed) << c.name << ": " << freed.error().message;
    // For {1, 0, 0, 1, kEmptiedByPurge, 1, 0} the kept indexes are 0, 3 and 5, so 7 - 3 = 4 pages
    // must be reported as freed.
    EXPECT_EQ(*freed, c.rows.size() - c.kept.size()) << c.name;

    std::vector<uint32_t> kept;
    // Page numbers are whatever new_data_page handed out, so the case table names positions in the
    // chain and they are translated here.
    for (int i : c.kept) kept.push_back(pages[i]);
    EXPECT_EQ(chain_of(*ex.tx_manager, pages.front()), kept) << c.name;
    EXPECT_EQ(ex.committed_catalog.at("T").last_data_page, pages[c.last]) << c.name;
    EXPECT_EQ(ex.committed_catalog.at("T").first_data_page, pages.front()) << c.name;
    // Looks at the pages that left the chain as well: an unlinked page that is still of type Data
    // in the file would be lost to both the chain and the free list.
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const bool is_kept = std::find(kept.begin(), kept.end(), pages[i]) != kept.end();
      EXPECT_EQ(page_type_in_file(*ex.tx_manager, pages[i]),
                static_cast<uint8_t>(is_kept ? PageType::Data : PageType::Free))
          << c.name << " page " << i;
    }
    // A second pass has nothing left to do.
    auto again = compact_heap(ex);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u) << c.name;
  }
}

// If a page were freed while the link in the file still named it, a chain read back from the file
// would run into a free page. With rows {1, 0, 1} the link of page 0 must step over page 1 and
// name page 2.
TEST(CompactHeap, LinksReachTheFileBeforeAnyPageIsFreed) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  const std::vector<uint32_t> pages = write_chain(ex, {1, 0, 1});
  TableSchema schema = new_table_schema("T", pages.front());
  schema.last_data_page = pages.back();
  ex.committed_catalog.insert_or_assign("T", std::move(schema));
  ASSERT_TRUE(compact_heap(ex));
  // The first page's link as the file holds it, not the cache.
  auto pool = ex.tx_manager->lock_pool();
  auto image = pool->file().read_page(pages.front());
  ASSERT_TRUE(image);
  EXPECT_EQ(load_u32(image->data() + kLinkOffset), pages[2]);
}

TEST(CompactHeap, RefusedWhileATransactionIsOpen) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  const std::vector<uint32_t> pages = write_chain(ex, {1, 0});
  TableSchema schema = new_table_schema("T", pages.front());
  schema.last_data_page = pages.back();
  ex.committed_catalog.insert_or_assign("T", std::move(schema));
  // This transaction writes nothing; being open is enough for the refusal.
  auto open = ex.tx_manager->begin_transaction();
  ASSERT_TRUE(open);
  auto freed = compact_heap(ex);
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error().message, "vacuum: нельзя при открытой транзакции (сначала commit или abort)");
  // The refusal comes before any change: the empty second page, which would otherwise be freed, is
  // still linked and still a Data page.
  EXPECT_EQ(chain_of(*ex.tx_manager, pages.front()), pages);
  EXPECT_EQ(page_type_in_file(*ex.tx_manager, pages[1]), static_cast<uint8_t>(PageType::Data));
  ASSERT_TRUE(ex.tx_manager->abort_transaction(*open));
}

}  // namespace
}  // namespace zok
