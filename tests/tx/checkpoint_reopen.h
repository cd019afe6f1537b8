// Reopening a database after a crash the way the engine's open does it:
// crash recovery over the log when one exists, then a manager over the
// recovered pool with a fresh log. For the durability tests of checkpoints,
// raw page writes and large values.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "buffer/pool.h"
#include "platform/file.h"
#include "storage/data_file.h"
#include "tx/manager.h"
#include "wal/reader.h"
#include "wal/recovery.h"
#include "wal/writer.h"

namespace zok::test {

struct Reopened {
  std::unique_ptr<TransactionManager> tm;
  std::optional<RecoveryOutcome> recovery;  // none when there was no log file
};

inline Result<Reopened> reopen_after_crash(const std::string& db, std::optional<PageKey> key = std::nullopt) {
  ZOK_TRY(BufferPool pool, BufferPool::open_buffer_pool(db, kDefaultPoolFrames, key));
  ZOK_TRY(FileHeader header, pool.file().read_header());
  const std::string log = wal_path_for_database(db);
  uint64_t next_lsn = std::max<uint64_t>(header.checkpoint_lsn, 1);
  uint64_t next_txid = header.next_txid;
  Reopened out;
  if (file_exists(log)) {
    ZOK_TRY(RecoveryOutcome r, recover(log, key, pool));
    next_lsn = std::max(next_lsn, r.next_lsn);
    next_txid = std::max(next_txid, r.next_txid);
    out.recovery = r;
    // Recovery synced its records and flushed every page it changed.
    if (r.redone != 0 || r.undone_txs != 0) ZOK_TRY_VOID(remove_file(log));
  }
  ZOK_TRY(auto wal, open_wal_writer(log, next_lsn, key));
  out.tm = TransactionManager::from_parts(std::move(pool), std::move(wal), next_txid);
  return out;
}

}  // namespace zok::test
