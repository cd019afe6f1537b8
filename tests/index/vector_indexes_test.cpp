/*
 * Checks how vector indexes are built from rows, saved to side files next to the database and
 * loaded again. FakeContext stands in for the executor: the functions under test read its
 * definitions and rows and change its index map in place. A build walks the rows, registers an
 * index and writes its file; a save writes what has changed since; a load takes the file or falls
 * back to a build. The tests tell these routes apart by vector counts, the dirty flag and the
 * files on disk.
 */
#include "index/vector_indexes.h"

#include "index/vann.h"
#include "index/vector_test_files.h"
#include "platform/file.h"
#include "support/temp_dir.h"
#include "types/bytes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zok {
namespace {

using Vec = std::vector<float>;

// Rows of one schema "docs" in memory, behind the executor's interface.
class FakeContext : public VectorIndexContext {
 public:
  explicit FakeContext(std::string db) : db_(std::move(db)) {}

  const std::string& database_path() const override { return db_; }
  std::vector<VectorIndexDefinition> vector_index_definitions() const override { return definitions; }
  bool for_each_index_build_row(std::string_view schema, const IndexBuildVisit& visit) override {
    // Counted before the schema check, so a walk that is refused counts too.
    ++walks;
    if (schema != "docs" || !schema_present) return false;
    for (const auto& [rid, row] : rows) {
      // An empty optional stands for a row that cannot be read; it is skipped and the walk still
      // succeeds.
      if (row) visit(rid, *row);
    }
    return true;
  }
  VectorIndexMap& vector_indexes() override { return map; }

  void add_row(RowId rid, Value body) {
    Row row;
    row.emplace("body", std::move(body));
    rows[rid] = std::move(row);
  }

  std::string db_;
  bool schema_present = true;
  int walks = 0;
  std::vector<VectorIndexDefinition> definitions;
  std::map<RowId, std::optional<Row>> rows;
  VectorIndexMap map;
};

// Row i has a fixed place, 20 to a page from page 10, so i 25 is page 11, slot 5. A second call
// with a larger count overwrites the earlier rows and adds the rest.
void fill(FakeContext& ctx, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) ctx.add_row(RowId{10 + i / 20, static_cast<uint16_t>(i % 20)}, Value::vector(Vec{1.0f * i, 2, 3}));
}

TEST(BuildVectorIndex, IndexesEveryReadableVectorAndWritesItsSideFile) {
  test::TempDir dir;
  FakeContext ctx(dir.file("shop.zok"));
  fill(ctx, 30);
  ctx.rows[RowId{1, 0}] = std::nullopt;  // unreadable
  ctx.add_row(RowId{1, 1}, Value::text("not a vector"));
  Row other;
  other.emplace("title", Value::vector(Vec{1, 2, 3}));
  ctx.rows[RowId{1, 2}] = other;  // no indexed field
  build_vector_index(ctx, "docs", "vec_docs_body", "body", 0, "L2");
  // One pass over the rows has to be enough, although the dimension is given as 0 and must be
  // learned from the vectors.
  EXPECT_EQ(ctx.walks, 1);
  ASSERT_TRUE(ctx.map.contains("docs") && ctx.map["docs"].contains("body"));
  const VectorIndex& index = ctx.map["docs"].at("body");
  EXPECT_EQ(index.index_name, "vec_docs_body");
  EXPECT_EQ(index.metric, Metric::L2);
  EXPECT_EQ(index.dim, 3u);
  // Of 33 rows only the 30 from fill count: the unreadable one, the text and the row without the
  // field are passed over without failing the build.
  EXPECT_EQ(index.vectors.size(), 30u);
  EXPECT_FALSE(index.dirty);
  const std::string path = dir.file("shop.docs.vec_docs_body.vann");
  EXPECT_EQ(index.path, path);
  EXPECT_EQ(read_vann(path).value().nodes.size(), 30u);

  // An unknown metric name means cosine.
  build_vector_index(ctx, "docs", "vec_docs_body", "body", 0, "nonsense");
  // The entry is looked up again because the second build replaces what the first one registered.
  EXPECT_EQ(ctx.map["docs"].at("body").metric, Metric::Cosine);

  ctx.map.clear();
  ctx.schema_present = false;
  build_vector_index(ctx, "docs", "vec_docs_body", "body", 0, "L2");
  // A refused walk leaves the map without even an empty entry for the schema.
  EXPECT_TRUE(ctx.map.empty());
}

TEST(BuildVectorIndex, AFailedWriteStillRegistersTheIndexDirty) {
  test::TempDir dir;
  // The directory is not there, so the side file cannot be created.
  FakeContext ctx(dir.file("missing/shop.zok"));
  fill(ctx, 3);
  build_vector_index(ctx, "docs", "vec_docs_body", "body", 3, "cos");
  const VectorIndex& index = ctx.map["docs"].at("body");
  EXPECT_TRUE(index.dirty);
  EXPECT_FALSE(index.path.has_value());
  // The index is still dirty, so the save tries the write again and reports the failure that the
  // build only left in the flag.
  EXPECT_FALSE(save_vector_indexes(ctx).has_value());
}

