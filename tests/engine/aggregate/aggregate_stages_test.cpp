// Window counts, aggregates without GROUP BY and the general GROUP BY,
// through the script runner on a real database file.
#include "answer_text.h"
#include "support/executor_db.h"
#include "support/index_oracle.h"
#include "engine/executor/script.h"
#include "engine/select/aggregate_execute.h"
#include "engine/select/fast_path_trace.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

using test::answer_text;
using test::error_of;
using test::run_one;

class AggregateStagesTest : public ::testing::Test {
 protected:
  // Pass sorted when the row order is not part of what is tested; the rows are then compared in a
  // fixed order.
  std::string run(const std::string& text, bool sorted = false) { return answer_text(run_one(db_.ex(), text), sorted); }
  void insert(const std::string& schema, const std::string& fields) {
    ASSERT_TRUE(test::affected_one(run_one(db_.ex(), "insert " + schema + " =\n" + fields))) << fields;
  }
  test::ExecutorDb db_;
};

// Three rows share dept a and one has b, so the partition counts are 3, 3, 3 and 1. None of the
// rows has a field "total", and the same counts are expected for every function in the loop.
TEST_F(AggregateStagesTest, WindowCountsEachRowsPartitionOverAllRows) {
  insert("E", "    name = w\n    dept = a");
  insert("E", "    name = x\n    dept = a");
  insert("E", "    name = y\n    dept = a");
  insert("E", "    name = z\n    dept = b");
  for (const std::string fn : {"count *", "sum total", "avg total", "max total", "min total"}) {
    // The column label puts the argument in brackets: "sum total" becomes "sum(total)". Taking
    // three characters works because sum, avg, max and min all have that length.
    const std::string label = fn == "count *" ? "count(*)" : fn.substr(0, 3) + "(total)";
    // ORDER BY has no effect on a select with a window item.
    EXPECT_EQ(run("select E = name, " + fn + " over dept\norder by -name"), run("select E = name, " + fn + " over dept"));
    const std::string col = label + " over dept";
    auto row = [&](const std::string& name, int n) {
      const std::string a = col + "=Int64(" + std::to_string(n) + ");", b = "name=Text(\"" + name + "\");";
      // The row text lists its fields by name, so the expected text has to as well. "avg(total)
      // over dept" sorts before "name" and "sum(total) over dept" after it.
      return "{" + (col < "name" ? a + b : b + a) + "}";
    };
    EXPECT_EQ(run("select E = name, " + fn + " over dept", true),
              test::expected_answer({"name", col}, {row("w", 3), row("x", 3), row("y", 3), row("z", 1)}, true))
        << fn;
  }
  // LIMIT counts output rows; the partition counts still cover every row.
  EXPECT_EQ(run("select E = count * over dept\nlimit 1"), "[count(*) over dept,]{count(*) over dept=Int64(3);}");
  // With no matching rows there are no partitions, and only the header is left.
  EXPECT_EQ(run("select E = name, count * over dept\nfilter .name = nobody"), "[name,count(*) over dept,]");
  test::expect_indexes_match_rows(db_.ex());
}

TEST_F(AggregateStagesTest, WindowPartitionsByValueTextMissingAndNullTogether) {
  // 1 and 1.0 have different value texts and form two partitions of one row each. The null and the
  // missing d share a third, which counts 2.
  insert("W", "    k = 1\n    d = 1");
  insert("W", "    k = 2\n    d = 1.0");
  insert("W", "    k = 3\n    d = null");
  insert("W", "    k = 4");
  EXPECT_EQ(run("select W = k, count * over d", true),
            "[k,count(*) over d,]{count(*) over d=Int64(1);k=Int64(1);}{count(*) over d=Int64(1);k=Int64(2);}"
            "{count(*) over d=Int64(2);k=Int64(3);}{count(*) over d=Int64(2);k=Int64(4);}");
}

