// The direct operations through the public header: the equality lookup, the
// searches' checks, their fixed text and retry.
#include "engine/access/heap_walk.h"
#include "engine/database/database.h"
#include "engine/executor/direct_ops.h"
#include "engine/executor/script.h"
#include "engine/select/knn_rank.h"
#include "storage/page.h"
#include "support/index_oracle.h"
#include "support/temp_dir.h"
#include "zok_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>

namespace zok::test {
namespace {

// Line feeds as the JSON writer escapes them.
std::string json_escaped(std::string_view text) {
  std::string out;
  // Only line feeds are replaced. A quote, backslash or other control character would pass through
  // unescaped, so the names fed to this helper must not contain them.
  for (char ch : text) out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  return out;
}

// A null answer fails the test here and yields an empty string, so the caller can go on to its own
// comparison.
std::string take(char* answer) {
  EXPECT_NE(answer, nullptr);
  if (!answer) return "";
  std::string text(answer);
  zok_free_str(answer);
  return text;
}

// Gives each test a database file of its own in a temporary directory. The helpers call the
// exports on db_ and free the answers through take; expect_oracle goes past the exports and reads
// the executor under its lock.
class DirectExports : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { zok_close(db_); }
  void open() {
    db_ = zok_open(dir_.file("db.zok").c_str());
    ASSERT_NE(db_, nullptr);
  }
  // The close has to come first: a file that is still open is refused to a second zok_open.
  // Answers after this call come from what was stored in the file.
  void reopen() {
    zok_close(db_);
    open();
  }
  std::string run(const std::string& script) { return take(zok_run(db_, script.c_str())); }
  std::string lookup(const char* schema, const char* field, const char* value) {
    return take(zok_lookup_eq(db_, schema, field, value));
  }
  void expect_oracle() {
    // The guard is released when the helper returns, so a test can call an export straight
    // afterwards.
    auto ex = db_->shared->executor_lock.lock();
    expect_indexes_match_rows(**ex);
  }

  TempDir dir_;
  ZokDatabase* db_ = nullptr;
};

// A text stored out of line: above 2,800 bytes. No index can hold it (an
// entry holds at most 2,006 bytes), so it lives in a field of its own.
const std::string kLongNotes(3000, 'q');

// Six users with an index on id, one on bio and a composite one on name, id. Row 3 alone carries
// the long notes, so the same lookups cover values stored inline and out of line.
class LookupEq : public DirectExports {
 protected:
  void SetUp() override {
    DirectExports::SetUp();
    run("create schema Users =\n    id int64\n    name text\n    bio text\n    notes text\nindex by id");
    const char* names[] = {"A", "B", "C", "D", "E", "F"};
    for (int id = 1; id <= 6; ++id) {
      const std::string notes = id == 3 ? kLongNotes : "n";
      run("insert Users =\n    id = " + std::to_string(id) + "\n    name = " + names[id - 1] + "\n    bio = bio" +
          std::to_string(id) + "\n    notes = " + notes);
    }
    // Both indexes are created after the inserts, so they are filled from rows already stored. No
    // index on name alone is created, and the "name" case in the table below depends on that.
    EXPECT_EQ(run("create index Users by bio"), R"([{"affected":1}])");
    EXPECT_EQ(run("create index Users by name, id"), R"([{"affected":1}])");
  }
};

TEST_F(LookupEq, AnswersTheRowNullOrTheErrorAnswer) {
  struct Case {
    const char* schema;
    const char* field;
    const char* value;
    std::string answer;
  };
  // The value column is JSON text: strings carry their own quotes, and blanks around a number are
  // skipped. Absent rows answer a bare null, while errors come as an array holding one error
  // object.
  const Case cases[] = {
      {"Users", "id", "5", R"({"bio":"bio5","id":5,"name":"E","notes":"n"})"},
      {"Users", "id", " 5 ", R"({"bio":"bio5","id":5,"name":"E","notes":"n"})"},
      // The key bytes of a Float64 differ from those of an Int64.
      {"Users", "id", "5.0", "null"},
      {"Users", "id", "99", "null"},
      {"Users", "bio", "\"bio2\"", R"({"bio":"bio2","id":2,"name":"B","notes":"n"})"},
      // The reader's error, not a lookup of null.
      {"Users", "id", "{", R"([{"error":"EOF while parsing an object at line 1 column 1"}])"},
      {"Users", "id", "", R"([{"error":"EOF while parsing a value at line 1 column 0"}])"},
      {"Nope", "id", "5", R"([{"error":"схема 'Nope' не найдена"}])"},
      {"Users", "x", "5", R"([{"error":"нет индекса по полю 'x' в схеме 'Users'"}])"},
      // The first index on name is composite: a single-value key never
      // equals a composite one.
      {"Users", "name", "\"E\"", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup(c.schema, c.field, c.value), c.answer) << c.field << " " << c.value;
  }
}

TEST_F(LookupEq, ANullFieldDoesNotMatchMalformedInput) {
  // Stores a real null under the bio index. If a failed parse were turned into a null key, the
  // lookup of "{" would find this row instead of reporting the error.
  run("insert Users =\n    id = 7\n    name = G\n    bio = null\n    notes = n");
  EXPECT_EQ(lookup("Users", "bio", "null"), R"({"bio":null,"id":7,"name":"G","notes":"n"})");
  EXPECT_EQ(lookup("Users", "bio", "{"), R"([{"error":"EOF while parsing an object at line 1 column 1"}])");
}

TEST_F(LookupEq, ALongValueIsAnsweredInFull) {
  const std::string row = R"({"bio":"bio3","id":3,"name":"C","notes":")" + kLongNotes + R"("})";
  // Both rounds run the same checks. The reopen at the end of round 0 makes round 1 read the row
  // and its long text back from the file.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "in memory" : "after reopen");
    EXPECT_EQ(lookup("Users", "id", "3"), row);
    EXPECT_EQ(lookup("Users", "bio", "\"bio3\""), row);
    expect_oracle();
    reopen();
  }
}

