// CREATE INDEX over rows already stored: what each kind of index holds.
#include "engine/executor/ddl.h"

#include "engine/executor/index_entries.h"
#include "engine/executor/script.h"
#include "engine/executor/vector_context.h"
#include "index/covering_payload.h"
#include "index/fts_tokenize.h"
#include "index/vector_indexes.h"
#include "support/executor_db.h"
#include "support/index_oracle.h"
#include "support/row_of.h"
#include "types/key.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

using test::affected_one;
using test::error_of;
using test::ExecutorDb;
using test::row_of;
using test::run_one;
using test::write_rows;

// Starts each test with a schema T declared without columns, so rows may carry whichever fields a
// test needs. Tests store rows with write_rows first and create the index afterwards, which makes
// the entries come from the scan of stored rows rather than from upkeep at insert.
class CreateIndexRows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(affected_one(run_one(ex(), "create schema T"))); }
  Executor& ex() { return db_.ex(); }
  // at() throws for an unknown name, so a misspelt index fails the test instead of adding an empty
  // tree to the map.
  const BTree& tree(const std::string& name) { return ex().index_map.at("T").at(name).tree; }
  ExecutorDb db_;
};

TEST_F(CreateIndexRows, BTreeHasOneEntryPerVisibleRowWithNullForAMissingField) {
  auto rids = write_rows(ex(), "T", {row_of({{"a", Value::int64(2)}}), row_of({{"b", Value::text("x")}}),
                                     row_of({{"a", Value::int64(1)}})});
  // A version deleted by a committed transaction is not indexed.
  auto t = ex().tx_manager->begin_transaction();
  ASSERT_TRUE(ex().tx_manager->delete_record(*t, rids[0].page, rids[0].slot));
  ASSERT_TRUE(ex().tx_manager->commit_transaction(*t));
  ASSERT_TRUE(affected_one(run_one(ex(), "create index T by a")));
  // Entries come back in key order, and null sorts before 1: the row written without a, rids[1],
  // precedes rids[2]. The deleted row with a = 2 has no entry.
  const auto entries = all_entries(tree("idx_t_a"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (KeyRowId{encode_key(Value::null()), rids[1]}));
  EXPECT_EQ(entries[1], (KeyRowId{encode_key(Value::int64(1)), rids[2]}));
  // The definition's own commit wrote it to pages and recorded its root.
  EXPECT_TRUE(tree("idx_t_a").page_backed);
  EXPECT_NE(find_schema(ex(), "T")->indexes.front().root_page, 0u);
  test::expect_indexes_match_rows(ex());
}

TEST_F(CreateIndexRows, FullTextSkipsRowsWithoutText) {
  auto rids = write_rows(ex(), "T", {row_of({{"body", Value::text("red fox red")}}), row_of({{"body", Value::int64(5)}}),
                                     row_of({{"other", Value::text("fox")}})});
  ASSERT_TRUE(affected_one(run_one(ex(), "create fts index T by body")));
  const auto entries = all_entries_with_payload(tree("fts_t_body"));
  // Three words give two entries, since repeats of a term in one row share an entry: "fox" at
  // position 1, "red" at positions 0 and 2. A body that is a number, or no body at all, adds
  // nothing.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "fox");
  EXPECT_EQ(entries[0].row, rids[0]);
  EXPECT_EQ(decode_positions(entries[0].payload), (std::vector<uint16_t>{1}));
  EXPECT_EQ(entries[1].key, "red");
  EXPECT_EQ(decode_positions(entries[1].payload), (std::vector<uint16_t>{0, 2}));
  test::expect_indexes_match_rows(ex());
}

TEST_F(CreateIndexRows, UniqueOverDuplicatesSucceeds) {
  write_rows(ex(), "T", {row_of({{"a", Value::int64(1)}}), row_of({{"a", Value::int64(1)}})});
  // Duplicates already stored do not stop the statement: both rows are entered under the key for
  // 1, and the definition is marked unique all the same.
  ASSERT_TRUE(affected_one(run_one(ex(), "create unique index T by a")));
  EXPECT_EQ(count_eq(tree("idx_t_a"), encode_key(Value::int64(1))), 2u);
  EXPECT_TRUE(find_schema(ex(), "T")->indexes.at(0).unique);
  // The index keeps both rows, and the oracle names the shared key.
  const auto violations = test::index_oracle_violations(ex());
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_TRUE(violations[0].starts_with("T unique idx_t_a: rows")) << violations[0];
}

// Keys pass the index bound at 2,006 bytes: a 2,000-byte text is a key, one
// of 3,500 bytes (which the row also stores out of line) is refused.
TEST_F(CreateIndexRows, LongValuesAreIndexedByValueAndOversizedEntriesRefused) {
  const std::string long_text(2000, 'q');
  auto rids = write_rows(ex(), "T", {row_of({{"s", Value::text(long_text)}})});
  ASSERT_TRUE(affected_one(run_one(ex(), "create index T by s")));
  EXPECT_EQ(lookup_row_ids(tree("idx_t_s"), encode_key(Value::text(long_text))), (std::vector<RowId>{rids[0]}));

  ASSERT_TRUE(affected_one(run_one(ex(), "create schema U")));
  write_rows(ex(), "U", {row_of({{"s", Value::text("short")}}), row_of({{"s", Value::text(std::string(3500, 'w'))}})});
  // One row that fits does not save the statement. After the refusal there is no definition, no
  // tree under idx_u_s and no index log left behind.
  const StatementResult r = run_one(ex(), "create index U by s");
  // The message carries the length of the encoded key, not the 3,500 bytes of text, so the
  // expected length is taken from the encoder. The payload part is 0 because the index includes no
  // fields.
  const std::size_t key_len = encode_key(Value::text(std::string(3500, 'w'))).size();
  EXPECT_EQ(error_of(r), entry_too_large_message(key_len, 0));
  EXPECT_TRUE(find_schema(ex(), "U")->indexes.empty());
  EXPECT_FALSE(ex().index_map.at("U").contains("idx_u_s"));
  EXPECT_TRUE(ex().index_logs.empty());
  test::expect_indexes_match_rows(ex());
}

TEST_F(CreateIndexRows, CoveringValuesAreInPayloadsAndTheCache) {
  auto rids = write_rows(ex(), "T", {row_of({{"a", Value::int64(1)}, {"b", Value::text("x")}, {"z", Value::int64(9)}}),
                                     row_of({{"z", Value::int64(3)}})});
  // a is both the key and an included field, and is expected in the payload as well as in the key.
  // z is stored in the rows but not included, so the payload must not have it.
  ASSERT_TRUE(affected_one(run_one(ex(), "create index T by a include b, a")));
  const auto entries = all_entries_with_payload(tree("idx_t_a"));
  ASSERT_EQ(entries.size(), 2u);
  // The row without a or b carries a payload of no items and no cache entry.
  EXPECT_EQ(entries[0].row, rids[1]);
  // The length is given explicitly because a plain literal would end at its first zero byte.
  EXPECT_EQ(entries[0].payload, Bytes("\0\0", 2));
  EXPECT_TRUE(value_eq(*covering_find_field(entries[1].payload, "b"), Value::text("x")));
  EXPECT_TRUE(value_eq(*covering_find_field(entries[1].payload, "a"), Value::int64(1)));
  EXPECT_FALSE(covering_find_field(entries[1].payload, "z"));
  const CoveringRows& cached = ex().covering_cache.at("T").at("idx_t_a");
  ASSERT_EQ(cached.size(), 1u);
  const Row& values = cached.at(rids[0]);
  EXPECT_EQ(values.size(), 2u);
  EXPECT_TRUE(value_eq(values.at("b"), Value::text("x")));
  test::expect_indexes_match_rows(ex());
}

// Drops the scores, so that two searches are compared by their rows and the order of those rows.
std::vector<RowId> rows_of(const std::vector<ScoredRow>& scored) {
  std::vector<RowId> out;
  for (const ScoredRow& s : scored) out.push_back(s.row);
  return out;
}

std::vector<float> spread(int i, std::size_t dim) {
  std::vector<float> v(dim);
  for (std::size_t k = 0; k < dim; ++k) v[k] = static_cast<float>((i * 7 + static_cast<int>(k) * 3) % 11) + 0.5f * i;
  return v;
}

TEST_F(CreateIndexRows, OutOfLineVectorsAreSearchableAndReloadTheSame) {
  // Must agree with the [800] in the statement below. At 4 bytes a float, one vector takes 3,200
  // bytes.
  constexpr std::size_t kDim = 800;
  std::vector<Row> rows;
  for (int i = 0; i < 12; ++i) rows.push_back(row_of({{"emb", Value::vector(spread(i, kDim))}}));
  auto rids = write_rows(ex(), "T", rows);
  ASSERT_TRUE(affected_one(run_one(ex(), "create index T by emb vector [800] metric l2")));
  const VectorIndex& index = ex().vector_indexes.at("T").at("emb");
  EXPECT_EQ(index.vectors.size(), 12u);
  // The query is the very vector stored in row 5, so its l2 distance is 0 and rids[5] has to come
  // first.
  const auto query = spread(5, kDim);
  const auto found = rows_of(search_vector_index(index, query, 3));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), rids[5]);

  ExecutorVectorContext ctx(ex());
  // Loads the index once with each value of the flag and repeats the same query. The index is
  // looked up again after each load, because a load may replace the object that the earlier
  // reference names. Both results must match the index the statement built, in the same order.
  load_vector_indexes(ctx, false);
  const auto from_file = rows_of(search_vector_index(ex().vector_indexes.at("T").at("emb"), query, 3));
  load_vector_indexes(ctx, true);
  const auto rebuilt = rows_of(search_vector_index(ex().vector_indexes.at("T").at("emb"), query, 3));
  EXPECT_EQ(from_file, found);
  EXPECT_EQ(rebuilt, found);
  test::expect_indexes_match_rows(ex());
}

