// The bulk load and the sales batch through the public header: every
// refused payload writes nothing, the loads and batches that pass answer
// their counts, run in the connection's own transaction when one is open,
// and leave every index matching the rows.
#include "engine/database/database.h"
#include "support/index_oracle.h"
#include "support/temp_dir.h"
#include "zok_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zok::test {
namespace {

// Takes ownership of an answer from the C interface: copies the text, then releases the original
// with zok_free_str. A null answer fails the test but yields an empty string, so the caller can go
// on comparing.
std::string take(char* answer) {
  EXPECT_NE(answer, nullptr);
  if (!answer) return "";
  std::string text(answer);
  zok_free_str(answer);
  return text;
}

struct Case {
  std::string payload;
  std::string answer;
};

// Three statements, hence three affected entries in the answer. The row with id 100 is there so
// that the before and after comparisons work on a table that is not empty.
constexpr const char* kItems =
    "create schema T =\n    id int64\n    a int64\nindex by id\n"
    "create index on T by a\n"
    "insert T =\n    id = 100\n    a = 7";

// The index on name also carries stock, so a sales batch that changes only stock must still update
// that index, although its key stays the same.
constexpr const char* kShop =
    "create schema Product =\n    id int64\n    name text\n    stock int64\nindex by id\n"
    "create index on Product by name include stock\n"
    "create schema Sale =\n    id int64\n    product int64\n    qty int64\nindex by id\n"
    "insert Product =\n    id = 1\n    name = p1\n    stock = 10\n"
    "insert Product =\n    id = 2\n    name = p2\n    stock = 20";

// Two stock entries and three sales, which is why a successful batch answers 5 affected.
constexpr const char* kSales =
    R"({"stock":[[1,5],[2,7]],"sales":[{"id":1,"product":1,"qty":2},{"id":2,"product":2,"qty":1},)"
    R"({"id":3,"product":1,"qty":4}]})";

// Holds one database and one connection. Scripts passed to run go through the handle's default
// session, while insert and sales use conn_. That split lets a test open a transaction on conn_
// and check through run that its writes are still invisible outside.
class BulkExports : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    zok_disconnect(conn_);
    zok_close(db_);
  }
  // The connection is made from the handle, so the handle must be open first. The function returns
  // void because ASSERT_NE leaves it with a bare return.
  void open() {
    db_ = zok_open(dir_.file("db.zok").c_str());
    ASSERT_NE(db_, nullptr);
    conn_ = zok_connect(db_);
    ASSERT_NE(conn_, nullptr);
  }
  // Both the connection and the handle are released before opening again, since a live connection
  // would keep the database open. What is read afterwards therefore comes from the file.
  void reopen() {
    zok_disconnect(conn_);
    zok_close(db_);
    open();
  }
  std::string run(const std::string& script) { return take(zok_run(db_, script.c_str())); }
  std::string insert(const std::string& schema, const std::string& rows) {
    return take(zok_conn_insert_rows(conn_, schema.c_str(), rows.c_str()));
  }
  std::string sales(const std::string& payload) { return take(zok_conn_commit_sales(conn_, payload.c_str())); }
  std::string schemas() { return take(zok_schema_info(db_)); }
  // Reaches past the public header into the engine to compare each index with the rows. The
  // executor lock is held until the function returns, so nothing can change between reading the
  // two.
  void expect_sound() {
    auto ex = db_->shared->executor_lock.lock();
    expect_indexes_match_rows(**ex);
  }

  TempDir dir_;
  ZokDatabase* db_ = nullptr;
  ZokConnection* conn_ = nullptr;
};

TEST_F(BulkExports, RefusedRowPayloadsWriteNothing) {
  ASSERT_EQ(run(kItems), R"([{"affected":1},{"affected":1},{"affected":1}])");
  const std::string rows_before = run("select T");
  const std::string schemas_before = schemas();
  // The first case and the 70000-byte key at row 1 both put a good row ahead of the bad one, so a
  // load that wrote rows as it went would leave id 1 behind. Row numbers in the answers count from
  // zero.
  const std::vector<Case> cases = {
      {R"([{"id":1,"a":1},2])", R"([{"error":"each row must be a JSON object"}])"},
      {R"({"rows":1})", R"([{"error":"insertRows payload object requires rows array"}])"},
      {"5", R"([{"error":"rows_json must be array or { rows, deferSecondary? }"}])"},
      {"[", R"([{"error":"EOF while parsing a list at line 1 column 1"}])"},
      {R"([{"id":1,"a":1},{")" + std::string(70000, 'k') + R"(":1}])",
       R"x([{"error":"row 1 cannot be stored (a value is too large or nested too deeply)"}])x"},
      {R"([{")" + std::string(70000, 'k') + R"(":1}])",
       R"x([{"error":"row 0 cannot be stored (a value is too large or nested too deeply)"}])x"},
  };
  // T exists and has an index; Fresh does not exist. The answers must be the same for both, and a
  // refusal must not leave Fresh created.
  for (const std::string schema : {"T", "Fresh"}) {
    for (const Case& c : cases) {
      // Cut to 40 characters because some payloads carry a 70000-byte key.
      SCOPED_TRACE(schema + ": " + c.payload.substr(0, 40));
      EXPECT_EQ(insert(schema, c.payload), c.answer);
    }
  }
  EXPECT_EQ(run("select T"), rows_before);
  EXPECT_EQ(schemas(), schemas_before);  // no schema made on the fly either
  expect_sound();
}

