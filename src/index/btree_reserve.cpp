// Reserving index pages ahead of a batch, so that the node allocations of
// the batch need no page allocation of their own.
#include "index/btree.h"

#include "buffer/pool.h"
#include "storage/page.h"
#include "types/fatal.h"

namespace zok {

Result<void> reserve_page_ids(BTree& tree, const IndexPageAllocator& allocate_index_page,
                              uint32_t count) {
  if (count == 0 || !tree.page_backed) return {};
  // Pages 0 and 1 are the header and the first catalog page: such an id is
  // dropped and another page taken. An allocator handing them out more than
  // once each is broken.
  constexpr int kReservedPageIds = 2;
  int skipped = 0;
  uint32_t reserved = 0;
  while (reserved < count) {
    ZOK_TRY(const uint32_t id, allocate_index_page());
    if (id < kFirstAllocatedNodeId) {
      if (++skipped > kReservedPageIds) fatal("page allocator returned a reserved page id");
      continue;
    }
    tree.free_ids.push_back(id);
    tree.owned_pages.insert(id);
    if (tree.next_id <= id) tree.next_id = id + 1;
    ++reserved;
  }
  return {};
}

Result<void> reserve_page_ids(BTree& tree, BufferPool& pool, uint32_t count) {
  return reserve_page_ids(
      tree, [&pool] { return pool.file().allocate_page(static_cast<uint8_t>(PageType::Index)); },
      count);
}

}  // namespace zok
