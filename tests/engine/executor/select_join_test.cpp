// Joins: the index nested loop over every visible entry of the key and the
// hash join give the same rows; missing and Null values never match; the
// output row rule; unknown tables.
#include "engine/executor/select_fixture.h"

#include <string>

namespace zok::test {
namespace {

using Texts = std::vector<std::string>;

// Builds two customer tables from the same rows, one indexed by id and by code and one with no
// index, so that the same join can be sent down both join roads and the answers compared. Each
// test reads select_trace() right after the select it asks about, because a later select replaces
// the trace.
struct SelectJoin : SelectTest {
  const std::string long_note = std::string(6000, 'w');

  // The rows cover a duplicate key (two customers with id 6), a missing code (Fay) and a stored
  // Null code (Gus). Orders has no create schema; its first insert makes the table, which
  // update_record must be able to find.
  void SetUp() override {
    for (const char* name : {"Customers", "CustomersHash"}) {
      const std::string n = name;
      if (n == "Customers") {
        script("create schema Customers =\n    id int64\n    code text\n    name text\n    note text\nindex by id");
        script("create index Customers by code");
      } else {
        script("create schema CustomersHash =\n    id int64\n    code text\n    name text\n    note text");
      }
      const std::string rows[] = {
          "id = 5\n    code = c5\n    name = Ann",
          "id = 6\n    code = c6\n    name = Bob",
          "id = 6\n    code = c6\n    name = Bea",
          "id = 7\n    code = c7\n    name = Cyd",
          "id = 8\n    code = c8\n    name = Dan",
          "id = 9\n    code = c9\n    name = Eve\n    note = " + long_note,
          "id = 10\n    name = Fay",
          "id = 11\n    code = null\n    name = Gus",
      };
      for (const std::string& r : rows) script("insert " + n + " =\n    " + r);
      // The old entries of Cyd and Dan stay in the Customers indexes. Key 7 then leads to the
      // versions Cyd and Cyd2, and key 8 to the deleted Dan and the new Dan2, so a loop without
      // the visibility check would return extra rows.
      update_record(n, "name", Value::text("Cyd"), Row{{"name", Value::text("Cyd2")}});
      delete_record(n, "name", Value::text("Dan"));
      script("insert " + n + " =\n    id = 8\n    code = c8\n    name = Dan2");
    }
    const char* orders[] = {
        "id = 1\n    customer_id = 5\n    code = c5\n    total = 10",
        "id = 2\n    customer_id = 6\n    code = c6\n    total = 20",
        "id = 3\n    customer_id = 7\n    code = c7\n    total = 30",
        "id = 4\n    customer_id = 8\n    code = c8\n    total = 40",
        "id = 5\n    customer_id = 9\n    code = c9\n    total = 50",
        "id = 6\n    customer_id = 10\n    code = \n    total = 60",
        "id = 7\n    total = 70",
    };
    for (const char* o : orders) {
      std::string text = std::string("insert Orders =\n    ") + o;
      // An empty value cannot be written; order 6 gets code "" below.
      if (text.find("code = \n") != std::string::npos) text.replace(text.find("    code = \n"), 12, "");
      script(text);
    }
    // update_record encodes the row directly instead of going through script text, so it can store
    // the empty string.
    update_record("Orders", "id", Value::int64(6), Row{{"code", Value::text("")}});
  }