TEST_F(BulkExports, LoadsKeepSecondaryIndexesCurrentWithOrWithoutDeferral) {
  ASSERT_EQ(run(kItems), R"([{"affected":1},{"affected":1},{"affected":1}])");
  // "yes" is no boolean, so the load keeps every index at once; true defers
  // the secondary trees to one rebuild at the end of the call.
  EXPECT_EQ(insert("T", R"({"rows":[{"id":1,"a":1},{"id":2,"a":2}],"deferSecondary":"yes"})"),
            R"([{"affected":2}])");
  // Looks up by a, the secondary index, right after the load, so an entry not yet in the tree
  // would show as a missing row.
  EXPECT_EQ(take(zok_lookup_eq(db_, "T", "a", "2")), R"({"a":2,"id":2})");
  expect_sound();
  EXPECT_EQ(insert("T", R"({"rows":[{"id":3,"a":3},{"id":4,"a":4}],"deferSecondary":true})"),
            R"([{"affected":2}])");
  // The deferred rebuild must be finished by the time the call returns, not at some later commit
  // or close.
  EXPECT_EQ(take(zok_lookup_eq(db_, "T", "a", "4")), R"({"a":4,"id":4})");
  EXPECT_EQ(insert("T", R"([{"id":5,"a":5}])"), R"([{"affected":1}])");
  EXPECT_EQ(take(zok_lookup_eq(db_, "T", "a", "5")), R"({"a":5,"id":5})");
  expect_sound();
  reopen();
  // Covers all three ways of loading: ids 1 and 2 kept current, 3 and 4 deferred, 5 from a bare
  // array. Each row has a equal to id, so one key serves for both.
  for (int id = 1; id <= 5; ++id) {
    const std::string key = std::to_string(id);
    EXPECT_EQ(take(zok_lookup_eq(db_, "T", "a", key.c_str())), R"({"a":)" + key + R"(,"id":)" + key + "}");
  }
  expect_sound();
}

TEST_F(BulkExports, ALoadInsideTheConnectionsTransactionIsItsOwn) {
  ASSERT_EQ(run(kItems), R"([{"affected":1},{"affected":1},{"affected":1}])");
  const std::string rows_before = run("select T");
  ASSERT_EQ(take(zok_conn_begin(conn_)), R"([{"ok":"begin"}])");
  // Deferral is used inside the transaction on purpose: the index rebuild at the end of the call
  // has to be undone by the abort along with the rows.
  EXPECT_EQ(insert("T", R"({"rows":[{"id":1,"a":1},{"id":2,"a":2}],"deferSecondary":true})"),
            R"([{"affected":2}])");
  // Not committed: the default session sees none of it.
  EXPECT_EQ(run("select T"), rows_before);
  ASSERT_EQ(take(zok_conn_abort(conn_)), R"([{"ok":"abort"}])");
  EXPECT_EQ(run("select T"), rows_before);
  EXPECT_EQ(take(zok_lookup_eq(db_, "T", "a", "1")), "null");
  expect_sound();

  // Loads id 1 again on the same connection, this time committing, to show that the abort left the
  // connection usable and the row absent until now.
  ASSERT_EQ(take(zok_conn_begin(conn_)), R"([{"ok":"begin"}])");
  EXPECT_EQ(insert("T", R"([{"id":1,"a":1}])"), R"([{"affected":1}])");
  ASSERT_EQ(take(zok_conn_commit(conn_)), R"([{"ok":"commit"}])");
  EXPECT_EQ(take(zok_lookup_eq(db_, "T", "a", "1")), R"({"a":1,"id":1})");
  expect_sound();
}

