#include "engine/executor/executor_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zok::test {
namespace {

using Answers = std::vector<std::string>;

TEST_F(ExecutorTest, ScriptsAnswerOneResultPerStatement) {
  struct Case {
    std::string script;
    Answers answers;
  };
  const Case cases[] = {
      {"print a\nprint b", {"Ok \"a\"", "Ok \"b\""}},
      {"print f a b", {"Ok \"a b\""}},
      {"print a   b", {"Ok \"a b\""}},
      {"", {}},
      {"   ", {}},  // checked below
      {"drop schema", {"Error \"синтаксическая ошибка: ZEQ syntax: expected идентификатор, got Eof\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const Answers got = run(c.script);
    if (c.script == "   ") {
      // The exact wording of the expected-statement list belongs to the
      // parser; the runner's part is one Error ending in the indent token.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].starts_with("Error \"синтаксическая ошибка: ZEQ syntax: ")) << got[0];
      EXPECT_TRUE(got[0].ends_with("got Indent(3)\"")) << got[0];
      continue;
    }
    EXPECT_EQ(got, c.answers);
  }
  EXPECT_TRUE(ex->cte_rows.empty());
}

TEST_F(ExecutorTest, AParseErrorRunsNothingOfTheScript) {
  const Answers got = run("print a\nprint b\ndrop schema");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("Error \"синтаксическая ошибка: ")) << got[0];
}

TEST_F(ExecutorTest, MaintenanceIsRefusedInsideASessionTransaction) {
  begin_session_tx(*ex);
  const Answers got = run("checkpoint\nvacuum\nvacuum full\ngc\nbackup x.bak\nprint ok");
  const std::string tail = ": нельзя при открытой транзакции (сначала commit или abort)\"";
  EXPECT_EQ(got, (Answers{"Error \"checkpoint" + tail, "Error \"vacuum" + tail, "Error \"vacuum" + tail,
                          "Error \"gc" + tail, "Error \"backup" + tail, "Ok \"ok\""}));
}

TEST_F(ExecutorTest, TranslatedTextRunsOnlyAsOneSelect) {
  EXPECT_EQ(run("sql delete from t"), (Answers{"Error \"only SELECT supported\""}));
  EXPECT_EQ(run("SQL   delete from t"), (Answers{"Error \"only SELECT supported\""}));
  // A bridge that produced more than one statement, or not a select, runs
  // nothing: the print would otherwise answer "Ok".
  for (const char* bridge : {"sql", "mql"}) {
    const std::string refusal =
        std::string("Error \"") + bridge + ": the translated text is not a single select\"";
    EXPECT_EQ(describe_all(run_translation(*ex, bridge, std::string("select t = a\nprint pwned"))),
              (Answers{refusal}));
    EXPECT_EQ(describe_all(run_translation(*ex, bridge, std::string("print pwned"))), (Answers{refusal}));
    EXPECT_EQ(describe_all(run_translation(*ex, bridge, std::string("select t = a\nselect t = b"))), (Answers{refusal}));
  }
  // One select goes to the select arm, which finds no schema t.
  const Answers one = describe_all(run_translation(*ex, "sql", std::string("select t = a")));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], "Error \"схема 't' не найдена\"");
}

TEST_F(ExecutorTest, AnalyzePrefixNeedsAWordAndABlank) {
  // "analyze" alone is not the prefix: it goes to the ZEQ parser.
  for (const char* script : {"analyze", "analyze ", "  ANALYZE\tUsers"}) {
    SCOPED_TRACE(script);
    const Answers got = run(script);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("Error \"синтаксическая ошибка: ")) << got[0];
  }
  // With the prefix the schema name is trimmed and looked up.
  EXPECT_EQ(run("  ANALYZE  Nope "), (Answers{"Error \"schema not found\""}));
}

TEST_F(ExecutorTest, ParamsLiveForOneRun) {
  NameMap<Value> params;
  params.emplace("p", Value::int64(1));
  run_script_with_params(*ex, "print a", std::move(params));
  EXPECT_TRUE(ex->session.params.empty());
  // With parameters no prefix is recognised: the text is ZEQ.
  const auto got = describe_all(run_script_with_params(*ex, "analyze Users", {}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("Error \"синтаксическая ошибка: ")) << got[0];
}

TEST_F(ExecutorTest, ParseCacheKeepsAtMost256ExactTexts) {
  for (int i = 0; i < 256; ++i) run("print " + std::to_string(i));
  EXPECT_EQ(ex->parse_cache.size(), 256u);
  run("print one more");
  EXPECT_EQ(ex->parse_cache.size(), 256u);
  EXPECT_TRUE(ex->parse_cache.contains("print one more"));

  // A failing text is never stored and evicts nothing.
  ex->parse_cache.clear();
  run("drop schema");
  EXPECT_TRUE(ex->parse_cache.empty());

  // The key is the text as received: a leading blank line is another entry.
  run("print a");
  run("\nprint a");
  EXPECT_EQ(ex->parse_cache.size(), 2u);

  // A hit answers a copy: running it consumes nothing of the cached list.
  EXPECT_EQ(run("print a"), (Answers{"Ok \"a\""}));
  EXPECT_EQ(ex->parse_cache.at("print a").size(), 1u);

  // Long generated texts are parsed each time, not held.
  std::string big = "print x\n";
  while (big.size() <= kParseCacheMaxText) big += "print padding padding padding padding padding\n";
  const Answers got = run(big);
  EXPECT_EQ(got.front(), "Ok \"x\"");
  EXPECT_FALSE(ex->parse_cache.contains(big));
}

TEST_F(ExecutorTest, AParseCacheHitEqualsAFreshParse) {
  const std::string script = "print x y\nprint f z";
  const Answers first = run(script);
  const Answers second = run(script);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, (Answers{"Ok \"x y\"", "Ok \"z\""}));
}

Statement print_statement(std::vector<std::string> words) {
  return Statement{Statement::Print{std::move(words), false}};
}

TEST_F(ExecutorTest, WithTakesOnlyRowsAndAlwaysLeavesCteRows) {
  // The grammar only builds a select there; other results still get their
  // own message.
  Statement with{Statement::With{"x", Box<Statement>(print_statement({"a"})), Box<Statement>(print_statement({"b"}))}};
  EXPECT_EQ(describe(execute_statement(*ex, with)), "Error \"CTE 'x' должен быть select, получен a\"");
  EXPECT_TRUE(ex->cte_rows.empty());

  // An erroring expression answers its error and never runs the body.
  Statement failing{Statement::With{"y", Box<Statement>(Statement{Statement::Backup{"/no/such/dir/x.zok"}}),
                                    Box<Statement>(print_statement({"b"}))}};
  const std::string answer = describe(execute_statement(*ex, failing));
  EXPECT_TRUE(answer.starts_with("Error \"")) << answer;
  EXPECT_FALSE(answer.starts_with("Error \"CTE")) << answer;
  EXPECT_TRUE(ex->cte_rows.empty());
}

}  // namespace
}  // namespace zok::test