TEST_F(CreateIndexRows, BehindAFullTextFirstIndexEachRowIsIndexedOnce) {
  auto rids = write_rows(ex(), "T", {row_of({{"body", Value::text("one two three")}, {"n", Value::int64(1)}}),
                                     row_of({{"n", Value::int64(2)}})});
  // This index holds three terms for the first row and none for the second. If the next statement
  // took its rows from these entries, it would meet the first row three times and miss the second;
  // the expected result is one entry for each.
  ASSERT_TRUE(affected_one(run_one(ex(), "create fts index T by body")));
  ASSERT_TRUE(affected_one(run_one(ex(), "create index T by n")));
  const auto entries = all_entries(tree("idx_t_n"));
  EXPECT_EQ(entries, (std::vector<KeyRowId>{{encode_key(Value::int64(1)), rids[0]}, {encode_key(Value::int64(2)), rids[1]}}));
  test::expect_indexes_match_rows(ex());
}

TEST(IndexEntries, RulesPerIndexKind) {
  IndexDef btree{.name = "i", .fields = {"a", "b"}};
  const Row row = row_of({{"a", Value::int64(1)}, {"t", Value::text("Hi hi")}});
  auto e = index_entries_for_row(btree, row);
  ASSERT_TRUE(e);
  // Key parts follow the order of the index's fields, and the row has no b, so null takes its
  // place instead of the row being skipped.
  const Value key_values[] = {Value::int64(1), Value::null()};
  EXPECT_EQ(*e, (std::vector<RowEntry>{{encode_composite_key(key_values), ""}}));
  EXPECT_EQ(index_key_of_row({}, row), encode_composite_key({}));

  IndexDef fts{.name = "f", .fields = {"t"}, .fts = true};
  // "Hi hi" gives a single entry: terms are lowercased, and both occurrences fall under "hi".
  auto f = index_entries_for_row(fts, row);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].key, "hi");
  IndexDef fts_other{.name = "f", .fields = {"a"}, .fts = true};
  // A field that is not text gives an empty list, not an error.
  EXPECT_TRUE(index_entries_for_row(fts_other, row)->empty());
}

TEST(IndexEntries, FullTextTermsAreCutToFitOrLeftOut) {
  // 3000 repetitions of one short term: 6000 bytes of positions.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "ab ";
  auto entries = fts_entries_of_text(many);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entry_fits(entries[0].key.size(), entries[0].payload.size()));
  // A position takes two bytes, so one more would no longer fit: the list is cut at the greatest
  // length an entry can hold, not at some shorter one.
  EXPECT_FALSE(entry_fits(entries[0].key.size(), entries[0].payload.size() + 2));
  const auto positions = decode_positions(entries[0].payload);
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.front(), 0u);
  EXPECT_EQ(positions.back(), positions.size() - 1);  // the leading ones

  // A term too long for any entry is left out; the others stay.
  const std::string huge(5000, 'z');
  entries = fts_entries_of_text("small " + huge);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, "small");
}

}  // namespace
}  // namespace zok