  // Sorting removes the row order, which may differ between the two roads. The bare column name
  // reaches the customer's value because Orders has no name or note of its own.
  Texts joined(const std::string& customers, const std::string& on, const std::string& column) {
    return sorted_column("select Orders = id, " + column + "\njoin " + customers + " on " + on, column);
  }
};

TEST_F(SelectJoin, LoopAndHashJoinGiveTheSameRows) {
  // Order 2 matches both Bob and Bea, and order 7 has no customer_id and drops out: five single
  // matches plus two make seven rows.
  const Texts by_id = joined("Customers", ".customer_id = Customers.id", "name");
  EXPECT_TRUE(select_trace().took(SelectRoad::IndexLoop));
  EXPECT_EQ(by_id, joined("CustomersHash", ".customer_id = CustomersHash.id", "name"));
  EXPECT_TRUE(select_trace().took(SelectRoad::HashJoin));
  EXPECT_EQ(by_id, (Texts{"Text(\"Ann\")", "Text(\"Bea\")", "Text(\"Bob\")", "Text(\"Cyd2\")", "Text(\"Dan2\")",
                          "Text(\"Eve\")", "Text(\"Fay\")"}));

  // Here the loop runs on the index by code. Orders 1 to 5 give six rows, since c6 belongs to two
  // customers.
  const Texts by_code = joined("Customers", ".code = Customers.code", "name");
  EXPECT_TRUE(select_trace().took(SelectRoad::IndexLoop));
  EXPECT_EQ(by_code, joined("CustomersHash", ".code = CustomersHash.code", "name"));
  // The "" order joins neither the customer without code nor the Null one.
  EXPECT_EQ(by_code, (Texts{"Text(\"Ann\")", "Text(\"Bea\")", "Text(\"Bob\")", "Text(\"Cyd2\")", "Text(\"Dan2\")",
                            "Text(\"Eve\")"}));

  // Eve alone has the 6000-character note and order 5 alone reaches her, so exactly one row must
  // carry the whole text on either road.
  const Texts notes = joined("Customers", ".customer_id = Customers.id", "note");
  EXPECT_EQ(notes, joined("CustomersHash", ".customer_id = CustomersHash.id", "note"));
  EXPECT_EQ(std::count(notes.begin(), notes.end(), value_debug_text(Value::text(long_note))), 1);
}

// The first index of Orders2 has the key (customer, ts) while the join supplies customer alone, so
// the index loop is not used and both Ann rows come through the hash join.
TEST_F(SelectJoin, ACompositeFirstIndexIsJoinedByHash) {
  script("create schema Orders2 =\n    customer text\n    ts int64");
  script("create index Orders2 by customer, ts");
  script("insert Orders2 =\n    customer = Ann\n    ts = 1");
  script("insert Orders2 =\n    customer = Ann\n    ts = 2");
  EXPECT_EQ(sorted_column("select Customers = id, ts\njoin Orders2 on .name = Orders2.customer", "ts"),
            (Texts{"Int64(1)", "Int64(2)"}));
  EXPECT_TRUE(select_trace().took(SelectRoad::HashJoin));
}

// Loose has no id or name, so the joined row supplies them under their bare names as well as under
// customers:id and customers:name. The names customers and Customers differ in case and are two
// separate tables.
TEST_F(SelectJoin, OutputRowsKeepTheirOwnFieldsAndGainTheJoinedOnes) {
  script("create schema customers =\n    id int64\n    name text\nindex by id");
  script("insert customers =\n    id = 5\n    name = Ann");
  script("insert Loose =\n    customer_id = 5\n    k = 1");
  const StatementResult r = one("select Loose = *\njoin customers on .customer_id = customers.id");
  // std::get throws if the select answered with an error, which ends the test here.
  const auto& rows = std::get<StatementResult::Rows>(r.v);
  ASSERT_EQ(rows.rows.size(), 1u);
  const Row row = result_row_to_map(rows.rows[0]);
  EXPECT_EQ(value_debug_text(row.at("customers")), "Int64(5)");
  EXPECT_EQ(value_debug_text(row.at("customers:id")), "Int64(5)");
  EXPECT_EQ(value_debug_text(row.at("customers:name")), "Text(\"Ann\")");
  EXPECT_EQ(value_debug_text(row.at("name")), "Text(\"Ann\")");
  EXPECT_EQ(value_debug_text(row.at("id")), "Int64(5)");
  // An order with its own id keeps it.
  EXPECT_EQ(sorted_column("select Orders = *\njoin customers on .customer_id = customers.id", "id"),
            (Texts{"Int64(1)"}));
  // A second join sees the fields the first added.
  EXPECT_EQ(column("select Orders = id, Customers:name\njoin customers on .customer_id = customers.id\n"
                   "join Customers on .customers = Customers.id",
                   "Customers:name"),
            (Texts{"Text(\"Ann\")"}));
}

// Blank has no rows, so its check shows that the joined name is looked up even when there is
// nothing to join.
TEST_F(SelectJoin, UnknownJoinedTablesAreErrors) {
  EXPECT_EQ(error_of(one("select Orders = id\njoin Nope on .a = Nope.b")), "схема 'Nope' не найдена");
  script("create schema Blank =\n    a int64");
  EXPECT_EQ(error_of(one("select Blank = a\njoin Nope on .a = Nope.b")), "схема 'Nope' не найдена");
}

}  // namespace
}  // namespace zok::test
