// Readers of persisted index pages only try the pool mutex; when it is held
// they answer from the in-memory tree instead, and both answers agree.
#include "index/btree.h"
#include "index/paged_read.h"
#include "index/persist.h"
#include "support/temp_dir.h"
#include "tx/manager.h"
#include "types/key.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zok {
namespace {

std::vector<RowId> lookup(TransactionManager& tm, const BTree& tree, uint32_t root, BytesView key,
                          bool* used_pages) {
  if (auto pool = tm.try_lock_pool()) {
    *used_pages = true;
    return lookup_eq_paged(**pool, root, key).value();
  } else {
    EXPECT_EQ(pool.error().kind, ErrorKind::WouldBlock);
    EXPECT_EQ(pool.error().message, "transaction manager busy");
  }
  *used_pages = false;
  return lookup_row_ids(tree, key);
}

TEST(PagedReadFallback, BusyPoolFallsBackToTheTreeWithTheSameAnswer) {
  test::TempDir dir;
  auto tm = TransactionManager::create_for_tests(dir.path() + "/fallback.zok", std::nullopt).value();
  BTree tree = new_btree();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(btree_insert(tree, encode_key(Value::int64(i % 50)), 10 + i, static_cast<uint16_t>(i), ""));
  }
  uint32_t root = 0;
  {
    auto pool = tm->lock_pool();
    std::vector<PageImage> images;
    root = persist_btree(*pool, tree, 0, true, images).value();
    for (const auto& [page, image] : images) ASSERT_TRUE(pool->install_index_page(page, image));
  }
  const Bytes key = encode_key(Value::int64(7));

  bool used_pages = false;
  const auto paged = lookup(*tm, tree, root, key, &used_pages);
  EXPECT_TRUE(used_pages);
  ASSERT_EQ(paged.size(), 10u);

  // Another thread holds the pool mutex: the reader must not wait for it.
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    auto pool = tm->lock_pool();
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  const auto fallback = lookup(*tm, tree, root, key, &used_pages);
  release.set_value();
  holder.join();
  EXPECT_FALSE(used_pages);
  EXPECT_EQ(fallback, paged);
}

}  // namespace
}  // namespace zok