TEST(SaveVectorIndexes, WritesOnlyIndexesWithVectorsThatChanged) {
  test::TempDir dir;
  FakeContext ctx(dir.file("shop.zok"));
  ctx.map["docs"].insert_or_assign("body", new_vector_index("body", "vec_docs_body", 2, Metric::L2));
  ctx.map["docs"].insert_or_assign("empty", new_vector_index("empty", "vec_docs_empty", 2, Metric::L2));
  add_vector(ctx.map["docs"].at("body"), RowId{1, 1}, {1, 2});
  ASSERT_TRUE(save_vector_indexes(ctx).has_value());
  const std::string body = dir.file("shop.docs.vec_docs_body.vann");
  EXPECT_TRUE(file_exists(body));
  EXPECT_FALSE(file_exists(dir.file("shop.docs.vec_docs_empty.vann")));
  EXPECT_FALSE(ctx.map["docs"].at("body").dirty);

  // Unchanged: not rewritten (a removed file stays removed).
  ASSERT_TRUE(remove_file(body).has_value());
  ASSERT_TRUE(save_vector_indexes(ctx).has_value());
  EXPECT_FALSE(file_exists(body));
  add_vector(ctx.map["docs"].at("body"), RowId{1, 2}, {3, 4});
  ASSERT_TRUE(save_vector_indexes(ctx).has_value());
  // The file is written whole: it holds the earlier vector as well as the new one.
  EXPECT_EQ(read_vann(body).value().nodes.size(), 2u);
}

TEST(LoadVectorIndexes, TakesSideFilesAndRebuildsWhatCannotBeRead) {
  test::TempDir dir;
  FakeContext ctx(dir.file("shop.zok"));
  ctx.definitions = {{"docs", "vec_docs_body", "body", 3, "dot"}};
  fill(ctx, 20);
  build_vector_index(ctx, "docs", "vec_docs_body", "body", 3, "dot");
  const std::string path = dir.file("shop.docs.vec_docs_body.vann");
  // Rows written after the last save are not in its file.
  fill(ctx, 25);

  struct Case {
    const char* what;
    std::string file_bytes;
    bool rebuild_all;
    std::size_t vectors;
  };
  // The file holds 20 vectors and the rows now number 25, so the count after a load tells whether
  // the file was taken or the index rebuilt.
  const std::string good = test::read_file_bytes(path);
  std::string count_beyond = good;
  // Claims 1000 records where the file has 20. The four bytes end at offset 19, so the 19-byte
  // case below stops right after the count.
  store_u32(count_beyond.data() + 15, 1000);
  const Case kCases[] = {
      {"side file as saved", good, false, 20},
      {"forced rebuild after recovery", good, true, 25},
      {"19 bytes", good.substr(0, 19), false, 25},
      {"bad magic", "XOKVANN1" + good.substr(8), false, 25},
      {"count beyond the file", count_beyond, false, 25},
      {"record past the end", good.substr(0, good.size() - 1), false, 25},
  };
  for (const auto& c : kCases) {
    // Each case writes its own bytes first, because a rebuild in the case before has replaced the
    // file.
    ASSERT_NO_FATAL_FAILURE(test::write_file_bytes(path, c.file_bytes)) << c.what;
    // No definition names this index, so a load that only added to the map would leave it behind.
    ctx.map["stale"].insert_or_assign("x", new_vector_index("x", "vec_stale_x", 1, Metric::L2));
    load_vector_indexes(ctx, c.rebuild_all);
    EXPECT_FALSE(ctx.map.contains("stale")) << c.what;
    ASSERT_TRUE(ctx.map["docs"].contains("body")) << c.what;
    const VectorIndex& index = ctx.map["docs"].at("body");
    EXPECT_EQ(index.vectors.size(), c.vectors) << c.what;
    EXPECT_EQ(index.metric, Metric::DotProduct) << c.what;
    EXPECT_EQ(index.index_name, "vec_docs_body") << c.what;
    // A rebuild writes a readable file again.
    EXPECT_EQ(read_vann(path).value().nodes.size(), c.vectors) << c.what;
  }
  // A missing file is handled like an unreadable one: a rebuild from all 25 rows, and a new file.
  ASSERT_TRUE(remove_file(path).has_value());
  load_vector_indexes(ctx, false);
  EXPECT_EQ(ctx.map["docs"].at("body").vectors.size(), 25u);
  EXPECT_TRUE(file_exists(path));
}

}  // namespace
}  // namespace zok