// The long value's chain is damaged on disk: the lookup answers the read
// error, never the row with a value missing or a storage reference.
TEST_F(LookupEq, ALongValueThatCannotBeReadBackIsTheErrorAnswer) {
  // Zero stands for "no chain found"; the assertion after the walk stops the test before it could
  // overwrite page 0.
  uint32_t chain = 0;
  {
    auto guard = db_->shared->executor_lock.lock();
    Executor& ex = **guard;
    const TableSchema* users = find_schema(ex, "Users");
    ASSERT_NE(users, nullptr);
    // Walks the heap rows directly, because they still hold the ToastRef, whereas a lookup answers
    // with the full text already put back.
    for (RowId rid : heap_row_ids(*ex.tx_manager, users->first_data_page, kNoTransaction)) {
      auto row = ex.tx_manager->read_row(kNoTransaction, rid.page, rid.slot);
      if (!row || !*row) continue;
      // Only row 3 matches: the notes of the other rows are the short text "n", held in the row
      // itself.
      if (const ToastRef* ref = (**row).at("notes").get_if<ToastRef>()) chain = ref->first_page;
    }
  }
  ASSERT_NE(chain, 0u);
  // The database is closed before the file is damaged, so no page kept in memory can hide the
  // damage from the lookup after open.
  zok_close(db_);
  {
    std::fstream file(dir_.file("db.zok"), std::ios::in | std::ios::out | std::ios::binary);
    // Page n starts at byte n * kPageSize. The cast comes before the multiplication, so the
    // product is computed in the wide offset type and not in 32 bits.
    file.seekp(static_cast<std::streamoff>(chain) * kPageSize);
    const std::string garbage(kPageSize, '\xA5');
    file.write(garbage.data(), garbage.size());
  }
  open();
  const std::string answer = lookup("Users", "id", "3");
  // rfind with position 0 tests for a prefix. The error's wording is left open, and the output is
  // cut to 200 characters because a wrong answer could carry the whole long text.
  EXPECT_EQ(answer.rfind(R"([{"error":)", 0), 0u) << answer.substr(0, 200);
  // Only the one chain was overwritten, so a neighbouring row must still be answered in full.
  EXPECT_EQ(lookup("Users", "id", "2"), R"({"bio":"bio2","id":2,"name":"B","notes":"n"})");
}

