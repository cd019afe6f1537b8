/*
 * Checks the cache of covered column values that hangs off the executor, the test of whether an
 * index can answer for a set of fields, and the rebuilding of a row from an index entry. The cache
 * is nested: schema name, then index name, then RowId, leading to a small row of field values. The
 * cache tests fill it through covering_cache_put and then read ex.covering_cache directly, so they
 * depend on that nesting. Each of them builds its own ExecutorDb and so starts with an empty
 * cache. The other two tests need no database and work on index definitions, keys and payloads
 * alone.
 */
#include "engine/access/covering.h"

#include "index/covering_payload.h"
#include "support/executor_db.h"
#include "support/row_of.h"
#include "types/key.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

using test::row_of;

TEST(CoveringCachePut, StoresIncludeAndKeyValuesAndNeverAnEmptyMap) {
  test::ExecutorDb db;
  Executor& ex = db.ex();
  // "a" is both key and include field, yet it must be stored once: the row's a and b give a map of
  // size 2, and z, which the index does not name, is dropped.
  const IndexDef covering{.name = "idx_t_a", .fields = {"a"}, .include = {"b", "a"}};
  const IndexDef plain{.name = "idx_t_c", .fields = {"c"}};
  const IndexDef fts{.name = "fts_t_a", .fields = {"a"}, .include = {"b"}, .fts = true};
  const Row row = row_of({{"a", Value::int64(1)}, {"b", Value::text("x")}, {"z", Value::int64(5)}});

  covering_cache_put(ex, "T", plain, row, RowId{3, 0});
  covering_cache_put(ex, "T", fts, row, RowId{3, 0});
  // The index qualifies here, but the row holds only z, so there is nothing to store. The check
  // below also requires that no empty "T" level is left behind.
  covering_cache_put(ex, "T", covering, row_of({{"z", Value::int64(1)}}), RowId{3, 1});
  EXPECT_TRUE(ex.covering_cache.empty());

  covering_cache_put(ex, "T", covering, row, RowId{3, 0});
  const Row& stored = ex.covering_cache.at("T").at("idx_t_a").at(RowId{3, 0});
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_TRUE(value_eq(stored.at("a"), Value::int64(1)));
  EXPECT_TRUE(value_eq(stored.at("b"), Value::text("x")));

  // A later row replaces the earlier map of its RowId.
  covering_cache_put(ex, "T", covering, row_of({{"b", Value::text("y")}}), RowId{3, 0});
  // Size 1 shows replacement, not merging: the second row has only b, so the a stored before must
  // be gone.
  EXPECT_EQ(ex.covering_cache.at("T").at("idx_t_a").at(RowId{3, 0}).size(), 1u);
}

TEST(CoveringCacheRemove, TakesTheRowOutOfEveryIndexOfItsSchemaOnly) {
  test::ExecutorDb db;
  Executor& ex = db.ex();
  const IndexDef a{.name = "idx_t_a", .fields = {"a"}, .include = {"b"}};
  const IndexDef c{.name = "idx_t_c", .fields = {"c"}, .include = {"b"}};
  const Row row = row_of({{"a", Value::int64(1)}, {"b", Value::text("x")}, {"c", Value::int64(2)}});
  covering_cache_put(ex, "T", a, row, RowId{3, 0});
  covering_cache_put(ex, "T", c, row, RowId{3, 0});
  covering_cache_put(ex, "T", a, row, RowId{3, 1});
  // Same index name and RowId as the first put, so only the schema name keeps this entry apart
  // from the one removed below.
  covering_cache_put(ex, "U", a, row, RowId{3, 0});

  covering_cache_remove(ex, "T", RowId{3, 0});
  // Removing from an unknown schema must not create an entry for it as a side effect of the
  // lookup.
  covering_cache_remove(ex, "Missing", RowId{3, 0});
  EXPECT_FALSE(ex.covering_cache.contains("Missing"));
  const auto& t = ex.covering_cache.at("T");
  EXPECT_EQ(t.at("idx_t_a").size(), 1u);
  EXPECT_TRUE(t.at("idx_t_a").contains(RowId{3, 1}));
  // An index map that became empty stays.
  ASSERT_TRUE(t.contains("idx_t_c"));
  EXPECT_TRUE(t.at("idx_t_c").empty());
  EXPECT_TRUE(ex.covering_cache.at("U").at("idx_t_a").contains(RowId{3, 0}));
}

TEST(IndexCoversFields, EveryNameMustBeAnIncludeOrKeyField) {
  const IndexDef index{.name = "idx_t_a", .fields = {"a", "b"}, .include = {"c"}};
  using Names = std::vector<std::string>;
  // With no names asked for, no name can fail, so the answer is true.
  EXPECT_TRUE(index_covers_fields(index, Names{}));
  EXPECT_TRUE(index_covers_fields(index, Names{"c", "a", "b"}));
  EXPECT_FALSE(index_covers_fields(index, Names{"a", "d"}));
  // Names are compared exactly: neither a different case nor a trailing space matches.
  EXPECT_FALSE(index_covers_fields(index, Names{"A"}));
  EXPECT_FALSE(index_covers_fields(index, Names{"c "}));
}

TEST(RowFromIndexEntry, KeyThenTheFilterFieldsThePayloadHolds) {
  Row stored = row_of({{"b", Value::text("x")}, {"c", Value::float64(1.5)}, {"a", Value::int64(4)}});
  const auto payload = build_covering_payload(std::vector<std::string>{"b", "c"}, std::vector<std::string>{"a"},
                                              false, stored);
  ASSERT_TRUE(payload);
  const Bytes key = encode_key(Value::int64(4));

  // Without a filter: the key field alone.
  Row plain = row_from_index_entry("a", key, *payload);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(value_eq(plain.at("a"), Value::int64(4)));

  // A filter adds the fields it reads that the payload holds, not others.
  const FilterExpr filter = FilterExpr::make_and(
      FilterExpr::clause(FilterClause{"b", CmpOp::Eq, Literal::text("x")}),
      FilterExpr::make_or(FilterExpr::clause(FilterClause{"z", CmpOp::Eq, Literal::integer(1)}),
                          FilterExpr::clause(FilterClause{"a", CmpOp::Gt, Literal::integer(1)})));
  Row filtered = row_from_index_entry("a", key, *payload, &filter);
  // The two fields are a from the key and b from the payload. The payload also holds c, but the
  // filter does not read it; the filter reads z, but the payload lacks it.
  EXPECT_EQ(filtered.size(), 2u);
  EXPECT_TRUE(value_eq(filtered.at("b"), Value::text("x")));
  EXPECT_FALSE(filtered.contains("c"));
  EXPECT_FALSE(filtered.contains("z"));

  // An 8-byte key of a Float64 field: by its declared type it is a Float64,
  // without one it reads as an Int64.
  const Bytes float_key = encode_key(Value::float64(1.5));
  EXPECT_TRUE(value_eq(row_from_index_entry("c", float_key, "", nullptr, ValueTag::Float64).at("c"),
                       Value::float64(1.5)));
  EXPECT_EQ(row_from_index_entry("c", float_key, "").at("c").tag(), ValueTag::Int64);
  // A key that does not decode leaves the key field out.
  EXPECT_TRUE(row_from_index_entry("a", Bytes("\x05", 1), "").empty());
  // Declaring the type does not rescue a one-byte key: the field is still left out.
  EXPECT_TRUE(row_from_index_entry("a", Bytes("\x05", 1), "", nullptr, ValueTag::Int64).empty());
}

}  // namespace
}  // namespace zok