TEST_F(BulkExports, RefusedSalesPayloadsWriteNothing) {
  ASSERT_EQ(run(kShop), R"([{"affected":1},{"affected":1},{"affected":1},{"affected":1},{"affected":1}])");
  const std::string products_before = run("select Product");
  const std::string sales_before = run("select Sale");
  const std::string sale = R"({"id":9,"product":1,"qty":1})";
  // Stock is checked before sales: the payload with 2.0 has no sales array, yet the answer names
  // the stock value. 1.0 is refused as a product id although it is whole, and 9223372036854775808
  // is one past the int64 maximum. In the long-key case a valid stock entry and two valid sales
  // precede the bad row, so product 1 must still have its stock of 10.
  const std::vector<Case> cases = {
      {"[1]", R"([{"error":"payload must be a JSON object"}])"},
      {"{}", R"([{"error":"payload.stock must be an array"}])"},
      {R"({"stock":[]})", R"([{"error":"payload.sales must be an array"}])"},
      {R"({"stock":[[1,2,3]],"sales":[]})", R"([{"error":"each stock entry must be [product_id, new_stock]"}])"},
      {R"({"stock":[[1.0,2]],"sales":[]})", R"([{"error":"stock product_id must be integer"}])"},
      {R"({"stock":[[9223372036854775808,2]],"sales":[]})", R"([{"error":"stock product_id must be integer"}])"},
      {R"({"stock":[[1,2.0]]})", R"([{"error":"stock value must be integer"}])"},
      {R"({"stock":[],"sales":[1]})", R"([{"error":"each sale must be a JSON object"}])"},
      {R"({"stock":[[1,3]],"sales":[)" + sale + "," + sale + R"(,{")" + std::string(70000, 'k') + R"(":1}]})",
       R"x([{"error":"row 2 cannot be stored (a value is too large or nested too deeply)"}])x"},
      {"{", R"([{"error":"EOF while parsing an object at line 1 column 1"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 60));
    EXPECT_EQ(sales(c.payload), c.answer);
  }
  EXPECT_EQ(run("select Product"), products_before);
  EXPECT_EQ(run("select Sale"), sales_before);
  expect_sound();
}

TEST_F(BulkExports, ASalesBatchSetsStockAndInsertsTheSales) {
  ASSERT_EQ(run(kShop), R"([{"affected":1},{"affected":1},{"affected":1},{"affected":1},{"affected":1}])");
  EXPECT_EQ(sales(kSales), R"([{"affected":5}])");
  // Stock is set, not reduced by the quantities sold. Product 1 goes from 10 to the given 5,
  // although its two sales add up to 6 and subtracting them would leave 4.
  EXPECT_EQ(take(zok_lookup_eq(db_, "Product", "id", "1")), R"({"id":1,"name":"p1","stock":5})");
  EXPECT_EQ(take(zok_lookup_eq(db_, "Product", "id", "2")), R"({"id":2,"name":"p2","stock":7})");
  EXPECT_EQ(take(zok_lookup_eq(db_, "Sale", "id", "3")), R"({"id":3,"product":1,"qty":4})");
  expect_sound();
  reopen();
  EXPECT_EQ(take(zok_lookup_eq(db_, "Product", "id", "2")), R"({"id":2,"name":"p2","stock":7})");
  EXPECT_EQ(take(zok_lookup_eq(db_, "Sale", "id", "1")), R"({"id":1,"product":1,"qty":2})");
  expect_sound();
}

TEST_F(BulkExports, ASalesBatchInsideTheConnectionsTransactionEndsWithIt) {
  ASSERT_EQ(run(kShop), R"([{"affected":1},{"affected":1},{"affected":1},{"affected":1},{"affected":1}])");
  const std::string products_before = run("select Product");
  ASSERT_EQ(take(zok_conn_begin(conn_)), R"([{"ok":"begin"}])");
  EXPECT_EQ(sales(kSales), R"([{"affected":5}])");
  // The default session still reads the old stock while the batch is uncommitted on conn_.
  EXPECT_EQ(run("select Product"), products_before);
  ASSERT_EQ(take(zok_conn_abort(conn_)), R"([{"ok":"abort"}])");
  EXPECT_EQ(run("select Product"), products_before);
  // The abort takes back both halves of the batch: the stock values above and the inserted sales
  // here.
  EXPECT_EQ(take(zok_lookup_eq(db_, "Sale", "id", "1")), "null");
  expect_sound();
}

TEST_F(BulkExports, NullPointersAreRefused) {
  const std::string refused = R"([{"error":"null pointer"}])";
  // Each call passes exactly one null, so every pointer argument is checked by itself.
  EXPECT_EQ(take(zok_conn_insert_rows(nullptr, "T", "[]")), refused);
  EXPECT_EQ(take(zok_conn_insert_rows(conn_, nullptr, "[]")), refused);
  EXPECT_EQ(take(zok_conn_insert_rows(conn_, "T", nullptr)), refused);
  EXPECT_EQ(take(zok_conn_commit_sales(nullptr, kSales)), refused);
  EXPECT_EQ(take(zok_conn_commit_sales(conn_, nullptr)), refused);
  // No schema was ever created here, and the refused calls naming T must not have made one.
  EXPECT_EQ(schemas(), "[]");
}

}  // namespace
}  // namespace zok::test