TEST_F(LookupEq, RowsOfAnOpenTransactionAreNotFound) {
  ZokConnection* conn = zok_connect(db_);
  ASSERT_NE(conn, nullptr);
  take(zok_conn_run(conn, "begin"));
  take(zok_conn_run(conn, "insert Users =\n    id = 40\n    name = X\n    bio = open\n    notes = n"));
  // The lookup goes through the database handle, not the connection, so it must not see the row
  // that the connection has inserted but not committed.
  EXPECT_EQ(lookup("Users", "id", "40"), "null");
  take(zok_conn_run(conn, "commit"));
  EXPECT_EQ(lookup("Users", "id", "40"), R"({"bio":"open","id":40,"name":"X","notes":"n"})");
  zok_disconnect(conn);
}

TEST_F(DirectExports, SchemaInfoListsOnlyCommittedSchemas) {
  EXPECT_EQ(take(zok_schema_info(db_)), "[]");
  EXPECT_EQ(take(zok_schema_info(nullptr)), R"([{"error":"null pointer"}])");
  run("create schema Kept =\n    id int64\nindex by id");
  ZokConnection* conn = zok_connect(db_);
  ASSERT_NE(conn, nullptr);
  take(zok_conn_run(conn, "begin"));
  take(zok_conn_run(conn, "create schema Staged =\n    id int64"));
  // The staged schema exists only inside the connection's open transaction at this point. The
  // listing must show Kept and leave Staged out until the commit.
  const std::string listed = take(zok_schema_info(db_));
  EXPECT_NE(listed.find(R"("name":"Kept")"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("Staged"), std::string::npos) << listed;
  take(zok_conn_run(conn, "commit"));
  EXPECT_NE(take(zok_schema_info(db_)).find(R"("name":"Staged")"), std::string::npos);
  zok_disconnect(conn);
}

// The database has no schema U or Docs, so a call that got past the argument checks would answer
// with a different error. The fixed text therefore shows that the check came first.
TEST(DirectExportsNull, NullArgumentsAreAnsweredBeforeAnythingRuns) {
  TempDir dir;
  ZokDatabase* db = zok_open(dir.file("db.zok").c_str());
  ASSERT_NE(db, nullptr);
  const float v[3] = {1, 0, 0};
  const std::string null_pointer = R"([{"error":"null pointer"}])";
  const std::string empty_vector = R"([{"error":"null pointer or empty vector"}])";
  EXPECT_EQ(take(zok_lookup_eq(nullptr, "U", "id", "1")), null_pointer);
  EXPECT_EQ(take(zok_lookup_eq(db, nullptr, "id", "1")), null_pointer);
  EXPECT_EQ(take(zok_lookup_eq(db, "U", nullptr, "1")), null_pointer);
  EXPECT_EQ(take(zok_lookup_eq(db, "U", "id", nullptr)), null_pointer);
  EXPECT_EQ(take(zok_knn(nullptr, "Docs", "emb", v, 3, 2, nullptr)), empty_vector);
  EXPECT_EQ(take(zok_knn(db, nullptr, "emb", v, 3, 2, nullptr)), empty_vector);
  EXPECT_EQ(take(zok_knn(db, "Docs", nullptr, v, 3, 2, nullptr)), empty_vector);
  EXPECT_EQ(take(zok_knn(db, "Docs", "emb", nullptr, 3, 2, nullptr)), empty_vector);
  // A valid pointer with dimension 0 counts as an empty vector and gets the same answer as a null
  // one.
  EXPECT_EQ(take(zok_knn(db, "Docs", "emb", v, 0, 2, nullptr)), empty_vector);
  EXPECT_EQ(take(zok_hybrid_search(db, "Docs", "body", "q", "emb", v, 0, 2, nullptr)), empty_vector);
  EXPECT_EQ(take(zok_hybrid_search(db, "Docs", nullptr, "q", "emb", v, 3, 2, nullptr)), empty_vector);
  EXPECT_EQ(take(zok_hybrid_search(db, "Docs", "body", nullptr, "emb", v, 3, 2, nullptr)), empty_vector);
  EXPECT_EQ(take(zok_hybrid_search(db, "Docs", "body", "q", nullptr, v, 3, 2, nullptr)), empty_vector);
  EXPECT_EQ(take(zok_hybrid_search(db, "Docs", "body", "q", "emb", nullptr, 3, 2, nullptr)), empty_vector);
  zok_close(db);
}

// No schema is created beforehand; the first insert brings Docs into being. Against the query [1,
// 0, 0] the three rows have cosines 1, 0 and -1, so their order is fixed without ties.
class Searches : public DirectExports {
 protected:
  void SetUp() override {
    DirectExports::SetUp();
    run("insert Docs =\n    id = 1\n    body = a\n    emb = [1, 0, 0]");
    run("insert Docs =\n    id = 2\n    body = b\n    emb = [0, 1, 0]");
    run("insert Docs =\n    id = 3\n    body = c\n    emb = [-1, 0, 0]");
  }
  std::string knn(const char* schema, const char* field, uint32_t k, const char* metric) {
    const float v[3] = {1, 0, 0};
    return take(zok_knn(db_, schema, field, v, 3, k, metric));
  }
  // The number of cached script texts tells whether a call parsed a new one. An unchanged count
  // means that nothing was parsed or that a known text was used again.
  std::size_t parse_cache_entries() {
    auto ex = db_->shared->executor_lock.lock();
    return (*ex)->parse_cache.size();
  }
};

// Every name is checked alone before a text is built: a line feed would add
// statements that run under the lock, a blank or keyword change the filter.
TEST_F(Searches, ANameThatIsNotOneIdentifierIsRefusedAndNothingRuns) {
  const std::string before = run("select Docs = id");
  // Taken after the select above, which puts its own text in the cache. The same select at the end
  // then adds no entry, and the two counts can be compared.
  const std::size_t cached = parse_cache_entries();
  struct Case {
    const char* schema;
    const char* field;
    const char* metric;
    const char* named;
  };
  // The empty metric is refused, while a null one is accepted as the default. Keywords such as
  // select and metric are refused although they are spelled like identifiers.
  const Case cases[] = {
      {"Docs", "emb", "cosine\ndrop schema Docs", "cosine\ndrop schema Docs"},
      {"Docs", "emb", "cosine\ndrop schema Docs\nselect Docs = *\nfilter .emb knn $q metric cosine",
       "cosine\ndrop schema Docs\nselect Docs = *\nfilter .emb knn $q metric cosine"},
      {"Docs\ndrop schema Docs", "emb", nullptr, "Docs\ndrop schema Docs"},
      {"Docs", "emb or .id", nullptr, "emb or .id"},
      {"Docs", "emb.x", nullptr, "emb.x"},
      {"Docs", "$q", nullptr, "$q"},
      {"Docs", "select", nullptr, "select"},
      {"Docs", "metric", nullptr, "metric"},
      {"Docs", "emb", "", ""},
      {" Docs", "emb", nullptr, " Docs"},
      {"Docs", "emb", "Cosine ", "Cosine "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(knn(c.schema, c.field, 2, c.metric),
              std::string(R"([{"error":"search name ')") + json_escaped(c.named) + R"(' must be one ZEQ identifier"}])")
        << c.schema << "/" << c.field;
  }
  // The temporary array lives until the end of this whole statement, so the pointer from data()
  // stays valid during the call.
  const std::string hybrid =
      take(zok_hybrid_search(db_, "Docs", "body\ndrop schema Docs", "a", "emb", std::array<float, 3>{1, 0, 0}.data(),
                             3, 2, nullptr));
  EXPECT_EQ(hybrid, R"([{"error":"search name 'body\ndrop schema Docs' must be one ZEQ identifier"}])");
  EXPECT_EQ(run("select Docs = id"), before);
  EXPECT_EQ(parse_cache_entries(), cached);
}

TEST_F(Searches, EqualSearchesShareOneTextAndAnUnknownSchemaAnswersTheSecondRun) {
  const float v1[3] = {1, 0, 0};
  const float v2[3] = {0, 1, 0};
  take(zok_knn(db_, "Docs", "emb", v1, 3, 2, nullptr));
  const std::size_t cached = parse_cache_entries();
  // Another vector with the same names and limit must not add a cache entry: the vector is no part
  // of the text. A null metric and "cosine" likewise lead to the same text.
  take(zok_knn(db_, "Docs", "emb", v2, 3, 2, nullptr));
  take(zok_knn(db_, "Docs", "emb", v2, 3, 2, "cosine"));
  EXPECT_EQ(parse_cache_entries(), cached);

  // The retry's projection "*" against the same missing schema.
  const std::string missing = knn("Nope", "emb", 2, nullptr);
  const std::string direct = run("select Nope = *\nfilter .emb knn [1, 0, 0] metric cosine\nlimit 2");
  EXPECT_NE(missing.find("error"), std::string::npos) << missing;
  EXPECT_EQ(missing, direct);
}

TEST_F(Searches, AnswersTheNearestRowsWithTheirScores) {
  // Row 3, with score -1, falls outside the limit of two. The vector field itself is not among the
  // answered columns.
  const std::string two = R"([{"columns":["id","body","_score"],"data":[[1,"a",1.0],[2,"b",0.0]],"format":"columnar"}])";
  const std::string one = R"([{"columns":["id","body","_score"],"data":[[1,"a",1.0]],"format":"columnar"}])";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "exact ranking" : "vector index");
    EXPECT_EQ(knn("Docs", "emb", 2, nullptr), two);
    EXPECT_EQ(knn("Docs", "emb", 2, "cosine"), two);
    // A limit of 0 is answered like a limit of 1: the nearest row comes back, not an empty result.
    EXPECT_EQ(knn("Docs", "emb", 0, nullptr), one);
    // The index is created at the end of round 0, so the same three searches run once without it
    // and once with it and must give equal answers.
    if (round == 0) {
      ASSERT_EQ(run("create index Docs by emb vector [3]"), R"([{"affected":1}])");
    }
  }
  EXPECT_EQ(run("select Docs = id"), R"([{"columns":["id"],"data":[[1],[2],[3]],"format":"columnar"}])");
}

TEST_F(Searches, HybridRanksTheRowFirstInBothListsFirstWithTheFusedScore) {
  run("create fts index Docs by body");
  // Row 4 is the nearest of the rows containing fox. Row 1 has a better cosine, but its body "a"
  // does not match, so it takes no rank.
  run("insert Docs =\n    id = 4\n    body = fox fox\n    emb = [0.9, 0.1, 0]");
  run("insert Docs =\n    id = 5\n    body = lazy fox\n    emb = [0, 0, 1]");
  const float v[3] = {1, 0, 0};
  const std::string answer = take(zok_hybrid_search(db_, "Docs", "body", "fox", "emb", v, 3, 2, nullptr));
  // Row 4 leads the text ranking (two hits) and, of the rows the match
  // keeps, the vector ranking: rank 0 in both, 1/61 + 1/61 in f32.
  const double fused = static_cast<double>(1.0f / 61.0f + 1.0f / 61.0f);
  const std::string prefix = R"([{"columns":["id","body","_score"],"data":[[4,"fox fox",)";
  ASSERT_EQ(answer.rfind(prefix, 0), 0u) << answer;
  // stod stops at the bracket after the number. The comparison has no tolerance, so the printed
  // score must carry enough digits to read back as the same double.
  EXPECT_EQ(std::stod(answer.substr(prefix.size())), fused) << answer;

  // The exact ranking of the same two rows agrees.
  ASSERT_EQ(run("create index Docs by id"), R"([{"affected":1}])");
  auto parsed = parse_script_text("select Docs = *\nfilter match .body against fox and .emb knn [1, 0, 0] metric cosine\nlimit 2");
  ASSERT_TRUE(parsed);
  // A reference into parsed, which therefore has to outlive the ranking call that reads the
  // filter.
  const auto& select = std::get<SelectStatement>(parsed->front().node);
  ASSERT_TRUE(select.filter);
  auto guard = db_->shared->executor_lock.lock();
  std::vector<Row> rows;
  for (int id : {4, 5}) {
    auto row = lookup_eq(**guard, "Docs", "id", Value::int64(id));
    // Two levels are checked: the outer one for an error, the inner one for a row that was not
    // found.
    ASSERT_TRUE(row && *row);
    rows.push_back(std::move(**row));
  }
  auto ranked = knn_rank_rows(**guard, *select.filter, std::move(rows), 2);
  ASSERT_TRUE(ranked);
  ASSERT_FALSE(ranked->empty());
  EXPECT_EQ(value_debug_text(ranked->front().at("id")), value_debug_text(Value::int64(4)));
  const Value& score = ranked->front().at("_score");
  // The score must be stored as a double; get_if gives null for another type, and the assertion
  // stops before the dereference.
  ASSERT_NE(score.get_if<double>(), nullptr) << value_debug_text(score);
  EXPECT_EQ(*score.get_if<double>(), fused);
}

}  // namespace
}  // namespace zok::test
