// Index-only rows: a select answered from a covering index's values gives
// the rows its twin without an include list reads from the records, and the
// trace shows which road answered. The index row stands for the record only
// when it carries every field the select reads.
#include "engine/executor/select_fixture.h"

#include "support/index_oracle.h"
#include "tx/toast.h"

#include <string>

namespace zok::test {
namespace {

using Texts = std::vector<std::string>;

// The same select over the twin schema.
std::string on_twin(std::string select, const std::string& schema, const std::string& twin) {
  const std::string from = "select " + schema + " ";
  select.replace(select.find(from), from.size(), "select " + twin + " ");
  return select;
}

struct SelectIndexOnly : SelectTest {
  void SetUp() override {
    // Items carries b in its index on a; ItemsPlain has the same rows and an
    // index on a alone. The a = 1 rows come first and fail b = q twice; one
    // row lacks a, one has a = null.
    for (const std::string name : {"Items", "ItemsPlain"}) {
      script("create schema " + name +
             " =\n    id int64\n    a int64\n    b text\n    x int64\n    emb vector\n    note text\nindex by id");
      script("create index " + name + " by a" + (name == "Items" ? " include b" : ""));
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
      for (const char* r : rows) script("insert " + name + " =\n    " + r);
    }
  }

  // Which road the covering schema takes; broad ranges are left to the
  // planner, which may rather scan.
  enum Road { Record, IndexOnly, Either };
  struct Case {
    std::string select;
    std::string column;
    Texts answer;  // sorted
    Road road;
  };

  // Each case on both schemas: equal answers, and on the covering one the
  // road the case expects.
  void expect_cases(const std::vector<Case>& cases, const std::string& schema, const std::string& twin) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.select);
      const Texts covered = sorted_column(c.select, c.column);
      const SelectTrace trace = select_trace();
      EXPECT_EQ(covered, c.answer);
      if (c.road != Either) {
        EXPECT_EQ(trace.took(SelectRoad::IndexOnly), c.road == IndexOnly);
      }
      if (c.road == IndexOnly) {
        EXPECT_FALSE(trace.took(SelectRoad::RecordPath));
      }
      EXPECT_EQ(sorted_column(on_twin(c.select, schema, twin), c.column), c.answer);
      EXPECT_FALSE(select_trace().took(SelectRoad::IndexOnly));
    }
  }
};

TEST_F(SelectIndexOnly, CoveredSelectsAnswerFromTheIndexAsTheRecordsDo) {
  const Texts pq{"Text(\"p\")", "Text(\"p\")", "Text(\"q\")", "Text(\"q\")", "Text(\"r\")"};
  expect_cases(
      {
          {"select Items = b filter .a = 1", "b", pq, IndexOnly},
          {"select Items = b, a filter .a = 1", "a", Texts(5, "Int64(1)"), IndexOnly},
          // x is not carried: the record decides, so the x = 5 row stays out.
          {"select Items = b filter .a = 1 and not .x = 5", "b",
           {"Text(\"p\")", "Text(\"q\")", "Text(\"q\")", "Text(\"r\")"}, Record},
          {"select Items = id filter .a = 1 and .b = q\nlimit 2", "id", {"Int64(3)", "Int64(4)"}, Record},
          {"select Items = b filter .a = 1 and .b = q\nlimit 2", "b", {"Text(\"q\")", "Text(\"q\")"}, IndexOnly},
          {"select Items = id filter .a = 1 and .emb knn [1, 0] metric l2\nlimit 1", "id", {"Int64(3)"}, Record},
          // A row lacking a sits under the Null key too; only the a = null
          // row has the field.
          {"select Items = b filter .a = null", "b", {"Text(\"s\")"}, IndexOnly},
          {"select Items = b filter .a = 1 and .b != p", "b", {"Text(\"q\")", "Text(\"q\")", "Text(\"r\")"}, IndexOnly},
          {"select Items = b filter .a = 1 and not exists Nowhere", "b", pq, IndexOnly},
          // An empty projection reads every field.
          {"select Items = * filter .a = 1", "b", pq, Record},
          {"select Items = b, id filter .a = 1", "b", pq, Record},
          {"select Items = b\njoin ItemsPlain on .id = ItemsPlain.id\nfilter .a = 1", "b", pq, Record},
      },
      "Items", "ItemsPlain");

  // DISTINCT comes before LIMIT: two different values on both roads.
  for (const char* schema : {"Items", "ItemsPlain"}) {
    const Texts two = column(std::string("select ") + schema + " = distinct b filter .a = 1\nlimit 2", "b");
    ASSERT_EQ(two.size(), 2u) << schema;
    EXPECT_NE(two[0], two[1]);
  }
  EXPECT_TRUE(select_trace().took(SelectRoad::RecordPath));
}

TEST_F(SelectIndexOnly, RangeScansReadTheCoveringCache) {
  // The cache holds the key fields too, so a range projecting a is covered.
  expect_cases(
      {
          {"select Items = b filter .a >= 2", "b", {"Text(\"q\")"}, IndexOnly},
          {"select Items = a, b filter .a > 0", "a", {"Int64(1)", "Int64(1)", "Int64(1)", "Int64(1)", "Int64(1)",
                                                       "Int64(2)"}, Either},
      },
      "Items", "ItemsPlain");
}

