// Logged whole-page writes of index and catalog pages, and the undo of such
// a write to a page that was new in its transaction.
//
// durable_write_raw_page (a TransactionManager operation, raw_page.cpp) logs
// the page's previous image and the new one, syncs the log and writes the
// image to the file at once. Its undo entry carries the previous image,
// empty when the page lay at the end of the file: such a page had never been
// anything, so its undo turns it into a free page on the free list, where a
// later allocation takes it up again.
#pragma once

#include <cstdint>

#include "buffer/pool.h"
#include "types/error.h"

namespace zok {

// The undo of a raw write to a page new in its transaction: the page becomes
// a free page (type 6, its own id, no slots) linked in front of the free
// list (its link := the current head, page 0's head := the page). A page
// already free, page 0 and pages beyond the end are left alone. With the
// pool mutex held.
Result<void> free_new_raw_page(BufferPool& pool, uint32_t page);

}  // namespace zok