TEST_F(AggregateStagesTest, AggregatesWithoutGroupByAnswerOneRow) {
  insert("A", "    name = p\n    v = 2");
  insert("A", "    name = q\n    v = 4.5");
  insert("A", "    name = r");
  const std::string mix = "Error агрегации без GROUP BY пока не поддерживают mix с обычными полями";
  EXPECT_EQ(run("select A = count *, name"), mix);
  EXPECT_EQ(run("select A = count *, customers: name"), mix);
  // The single answer row is not subject to LIMIT, ORDER BY or HAVING: even limit 0, or a
  // condition that 3 > 100 fails, leaves it in place.
  for (const std::string tail : {"\nlimit 0", "\norder by v", "\nhaving count(*) > 100"}) {
    EXPECT_EQ(run("select A = count *" + tail), "[count(*),]{count(*)=Int64(3);}") << tail;
  }
  // An alias renames the header column, but the row keeps the value under both the label and the
  // alias.
  EXPECT_EQ(run("select A = count * as n\nlimit 5"), "[n,]{count(*)=Int64(3);n=Int64(3);}");
  // Over no rows, sum and avg give 0.0 and the counts 0, while max and min give null. The header
  // keeps the order of the select list; the row text is ordered by name.
  EXPECT_EQ(run("select A = count *, sum v, avg v, max v, min v, count v\nfilter .name = nobody\nlimit 1"),
            "[count(*),sum(v),avg(v),max(v),min(v),count(v),]{avg(v)=Float64(0.0);count(*)=Int64(0);count(v)=Int64(0);"
            "max(v)=Null;min(v)=Null;sum(v)=Float64(0.0);}");
  // The row without v is skipped: 2 + 4.5 = 6.5. The sum is a Float64 even where the inputs are
  // integers.
  EXPECT_EQ(run("select A = distinct sum v, max v"), "[sum(v),max(v),]{max(v)=Float64(4.5);sum(v)=Float64(6.5);}");
}

TEST_F(AggregateStagesTest, GroupByRefusesWithItsThreeMessagesAggregateCheckFirst) {
  insert("G", "    k = 1");
  // This select breaks two rules, having no aggregate and a linked item. The message about the
  // missing aggregate shows which check runs first.
  EXPECT_EQ(run("select G = k, customers: name\ngroup by k"), "Error GROUP BY без агрегаций пока не поддерживается");
  EXPECT_EQ(run("select G = k as kk, other, count *\ngroup by k"), "Error поле 'other' не входит в GROUP BY");
  // The check uses the field's own name. Calling "other" by the alias k does not make it a group
  // field.
  EXPECT_EQ(run("select G = other as k, count *\ngroup by k"), "Error поле 'other' не входит в GROUP BY");
  EXPECT_EQ(run("select G = count *, customers: name\ngroup by k"),
            "Error GROUP BY с linked/shape/window-полями пока не поддерживается");
  EXPECT_EQ(run("select G = count *, count * over k\ngroup by k"),
            "Error GROUP BY с linked/shape/window-полями пока не поддерживается");
}

TEST_F(AggregateStagesTest, GroupsKeyByValueTextAndFinishInOrder) {
  insert("G", "    k = 1\n    v = 1");
  insert("G", "    k = 1.0\n    v = 2");
  insert("G", "    k = null\n    v = 4");
  insert("G", "    v = 8");
  insert("G", "    k = 1\n    v = 16");
  // Grouping goes by value text, as for windows. Int64 1 sums 1 + 16 = 17, Float64 1.0 holds only
  // 2, and null together with the missing k sums 4 + 8 = 12.
  EXPECT_EQ(run("select G = k, count *, count * as n, sum v\ngroup by k", true),
            "[k,count(*),n,sum(v),]{count(*)=Int64(1);k=Float64(1.0);n=Int64(1);sum(v)=Float64(2.0);}"
            "{count(*)=Int64(2);k=Int64(1);n=Int64(2);sum(v)=Float64(17.0);}"
            "{count(*)=Int64(2);k=Null;n=Int64(2);sum(v)=Float64(12.0);}");
  // HAVING on the label and on an alias; an aliased group field is only
  // there under its alias.
  EXPECT_EQ(run("select G = k, count *\ngroup by k\nhaving count(*) = 2\norder by count(*)", true),
            "[k,count(*),]{count(*)=Int64(2);k=Int64(1);}{count(*)=Int64(2);k=Null;}");
  // The sums are 17, 2 and 12. HAVING drops the 2, and -s sorts the rest downwards.
  EXPECT_EQ(run("select G = k, sum v as s\ngroup by k\nhaving .s > 10\norder by -s"),
            "[k,s,]{k=Int64(1);s=Float64(17.0);sum(v)=Float64(17.0);}{k=Null;s=Float64(12.0);sum(v)=Float64(12.0);}");
  // The group row holds kk and no k, so the condition on .k fails for each group and only the
  // header remains.
  EXPECT_EQ(run("select G = k as kk, count *\ngroup by k\nhaving .k = 1"), "[kk,count(*),]");
  // ORDER BY comes before DISTINCT: the row kept is the first after sorting.
  EXPECT_EQ(run("select G = distinct count *, max v as m\ngroup by k\norder by -m"),
            "[count(*),m,]{count(*)=Int64(2);m=Int64(16);max(v)=Int64(16);}{count(*)=Int64(2);m=Int64(8);max(v)=Int64(8);}"
            "{count(*)=Int64(1);m=Int64(2);max(v)=Int64(2);}");
  // Unlike the aggregate without GROUP BY, grouped output does obey limit 0.
  EXPECT_EQ(run("select G = k, count *\ngroup by k\nlimit 0"), "[k,count(*),]");
  // Null sorts before the numbers, so limit 1 keeps the null group: its v values are 4 and 8,
  // which average 6.0. Max and min keep the Int64 kind of the input.
  EXPECT_EQ(run("select G = k, max v, min v, avg v\ngroup by k\norder by k\nlimit 1"),
            "[k,max(v),min(v),avg(v),]{avg(v)=Float64(6.0);k=Null;max(v)=Int64(8);min(v)=Int64(4);}");
}

