/*
 * Checks the parsers of two JSON payloads: rows to insert with an optional defer flag, and a sales
 * batch made of stock pairs and sale rows. Refused payloads are compared by exact message, and
 * those with more than one defect fix which check comes first. Accepted payloads are checked for
 * counts, order and value types. The parsers are called directly, with no database open.
 */
#include "ffi/payloads.h"

#include <gtest/gtest.h>

#include <string>

namespace zok {
namespace {

// Folds both outcomes into one string, so a table of expected messages is enough. A payload
// accepted by mistake yields "<accepted>", which matches no listed message and fails the case.
std::string refusal_of_insert(const std::string& text) {
  auto parsed = parse_insert_payload(text);
  return parsed ? "<accepted>" : parsed.error();
}

std::string refusal_of_sales(const std::string& text) {
  auto parsed = parse_sales_payload(text);
  return parsed ? "<accepted>" : parsed.error();
}

// Used as a member name, 70,000 characters make a row too large to store while the JSON stays
// valid.
const std::string kLongKey(70'000, 'k');

TEST(InsertPayload, EveryDefectHasItsMessageInTheOrderChecked) {
  struct Case {
    std::string text;
    std::string refusal;
  };
  // Row numbers in the messages count from 0, so the oversized second row is reported as row 1. A
  // deferSecondary member alone does not make an object valid, because rows is required.
  const Case cases[] = {
      {R"([{"a":1},2])", "each row must be a JSON object"},
      {R"({"rows":1})", "insertRows payload object requires rows array"},
      {R"({"deferSecondary":true})", "insertRows payload object requires rows array"},
      {"5", "rows_json must be array or { rows, deferSecondary? }"},
      {R"("rows")", "rows_json must be array or { rows, deferSecondary? }"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"([{"a":1},{")" + kLongKey + R"(":1}])",
       "row 1 cannot be stored (a value is too large or nested too deeply)"},
      // The structure is checked whole before any row's size.
      {R"([{")" + kLongKey + R"(":1},3])", "each row must be a JSON object"},
  };
  // Cuts the text to 40 characters so that a failure does not print the 70,000 character key.
  for (const Case& c : cases) EXPECT_EQ(refusal_of_insert(c.text), c.refusal) << c.text.substr(0, 40);
}

TEST(InsertPayload, RowsAndTheDeferFlag) {
  struct Case {
    std::string text;
    std::size_t rows;
    bool defer;
  };
  // Only a JSON true sets the flag: "yes" and 1 leave it false without an error. The unknown
  // member "other" is ignored, a bare array means no deferral, and an empty rows list is accepted.
  const Case cases[] = {
      {R"([{"a":1},{"a":2}])", 2, false},
      {R"({"rows":[{"a":1},{"a":2}],"deferSecondary":true,"other":1})", 2, true},
      {R"({"rows":[{"a":1},{"a":2}],"deferSecondary":"yes"})", 2, false},
      {R"({"rows":[{"a":1}],"deferSecondary":1})", 1, false},
      {R"({"rows":[]})", 0, false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_insert_payload(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->rows.size(), c.rows) << c.text;
    EXPECT_EQ(parsed->defer_secondary, c.defer) << c.text;
  }
  // Follows the value types through the parser: a list of numbers such as [1,2] arrives as a float
  // vector, not as an array.
  auto parsed = parse_insert_payload(R"([{"a":1,"b":"x","v":[1,2]}])");
  ASSERT_TRUE(parsed);
  const Row& row = parsed->rows.at(0);
  EXPECT_EQ(value_debug_text(row.at("a")), value_debug_text(Value::int64(1)));
  EXPECT_EQ(value_debug_text(row.at("b")), value_debug_text(Value::text("x")));
  EXPECT_EQ(value_debug_text(row.at("v")), value_debug_text(Value::vector({1.0f, 2.0f})));
}

TEST(SalesPayload, EveryDefectHasItsMessageInTheOrderChecked) {
  struct Case {
    std::string text;
    std::string refusal;
  };
  // Integers are judged by their form and range: 1.0 is refused although it is whole, "1" because
  // it is a string, and 9223372036854775808 because it is one above the int64 maximum. All of
  // stock is checked before sales, so a bad stock value is reported even when sales is absent.
  const Case cases[] = {
      {"[1]", "payload must be a JSON object"},
      {"{}", "payload.stock must be an array"},
      {R"({"stock":{}})", "payload.stock must be an array"},
      {R"({"stock":[]})", "payload.sales must be an array"},
      {R"({"stock":[[1,2,3]],"sales":[]})", "each stock entry must be [product_id, new_stock]"},
      {R"({"stock":[5],"sales":[]})", "each stock entry must be [product_id, new_stock]"},
      {R"({"stock":[[1.0,2]],"sales":[]})", "stock product_id must be integer"},
      {R"({"stock":[[9223372036854775808,2]],"sales":[]})", "stock product_id must be integer"},
      {R"({"stock":[["1",2]],"sales":[]})", "stock product_id must be integer"},
      // Checked before "sales" is looked at.
      {R"({"stock":[[1,2.0]]})", "stock value must be integer"},
      {R"({"stock":[],"sales":[1]})", "each sale must be a JSON object"},
      {R"({"stock":[],"sales":{}})", "payload.sales must be an array"},
      {R"({"stock":[],"sales":[{"a":1},{")" + kLongKey + R"(":1}]})",
       "row 1 cannot be stored (a value is too large or nested too deeply)"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of_sales(c.text), c.refusal) << c.text.substr(0, 40);
}

TEST(SalesPayload, StockPairsAndSaleRowsInPayloadOrder) {
  // The parser sets no limits on meaning: a negative product id and the largest int64 both pass,
  // and the extra "note" is ignored. Product 2 is sold twice and both sales must be kept.
  auto parsed = parse_sales_payload(
      R"({"stock":[[2,10],[-1,9223372036854775807]],"sales":[{"p":2},{"p":1},{"p":2}],"note":"x"})");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->stock.size(), 2u);
  EXPECT_EQ(parsed->stock[0], (std::pair<int64_t, int64_t>{2, 10}));
  EXPECT_EQ(parsed->stock[1], (std::pair<int64_t, int64_t>{-1, INT64_MAX}));
  ASSERT_EQ(parsed->sales.size(), 3u);
  // The middle sale has p = 1, so sorting or merging the sales by product would show up here.
  EXPECT_EQ(value_debug_text(parsed->sales[1].at("p")), value_debug_text(Value::int64(1)));
}

}  // namespace
}  // namespace zok