TEST_F(SelectIndexOnly, DeletedRowsShowOnNeitherRoadUpdatedOnesOnceWithTheirNewValues) {
  for (const std::string name : {"Items", "ItemsPlain"}) {
    script("delete " + name + " filter .id = 1");
    script("update " + name + " filter .id = 3\nset b = z");
    script("update " + name + " filter .id = 8\nset a = 1");
  }
  expect_indexes_match_rows(*ex);
  expect_cases(
      {
          {"select Items = b filter .a = 1", "b",
           {"Text(\"p\")", "Text(\"q\")", "Text(\"q\")", "Text(\"r\")", "Text(\"z\")"}, IndexOnly},
          {"select Items = b filter .a = 2", "b", {}, IndexOnly},
          {"select Items = b filter .a >= 0", "b",
           {"Text(\"p\")", "Text(\"q\")", "Text(\"q\")", "Text(\"r\")", "Text(\"z\")"}, Either},
          {"select Items = b filter .a >= 2", "b", {}, IndexOnly},
      },
      "Items", "ItemsPlain");

  // Inside a transaction the reader sees its own delete at once, and the
  // rows come back after its abort.
  script("begin");
  script("delete Items filter .id = 4");
  EXPECT_EQ(sorted_column("select Items = b filter .a = 1", "b"),
            (Texts{"Text(\"p\")", "Text(\"q\")", "Text(\"r\")", "Text(\"z\")"}));
  script("abort");
  EXPECT_EQ(sorted_column("select Items = b filter .a = 1", "b"),
            (Texts{"Text(\"p\")", "Text(\"q\")", "Text(\"q\")", "Text(\"r\")", "Text(\"z\")"}));
  expect_indexes_match_rows(*ex);
}

TEST_F(SelectIndexOnly, TypedKeysComeFromThePayloadNotTheKeyBytes) {
  // A Float64 key and 8-byte text keys decode as Int64 without their kind;
  // the index row takes them from the payload as stored.
  for (const std::string name : {"Prices", "PricesPlain"}) {
    script("create schema " + name + " =\n    id int64\n    price float64\n    tag text\n    city text\n    zip text");
    script("create index " + name + " by price" + (name == "Prices" ? " include tag" : ""));
    script("create index " + name + " by city" + (name == "Prices" ? " include zip" : ""));
    script("insert " + name + " =\n    id = 1\n    price = 2.0\n    tag = t1\n    city = Hannover\n    zip = z10001");
    script("insert " + name + " =\n    id = 2\n    price = 2.0\n    tag = t2\n    city = Berlin\n    zip = z10115");
    script("insert " + name + " =\n    id = 3\n    price = -3.25\n    tag = t3\n    city = Hannover\n    zip = z10002");
    script("insert " + name + " =\n    id = 4\n    city = Abcdefgh");
  }
  expect_cases(
      {
          {"select Prices = price, tag filter .price = 2", "price", {"Float64(2.0)", "Float64(2.0)"}, IndexOnly},
          {"select Prices = tag filter .price = 2.0", "tag", {"Text(\"t1\")", "Text(\"t2\")"}, IndexOnly},
          {"select Prices = price, tag filter .price = -3.25", "price", {"Float64(-3.25)"}, IndexOnly},
          {"select Prices = city, zip filter .city = Hannover", "city",
           {"Text(\"Hannover\")", "Text(\"Hannover\")"}, IndexOnly},
          {"select Prices = zip filter .city = Hannover", "zip", {"Text(\"z10001\")", "Text(\"z10002\")"}, IndexOnly},
          {"select Prices = city filter .city = Abcdefgh", "city", {"Text(\"Abcdefgh\")"}, IndexOnly},
      },
      "Prices", "PricesPlain");
}

TEST_F(SelectIndexOnly, ARowWhoseLongValueCannotBeReadIsAbsentFromRecordReads) {
  const std::string long_note(5000, 'n');
  for (const std::string name : {"Items", "ItemsPlain"}) {
    script("insert " + name + " =\n    id = 9\n    a = 3\n    b = t\n    note = " + long_note);
    script("insert " + name + " =\n    id = 10\n    a = 3\n    b = u\n    note = " + long_note);
    // Break the chain of row 10: its first chunk page no longer names a chunk.
    auto found = find_record(name, "id", Value::int64(10));
    ASSERT_TRUE(found);
    const ToastRef* ref = found->second.at("note").get_if<ToastRef>();
    ASSERT_NE(ref, nullptr);
    auto pool = ex->tx_manager->lock_pool();
    auto image = pool->read_page_image(ref->first_page);
    ASSERT_TRUE(image);
    ASSERT_TRUE(pool->install_index_page(ref->first_page, Bytes(image->size(), '\x5A')));
  }
  expect_cases(
      {
          {"select Items = id, note filter .a = 3", "note", {value_debug_text(Value::text(long_note))}, Record},
          {"select Items = id filter .a = 3", "id", {"Int64(9)"}, Record},
          {"select Items = * filter .a = 3", "id", {"Int64(9)"}, Record},
          {"select Items = id filter not .id = 0 and .a > 2", "id", {"Int64(9)"}, Record},
      },
      "Items", "ItemsPlain");
  // Covered fields are answered from the index without reading the record.
  EXPECT_EQ(sorted_column("select Items = b filter .a = 3", "b"), (Texts{"Text(\"t\")", "Text(\"u\")"}));
  EXPECT_TRUE(select_trace().took(SelectRoad::IndexOnly));
}

}  // namespace
}  // namespace zok::test
