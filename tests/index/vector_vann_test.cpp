/*
 * Checks how a vector index's graph is written to a side file and brought back. The tests start
 * from the byte layout of a hand-made graph, then go up to whole indexes that are filled, saved,
 * loaded into a second index and compared or searched. Damaged input is made by patching or
 * cutting valid bytes at fixed offsets, so those tests depend on the layout pinned by the
 * exact-bytes test. Around the file itself they follow the index's own state: the dirty flag, the
 * remembered path and the retired flag, which change on a successful save and must stay put when a
 * save or load fails.
 */
#include "index/vann.h"

#include "index/vector_test_files.h"
#include "platform/file.h"
#include "storage/cipher.h"
#include "support/temp_dir.h"
#include "types/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zok {
namespace {

using Vec = std::vector<float>;

using test::read_file_bytes;
using test::write_file_bytes;

TEST(VannPath, KeepsTheDirectoryAndFallsBackToTheDbStem) {
  struct Case {
    std::string db;
    std::string expected;
  };
  // The result is the directory, the stem, the table name, the index name and ".vann". Only the
  // last extension is dropped, so "archive.tar.zok" keeps "archive.tar", and a leading dot is part
  // of the stem, so ".hidden" stays whole. Where no usable stem is left, as with "..", bytes that
  // are not UTF-8 or an empty path, the stem becomes "db"; an empty directory from "" or "/"
  // becomes ".".
  const Case kCases[] = {
      {"data/shop.zok", "data/shop.docs.vec_docs_body.vann"},
      {"shop.zok", "shop.docs.vec_docs_body.vann"},
      {"/var/lib/shop.zok", "/var/lib/shop.docs.vec_docs_body.vann"},
      {"/shop.zok", "/shop.docs.vec_docs_body.vann"},
      {"data/archive.tar.zok", "data/archive.tar.docs.vec_docs_body.vann"},
      {"data/shop", "data/shop.docs.vec_docs_body.vann"},
      {"data/.hidden", "data/.hidden.docs.vec_docs_body.vann"},
      {"data/shop.zok/", "data/shop.docs.vec_docs_body.vann"},
      {"data/..", "data/db.docs.vec_docs_body.vann"},
      {"data/\xFF\xFE.zok", "data/db.docs.vec_docs_body.vann"},
      {"", "./db.docs.vec_docs_body.vann"},
      {"/", "./db.docs.vec_docs_body.vann"},
  };
  for (const auto& c : kCases) EXPECT_EQ(vann_path(c.db, "docs", "vec_docs_body"), c.expected) << c.db;
}

// A two-node L2 graph of dim 2: its bytes written out by hand.
TEST(Vann, WritesTheExactHeaderAndRecordBytes) {
  test::TempDir dir;
  SavedGraph g;
  g.dim = 2;
  g.m = 16;
  g.metric = Metric::L2;
  // The first node has nothing to link to, so its list is empty at this point.
  saved_graph_insert_linked(g, {1.0f, -2.0f}, RowId{7, 3}, {});
  // Linking node 1 to node 0 also adds 1 to node 0's list, which is why both records below carry
  // one neighbour. The row numbers have distinct bytes so that a wrong byte order would show.
  saved_graph_insert_linked(g, {0.5f, 0.0f}, RowId{0x01020304, 0x0506}, std::vector<uint32_t>{0});
  ASSERT_FALSE(g.file_synced);
  const std::string path = dir.file("fixture.vann");
  ASSERT_TRUE(write_vann(g, path).has_value());
  EXPECT_TRUE(g.file_synced);
  // The header takes 8 + 4 + 1 + 2 + 4 + 1 = 20 bytes, which puts dim at offset 8, the metric at
  // 12, m at 13 and the count at 15. A record takes 8 bytes of row, 4 per component, 2 for the
  // list length and 4 per neighbour: here 8 + 8 + 2 + 4 = 22, so the file is 20 + 2 * 22 = 64
  // bytes. The explicit lengths are needed because the literals contain zero bytes.
  const std::string expected = std::string("ZOKVANN1", 8) +
                               std::string("\x02\x00\x00\x00", 4) +  // dim
                               std::string("\x01", 1) +              // metric L2
                               std::string("\x10\x00", 2) +          // m
                               std::string("\x02\x00\x00\x00", 4) +  // count
                               std::string("\x00", 1) +              // reserved
                               // node 0: row (7, 3), [1, -2], list [1]
                               std::string("\x07\x00\x00\x00\x03\x00\x00\x00", 8) +
                               std::string("\x00\x00\x80\x3F\x00\x00\x00\xC0", 8) + std::string("\x01\x00", 2) +
                               std::string("\x01\x00\x00\x00", 4) +
                               // node 1: row (0x01020304, 0x0506), [0.5, 0], list [0]
                               std::string("\x04\x03\x02\x01\x06\x05\x00\x00", 8) +
                               std::string("\x00\x00\x00\x3F\x00\x00\x00\x00", 8) + std::string("\x01\x00", 2) +
                               std::string("\x00\x00\x00\x00", 4);
  EXPECT_EQ(read_file_bytes(path), expected);
  const auto back = read_vann(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->nodes, g.nodes);
  EXPECT_EQ(back->neighbours, g.neighbours);
  EXPECT_EQ(back->dim, 2u);
  EXPECT_EQ(back->m, 16u);
  EXPECT_EQ(back->metric, Metric::L2);
  EXPECT_TRUE(back->file_synced);
}

// Builds five nodes of dimension 3, each linked to all earlier ones. The last node is given four
// neighbours, so the file ends in a 2-byte list length and 16 bytes of links; the damage test
// counts back from the end on that basis.
std::string valid_file_bytes() {
  SavedGraph g;
  g.dim = 3;
  g.m = 16;
  for (uint32_t i = 0; i < 5; ++i) {
    std::vector<uint32_t> given;
    for (uint32_t j = 0; j < i; ++j) given.push_back(j);
    saved_graph_insert_linked(g, {1.0f * i, 2, 3}, RowId{i, 0}, given);
  }
  return encode_vann(g).value();
}

TEST(Vann, RejectsDamagedFilesWithoutCrashing) {
  test::TempDir dir;
  const std::string good = valid_file_bytes();
  std::string huge_count = good;
  // Offset 15 holds the node count and offset 8, patched below, the dimension. Both huge values
  // must be refused from the file size with the same message, before records are read.
  store_u32(huge_count.data() + 15, 0xFFFFFFFFu);
  std::string huge_dim = good;
  store_u32(huge_dim.data() + 8, 0xFFFFFFFFu);
  std::string one_more = good;
  // Six is only one too many, so it passes the size check and fails when the sixth record is read.
  store_u32(one_more.data() + 15, 6);
  std::string long_list = good;
  // The last record's list length, pointing past the end.
  store_u16(long_list.data() + good.size() - 4 * 4 - 2, 9);
  // Nodes are numbered 0 to 4, so a last link of 5 is the smallest value out of range.
  std::string bad_link = good;
  store_u32(bad_link.data() + good.size() - 4, 5);
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // A file of 19 bytes is one short of the header, and it is reported as bad magic even though its
  // first eight bytes are right. The message tells which check fired, so a case that fails for
  // another reason than the intended one is caught.
  const Case kCases[] = {
      {"19 bytes", good.substr(0, 19), "bad vann magic"},
      {"empty", "", "bad vann magic"},
      {"bad magic", "ZOKVANN2" + good.substr(8), "bad vann magic"},
      {"count beyond the file", huge_count, "vann count exceeds file size"},
      {"dim beyond the file", huge_dim, "vann count exceeds file size"},
      {"one record more than present", one_more, "vann record past end of file"},
      {"record cut short", good.substr(0, good.size() - 3), "vann record past end of file"},
      {"list past the end", long_list, "vann record past end of file"},
      {"link to no node", bad_link, "vann neighbour out of range"},
  };
  for (const auto& c : kCases) {
    // The same path is reused for each case; the helper truncates on open, so no tail of a longer
    // earlier case is left behind.
    const std::string path = dir.file("damaged.vann");
    write_file_bytes(path, c.bytes);
    const auto r = read_vann(path);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
  EXPECT_FALSE(read_vann(dir.file("missing.vann")).has_value());
  std::string seven = good;
  // Byte 12 is the metric. An unknown value is not damage: it reads as Cosine.
  seven[12] = 7;
  write_file_bytes(dir.file("seven.vann"), seven);
  EXPECT_EQ(read_vann(dir.file("seven.vann")).value().metric, Metric::Cosine);
}

TEST(Vann, SaveAndReloadKeepNodesOrderAndNeighbourLists) {
  test::TempDir dir;
  // The fixed seed gives the same vectors on each run with the same library.
  std::mt19937 rng(6);
  std::normal_distribution<float> d;
  VectorIndex index = new_vector_index("body", "vec_docs_body", 8, Metric::DotProduct);
  for (uint32_t i = 0; i < 700; ++i) {
    Vec v(8);
    for (float& x : v) x = d(rng);
    // Ten slots per page number give 700 distinct rows, (0, 0) to (69, 9), so no add replaces an
    // earlier vector.
    add_vector(index, RowId{i / 10, static_cast<uint16_t>(i % 10)}, v);
  }
  const std::string path = dir.file("shop.docs.vec_docs_body.vann");
  ASSERT_TRUE(save_vector_index(index, path).has_value());
  EXPECT_FALSE(index.dirty);
  EXPECT_EQ(index.path, path);
  EXPECT_TRUE(index.saved.file_synced);

  // Created with another metric on purpose: the metric in the file must win over the one given
  // here.
  VectorIndex loaded = new_vector_index("body", "vec_docs_body", 8, Metric::Cosine);
  ASSERT_TRUE(load_vector_index(loaded, path).has_value());
  EXPECT_EQ(loaded.metric, Metric::DotProduct);
  EXPECT_EQ(loaded.dim, 8u);
  EXPECT_FALSE(loaded.dirty);
  EXPECT_EQ(loaded.path, path);
  EXPECT_EQ(loaded.vectors, index.vectors);
  ASSERT_EQ(loaded.live.size(), index.live.size());
  // Nodes are compared by position, not by row, because neighbour lists hold positions and would
  // point at other nodes if the order changed.
  for (std::size_t i = 0; i < index.live.size(); ++i) {
    EXPECT_EQ(loaded.live.row(i), index.live.row(i));
    ASSERT_TRUE(std::equal(loaded.live.vector(i).begin(), loaded.live.vector(i).end(), index.live.vector(i).begin()));
    const auto a = loaded.live.neighbours(i), b = index.live.neighbours(i);
    ASSERT_EQ(std::vector<uint32_t>(a.begin(), a.end()), std::vector<uint32_t>(b.begin(), b.end())) << i;
    // The loaded index holds the lists twice, in its live graph and in its saved one, and both
    // must match the source.
    EXPECT_EQ(loaded.saved.neighbours[i], std::vector<uint32_t>(b.begin(), b.end()));
  }
  // With equal graphs the search must give the same rows in the same order, not just similar ones.
  const Vec q(8, 0.25f);
  const auto r1 = search_vector_index(index, q, 10), r2 = search_vector_index(loaded, q, 10);
  ASSERT_EQ(r1.size(), r2.size());
  for (std::size_t i = 0; i < r1.size(); ++i) EXPECT_EQ(r1[i].row, r2[i].row);

  // A failed save keeps the index dirty and its path as it was.
  add_vector(index, RowId{999, 0}, Vec(8, 1.0f));
  ASSERT_FALSE(save_vector_index(index, dir.file("no/such/dir.vann")).has_value());
  EXPECT_TRUE(index.dirty);
  EXPECT_EQ(index.path, path);
}

// An index that has not fixed its dimension is written with dim 0 and, read
// back, still takes the dimension of its first vector; one created with a
// dimension keeps it.
TEST(Vann, AnEmptyIndexKeepsItsDimensionOpenAcrossASave) {
  test::TempDir dir;
  const std::string path = dir.file("empty.vann");
  VectorIndex open_dim = new_vector_index("f", "vec_s_f", 0, Metric::L2);
  ASSERT_TRUE(save_vector_index(open_dim, path).has_value());
  const std::string bytes = read_file_bytes(path);
  // With no nodes the file is the header alone.
  ASSERT_EQ(bytes.size(), kVannHeaderSize);
  EXPECT_EQ(load_u32(bytes.data() + 8), 0u);
  EXPECT_EQ(load_u32(bytes.data() + 15), 0u);

  // The different metric shows that even an empty file passes on its own: L2 replaces Cosine.
  VectorIndex reloaded = new_vector_index("f", "vec_s_f", 0, Metric::Cosine);
  ASSERT_TRUE(load_vector_index(reloaded, path).has_value());
  EXPECT_EQ(reloaded.dim, 0u);
  EXPECT_EQ(reloaded.metric, Metric::L2);
  add_vector(reloaded, RowId{1, 1}, {1, 2, 3, 4});
  EXPECT_EQ(reloaded.dim, 4u);
  EXPECT_EQ(search_vector_index(reloaded, Vec{1, 2, 3, 4}, 1).size(), 1u);

  // The file's dim 0 means undecided and must not overwrite the 5 set here. The add of four
  // components then does not fit and is dropped without being stored.
  VectorIndex defined = new_vector_index("f", "vec_s_f", 5, Metric::Cosine);
  ASSERT_TRUE(load_vector_index(defined, path).has_value());
  EXPECT_EQ(defined.dim, 5u);
  add_vector(defined, RowId{1, 1}, {1, 2, 3, 4});
  EXPECT_TRUE(defined.vectors.empty());
}

TEST(Vann, AFailedLoadLeavesTheIndexUnchanged) {
  test::TempDir dir;
  VectorIndex index = new_vector_index("f", "vec_s_f", 2, Metric::L2);
  add_vector(index, RowId{1, 0}, {1, 2});
  // The magic is right but the header is cut off after it, so the load fails on content and not on
  // a missing file.
  write_file_bytes(dir.file("bad.vann"), "ZOKVANN1");
  ASSERT_FALSE(load_vector_index(index, dir.file("bad.vann")).has_value());
  EXPECT_EQ(index.vectors.size(), 1u);
  EXPECT_EQ(index.live.size(), 1u);
  // The add made the index dirty and it has never been saved, so the flag must still be set and
  // the path still empty.
  EXPECT_TRUE(index.dirty);
  EXPECT_FALSE(index.path.has_value());
}

// The live graph keeps nodes of taken-back adds and of replaced vectors;
// the file holds what the index holds, one node per row, so a reload does
// not bring an aborted vector back.
TEST(Vann, ASaveWritesOnlyTheVectorsTheIndexHolds) {
  test::TempDir dir;
  VectorIndex index = new_vector_index("f", "vec_s_f", 2, Metric::L2);
  for (uint16_t slot = 0; slot < 40; ++slot) add_vector(index, RowId{2, slot}, {float(slot), 1});
  // With no earlier vector to go back to, the row disappears, leaving 39 of the 40.
  remove_vector(index, RowId{2, 3}, std::nullopt);                           // an aborted add
  add_vector(index, RowId{2, 4}, {100, 100});                                 // an update...
  // The third argument is the vector to put back, so row (2, 4) ends at (4, 1) again and not at
  // (100, 100).
  remove_vector(index, RowId{2, 4}, std::vector<float>{4, 1});                // ...taken back
  add_vector(index, RowId{2, 5}, {-5, -5});                                   // a kept update
  const std::string path = dir.file("s.vec_s_f.vann");
  ASSERT_TRUE(save_vector_index(index, path).has_value());
  VectorIndex loaded = new_vector_index("f", "vec_s_f", 2, Metric::L2);
  ASSERT_TRUE(load_vector_index(loaded, path).has_value());
  EXPECT_EQ(loaded.vectors, index.vectors);
  // One node for each of the 39 held vectors: superseded nodes must not reach the file.
  EXPECT_EQ(loaded.live.size(), index.vectors.size());
  for (const auto& [row, v] : index.vectors) {
    // The held vectors are all different, so the nearest hit for each one must be its own row. A
    // stale node or a row tied to the wrong vector would show here.
    const auto found = search_vector_index(loaded, v, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].row, row);
  }
  // A successful save leaves no temporary file next to the target.
  EXPECT_FALSE(file_exists(path + ".tmp"));
}

// Sealed with a key: one frame of the log's form; without the key, with
// another key or with anything but exactly one frame the file is damaged.
TEST(Vann, ASealedFileOpensOnlyWithItsKeyAndOnlyWhole) {
  test::TempDir dir;
  const auto key = parse_key_hex(std::string(64, '7'));
  const auto other = parse_key_hex(std::string(64, '8'));
  // Both keys are dereferenced below, so a failed parse has to stop the test here.
  ASSERT_TRUE(key && other);
  VectorIndex index = new_vector_index("f", "vec_s_f", 3, Metric::Cosine);
  add_vector(index, RowId{3, 1}, {1.25f, -7.5f, 3.0f});
  const std::string path = dir.file("s.vec_s_f.vann");
  ASSERT_TRUE(save_vector_index(index, path, &*key).has_value());
  const std::string bytes = read_file_bytes(path);
  EXPECT_EQ(bytes.substr(0, kWalFrameMagic.size()), kWalFrameMagic);
  const float v[3] = {1.25f, -7.5f, 3.0f};
  // The raw float bytes, which a plain file would contain as they are, must not appear in the
  // sealed one.
  EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(v), sizeof v)), std::string::npos);
  ASSERT_TRUE(read_vann(path, &*key).has_value());
  EXPECT_EQ(read_vann(path, &*key)->nodes.size(), 1u);
  EXPECT_FALSE(read_vann(path, nullptr).has_value());
  EXPECT_FALSE(read_vann(path, &*other).has_value());
  // One byte too many and one too few are both refused even with the right key.
  write_file_bytes(path, bytes + "x");
  EXPECT_FALSE(read_vann(path, &*key).has_value());
  write_file_bytes(path, bytes.substr(0, bytes.size() - 1));
  EXPECT_FALSE(read_vann(path, &*key).has_value());
  // Giving a key also demands a sealed file: a valid plain file is refused rather than read as it
  // is.
  ASSERT_TRUE(save_vector_index(index, path, nullptr).has_value());  // a plain file is no frame
  EXPECT_FALSE(read_vann(path, &*key).has_value());
}

