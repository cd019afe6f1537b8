// What the buffer pool needs of the write-ahead log: making it durable up to
// a page's LSN before that page is written back. The pool does not know the
// log writer; its owner hands it one of these.
#pragma once

#include <cstdint>

#include "types/error.h"

namespace zok {

class WalSyncer {
 public:
  virtual ~WalSyncer() = default;
  // Makes every log record with an LSN up to and including `lsn` durable.
  // Called with the pool mutex held, so it may take only the log writer's
  // own (innermost) lock. An error means the page may not be written yet.
  virtual Result<void> sync_wal_through(uint64_t lsn) = 0;
};

}  // namespace zok
