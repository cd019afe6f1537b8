// A generated select with a hundred thousand joins is planned, printed and
// destroyed in loops: nothing nests one stack frame per join.
#include "engine/optimizer/explain.h"

#include "planner_fixture.h"

#include <fmt/format.h>

namespace zok::test {
namespace {

constexpr int kJoins = 100'000;

using DeepJoinDb = PlannerDb;

TEST_F(DeepJoinDb, ExplainOfAHundredThousandJoinsAnswers) {
  add_schema(table_of("T", {field_of("a", FieldTypeTag::Int64)}, {}));
  add_schema(table_of("J7", {field_of("b", FieldTypeTag::Int64)}, {}, "b"));
  std::string text = "explain select T = *";
  for (int i = 0; i < kJoins; ++i) text += fmt::format(" join J{} on .a = J{}.b", i, i);
  Statement st = parse_statement_text(text);
  auto& explain = std::get<Statement::Explain>(st.node);
  ASSERT_EQ(std::get<SelectStatement>(explain.statement->node).joins.size(), static_cast<std::size_t>(kJoins));

  const StatementResult r = explain_statement(*ex, std::move(*explain.statement));
  const auto& rows = std::get<StatementResult::Rows>(r.v).rows;
  ASSERT_EQ(rows.size(), 8u + kJoins);
  auto line = [&](std::size_t i) { return *result_row_get(rows[i], "plan")->get_if<std::string>(); };
  // A joined table missing from the catalog has no key index; J7 is keyed by b.
  EXPECT_EQ(line(5), "  join: HashJoin -> J0");
  EXPECT_EQ(line(5 + 7), "  join: IndexNestedLoop -> J7");
  EXPECT_EQ(line(4 + kJoins), "  join: HashJoin -> J99999");
}

}  // namespace
}  // namespace zok::test
