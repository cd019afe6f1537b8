// A database file with a buffer pool for the index page tests, and the
// writing of persisted images as the executor does it (straight through the
// pool here; the logged write is the transaction manager's).
#pragma once

#include "../buffer/pool_test_util.h"
#include "buffer/pool.h"
#include "covering_payload_util.h"
#include "index/btree.h"
#include "index/persist.h"
#include "storage/page.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zok::test {

inline constexpr uint8_t kCatalogType = static_cast<uint8_t>(PageType::Catalog);

class PagedFile {
 public:
  explicit PagedFile(std::size_t frames = 64) : frames_(frames) {
    reopen();
    // Page 1 is the first catalog page of every database.
    auto catalog = pool_->file().allocate_page(kCatalogType);
    EXPECT_TRUE(catalog && *catalog == 1);
  }

  // A fresh pool over the file: nothing cached, only what reached the file.
  void reopen() {
    pool_.reset();
    auto pool = BufferPool::open_buffer_pool(path(), frames_, std::nullopt);
    EXPECT_TRUE(pool) << pool.error().message;
    pool_.emplace(std::move(*pool));
  }

  BufferPool& pool() { return *pool_; }
  std::string path() const { return dir_.file("t.zok"); }

  void write(const std::vector<PageImage>& images) {
    for (const auto& [id, image] : images) {
      ASSERT_TRUE(pool_->install_index_page(id, image)) << id;
    }
  }

  // persist_btree, then the images written; the new root.
  uint32_t persist(BTree& tree, uint32_t hint, std::vector<PageImage>* written = nullptr) {
    std::vector<PageImage> images;
    auto root = persist_btree(*pool_, tree, hint, true, images);
    EXPECT_TRUE(root) << root.error().message;
    write(images);
    if (written) *written = std::move(images);
    return root.value_or(0);
  }

  // A page of another kind, for chains that run into it.
  uint32_t data_page() {
    auto id = pool_->file().allocate_page(kDataPage);
    EXPECT_TRUE(id);
    return id.value_or(0);
  }

 private:
  TempDir dir_;
  std::size_t frames_;
  std::optional<BufferPool> pool_;
};

// Entries in ascending key order, as bulk_build wants them.
inline std::vector<IndexEntry> sorted_entries(std::vector<IndexEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const IndexEntry& a, const IndexEntry& b) { return key_less(a.key, b.key); });
  return entries;
}

}  // namespace zok::test
