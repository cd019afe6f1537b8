// The insert path through scripts: schemas made on first insert, the
// constraints of validation, the three write roads as the log shows them,
// long values and values the record format cannot hold.
#include "engine/executor/transactions.h"
#include "engine/executor/executor_fixture.h"
#include "engine/executor/insert.h"
#include "engine/executor/validate.h"
#include "engine/access/heap_walk.h"
#include "index/btree.h"
#include "index/vector_index.h"
#include "types/key.h"
#include "wal/reader.h"
#include "support/index_oracle.h"

#include <gtest/gtest.h>

namespace zok::test {
namespace {

// Teams holds the single row red, so team = red resolves and team = blue does not. Users carries a
// typed and required id, a unique email, a reference and a check, which lets one schema serve
// nearly every refusal tested below.
constexpr std::string_view kFixture =
    "create schema Teams =\n    id text\nindex by id\n"
    "insert Teams = id = red\n"
    "create schema Users =\n    id int64 required\n    email text unique\n    team text ref Teams\n"
    "index by id\ncheck .id > 0\n";

// The helpers look at the executor's state from three sides: the shared index map, the heap chain
// and the log file. None of them goes through a query, so a wrong index cannot hide a missing row.
struct InsertTest : ExecutorTest {
  // Gives null both for a schema without trees and for an unknown index name. The pointer leads
  // into the live map, not to a copy, so it shows later changes to the tree and must not outlive
  // the entry.
  const IndexTree* tree(std::string_view schema, std::string_view index) {
    const SchemaIndexes* trees = schema_trees(*ex, schema);
    if (!trees) return nullptr;
    auto it = trees->find(index);
    return it == trees->end() ? nullptr : &it->second;
  }
  // Walks the heap chain from the schema's first page instead of asking an index, so a row that no
  // tree holds is still counted. An unknown schema gives an empty list, the same as a schema
  // without rows.
  std::vector<Row> rows_of(std::string_view schema) {
    std::vector<Row> out;
    const TableSchema* s = find_schema(*ex, schema);
    if (!s) return out;
    TransactionManager& tm = *ex->tx_manager;
    for (RowId rid : heap_row_ids(tm, s->first_data_page, reader_id(*ex))) {
      auto row = tm.read_row(reader_id(*ex), rid.page, rid.slot);
      // A failed read and a slot with no row for this reader are both passed over. Values stored
      // out of line are fetched back, so callers compare whole values.
      if (row && *row) out.push_back(detoast_row_locked(tm, std::move(**row)));
    }
    return out;
  }
  // Syncs first, because records still in memory would be missing from the file read here. The
  // list covers the whole log, so a test takes its size beforehand and looks only at what follows.
  std::vector<WalKind> log_kinds() {
    EXPECT_TRUE(ex->tx_manager->sync_wal());
    auto records = read_wal(wal_path_for_database(db.path()), std::nullopt);
    EXPECT_TRUE(records);
    std::vector<WalKind> out;
    if (records) {
      for (const auto& r : *records) out.push_back(r.kind);
    }
    return out;
  }
};

TEST_F(InsertTest, FirstInsertCreatesADynamicSchemaWithAChosenKeyField) {
  EXPECT_EQ(run("insert Notes =\n    id = 1\n    body = x"), std::vector<std::string>{"Affected 1"});
  const TableSchema* notes = find_schema(*ex, "Notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->mode, SchemaMode::Dynamic);
  EXPECT_EQ(notes->first_data_page, notes->last_data_page);
  // Both fields could serve as the key; body comes before id in byte order, although id was
  // written first.
  EXPECT_EQ(schema_key_field(*notes), std::optional<std::string>("body"));
  const IndexTree* key = tree("Notes", "idx_notes_body");
  ASSERT_TRUE(key);
  EXPECT_EQ(lookup_row_ids(key->tree, encode_key(Value::text("x"))).size(), 1u);

  // The field emb sorts before id but holds a vector, which cannot be a key, so the choice falls
  // on id.
  EXPECT_EQ(run("insert Docs =\n    emb = [1, 2, 3]\n    id = 7"), std::vector<std::string>{"Affected 1"});
  EXPECT_EQ(schema_key_field(*find_schema(*ex, "Docs")), std::optional<std::string>("id"));

  // A row without fields is stored all the same. It offers no key field, so the schema stays
  // without a key index until a later row brings one.
  EXPECT_EQ(run("insert Empty ="), std::vector<std::string>{"Affected 1"});
  EXPECT_EQ(schema_key_field(*find_schema(*ex, "Empty")), std::nullopt);
  EXPECT_EQ(rows_of("Empty").size(), 1u);

  // A field given twice in one insert is no error: the later value replaces the earlier one, and a
  // single row results.
  EXPECT_EQ(run("insert Twice =\n    a = 1\n    a = 2"), std::vector<std::string>{"Affected 1"});
  auto twice = rows_of("Twice");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_TRUE(value_eq(twice[0].at("a"), Value::int64(2)));
  expect_indexes_match_rows(*ex);
}

TEST(ChooseKeyField, PrefersTheFirstKeyableNameInByteOrder) {
  struct Case {
    Row row;
    std::optional<std::string> key;
  };
  // The third row passes over its vector and takes the boolean z. In the fourth the 3,000-byte
  // text is too long for a key, so b is taken. In the last a blob qualifies, so a is taken over
  // the vector b.
  const std::vector<Case> cases = {
      {Row{}, std::nullopt},
      {Row{{"b", Value::int64(1)}, {"a", Value::text("x")}}, "a"},
      {Row{{"a", Value::vector({1, 2})}, {"z", Value::boolean(true)}}, "z"},
      {Row{{"a", Value::text(std::string(3000, 'x'))}, {"b", Value::float64(1)}}, "b"},
      {Row{{"b", Value::vector({1})}, {"a", Value::blob("q")}}, "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_key_field(c.row), c.key);
}

TEST_F(InsertTest, ValidationRefusesWithTheFirstViolation) {
  for (const auto& r : run(kFixture)) ASSERT_FALSE(r.starts_with("Error")) << r;
  struct Case {
    std::string script;
    std::vector<std::string> results;
  };
  // The cases share one database and depend on their order: the row with id 1 from the fourth case
  // is what later ones collide with. An id of null passes the type and required rules and fails
  // only the check. The row with id 3 breaks both the unique email and the new index over team and
  // email, and the index is the one reported. A check on an absent field has a message of its own,
  // while 5.0 satisfies .level = 5.
  const std::vector<Case> cases = {
      {"insert Users = id = x", {"Error \"поле 'id' имеет неверный тип\""}},
      {"insert Users = email = a", {"Error \"поле 'id' обязательно\""}},
      {"insert Users =\n    id = 1\n    team = blue", {"Error \"reference 'team' -> 'Teams' не найдена\""}},
      {"insert Users =\n    id = 1\n    team = red\n    email = a\n"
       "insert Users =\n    id = 2\n    team = red\n    email = a",
       {"Affected 1", "Error \"нарушено unique-ограничение поля 'email'\""}},
      {"insert Users = id = -1", {"Error \"нарушено check-ограничение на поле 'id'\""}},
      {"insert Users = id = null", {"Error \"нарушено check-ограничение на поле 'id'\""}},
      {"create unique index on Users by team, email\ninsert Users =\n    id = 3\n    team = red\n    email = a",
       {"Affected 1", "Error \"нарушено unique-ограничение индекса (team, email)\""}},
      {"create schema Scores\ncheck .score > 0\ninsert Scores = name = a",
       {"Affected 1", "Error \"нарушено check-ограничение: поле 'score' отсутствует\""}},
      {"create schema Levels\ncheck .level = 5\ninsert Levels = level = 5.0", {"Affected 1", "Affected 1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.script), c.results) << c.script;
  // The parameter is the text 5, not a number, and it still satisfies the check .level = 5.
  NameMap<Value> params;
  params.insert_or_assign("p", Value::text("5"));
  EXPECT_EQ(describe_all(run_script_with_params(*ex, "insert Levels = level = $p", std::move(params))),
            std::vector<std::string>{"Affected 1"});
  // Of all the inserts into Users above, only the one with id 1 was accepted; a refused row leaves
  // nothing in the heap.
  EXPECT_EQ(rows_of("Users").size(), 1u);
  expect_indexes_match_rows(*ex);
}

TEST_F(InsertTest, RoadsAsTheLogShowsThem) {
  ASSERT_EQ(run("create schema S =\n    k int64\nindex by k"), std::vector<std::string>{"Affected 1"});
  ex->session.catalog_dirty = false;  // as if the catalog had been persisted
  // The counter and the sync mode together choose the road. With the count at 0 and mode 1, whose
  // threshold is 64, inserts 1 to 63 start at counts 0 to 62 and stay fast; the next starts at 63,
  // and 63 + 1 reaches the threshold.
  ex->commits_since_index_persist = 0;
  ex->tx_manager->sync_mode = 1;
  const std::size_t before = log_kinds().size();
  for (int i = 1; i <= 63; ++i) {
    ASSERT_EQ(run("insert S = k = " + std::to_string(i)), std::vector<std::string>{"Affected 1"});
  }
  auto kinds = log_kinds();
  // A fast insert costs exactly one log record, with no Begin or Commit around it, so 63 inserts
  // add 63 records.
  ASSERT_EQ(kinds.size(), before + 63);
  for (std::size_t i = before; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], WalKind::AutocommitInsert);
  ASSERT_EQ(run("insert S = k = 64"), std::vector<std::string>{"Affected 1"});
  kinds = log_kinds();
  // The 64th runs in a transaction of its own that persists the dirty
  // indexes: Begin, Insert, the index page images, Commit.
  ASSERT_GE(kinds.size(), before + 67);
  // The lower bound of 67 is the 63 fast records plus Begin, Insert, at least one index page and
  // Commit. The number of index pages is left open.
  EXPECT_EQ(kinds[before + 63], WalKind::Begin);
  EXPECT_EQ(kinds[before + 64], WalKind::Insert);
  // The bound i + 1 stops before the final record, which has to be the Commit.
  for (std::size_t i = before + 65; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], WalKind::IndexPage);
  EXPECT_EQ(kinds.back(), WalKind::Commit);
  // Writing the indexes sets the count back to zero, which is what opens the fast road to the next
  // insert.
  EXPECT_EQ(ex->commits_since_index_persist, 0u);
  // The 65th is fast again.
  ASSERT_EQ(run("insert S = k = 65"), std::vector<std::string>{"Affected 1"});
  EXPECT_EQ(log_kinds().back(), WalKind::AutocommitInsert);

  // The table is indexed by sync mode. A threshold of 1 in mode 0 means that every commit reaches
  // it.
  EXPECT_EQ(kIndexPersistThreshold[0], 1u);
  EXPECT_EQ(kIndexPersistThreshold[1], 64u);
  EXPECT_EQ(kIndexPersistThreshold[2], 256u);
  // From here the conditions are tried one at a time, each reset before the next, so that each
  // refusal has a single cause: dirty indexes, then a dirty catalog, then sync mode 0.
  ex->commits_since_index_persist = 0;
  ex->all_indexes_dirty = true;
  EXPECT_FALSE(insert_fast_path_allowed(*ex));
  ex->all_indexes_dirty = false;
  ex->session.catalog_dirty = true;
  EXPECT_FALSE(insert_fast_path_allowed(*ex));
  ex->session.catalog_dirty = false;
  ex->tx_manager->sync_mode = 0;
  EXPECT_FALSE(insert_fast_path_allowed(*ex));
  ex->tx_manager->sync_mode = 2;
  // The edge in mode 2: at 254 the coming commit is the 255th and stays below 256, while at 255 it
  // would be the 256th and has to write the indexes.
  ex->commits_since_index_persist = 254;
  EXPECT_TRUE(insert_fast_path_allowed(*ex));
  ex->commits_since_index_persist = 255;
  EXPECT_FALSE(insert_fast_path_allowed(*ex));
  expect_indexes_match_rows(*ex);
}

TEST_F(InsertTest, AFastInsertNeedingAPageLinksItInASmallTransactionFirst) {
  ASSERT_EQ(run("create schema S =\n    k int64\n    body text\nindex by k"), std::vector<std::string>{"Affected 1"});
  ex->session.catalog_dirty = false;
  ex->commits_since_index_persist = 0;
  // Mode 2 has the highest threshold, so the page fills long before the commit count could force
  // an insert off the fast road.
  ex->tx_manager->sync_mode = 2;
  const uint32_t first_last = find_schema(*ex, "S")->last_data_page;
  const std::string body(1500, 'b');
  int k = 0;
  // Stops at the first insert that moved the schema's last page, so the end of the log shows
  // exactly that insert. How many rows fit on a page need not be known.
  while (find_schema(*ex, "S")->last_data_page == first_last) {
    ASSERT_EQ(run("insert S =\n    k = " + std::to_string(++k) + "\n    body = " + body),
              std::vector<std::string>{"Affected 1"});
  }
  auto kinds = log_kinds();
  ASSERT_GE(kinds.size(), 4u);
  // The new page is linked in a committed transaction of its own before the row is logged. The row
  // itself still takes the single fast record.
  EXPECT_EQ(std::vector<WalKind>(kinds.end() - 4, kinds.end()),
            (std::vector<WalKind>{WalKind::Begin, WalKind::DataPageImage, WalKind::Commit,
                                  WalKind::AutocommitInsert}));
  EXPECT_EQ(rows_of("S").size(), static_cast<std::size_t>(k));
  expect_indexes_match_rows(*ex);
}

TEST_F(InsertTest, LongValuesAreIndexedByValue) {
  ASSERT_EQ(run("create schema L =\n    k text unique\n    note text\nindex by k"),
            std::vector<std::string>{"Affected 1"});
  // At 2,000 bytes the key still fits an index entry. The lookup uses the full value, and the
  // repeated insert below is refused by the unique rule on that same value.
  const std::string fits(2000, 'f');
  EXPECT_EQ(run("insert L = k = " + fits), std::vector<std::string>{"Affected 1"});
  const IndexTree* key = tree("L", "idx_l_k");
  ASSERT_TRUE(key);
  EXPECT_EQ(lookup_row_ids(key->tree, encode_key(Value::text(fits))).size(), 1u);
  EXPECT_EQ(run("insert L = k = " + fits), std::vector<std::string>{"Error \"нарушено unique-ограничение поля 'k'\""});

  const std::string too_long(3500, 't');
  const auto refused = run("insert L = k = " + too_long);
  ASSERT_EQ(refused.size(), 1u);
  // The expected message is built from the encoded key's size, not from the text's 3,500
  // characters. The second argument is the payload size, zero because this index includes no
  // fields.
  EXPECT_EQ(refused[0], "Error \"" + entry_too_large_message(encode_key(Value::text(too_long)).size(), 0) + "\"");
  EXPECT_EQ(rows_of("L").size(), 1u);
  // The refusal comes before anything is stored: heap and tree both still hold only the first row.
  EXPECT_EQ(all_entries(key->tree).size(), 1u);
  // The size limit concerns index entries, not rows. No index covers note, so 5,000 bytes are
  // accepted there.
  EXPECT_EQ(run("insert L =\n    k = b\n    note = " + std::string(5000, 'n')), std::vector<std::string>{"Affected 1"});
  EXPECT_EQ(rows_of("L").size(), 2u);
  expect_indexes_match_rows(*ex);
}

TEST_F(InsertTest, LongVectorsAndIncludedTextsReachTheirIndexes) {
  ASSERT_EQ(run("create schema V =\n    k int64\nindex by k"),
            std::vector<std::string>{"Affected 1"});
  ASSERT_EQ(run("create index on V by emb vector 768 metric cosine"), std::vector<std::string>{"Affected 1"});
  ASSERT_EQ(run("create index on V by n include t"), std::vector<std::string>{"Affected 1"});
  std::string emb = "[";
  // The components run through 1 to 7 and repeat, so none is zero and the cosine metric has a
  // length to divide by.
  for (int i = 0; i < 768; ++i) emb += (i ? ", " : "") + std::to_string(i % 7 + 1);
  emb += "]";
  // The text is carried as an included value under the small key n, so it counts toward the
  // entry's payload and not its key.
  const std::string t(3000, 'q');
  ASSERT_EQ(run("insert V =\n    k = 1\n    n = 1\n    emb = " + emb + "\n    t = " + t), std::vector<std::string>{"Affected 1"});
  auto vec = ex->vector_indexes.find("V");
  ASSERT_NE(vec, ex->vector_indexes.end());
  ASSERT_TRUE(vec->second.contains("emb"));
  EXPECT_EQ(vec->second.at("emb").vectors.size(), 1u);
  bool cached = false;
  // Searches every covering map of the schema, so the test does not depend on the generated index
  // name. The whole text must come back, not a shortened form.
  for (const auto& [index, rows] : ex->covering_cache["V"]) {
    for (const auto& [rid, values] : rows) {
      auto it = values.find("t");
      cached = cached || (it != values.end() && value_eq(it->second, Value::text(t)));
    }
  }
  EXPECT_TRUE(cached);
  expect_indexes_match_rows(*ex);
}

TEST_F(InsertTest, AValueTheRecordCannotHoldIsRefusedAndNothingIsWritten) {
  ASSERT_EQ(run("insert P = k = 1"), std::vector<std::string>{"Affected 1"});
  Row inner;
  // The oversized part is the name of the nested field, at 70,000 bytes; its value is a plain
  // integer. The refusal names the outer field doc, the one the statement wrote.
  inner.emplace(std::string(70000, 'o'), Value::int64(1));
  NameMap<Value> params;
  params.insert_or_assign("big", Value::document(std::move(inner)));
  EXPECT_EQ(describe_all(run_script_with_params(*ex, "insert P =\n    k = 2\n    doc = $big", std::move(params))),
            std::vector<std::string>{"Error \"" + unencodable_value_message("doc") + "\""});
  // Encoding is tried before the write, so only the row with k = 1 is in the heap.
  EXPECT_EQ(rows_of("P").size(), 1u);
  expect_indexes_match_rows(*ex);
}

TEST_F(InsertTest, UniqueKeysHeldByOtherOpenTransactions) {
  ASSERT_EQ(run("create schema U =\n    k int64\n    email text unique\nindex by k"),
            std::vector<std::string>{"Affected 1"});
  // This state keeps A's transaction open between the as_session blocks. Calls outside them run as
  // the executor's own session, which plays B.
  SessionState a;
  // A begins and inserts email x; B outside a transaction is refused.
  as_session(*ex, a, [&] {
    begin_session_tx(*ex);
    EXPECT_EQ(run("insert U =\n    k = 1\n    email = x"), std::vector<std::string>{"Affected 1"});
  });
  // B cannot see A's uncommitted row, but its key is already in the shared tree. The insert is
  // refused at once; it neither waits nor lets a duplicate through.
  EXPECT_EQ(run("insert U =\n    k = 2\n    email = x"),
            std::vector<std::string>{"Error \"нарушено unique-ограничение поля 'email'\""});
  // The other way round: B commits y after A began; A's insert of y is refused.
  EXPECT_EQ(run("insert U =\n    k = 3\n    email = y"), std::vector<std::string>{"Affected 1"});
  // A's snapshot is older than the row with y, so A could not read it. Uniqueness has to look past
  // the snapshot, or both rows would end up committed.
  as_session(*ex, a, [&] {
    EXPECT_EQ(run("insert U =\n    k = 4\n    email = y"),
              std::vector<std::string>{"Error \"нарушено unique-ограничение поля 'email'\""});
    // ABORT gives A's index changes back with its rows.
    EXPECT_EQ(run("abort"), std::vector<std::string>{"Ok \"abort\""});
  });
  // The very insert refused above now succeeds, which shows that A's entry for x is gone from the
  // tree.
  EXPECT_EQ(run("insert U =\n    k = 2\n    email = x"), std::vector<std::string>{"Affected 1"});
  expect_indexes_match_rows(*ex);
}

TEST_F(InsertTest, UpkeepKeepsATreeAnotherTransactionCreated) {
  ASSERT_EQ(run("create schema W =\n    k int64\n    name text\nindex by k"), std::vector<std::string>{"Affected 1"});
  SessionState a;
  as_session(*ex, a, [&] {
    begin_session_tx(*ex);
    EXPECT_EQ(run("create index on W by name"), std::vector<std::string>{"Affected 1"});
  });
  // This session's catalog does not list the index A is still creating, but the tree is already
  // registered under the schema. Were it skipped here, the index would lack this row once A
  // commits.
  EXPECT_EQ(run("insert W =\n    k = 1\n    name = x"), std::vector<std::string>{"Affected 1"});
  const IndexTree* by_name = tree("W", "idx_w_name");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(lookup_row_ids(by_name->tree, encode_key(Value::text("x"))).size(), 1u);
  expect_indexes_match_rows(*ex);
}

TEST_F(InsertTest, ANameAnotherOpenTransactionCreatedIsRefused) {
  SessionState a;
  as_session(*ex, a, [&] {
    begin_session_tx(*ex);
    EXPECT_EQ(run("insert Fresh = k = 1"), std::vector<std::string>{"Affected 1"});
  });
  // This session does not see A's schema, so its insert would create one by the same name. The
  // name is already taken while A is open, and the error says so instead of letting two
  // definitions arise.
  EXPECT_EQ(run("insert Fresh = k = 2"), std::vector<std::string>{"Error \"схема 'Fresh' уже существует\""});
  expect_indexes_match_rows(*ex);
}

}  // namespace
}  // namespace zok::test

namespace zok::test {
namespace {

TEST_F(InsertTest, AKeyIndexMadeAfterRowsExistHoldsThem) {
  // An empty first row leaves the schema without a key field, so the rows that follow have no key
  // index to enter.
  ASSERT_EQ(run("insert Late ="), std::vector<std::string>{"Affected 1"});
  // Rows that reached the heap without any index (a batch whose first row
  // was empty).
  const auto earlier = write_rows(*ex, "Late", {Row{{"a", Value::int64(1)}}, Row{{"a", Value::int64(2)}}});
  // This is the first ordinary insert with a usable field, so it creates the key index and has to
  // fill it from the heap. Four entries result: the empty row, the two written directly and this
  // one.
  ASSERT_EQ(run("insert Late = a = 3"), std::vector<std::string>{"Affected 1"});
  const IndexTree* key = tree("Late", "idx_late_a");
  ASSERT_TRUE(key);
  EXPECT_EQ(all_entries(key->tree).size(), 4u);  // the empty row under the key of Null
  EXPECT_EQ(lookup_row_ids(key->tree, encode_key(Value::int64(1))), std::vector<RowId>{earlier[0]});
  EXPECT_EQ(lookup_row_ids(key->tree, encode_key(Value::int64(3))).size(), 1u);
  expect_indexes_match_rows(*ex);
}

TEST_F(InsertTest, HeapPageChoiceAndItsHint) {
  ASSERT_EQ(run("insert H = k = 1"), std::vector<std::string>{"Affected 1"});
  const uint32_t last = find_schema(*ex, "H")->last_data_page;
  // The hint is a triple of schema name, page and free bytes. This one promises plenty of room on
  // page 999, so using it without comparing the name would return a foreign page.
  ex->insert_hint.emplace("Other", 999u, 100000u);
  auto page = choose_heap_page(*ex, "H", 10, HeapLinkRoad::OwnTransaction, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, last);  // a hint for another schema is not used
  ASSERT_TRUE(ex->insert_hint);
  EXPECT_EQ(std::get<0>(*ex->insert_hint), "H");
  const uint64_t free = std::get<2>(*ex->insert_hint);
  // A record of 30 bytes lowers the hint by 50, so 20 bytes are charged on top of the record
  // itself.
  update_insert_hint(*ex, "H", last, 30);
  EXPECT_EQ(std::get<2>(*ex->insert_hint), free - 50);
  // The free count is unsigned. Taking more than is left has to stop at zero, since wrapping round
  // would announce a huge amount of room.
  update_insert_hint(*ex, "H", last, free * 2);
  EXPECT_EQ(std::get<2>(*ex->insert_hint), 0u);
  update_insert_hint(*ex, "H", last + 1, 1);  // another page: unchanged
  EXPECT_EQ(std::get<2>(*ex->insert_hint), 0u);
  // A hint below need falls back to the page's real free space.
  page = choose_heap_page(*ex, "H", 10, HeapLinkRoad::OwnTransaction, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, last);
  // No row was actually written in this test, so measuring the page again restores the first
  // figure.
  EXPECT_EQ(std::get<2>(*ex->insert_hint), free);
  expect_indexes_match_rows(*ex);
}

// A field missing on both sides counts as unchanged, one missing on a single side as changed.
// Int64 1 and Float64 1.0 differ here by kind, although a check such as .level = 5 accepts 5.0.
TEST(FieldChanged, ComparesKindAndPayload) {
  const Row a{{"x", Value::int64(1)}, {"y", Value::text("t")}};
  const Row b{{"x", Value::float64(1.0)}, {"y", Value::text("t")}};
  EXPECT_FALSE(field_changed(a, b, "z"));
  EXPECT_TRUE(field_changed(a, Row{}, "x"));
  EXPECT_TRUE(field_changed(a, b, "x"));
  EXPECT_FALSE(field_changed(a, b, "y"));
}

}  // namespace
}  // namespace zok::test

#include "engine/catalog/catalog_pages.h"
#include "support/child_process.h"

#include <csignal>
#include <unordered_set>

namespace zok::test {
namespace {

// After a crash the catalog's last page lags behind the links that reached
// the file; new pages must still go behind the chain's real end.
TEST_F(InsertTest, TheHeapChainStaysUnbrokenAfterACrash) {
  // The catalog (empty) on page 1, as the open expects, before any heap page.
  {
    std::vector<CatalogPageImage> images;
    {
      // The inner block ends the hold on the buffer pool before the transaction below begins; only
      // the page images are carried out of it.
      auto pool = ex->tx_manager->lock_pool();
      ASSERT_TRUE(save_catalog(*pool, {}, {}, images));
    }
    auto tx = ex->tx_manager->begin_transaction();
    ASSERT_TRUE(tx);
    for (auto& [page, image] : images) ASSERT_TRUE(ex->tx_manager->durable_write_raw_page(*tx, 33, page, image));
    ASSERT_TRUE(ex->tx_manager->commit_transaction(*tx));
  }
  ASSERT_EQ(run("create schema C"), std::vector<std::string>{"Affected 1"});
  // A copy, taken while the chain is still one page and no key field is chosen. After the crash it
  // stands in for a catalog that knows nothing of the pages the child added.
  const TableSchema recorded = *find_schema(*ex, "C");  // as the catalog on file names it
  const std::string body(1500, 'c');
  constexpr int kParentRows = 12;
  int child_rows = 0;
  // The child counts its rows in its exit code.
  ChildOutcome outcome = run_in_child([&] {
    // A clean catalog, a zero count and mode 2 put the child's inserts on the fast road, so the
    // schema's new last page is never written to the catalog on file.
    ex->session.catalog_dirty = false;
    ex->commits_since_index_persist = 0;
    ex->tx_manager->sync_mode = 2;
    std::unordered_set<uint32_t> pages;
    int n = 0;
    // Runs until the schema has had five different last pages, so the chain is well beyond the one
    // page that the recorded definition knows.
    while (pages.size() < 5) {
      auto r = run_one(*ex, "insert C =\n    n = " + std::to_string(++n) + "\n    body = " + body);
      // Failures leave through _exit with a code of their own, so the parent sees an exit instead
      // of the expected signal and stops there.
      if (!affected_one(r)) _exit(200);
      pages.insert(find_schema(*ex, "C")->last_data_page);
    }
    // The kill discards whatever is still in memory, so the log has to reach the file first; the
    // child's rows are recovered from it.
    if (!ex->tx_manager->sync_wal()) _exit(201);
    std::fflush(nullptr);
    ::raise(SIGKILL);
  });
  ASSERT_TRUE(outcome.signaled) << outcome.stderr_text;
  ASSERT_EQ(outcome.signal, SIGKILL);

  db.reopen();
  // Reopening replaces the executor, so the fixture's pointer has to be taken anew before anything
  // uses it.
  ex = &db.ex();
  // Puts back the old definition, whose last page is still the first one, together with an empty
  // set of trees. The next insert has to find the chain's real end and build the key index by
  // itself.
  insert_schema(ex->committed_catalog, recorded);
  ex->index_map.emplace("C", SchemaIndexes{});
  // The child's own counter died with it, so the number of its rows is taken from the recovered
  // heap.
  child_rows = static_cast<int>(rows_of("C").size());
  ASSERT_GT(child_rows, 8);
  for (int i = 0; i < kParentRows; ++i) {
    // Numbers from 1000 upward keep these rows apart from the child's, which count from 1, so the
    // set below reveals a row that appears twice.
    ASSERT_EQ(run("insert C =\n    n = " + std::to_string(1000 + i) + "\n    body = " + body),
              std::vector<std::string>{"Affected 1"});
  }
  const auto rows = rows_of("C");
  // If a new page were linked behind the stale last page, the child's later pages would drop out
  // of the chain and this sum would come up short.
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(child_rows + kParentRows));
  std::set<int64_t> numbers;
  for (const Row& r : rows) numbers.insert(*r.at("n").get_if<int64_t>());
  EXPECT_EQ(numbers.size(), rows.size());
  EXPECT_TRUE(numbers.contains(1));
  EXPECT_TRUE(numbers.contains(1000 + kParentRows - 1));
  // The key index the first insert after the crash made holds every row.
  const IndexTree* key = tree("C", "idx_c_body");
  ASSERT_TRUE(key);
  // Every row has the same body, so all entries share one key and differ only in their row
  // address; the number of entries must still equal the number of rows.
  EXPECT_EQ(all_entries(key->tree).size(), rows.size());
  expect_indexes_match_rows(*ex);
}

}  // namespace
}  // namespace zok::test

namespace zok::test {
namespace {

TEST_F(InsertTest, ABatchOfNoRowsCreatesNothing) {
  EXPECT_EQ(describe(insert_batch(*ex, "B", {})), "Affected 0");
  EXPECT_FALSE(find_schema(*ex, "B"));
  // The name is not even reserved, so a later insert or definition can still use it.
  EXPECT_FALSE(schema_name_taken(*ex, "B"));
  expect_indexes_match_rows(*ex);
}

TEST_F(InsertTest, ABatchSpansPagesAndIndexesEveryRow) {
  std::vector<Row> rows;
  // Forty texts of 900 bytes make 36,000 bytes, which forces the batch to link further pages while
  // it runs.
  for (int i = 0; i < 40; ++i) rows.push_back(Row{{"k", Value::int64(i)}, {"z", Value::text(std::string(900, 'z'))}});
  EXPECT_EQ(describe(insert_batch(*ex, "B", std::move(rows))), "Affected 40");
  const TableSchema* b = find_schema(*ex, "B");
  ASSERT_TRUE(b);
  EXPECT_NE(b->first_data_page, b->last_data_page);
  EXPECT_EQ(schema_key_field(*b), std::optional<std::string>("k"));
  EXPECT_EQ(rows_of("B").size(), 40u);
  const IndexTree* key = tree("B", "idx_b_k");
  ASSERT_TRUE(key);
  EXPECT_EQ(all_entries(key->tree).size(), 40u);
  // The batch's own commit marked every index dirty and persisted them all.
  EXPECT_FALSE(ex->all_indexes_dirty);
  EXPECT_TRUE(key->tree.page_backed);
  expect_indexes_match_rows(*ex);
}

TEST_F(InsertTest, AKeyIndexMadeAfterAnEmptyFirstRowBatchHoldsItsRows) {
  EXPECT_EQ(describe(insert_batch(*ex, "E", {Row{}, Row{{"a", Value::int64(1)}}, Row{{"a", Value::int64(2)}}})),
            "Affected 3");
  // A batch takes the key field from its first row only. That row is empty, so none is chosen,
  // although the later rows have a.
  EXPECT_EQ(schema_key_field(*find_schema(*ex, "E")), std::nullopt);
  ASSERT_EQ(run("insert E = a = 3"), std::vector<std::string>{"Affected 1"});
  const IndexTree* key = tree("E", "idx_e_a");
  ASSERT_TRUE(key);
  // The three rows of the batch and the new one: the index was filled from the heap when the last
  // insert created it.
  EXPECT_EQ(all_entries(key->tree).size(), 4u);
  EXPECT_EQ(lookup_row_ids(key->tree, encode_key(Value::int64(2))).size(), 1u);
  expect_indexes_match_rows(*ex);
}

TEST_F(InsertTest, ABatchIsRefusedWholeEvenInBulkMode) {
  for (const auto& r : run(kFixture)) ASSERT_FALSE(r.starts_with("Error")) << r;
  const std::size_t before = rows_of("Users").size();
  // The first row is valid on its own but must not be kept: the wrong type in the second refuses
  // the whole batch.
  EXPECT_EQ(describe(insert_batch(*ex, "Users", {Row{{"id", Value::int64(5)}}, Row{{"id", Value::text("x")}}})),
            "Error \"поле 'id' имеет неверный тип\"");
  // Bulk mode does not lift the limits of the storage formats. Both an entry too large for its
  // index and a value without an encoding are still refused.
  ex->bulk_mode = true;
  const std::string long_key(3500, 'k');
  EXPECT_EQ(describe(insert_batch(*ex, "Teams", {Row{{"id", Value::text("ok")}}, Row{{"id", Value::text(long_key)}}})),
            "Error \"" + entry_too_large_message(encode_key(Value::text(long_key)).size(), 0) + "\"");
  Row inner;
  inner.emplace(std::string(70000, 'o'), Value::int64(1));
  // The field id is declared as text, yet in bulk mode the document is refused for its encoding
  // and not for its type.
  EXPECT_EQ(describe(insert_batch(*ex, "Teams", {Row{{"id", Value::document(std::move(inner))}}})),
            "Error \"" + unencodable_value_message("id") + "\"");
  ex->bulk_mode = false;
  EXPECT_EQ(rows_of("Users").size(), before);
  // Only red from the fixture remains; the row ok went with its refused batch. The tree is checked
  // as well, since an entry without its row would be just as wrong.
  EXPECT_EQ(rows_of("Teams").size(), 1u);
  EXPECT_EQ(all_entries(tree("Teams", find_key_index(*ex, "Teams")->def.name)->tree).size(), 1u);
  expect_indexes_match_rows(*ex);
}

}  // namespace
}  // namespace zok::test

namespace zok::test {
namespace {

TEST_F(InsertTest, ATreeMissingANodeOnTheEntrysPathRefusesTheRow) {
  ASSERT_EQ(run("create schema M =\n    k int64\nindex by k\ninsert M = k = 1"),
            (std::vector<std::string>{"Affected 1", "Affected 1"}));
  IndexTree& key = ex->index_map.find("M")->second.find("idx_m_k")->second;
  // As a page-backed tree whose root was never read.
  auto root = key.tree.nodes.extract(key.tree.root);
  // The path to the entry is checked before the row is stored. Otherwise the heap would gain a row
  // that the key index could not take.
  EXPECT_EQ(run("insert M = k = 2"), std::vector<std::string>{"Error \"" + std::string(kTreeNodeMissing) + "\""});
  EXPECT_EQ(describe(insert_batch(*ex, "M", {Row{{"k", Value::int64(3)}}})),
            "Error \"" + std::string(kTreeNodeMissing) + "\"");
  // The heap walk needs no tree, so the rows can be counted while the root is still out.
  EXPECT_EQ(rows_of("M").size(), 1u);
  key.tree.nodes.insert(std::move(root));  // the tree as it was: nothing was written to it
  expect_indexes_match_rows(*ex);
}

}  // namespace
}  // namespace zok::test

#include "engine/executor/statement_tx.h"

namespace zok::test {
namespace {

TEST_F(InsertTest, InsideASessionTransaction) {
  ASSERT_EQ(run("create schema S"), std::vector<std::string>{"Affected 1"});
  begin_session_tx(*ex);
  // Kept to show afterwards that the inserts joined this transaction and did not end it or start
  // another.
  const uint64_t tx = *ex->session.current_tx;
  const std::string body(1500, 'b');
  for (int i = 0; i < 6; ++i) {
    // Six bodies of 1,500 bytes come to 9,000, enough to make the chain grow inside the
    // transaction. Of the two fields, a sorts first and becomes the key.
    ASSERT_EQ(run("insert S =\n    a = " + std::to_string(i) + "\n    z = " + body), std::vector<std::string>{"Affected 1"});
  }
  // The chain and the key field are shared: the committed definition follows.
  const TableSchema& staged = ex->session.staged_catalog->at("S");
  const TableSchema& committed = ex->committed_catalog.at("S");
  EXPECT_EQ(schema_key_field(committed), std::optional<std::string>("a"));
  EXPECT_EQ(committed.last_data_page, staged.last_data_page);
  EXPECT_NE(committed.first_data_page, committed.last_data_page);
  EXPECT_EQ(ex->session.current_tx, std::optional<uint64_t>(tx));  // the session's transaction is left open

  // A schema made on the fly here is taken back with the transaction.
  ASSERT_EQ(run("insert New = k = 1"), std::vector<std::string>{"Affected 1"});
  // Trees go into the shared map at once, before any commit, so the abort has to take the entry
  // out again.
  ASSERT_TRUE(ex->index_map.contains("New"));
  EXPECT_EQ(run("abort"), std::vector<std::string>{"Ok \"abort\""});
  // S was created before the transaction, so its key index survives the abort as an empty tree,
  // whereas New vanishes with its trees.
  EXPECT_FALSE(ex->session.current_tx);
  EXPECT_FALSE(ex->index_map.contains("New"));
  EXPECT_FALSE(find_schema(*ex, "New"));
  // The aborted rows left the trees with the heap.
  EXPECT_TRUE(all_entries(tree("S", "idx_s_a")->tree).empty());
  expect_indexes_match_rows(*ex);
}

}  // namespace
}  // namespace zok::test

namespace zok::test {
namespace {

TEST_F(InsertTest, SchemaRowIdsListTheKeyIndexInKeyOrder) {
  EXPECT_TRUE(schema_row_ids(*ex, "Nope").empty());
  ASSERT_EQ(run("insert NoKey ="), std::vector<std::string>{"Affected 1"});
  // The list comes from the key index, not from the heap: this schema does hold a row, but without
  // a key index nothing is listed.
  EXPECT_TRUE(schema_row_ids(*ex, "NoKey").empty());
  // Inserted out of order on purpose, so that heap order, 3, 1, 2, cannot pass for key order.
  ASSERT_EQ(run("insert R = k = 3\ninsert R = k = 1\ninsert R = k = 2"),
            (std::vector<std::string>{"Affected 1", "Affected 1", "Affected 1"}));
  const auto ids = schema_row_ids(*ex, "R");
  ASSERT_EQ(ids.size(), 3u);
  TransactionManager& tm = *ex->tx_manager;
  std::vector<int64_t> keys;
  for (RowId rid : ids) {
    auto row = tm.read_row(reader_id(*ex), rid.page, rid.slot);
    ASSERT_TRUE(row && *row);
    keys.push_back(*(*row)->at("k").get_if<int64_t>());
  }
  EXPECT_EQ(keys, (std::vector<int64_t>{1, 2, 3}));
  expect_indexes_match_rows(*ex);
}

}  // namespace
}  // namespace zok::test

#include "index/fts_tokenize.h"

namespace zok::test {
namespace {

TEST_F(InsertTest, FullTextEntriesOfLongTextsAreIndexedByTheText) {
  ASSERT_EQ(run("create schema F =\n    k int64\nindex by k\ncreate fts index F by body"),
            (std::vector<std::string>{"Affected 1", "Affected 1"}));
  // A 20 KB text, stored out of line, with its one rare term at the end.
  std::string long_text;
  while (long_text.size() < 20 * 1024) long_text += "filler ";
  // Each filler takes 7 bytes, so the loop stops after 2,926 of them at 20,482 bytes, the first
  // multiple of 7 not below 20,480. Zebra is then word number 2,926, counted from zero.
  long_text += "zebra";
  // One term 3,000 times: its positions cannot all fit one entry.
  std::string repeated;
  for (int i = 0; i < 3000; ++i) repeated += "echo ";
  repeated += "last";
  for (const auto& [k, text] : {std::pair{1, long_text}, std::pair{2, repeated}}) {
    NameMap<Value> params;
    params.insert_or_assign("t", Value::text(text));
    EXPECT_EQ(describe_all(run_script_with_params(*ex, "insert F =\n    k = " + std::to_string(k) + "\n    body = $t",
                                                  std::move(params))),
              std::vector<std::string>{"Affected 1"});
  }
  const IndexTree* fts = tree("F", "fts_f_body");
  ASSERT_TRUE(fts);
  // Full-text keys are the bare term, without the encoding that ordinary field keys get.
  const auto zebra = lookup_eq_payloads(fts->tree, "zebra");
  ASSERT_EQ(zebra.size(), 1u);
  const auto zebra_at = decode_positions(zebra[0].second);
  ASSERT_EQ(zebra_at.size(), 1u);
  EXPECT_EQ(zebra_at[0], (long_text.size() - 5) / 7);  // after every "filler"
  // A term has one entry per row, whatever its count; the 2,926 positions are in its payload.
  EXPECT_EQ(lookup_eq_payloads(fts->tree, "filler").size(), 1u);

  const auto echo = lookup_eq_payloads(fts->tree, "echo");
  ASSERT_EQ(echo.size(), 1u);
  const auto echo_at = decode_positions(echo[0].second);
  ASSERT_FALSE(echo_at.empty());
  // Positions that do not fit are dropped from the end, so the list is a shortened beginning and
  // not an error.
  EXPECT_LT(echo_at.size(), 3000u);
  for (std::size_t i = 0; i < echo_at.size(); ++i) ASSERT_EQ(echo_at[i], i);  // the leading ones, in order
  // The first argument is the key length, the four bytes of echo; key and payload together must
  // fit one entry.
  EXPECT_TRUE(entry_fits(4, echo[0].second.size()));
  // The term after the cut is still found, with its true position.
  const auto last = lookup_eq_payloads(fts->tree, "last");
  ASSERT_EQ(last.size(), 1u);
  // The echoes occupy positions 0 to 2,999, so this term stands at 3,000. Cutting their list must
  // not shift the words after it.
  EXPECT_EQ(decode_positions(last[0].second), std::vector<uint16_t>{3000});
  expect_indexes_match_rows(*ex);
}

// In sync mode 0 every commit syncs, so no insert takes the fast road; in
// mode 2 the fast road lasts until the 256th commit since the indexes were
// last written.
TEST_F(InsertTest, RoadsInSyncModesZeroAndTwo) {
  ASSERT_EQ(run("create schema S =\n    k int64\nindex by k"), std::vector<std::string>{"Affected 1"});
  // Counts one kind of record from a given index on, so that each phase sees only what was logged
  // after its own starting size.
  auto count = [](const std::vector<WalKind>& kinds, std::size_t from, WalKind kind) {
    return static_cast<std::size_t>(std::count(kinds.begin() + static_cast<std::ptrdiff_t>(from), kinds.end(), kind));
  };
  int k = 0;
  auto insert = [&] { ASSERT_EQ(run("insert S = k = " + std::to_string(++k)), std::vector<std::string>{"Affected 1"}); };

  ex->session.catalog_dirty = false;
  ex->commits_since_index_persist = 0;
  ex->tx_manager->sync_mode = 0;
  std::size_t before = log_kinds().size();
  for (int i = 0; i < 10; ++i) insert();
  auto kinds = log_kinds();
  EXPECT_EQ(count(kinds, before, WalKind::AutocommitInsert), 0u);
  // Each of the ten inserts runs in a transaction of its own, with exactly one Begin, one Insert
  // and one Commit. Index pages may lie between them and are not counted.
  EXPECT_EQ(count(kinds, before, WalKind::Begin), 10u);
  EXPECT_EQ(count(kinds, before, WalKind::Insert), 10u);
  EXPECT_EQ(count(kinds, before, WalKind::Commit), 10u);

  // Clears everything the first phase may have left behind that would keep an insert off the fast
  // road, so the 255 inserts below start from a count of zero.
  ex->session.catalog_dirty = false;
  ex->all_indexes_dirty = false;
  ex->commits_since_index_persist = 0;
  ex->tx_manager->sync_mode = 2;
  before = log_kinds().size();
  for (int i = 1; i <= 255; ++i) insert();
  kinds = log_kinds();
  EXPECT_EQ(count(kinds, before, WalKind::AutocommitInsert), 255u);
  // Besides them only the small transactions that link new heap pages.
  EXPECT_EQ(count(kinds, before, WalKind::Insert), 0u);
  EXPECT_EQ(count(kinds, before, WalKind::DataPageImage), count(kinds, before, WalKind::Begin));
  // Linking a page costs three records: Begin, DataPageImage and Commit. With two new pages, for
  // example, the total is 255 + 6 = 261, so no other kind of record can have slipped in.
  EXPECT_EQ(kinds.size() - before, 255u + 3 * count(kinds, before, WalKind::Begin));
  before = kinds.size();
  insert();  // the 256th
  kinds = log_kinds();
  ASSERT_GT(kinds.size(), before + 2);
  EXPECT_EQ(kinds[before], WalKind::Begin);
  EXPECT_EQ(kinds[before + 1], WalKind::Insert);
  EXPECT_EQ(kinds.back(), WalKind::Commit);
  EXPECT_EQ(count(kinds, before, WalKind::AutocommitInsert), 0u);
  // The slow insert wrote the indexes and cleared the count, so the next one starts again at zero
  // and is fast.
  EXPECT_EQ(ex->commits_since_index_persist, 0u);
  insert();  // fast again
  EXPECT_EQ(log_kinds().back(), WalKind::AutocommitInsert);
  expect_indexes_match_rows(*ex);
}

}  // namespace
}  // namespace zok::test