// The first change removes the file, and only the first: later changes
// until the next save or load cost nothing.
TEST(Vann, RetiringRemovesTheFileOnceUntilTheNextSave) {
  test::TempDir dir;
  VectorIndex index = new_vector_index("f", "vec_s_f", 2, Metric::L2);
  const std::string path = dir.file("s.vec_s_f.vann");
  ASSERT_TRUE(retire_side_file(index, path).has_value());  // none there: no error
  EXPECT_TRUE(index.side_file_retired);
  add_vector(index, RowId{2, 0}, {1, 2});
  ASSERT_TRUE(save_vector_index(index, path).has_value());
  EXPECT_FALSE(index.side_file_retired);
  ASSERT_TRUE(retire_side_file(index, path).has_value());
  EXPECT_FALSE(file_exists(path));
  // Puts a file back behind the index's back. The second retire must not touch it, which shows
  // that the flag decides and not a look at the disk.
  write_file_bytes(path, "later");
  ASSERT_TRUE(retire_side_file(index, path).has_value());
  EXPECT_TRUE(file_exists(path));  // already retired: left alone
  VectorIndex loaded = new_vector_index("f", "vec_s_f", 2, Metric::L2);
  // Saving overwrites the stray content and clears the flag, so the load below finds a valid file.
  ASSERT_TRUE(save_vector_index(index, path).has_value());
  ASSERT_TRUE(load_vector_index(loaded, path).has_value());
  EXPECT_FALSE(loaded.side_file_retired);
}

}  // namespace
}  // namespace zok
