// The sales procedure over a real file: the stock updates and sale rows of
// one call, its own transaction or the session's, the index pages it
// reserves, and the index oracle after each case, in memory and after a
// clean reopen.
#include "engine/database/write_db.h"
#include "engine/executor/sales.h"

namespace zok::test {
namespace {


// Runs commit_sales_batch directly on a fresh Db per case and compares its described answer, then
// reads the result back through queries, key lookups and covering values. Each stock pair is a
// product id and the new stock itself, not a change to it. The kShop script gives most tests two
// products and an empty Sale table. Where a test repeats its reads after expect_sound, the same
// state has to hold on both sides of that call.
constexpr std::string_view kShop =
    "create schema Product =\n    id int64\n    name text\n    stock int64\nindex by id\n"
    "create index on Product by name include stock\n"
    "create schema Sale =\n    id int64\n    product int64\n    qty int64\nindex by id\n"
    "insert Product =\n    id = 1\n    name = p1\n    stock = 10\n"
    "insert Product =\n    id = 2\n    name = p2\n    stock = 20";

// Every sale refers to product 1, and qty cycles through 1 to 5: id 3 gives 4, id 5 gives 1.
Row sale(int64_t id) {
  return Row{{"id", Value::int64(id)}, {"product", Value::int64(1)}, {"qty", Value::int64(id % 5 + 1)}};
}
// Ids run from first without gaps, so sales(3) holds 1, 2 and 3; n = 0 gives an empty batch.
std::vector<Row> sales(int64_t n, int64_t first = 1) {
  std::vector<Row> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(sale(first + i));
  return out;
}

// Gives one string per matching row, so comparing with a one-element vector also fails if an old
// version of the product shows up beside the new one.
std::vector<std::string> stock_of(Db& db, int64_t id) {
  return db.column("select Product = stock\nfilter .id = " + std::to_string(id), "stock");
}

TEST(Sales, NothingToDoStillRunsItsOwnTransaction) {
  Db db;
  db.setup(kShop);
  // Read after the setup, whose own statements may commit too; only the empty batch lies between
  // the two readings.
  const uint32_t commits = db.ex->commits_since_checkpoint;
  EXPECT_EQ(describe(commit_sales_batch(*db.ex, {}, {})), "Affected 0");
  EXPECT_FALSE(db.ex->session.current_tx);
  EXPECT_EQ(db.ex->commits_since_checkpoint, commits + 1);
  db.expect_sound();
}

TEST(Sales, StockEntriesApplyInOrderAndSalesAreInserted) {
  Db db;
  db.setup(kShop);
  // The answer counts entries, not distinct products: two stock entries plus three sales make 5.
  // The last entry for product 1 wins, and the quantities 2, 3 and 4 are not deducted, so its
  // stock ends at 9.
  EXPECT_EQ(describe(commit_sales_batch(*db.ex, {{1, 5}, {1, 9}}, sales(3))), "Affected 5");
  EXPECT_FALSE(db.ex->session.current_tx);
  EXPECT_FALSE(db.ex->bulk_mode);
  auto check = [&] {
    EXPECT_EQ(stock_of(db, 1), (std::vector<std::string>{"Int64(9)"}));
    EXPECT_EQ(stock_of(db, 2), (std::vector<std::string>{"Int64(20)"}));
    EXPECT_EQ(db.visible_rows("Sale"), 3u);
    EXPECT_EQ(db.visible_rows("Product"), 2u);
    EXPECT_EQ(db.by_key("Product", "idx_product_id", Value::int64(1)), (Ids{1}));
  };
  check();
  db.expect_sound();
  check();
}

TEST(Sales, AMissingProductUndoesAnOwnBatch) {
  Db db;
  db.setup(kShop);
  // The valid entry comes first so that there is an update to undo when product 7 fails; stock 10
  // afterwards shows the rollback.
  EXPECT_EQ(describe(commit_sales_batch(*db.ex, {{1, 5}, {7, 1}}, sales(3))), "Error \"Product id=7 not found\"");
  EXPECT_FALSE(db.ex->session.current_tx);
  EXPECT_FALSE(db.ex->bulk_mode);
  EXPECT_EQ(stock_of(db, 1), (std::vector<std::string>{"Int64(10)"}));
  EXPECT_EQ(db.visible_rows("Sale"), 0u);
  db.expect_sound();
  EXPECT_EQ(stock_of(db, 1), (std::vector<std::string>{"Int64(10)"}));
}

TEST(Sales, AMissingProductInsideASessionTransactionKeepsTheEarlierUpdates) {
  Db db;
  db.setup(kShop);
  ASSERT_EQ(db.run("begin"), (Answers{"Ok \"begin\""}));
  // The batch joins the open transaction, so its error neither ends that transaction nor takes
  // back the entry already applied. The later commit keeps stock 5.
  EXPECT_EQ(describe(commit_sales_batch(*db.ex, {{1, 5}, {7, 1}}, {})), "Error \"Product id=7 not found\"");
  ASSERT_TRUE(db.ex->session.current_tx);
  EXPECT_EQ(stock_of(db, 1), (std::vector<std::string>{"Int64(5)"}));
  EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
  EXPECT_EQ(stock_of(db, 1), (std::vector<std::string>{"Int64(5)"}));
  db.expect_sound();
  EXPECT_EQ(stock_of(db, 1), (std::vector<std::string>{"Int64(5)"}));
}

TEST(Sales, OnlyAnInt64IdMatchesAndAMissingStockFieldIsAdded) {
  Db db;
  // No schema is created here, which lets one product lack a stock field and the next one carry a
  // text id.
  db.setup("insert Product =\n    id = 1\n    name = plain");
  // The parameter stores the id as the text "5", so the batch for the integer 5 below must not
  // find this row.
  ASSERT_EQ(describe_all(run_script_with_params(*db.ex, "insert Product =\n    id = $t\n    name = texty\n    stock = 3",
                                                {{"t", Value::text("5")}})),
            (Answers{"Affected 1"}));
  EXPECT_EQ(describe(commit_sales_batch(*db.ex, {{-3, 1}}, {})), "Error \"Product id=-3 not found\"");
  EXPECT_EQ(describe(commit_sales_batch(*db.ex, {{5, 1}}, {})), "Error \"Product id=5 not found\"");
  EXPECT_EQ(describe(commit_sales_batch(*db.ex, {{1, 4}}, {})), "Affected 1");
  EXPECT_EQ(stock_of(db, 1), (std::vector<std::string>{"Int64(4)"}));
  db.expect_sound();
  EXPECT_EQ(stock_of(db, 1), (std::vector<std::string>{"Int64(4)"}));
}

// An index including "stock" follows the update, whether the product's
// version moves or is the session's own and is rewritten in place.
TEST(Sales, AnIndexIncludingStockShowsTheNewStock) {
  Db db;
  db.setup(kShop);
  EXPECT_EQ(describe(commit_sales_batch(*db.ex, {{1, 5}}, {})), "Affected 1");
  // Product 3 is inserted in the still open transaction, so the next batch updates the session's
  // own uncommitted version, while product 1 above was already committed.
  ASSERT_EQ(db.run("begin\ninsert Product =\n    id = 3\n    name = p3\n    stock = 1"),
            (Answers{"Ok \"begin\"", "Affected 1"}));
  EXPECT_EQ(describe(commit_sales_batch(*db.ex, {{3, 8}}, {})), "Affected 1");
  ASSERT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
  auto payload_stock = [&](std::string_view name) {
    const IndexTree& tree = db.ex->index_map.find("Product")->second.find("idx_product_name")->second;
    std::vector<std::string> out;
    for (const IndexEntry& e : btree_lookup_eq(tree.tree, encode_key(Value::text(std::string(name))))) {
      auto row = db.ex->tx_manager->read_row(reader_id(*db.ex), e.row.page, e.row.slot);
      // An entry whose row can't be read or isn't visible to this reader is skipped, so only live
      // versions contribute a value.
      if (!row || !*row) continue;
      // Takes the covering value kept for the index rather than the field of the row just read, so
      // a payload left at the old stock would show.
      out.push_back(db.covering_of("Product", "idx_product_name", e.row, "stock"));
    }
    return out;
  };
  EXPECT_EQ(payload_stock("p1"), (std::vector<std::string>{"Int64(5)"}));
  EXPECT_EQ(payload_stock("p3"), (std::vector<std::string>{"Int64(8)"}));
  db.expect_sound();
  EXPECT_EQ(payload_stock("p1"), (std::vector<std::string>{"Int64(5)"}));
}

// Page ids are reserved before the writes: 2 + min(s / 4, 14) for each
// page-backed "Sale" tree running low, none for a tree with ids to spare.
TEST(Sales, SaleTreesRunningLowGetPageIdsByTheNumberOfSales) {
  struct Case {
    int64_t sales;
    std::size_t reserved;
  };
  // By integer division, 3 sales give 2 + 0 = 2, 4 give 2 + 1 = 3, and 60 give 2 + min(15, 14) =
  // 16, which reaches the cap.
  for (const Case c : {Case{3, 2}, Case{4, 3}, Case{60, 16}}) {
    SCOPED_TRACE(c.sales);
    Db db;
    db.setup(kShop);
    db.reopen();  // every tree now page-backed from its recorded root
    BTree& sale_tree = db.ex->index_map.find("Sale")->second.find("idx_sale_id")->second.tree;
    ASSERT_TRUE(sale_tree.page_backed);
    // Emptying the list makes this tree run low, so the batch has to reserve for it.
    sale_tree.free_ids.clear();
    const std::size_t before = sale_tree.free_ids.size();
    // Fills the Product trees beyond kFewFreeIds, the contrast case: the batch must leave their
    // lists alone.
    preallocate_index_pages(*db.ex, "Product", 4);
    BTree& product_tree = db.ex->index_map.find("Product")->second.find("idx_product_id")->second.tree;
    const std::size_t product_before = product_tree.free_ids.size();
    ASSERT_GT(product_before, kFewFreeIds);
    // With a session transaction the batch doesn't commit by itself, so the free lists are
    // measured before any commit.
    ASSERT_EQ(db.run("begin"), (Answers{"Ok \"begin\""}));
    EXPECT_EQ(describe(commit_sales_batch(*db.ex, {{1, 2}}, sales(c.sales))),
              "Affected " + std::to_string(c.sales + 1));
    // Holds after the sale rows are inserted, so those inserts have used up none of the reserved
    // ids at this point.
    EXPECT_EQ(sale_tree.free_ids.size(), before + c.reserved);
    EXPECT_EQ(product_tree.free_ids.size(), product_before);
    ASSERT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
    db.expect_sound();
    EXPECT_EQ(db.visible_rows("Sale"), static_cast<std::size_t>(c.sales));
  }
}

}  // namespace
}  // namespace zok::test
