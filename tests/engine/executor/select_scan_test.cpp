// The record path of a filtered scan tries a filter that reads only the row
// on the fields it names before decoding the record whole: it must answer
// exactly as the whole row does, also for missing and null fields, long
// values stored out of line, Or and Not, and under a LIMIT.
#include "engine/executor/select_fixture.h"

#include <fmt/format.h>

#include <functional>
#include <string>

namespace zok::test {
namespace {

constexpr int kRows = 40;

// Row i: a = i % 5, null when i % 11 == 0, missing when i % 7 == 0; b = p(i % 3);
// body out of line ("x…x needle") when i % 10 == 0, else "short<i>".
bool has_a(int i) { return i % 7 != 0; }
bool a_null(int i) { return has_a(i) && i % 11 == 0; }
int a_of(int i) { return i % 5; }
bool a_is(int i, int v) { return has_a(i) && !a_null(i) && a_of(i) == v; }
bool long_body(int i) { return i % 10 == 0; }

struct SelectScan : SelectTest {
  void SetUp() override {
    script("create schema T =\n    id int64\n    a int64\n    b text\n    body text\nindex by id");
    for (int i = 1; i <= kRows; ++i) {
      std::string text = fmt::format("insert T =\n    id = {}\n    b = p{}\n", i, i % 3);
      if (has_a(i)) text += a_null(i) ? "    a = null\n" : fmt::format("    a = {}\n", a_of(i));
      text += long_body(i) ? "    body = " + std::string(3000, 'x') + " needle" : fmt::format("    body = short{}", i);
      script(text);
    }
  }
  std::vector<std::string> ids(const std::string& select) { return column(select, "id"); }
};

std::vector<std::string> expected_ids(const std::function<bool(int)>& keep, std::size_t limit = kRows) {
  std::vector<std::string> out;
  for (int i = 1; i <= kRows && out.size() < limit; ++i) {
    if (keep(i)) out.push_back(fmt::format("Int64({})", i));
  }
  return out;
}

TEST_F(SelectScan, TheFieldsAloneAnswerAsTheWholeRow) {
  struct Case {
    std::string filter;
    std::function<bool(int)> keep;
  };
  const Case cases[] = {
      {".a = 2", [](int i) { return a_is(i, 2); }},
      {"not .a = 2", [](int i) { return !a_is(i, 2); }},
      {".a = null", [](int i) { return a_null(i); }},
      {".a > 2 and .b = p1", [](int i) { return has_a(i) && !a_null(i) && a_of(i) > 2 && i % 3 == 1; }},
      {".a = 1 or .b = p2", [](int i) { return a_is(i, 1) || i % 3 == 2; }},
      {"match .body against needle", [](int i) { return long_body(i); }},
      {".body = short7", [](int i) { return i == 7; }},
      {".body = " + std::string(3000, 'x') + " needle", [](int i) { return long_body(i); }},
      {"not match .body against needle and .a = 0", [](int i) { return !long_body(i) && a_is(i, 0); }},
      {".missing = 1", [](int) { return false; }},
      {"not .missing = 1", [](int) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.substr(0, 60));
    EXPECT_EQ(ids("select T = id filter " + c.filter), expected_ids(c.keep));
    // A limit counts rows that passed, in scan order.
    EXPECT_EQ(ids("select T = id filter " + c.filter + "\nlimit 3"), expected_ids(c.keep, 3));
  }
  // Rows come back whole, long values read back.
  EXPECT_EQ(column("select T = body filter .id = 10 and .a = 0", "body"),
            (std::vector<std::string>{"Text(\"" + std::string(3000, 'x') + " needle\")"}));
}

}  // namespace
}  // namespace zok::test