// The two documents have the same fields, added in opposite order. They go in as parameters and
// must land in one group with a count of 2, so the group key must not depend on the order in which
// fields were added.
TEST_F(AggregateStagesTest, EqualDocumentsFormOneGroup) {
  NameMap<Value> params;
  Row a, b;
  a.emplace("x", Value::int64(1));
  a.emplace("y", Value::int64(2));
  b.emplace("y", Value::int64(2));
  b.emplace("x", Value::int64(1));
  params.emplace("a", Value::document(a));
  params.emplace("b", Value::document(b));
  auto r1 = run_script_with_params(db_.ex(), "insert D = doc = $a", params);
  auto r2 = run_script_with_params(db_.ex(), "insert D = doc = $b", params);
  ASSERT_TRUE(test::affected_one(r1.at(0)));
  ASSERT_TRUE(test::affected_one(r2.at(0)));
  const StatementResult r = run_one(db_.ex(), "select D = count *\ngroup by doc");
  EXPECT_EQ(answer_text(r), "[count(*),]{count(*)=Int64(2);}");
}

}  // namespace
}  // namespace zok

namespace zok {
namespace {

TEST(AggregateExecutorTest, HandlesOnlyAggregateItems) {
  test::ExecutorDb db;
  ASSERT_TRUE(test::affected_one(test::run_one(db.ex(), "create schema S =\n    id int64\nindex by id")));
  ASSERT_TRUE(test::affected_one(test::run_one(db.ex(), "insert S = id = 1")));
  const TableSchema& schema = *find_schema(db.ex(), "S");
  using P = ProjectionItem;
  const std::optional<FilterExpr> none;
  // An empty result means that the executor declines the select and the caller must answer it
  // another way. A plain field beside the count, a window item and an empty item list are all
  // declined.
  EXPECT_FALSE(execute_aggregate(db.ex(), "S", schema, {P{P::AggCount{"*"}}, P::simple("id")}, none, kNoTransaction));
  EXPECT_FALSE(execute_aggregate(db.ex(), "S", schema, {P::window(P{P::AggCount{"*"}}, "id")}, none, kNoTransaction));
  EXPECT_FALSE(execute_aggregate(db.ex(), "S", schema, {}, none, kNoTransaction));
  // A lone aliased count(*) is not the key-index count: it holds both names.
  db.ex().result_cache_enabled = false;
  auto row = execute_aggregate(db.ex(), "S", schema, {P::aliased(P{P::AggCount{"*"}}, "n")}, none, kNoTransaction);
  ASSERT_TRUE(row);
  EXPECT_EQ(test::row_text(*row), "{count(*)=Int64(1);n=Int64(1);}");
  EXPECT_EQ(fast_path_trace().answered, FastPath::AggregateGeneral);
}

TEST(AggregateExecutorTest, LongValuesAreReadBackBeforeTheFilterAndTheAggregates) {
  test::ExecutorDb db;
  const std::string body = "the quick brown fox " + std::string(4000, 'x');
  NameMap<Value> params;
  params.emplace("b", Value::text(body));
  ASSERT_TRUE(test::affected_one(test::run_one(db.ex(), "create schema Docs =\n    id int64\n    body text\nindex by id")));
  auto long_insert = run_script_with_params(db.ex(), "insert Docs =\n    id = 1\n    body = $b", params);
  ASSERT_TRUE(test::affected_one(long_insert.at(0))) << error_of(long_insert.at(0));
  ASSERT_TRUE(test::affected_one(test::run_one(db.ex(), "insert Docs =\n    id = 2\n    body = short fox")));
  EXPECT_EQ(answer_text(test::run_one(db.ex(), "select Docs = count *\nfilter match .body against fox")),
            "[count(*),]{count(*)=Int64(2);}");
  // Equality needs the whole text, so only the row inserted from the same parameter counts.
  EXPECT_EQ(answer_text(run_script_with_params(db.ex(), "select Docs = count *\nfilter .body = $b", params).at(0)),
            "[count(*),]{count(*)=Int64(1);}");
  // "the..." sorts after "short fox", so the long body is the maximum and has to come back
  // complete.
  EXPECT_EQ(answer_text(test::run_one(db.ex(), "select Docs = max body")),
            "[max(body),]{max(body)=" + value_debug_text(Value::text(body)) + ";}");
}

}  // namespace
}  // namespace zok
