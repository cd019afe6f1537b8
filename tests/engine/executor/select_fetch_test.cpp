// Row fetch on the record path: LIMIT counts rows that passed visibility
// and the filter, deleted and updated rows, long values, key-only selects
// with typed keys.
#include "engine/executor/select_fixture.h"

#include "tx/toast.h"

#include <string>

namespace zok::test {
namespace {

using Texts = std::vector<std::string>;

struct SelectFetch : SelectTest {
  void SetUp() override {
    // a = 1 rows first fail b = q twice; one lacks a, one has a = null.
    script("create schema Items =\n    id int64\n    a int64\n    b text\n    x int64\n    emb vector\nindex by id");
    // Of ids 1 to 5, which share a = 1, only 3 and 4 have b = q. A limit of 2 counted on
    // candidates in insertion order, before the test on b, would stop at ids 1 and 2 and answer
    // nothing.
    script("create index Items by a");
    const char* rows[] = {
        "id = 1\n    a = 1\n    b = p\n    emb = [0, 1]",
        "id = 2\n    a = 1\n    b = p\n    x = 5\n    emb = [1, 1]",
        "id = 3\n    a = 1\n    b = q\n    emb = [1, 0.1]",
        "id = 4\n    a = 1\n    b = q\n    emb = [5, 5]",
        "id = 5\n    a = 1\n    b = r\n    emb = [-1, 0]",
        "id = 6\n    b = p",
        "id = 7\n    a = null\n    b = s",
        "id = 8\n    a = 2\n    b = q",
    };
    // Each string gives only the fields it names, so row 6 stores no a at all, while row 7 stores
    // an explicit null; the .a = null case below must find row 7 alone.
    for (const char* r : rows) script(std::string("insert Items =\n    ") + r);
  }
};

TEST_F(SelectFetch, LimitCountsRowsThatPassedTheFilter) {
  struct Case {
    std::string select;
    std::string column;
    Texts answer;
  };
  // Negating .x = 5 keeps rows 1, 3, 4 and 5, which have no x. In the knn case row 3 lies 0.1 from
  // [1, 0], against 1 for row 2 and about 1.41 for row 1, so the limit has to apply after ranking,
  // not to the first row fetched.
  const Case cases[] = {
      {"select Items = b filter .a = 1", "b",
       {"Text(\"p\")", "Text(\"p\")", "Text(\"q\")", "Text(\"q\")", "Text(\"r\")"}},
      {"select Items = id filter .a = 1 and not .x = 5", "id", {"Int64(1)", "Int64(3)", "Int64(4)", "Int64(5)"}},
      {"select Items = id filter .a = 1 and .b = q\nlimit 2", "id", {"Int64(3)", "Int64(4)"}},
      {"select Items = b filter .a = null", "b", {"Text(\"s\")"}},
      {"select Items = id filter .a = 1 and .emb knn [1, 0] metric l2\nlimit 1", "id", {"Int64(3)"}},
      {"select Items = id filter .a = 1\nlimit 0", "id", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted_column(c.select, c.column), c.answer) << c.select;
  // The trace describes the latest select, here the last case, limit 0.
  EXPECT_TRUE(select_trace().took(SelectRoad::RecordPath));

  // DISTINCT comes before LIMIT: two different values.
  const Texts two = column("select Items = distinct b filter .a = 1\nlimit 2", "b");
  // Rows with a = 1 carry p, p, q, q, r. Cutting to two rows first could leave p, p and a single
  // distinct value. Which two values come back is not fixed, so only their difference is checked.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0], two[1]);
}

TEST_F(SelectFetch, DeletedRowsAreGoneAndUpdatedRowsShowOnceWithNewValues) {
  delete_record("Items", "id", Value::int64(1));
  update_record("Items", "id", Value::int64(3), Row{{"b", Value::text("z")}});
  // Rows 2 to 5 remain, giving p, z, q, r. An old version of row 3 showing as well would add a
  // second q.
  EXPECT_EQ(sorted_column("select Items = b filter .a = 1", "b"),
            (Texts{"Text(\"p\")", "Text(\"q\")", "Text(\"r\")", "Text(\"z\")"}));
  EXPECT_EQ(sorted_column("select Items = id filter .id = 3", "id"), (Texts{"Int64(3)"}));
  EXPECT_TRUE(column("select Items = id filter .id = 1", "id").empty());
}

TEST_F(SelectFetch, LongValuesArriveWholeAndUnreadableOnesDropTheRow) {
  // 5000 characters are enough for the body to be stored out of the row; the ToastRef assertion
  // below confirms it before a page is damaged.
  const std::string long_text(5000, 'n');
  script("insert Notes =\n    id = 1\n    body = " + long_text);
  script("insert Notes =\n    id = 2\n    body = " + long_text);
  EXPECT_EQ(column("select Notes = body filter .id = 1", "body"), (Texts{value_debug_text(Value::text(long_text))}));

  // Break the chain of row 2: its first chunk page no longer names a chunk.
  auto found = find_record("Notes", "id", Value::int64(2));
  ASSERT_TRUE(found);
  const ToastRef* ref = found->second.at("body").get_if<ToastRef>();
  ASSERT_NE(ref, nullptr);
  {
    // The inner block ends the pool lock before the selects below run, so this thread does not
    // hold it while they fetch pages.
    auto pool = ex->tx_manager->lock_pool();
    auto image = pool->read_page_image(ref->first_page);
    ASSERT_TRUE(image);
    // The replacement keeps the page's size and overwrites its whole content, so the reference in
    // row 2 still points at an existing page that no longer reads as a chunk.
    ASSERT_TRUE(pool->install_index_page(ref->first_page, Bytes(image->size(), '\x5A')));
  }
  // Only id is selected, yet row 2 is gone: a long value that cannot be read costs the whole row,
  // not just its own column.
  EXPECT_EQ(sorted_column("select Notes = id", "id"), (Texts{"Int64(1)"}));
  // The filter accepts both ids, so the missing row 2 is due to its broken value and not to the
  // condition.
  EXPECT_EQ(sorted_column("select Notes = id filter not .id = 7", "id"), (Texts{"Int64(1)"}));
}

struct KeyOnly : SelectTest {};

TEST_F(KeyOnly, KeysDecodeByTheDeclaredKind) {
  script("create schema Prices =\n    price float64\nindex by price");
  for (const char* p : {"2.0", "-3.25", "1.5"}) script(std::string("insert Prices =\n    price = ") + p);
  // column does not sort, so these answers also check key order: the rows went in as 2.0, -3.25,
  // 1.5 and come out ascending, the negative first.
  EXPECT_EQ(column("select Prices = price", "price"), (Texts{"Float64(-3.25)", "Float64(1.5)", "Float64(2.0)"}));
  EXPECT_TRUE(select_trace().took(SelectRoad::KeyOnly));
  // The literal 2 is an integer but must meet the float64 key 2.0; the bounds below use it too,
  // with < leaving 2.0 out and <= taking it in.
  EXPECT_EQ(column("select Prices = price filter .price = 2", "price"), (Texts{"Float64(2.0)"}));
  EXPECT_EQ(column("select Prices = price filter .price > 1", "price"), (Texts{"Float64(1.5)", "Float64(2.0)"}));
  EXPECT_EQ(column("select Prices = price filter .price < 2", "price"), (Texts{"Float64(-3.25)", "Float64(1.5)"}));
  EXPECT_EQ(column("select Prices = price filter .price <= 2", "price"),
            (Texts{"Float64(-3.25)", "Float64(1.5)", "Float64(2.0)"}));

  script("create schema Cities =\n    name text\nindex by name");
  for (const char* c : {"New York", "Berlin"}) script(std::string("insert Cities =\n    name = ") + c);
  EXPECT_EQ(column("select Cities = name", "name"), (Texts{"Text(\"Berlin\")", "Text(\"New York\")"}));
  EXPECT_TRUE(select_trace().took(SelectRoad::KeyOnly));
}

TEST_F(KeyOnly, DynamicSchemasAndEmptyKeysTakeTheGeneralPath) {
  // Loose is never declared, so its k has no single kind: one value is an Int64, the other Text.
  // No declared kind exists by which a key could be decoded.
  script("insert Loose =\n    k = 12345678\n    v = 1");
  script("insert Loose =\n    k = New York\n    v = 2");
  EXPECT_EQ(sorted_column("select Loose = k", "k"), (Texts{"Int64(12345678)", "Text(\"New York\")"}));
  EXPECT_FALSE(select_trace().took(SelectRoad::KeyOnly));

  script("create schema Tags =\n    tag text\n    n int64\nindex by tag");
  script("insert Tags =\n    tag = red\n    n = 1");
  script("insert Tags =\n    n = 2");
  // The row inserted without a tag must still appear, shown as "-", so the answer has two entries.
  EXPECT_EQ(sorted_column("select Tags = tag", "tag"), (Texts{"-", "Text(\"red\")"}));
  EXPECT_FALSE(select_trace().took(SelectRoad::KeyOnly));

  // A composite first index keys by more than the field.
  script("create schema Pairs =\n    a int64\n    b int64");
  script("create index Pairs by a, b");
  script("insert Pairs =\n    a = 1\n    b = 2");
  EXPECT_EQ(column("select Pairs = a", "a"), (Texts{"Int64(1)"}));
  EXPECT_FALSE(select_trace().took(SelectRoad::KeyOnly));
}

}  // namespace
}  // namespace zok::test
