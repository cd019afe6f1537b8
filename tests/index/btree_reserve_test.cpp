/*
 * Reserves page ids for a tree from a real pool file and checks that a page-backed tree gets them
 * as index pages, with next_id moved past the last, while a tree in memory takes none and leaves
 * the file's length alone.
 */
#include "index/btree.h"

#include "buffer/pool.h"
#include "storage/page.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

TEST(BTreeReservePagesFromTheFile, TakesIndexPagesAndNeverPageOne) {
  test::TempDir dir;
  auto pool = BufferPool::open_buffer_pool(dir.file("r.zok"), 16, std::nullopt);
  ASSERT_TRUE(pool) << pool.error().message;
  const uint32_t pages_before = pool->file().page_count();

  BTree tree = new_btree();
  tree.page_backed = true;
  ASSERT_TRUE(reserve_page_ids(tree, *pool, 3));
  ASSERT_EQ(tree.free_ids.size(), 3u);
  for (uint32_t id : tree.free_ids) {
    // Page 1 must not be handed out as a node, and an id must lie inside the file as it stands
    // after the reservation.
    EXPECT_GE(id, 2u);
    EXPECT_LT(id, pool->file().page_count());
    auto image = pool->file().read_page(id);
    ASSERT_TRUE(image);
    EXPECT_EQ(static_cast<uint8_t>((*image)[kPageTypeOffset]), static_cast<uint8_t>(PageType::Index));
  }
  EXPECT_GT(pool->file().page_count(), pages_before);
  EXPECT_EQ(tree.next_id, tree.free_ids.back() + 1);

  BTree memory_tree = new_btree();
  const uint32_t pages = pool->file().page_count();
  ASSERT_TRUE(reserve_page_ids(memory_tree, *pool, 3));
  EXPECT_TRUE(memory_tree.free_ids.empty());
  EXPECT_EQ(pool->file().page_count(), pages);
}

}  // namespace
}  // namespace zok
