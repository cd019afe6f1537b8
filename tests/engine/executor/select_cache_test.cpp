// The select result cache: hits equal the select they stand for, every
// write a later select must see drops the entries, answers that depend on
// more than the selected schema or on one session's transaction are never
// read or stored, and the bounds evict the least recently used entry.
#include "engine/executor/select_fixture.h"
#include "engine/select/select_cache.h"
#include "support/index_oracle.h"

#include <string>

namespace zok::test {
namespace {

using Texts = std::vector<std::string>;

struct SelectCache : SelectTest {
  void SetUp() override {
    script("create schema Users =\n    id int64\n    name text\n    city text\nindex by id");
    script("create schema Orders =\n    id int64\n    Users int64\n    status text\n    total int64\nindex by id");
    for (int i = 1; i <= 5; ++i) {
      script("insert Users =\n    id = " + std::to_string(i) + "\n    name = u" + std::to_string(i) + "\n    city = c" +
             std::to_string(i % 2));
    }
    script("insert Orders =\n    id = 1\n    Users = 1\n    status = open\n    total = 20");
  }

  uint64_t hits() { return ex->select_cache.lock()->hits(); }
  std::size_t entries() { return ex->select_cache.lock()->size(); }

  // The answer's ids, sorted, with whether it came from the cache.
  struct Answer {
    Texts ids;
    bool hit = false;
  };
  Answer ids(std::string_view text, std::string_view column_name = "id") {
    const uint64_t before = hits();
    Texts got = sorted_column(text, column_name);
    return Answer{std::move(got), hits() > before};
  }
};

TEST_F(SelectCache, RepeatedSelectIsAHitUntilItsSchemaIsWritten) {
  const std::string q = "select Users = id, name\norder by -id";
  const StatementResult first = one(q);
  const uint64_t before = hits();
  const StatementResult second = one(q);
  EXPECT_EQ(hits(), before + 1);
  EXPECT_EQ(describe(first), describe(second));
  EXPECT_EQ(column(q, "name"), (Texts{"Text(\"u5\")", "Text(\"u4\")", "Text(\"u3\")", "Text(\"u2\")", "Text(\"u1\")"}));

  script("insert Users =\n    id = 6\n    name = u6");
  const Answer after = ids(q);
  EXPECT_FALSE(after.hit);
  EXPECT_EQ(after.ids.size(), 6u);
  // A write to another schema leaves the entry.
  script("insert Orders =\n    id = 2\n    Users = 2\n    status = open\n    total = 5");
  EXPECT_TRUE(ids(q).hit);
  expect_indexes_match_rows(*ex);
}

TEST_F(SelectCache, SelectsDifferingInLimitOrderOrParameterUseTheirOwnEntries) {
  const std::string texts[] = {"select Users = id\nfilter .id > $p", "select Users = id\nfilter .id > $p\nlimit 2",
                               "select Users = id\nfilter .id > $p\norder by -id", "select Users = id\nfilter .id > $p\norder by id"};
  for (int64_t p : {1, 3}) {
    for (const std::string& text : texts) {
      NameMap<Value> params;
      params.emplace("p", Value::int64(p));
      const uint64_t before = hits();
      const auto r = run_script_with_params(*ex, text, std::move(params));
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(hits(), before) << text << " p=" << p;
    }
  }
  EXPECT_EQ(entries(), 8u);
  NameMap<Value> params;
  params.emplace("p", Value::int64(3));
  const auto r = run_script_with_params(*ex, texts[1], std::move(params));
  EXPECT_EQ(describe(r.front()), "Rows [id] 2");
  EXPECT_EQ(entries(), 8u);
}

TEST_F(SelectCache, AnswersReadingMoreThanTheirSchemaAreNeverStored) {
  const char* texts[] = {
      "select Users = distinct city",
      "select Orders = id, name\njoin Users on .Users = Users.id",
      "select Users = id\nfilter exists Orders filter .status = open",
      "select Users = id\nfilter .id > 0 and not exists Orders",
      "select Orders = total, Users: name",
      "select Orders = total, Users: name as who",
      "select Orders = Users: {name}",
      "select Users = city, count *\ngroup by city",
      "select Users = city, count *\ngroup by city\nhaving count(*) > 1",
      "select Users = count *\nhaving count(*) > 1",
  };
  for (const char* text : texts) {
    const auto r = one(text);
    EXPECT_TRUE(std::holds_alternative<StatementResult::Rows>(r.v)) << text << ": " << describe(r);
    one(text);
    EXPECT_EQ(entries(), 0u) << text;
    EXPECT_EQ(hits(), 0u) << text;
  }
  // The customer's new name shows at once.
  EXPECT_EQ(column("select Orders = total, Users: name", "Users:name"), (Texts{"Text(\"u1\")"}));
  update_record("Users", "id", Value::int64(1), Row{{"name", Value::text("renamed")}});
  EXPECT_EQ(column("select Orders = total, Users: name", "Users:name"), (Texts{"Text(\"renamed\")"}));
  // The orders change, the Exists answer follows.
  EXPECT_EQ(ids("select Users = id\nfilter exists Orders filter .status = open").ids.size(), 5u);
  delete_record("Orders", "id", Value::int64(1));
  EXPECT_TRUE(ids("select Users = id\nfilter exists Orders filter .status = open").ids.empty());
}

TEST_F(SelectCache, StoresUpTo50000Rows) {
  std::vector<Row> rows;
  for (int64_t i = 0; i < 50'001; ++i) rows.push_back(Row{{"id", Value::int64(i)}});
  script("create schema Big =\n    id int64");
  write_rows(*ex, "Big", rows);
  EXPECT_EQ(describe(one("select Big = id\nlimit 50000")), "Rows [id] 50000");
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(describe(one("select Big = id")), "Rows [id] 50001");
  EXPECT_EQ(entries(), 1u);
  const uint64_t before = hits();
  one("select Big = id\nlimit 50000");
  EXPECT_EQ(hits(), before + 1);
}

TEST_F(SelectCache, SwitchedOffNothingIsReadOrStored) {
  one("select Users = id");
  ASSERT_EQ(entries(), 1u);
  set_result_cache_enabled(*ex, false);
  EXPECT_EQ(entries(), 0u);
  one("select Users = id");
  one("select Users = id");
  EXPECT_EQ(entries(), 0u);
  EXPECT_EQ(hits(), 0u);
  set_result_cache_enabled(*ex, true);
  EXPECT_EQ(entries(), 0u);
  one("select Users = id");
  EXPECT_EQ(hits(), 0u);
  EXPECT_TRUE(ids("select Users = id").hit);
}

TEST_F(SelectCache, DropSchemaRemovesOnlyItsOwnKeys) {
  script("create schema a =\n    id int64");
  script("create schema ab =\n    id int64");
  script("insert a =\n    id = 1");
  script("insert ab =\n    id = 2");
  one("select a = id");
  one("select ab = id");
  script("drop schema a");
  auto cache = ex->select_cache.lock();
  EXPECT_FALSE(cache->contains("a"));
  EXPECT_TRUE(cache->contains("ab"));
  EXPECT_EQ(cache->size(), 1u);
}

// T inserts; B, outside a transaction, selects and may store the committed
// truth; T must still see its own row, and nothing T reads is stored.
TEST_F(SelectCache, OpenTransactionNeitherReadsNorStores) {
  const std::string q = "select Users = id";
  SessionState b;
  ASSERT_EQ(run("begin"), (Texts{"Ok \"begin\""}));
  script("insert Users =\n    id = 7\n    name = t");
  as_session(*ex, b, [&] { EXPECT_EQ(ids(q).ids.size(), 5u); });
  EXPECT_EQ(entries(), 1u);
  const Answer mine = ids(q);
  EXPECT_FALSE(mine.hit);
  EXPECT_EQ(mine.ids.size(), 6u);
  ids("select Users = name");
  EXPECT_EQ(entries(), 1u);  // nothing stored while T is open
  ASSERT_EQ(run("commit"), (Texts{"Ok \"commit\""}));
  as_session(*ex, b, [&] {
    const Answer after = ids(q);
    EXPECT_FALSE(after.hit);
    EXPECT_EQ(after.ids.size(), 6u);
  });

  // An aborted transaction leaves entries that show the committed rows.
  ASSERT_EQ(run("begin"), (Texts{"Ok \"begin\""}));
  script("insert Users =\n    id = 8\n    name = gone");
  EXPECT_EQ(ids(q).ids.size(), 7u);
  as_session(*ex, b, [&] { EXPECT_EQ(ids(q).ids.size(), 6u); });
  ASSERT_EQ(run("abort"), (Texts{"Ok \"abort\""}));
  const Answer kept = ids(q);
  EXPECT_TRUE(kept.hit);
  EXPECT_EQ(kept.ids.size(), 6u);
  expect_indexes_match_rows(*ex);
}

// A's COMMIT drops what A wrote even after B's COMMIT has come and gone.
TEST_F(SelectCache, CommitDropsTheSchemasItsOwnTransactionWrote) {
  script("create schema U2 =\n    id int64");
  const std::string q = "select Users = id";
  SessionState b;
  SessionState c;
  ASSERT_EQ(run("begin"), (Texts{"Ok \"begin\""}));  // A
  script("insert Users =\n    id = 9");
  as_session(*ex, b, [&] {
    ASSERT_EQ(run("begin"), (Texts{"Ok \"begin\""}));
    script("insert U2 =\n    id = 1");
    ASSERT_EQ(run("commit"), (Texts{"Ok \"commit\""}));
  });
  as_session(*ex, c, [&] { EXPECT_EQ(ids(q).ids.size(), 5u); });
  ASSERT_EQ(run("commit"), (Texts{"Ok \"commit\""}));
  as_session(*ex, c, [&] {
    const Answer after = ids(q);
    EXPECT_FALSE(after.hit);
    EXPECT_EQ(after.ids.size(), 6u);
  });
  expect_indexes_match_rows(*ex);
}

// A WITH's rows live for one statement; a schema of the same name keeps its
// own answers.
TEST_F(SelectCache, CommonTableExpressionsAreNeverStored) {
  const std::string with = "with recent = select Orders = *\nfilter .total > 10\nselect recent = id";
  EXPECT_EQ(ids(with).ids, (Texts{"Int64(1)"}));
  script("insert Orders =\n    id = 3\n    Users = 1\n    status = open\n    total = 30");
  EXPECT_EQ(ids(with).ids, (Texts{"Int64(1)", "Int64(3)"}));
  EXPECT_EQ(ids("with recent = select Orders = *\nfilter .total > 25\nselect recent = id").ids, (Texts{"Int64(3)"}));

  script("create schema recent =\n    id int64");
  script("insert recent =\n    id = 100");
  EXPECT_EQ(ids("select recent = id").ids, (Texts{"Int64(100)"}));
  EXPECT_EQ(ids(with).ids, (Texts{"Int64(1)", "Int64(3)"}));
  EXPECT_EQ(ids("select recent = id").ids, (Texts{"Int64(100)"}));
  // The expressions' own selects of Orders may be kept; under recent only
  // the real schema's answer is.
  EXPECT_EQ(ex->select_cache.lock()->bucket_size("recent"), 1u);
}

TEST_F(SelectCache, BoundsEvictTheLeastRecentlyUsedEntry) {
  *ex->select_cache.lock() = SelectCacheStore(SelectCacheBounds{.entries = 3, .bytes = 1 << 20});
  const std::string q[] = {"select Users = id", "select Users = name", "select Users = city",
                           "select Users = id, name"};
  one(q[0]);
  one(q[1]);
  one(q[2]);
  EXPECT_TRUE(ids(q[0], "id").hit);  // q[1] is now the least recent
  one(q[3]);
  EXPECT_EQ(entries(), 3u);
  EXPECT_FALSE(ids(q[1], "name").hit);  // evicted, stored again (evicting q[2])
  EXPECT_TRUE(ids(q[0], "id").hit);
  EXPECT_TRUE(ids(q[3], "id").hit);
  EXPECT_FALSE(ids(q[2], "city").hit);

  // An answer over the byte bound alone is not stored; smaller ones are.
  const SelectStatement one_id{.schema = "Users", .projection = {ProjectionItem::simple("id")}, .limit = 1};
  const std::size_t small = select_cache_entry_size(select_cache_key(one_id, {}), one("select Users = id\nlimit 1"));
  const std::size_t all = select_cache_entry_size(select_cache_key(SelectStatement{.schema = "Users"}, {}),
                                                  one("select Users = *"));
  ASSERT_LT(small, all);
  *ex->select_cache.lock() = SelectCacheStore(SelectCacheBounds{.entries = 100, .bytes = all - 1});
  one("select Users = id\nlimit 1");
  EXPECT_TRUE(ex->select_cache.lock()->contains_key(select_cache_key(one_id, {})));
  one("select Users = *");
  EXPECT_EQ(entries(), 1u);
  EXPECT_FALSE(ex->select_cache.lock()->contains_key(select_cache_key(SelectStatement{.schema = "Users"}, {})));
  // Within the bound, older entries make room.
  *ex->select_cache.lock() = SelectCacheStore(SelectCacheBounds{.entries = 100, .bytes = all + small - 1});
  one("select Users = id\nlimit 1");
  one("select Users = *");
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(ex->select_cache.lock()->contains_key(select_cache_key(SelectStatement{.schema = "Users"}, {})));
}

}  // namespace
}  // namespace zok::test
