// The log writer: numbers records, buffers them in memory, writes the buffer
// to the log file and syncs it.
//
// Locking. The writer's buffer, file and counters are guarded by its own
// mutex, the innermost lock of the engine: it is taken after the state and
// pool mutexes and no other lock is taken while it is held. The buffer pool
// relies on that to make the log durable up to a victim page's LSN while
// holding only the pool mutex (wal_sync_through). A thread that fails fatally
// while holding it poisons it; later users end with "WalWriter mutex poisoned".
//
// Durability of the file. The writer keeps the offset at which the last
// complete write ended (`good_end_`). A write that fails part-way, or the
// torn batch of the "wal_partial_write" fault, leaves bytes past it; they are
// cut off before the next write, so later records never land behind garbage
// where the readers stop. A failed fsync leaves the durability of everything
// written unknown (a retried fsync may succeed without those bytes reaching
// the disk), so it is final: every later write is refused until the database
// is reopened and recovery works from what the disk holds.
//
// The data file first. Before every write of the log file (a record can
// reach the disk without any sync, and recovery redoes every record it
// reads, whatever the sync mode promised) and before every sync, the writer
// calls its barrier (the data file's allocation_barrier): a record naming a
// newly allocated page must not reach the disk before the allocation is
// durable, or a power loss would leave a redone change on a page the file
// lost, possibly still on the free list. A failing barrier fails the write
// or sync. The barrier is called with the writer's mutex held and takes only
// the data file's leaf mutex. Rewriting and emptying the log go through it
// too, and are refused once the data file has failed a sync.
//
// LSN stamps. A plain record whose LSN has "WENC" as its low four bytes would
// read as a sealed frame, so a writer without a key skips such LSNs, and its
// next_lsn never rests on one (callers stamp next_lsn into pages before they
// append). LSNs need not be dense.
//
// Rewrite. rewrite_wal writes the kept records to "<log>.tmp", syncs it,
// renames it over the log, syncs the directory and reopens its handle: a crash
// at any step leaves either the old log or the new one. A leftover temporary
// file is removed when a writer opens.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/file.h"
#include "storage/cipher.h"
#include "types/bytes.h"
#include "types/error.h"
#include "types/poison_mutex.h"
#include "wal/record.h"

namespace zok {

// Initial capacity of the in-memory buffer; it grows as needed.
inline constexpr std::size_t kWalBufferCapacity = 256 * 1024;
// Low 32 bits of an LSN whose little-endian bytes begin with "WENC".
inline constexpr uint32_t kWencLsnLow = 0x434E4557u;
// Suffix of the temporary file a rewrite builds the new log in.
inline constexpr std::string_view kWalRewriteSuffix = ".tmp";

// Crash points passed by rewrite_wal before each of its steps.
inline constexpr std::string_view kCrashWalRewriteTmpWrite = "wal_rewrite_tmp_write";
inline constexpr std::string_view kCrashWalRewriteTmpSync = "wal_rewrite_tmp_sync";
inline constexpr std::string_view kCrashWalRewriteRename = "wal_rewrite_rename";
inline constexpr std::string_view kCrashWalRewriteDirSync = "wal_rewrite_dir_sync";

// True when a plain record with this LSN would begin with "WENC".
inline bool lsn_spells_wenc(uint64_t lsn) { return static_cast<uint32_t>(lsn) == kWencLsnLow; }

class WalWriter {
 public:
  ~WalWriter();
  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;

  // Opens (creating when missing, never truncating) the log at `path`.
  // next_lsn, written_lsn and synced_lsn start at `first_lsn` (moved past a
  // "WENC" LSN without a key). A torn tail left by a crash, after the last
  // item that reads, is cut off so that new records stay readable; a frame
  // that does not open fails the open.
  static Result<std::unique_ptr<WalWriter>> open_wal_writer(const std::string& path,
                                                            uint64_t first_lsn,
                                                            std::optional<PageKey> key);
  // The same over a log the caller has just scanned whole (recovery), whose
  // readable items end at `good_end`: the log is not read a second time.
  static Result<std::unique_ptr<WalWriter>> open_scanned_wal_writer(const std::string& path,
                                                                    uint64_t first_lsn,
                                                                    std::optional<PageKey> key,
                                                                    uint64_t good_end);

  // Gives the record next_lsn and appends it (sealed with a key) to the
  // buffer; never writes to the file. Returns the LSN.
  Result<uint64_t> wal_append(WalRecord record);
  // Appends the records as one byte string; sets and returns their LSNs.
  Result<std::vector<uint64_t>> wal_append_batch(std::vector<WalRecord>& records);
  // Writes the buffer to the file.
  Result<void> wal_flush();
  // Flushes the file to stable storage; synced_lsn := written_lsn.
  Result<void> wal_sync_file();
  // wal_flush, then wal_sync_file.
  Result<void> wal_sync();
  // Makes every record with an LSN up to `lsn` durable: nothing when it
  // already is, else wal_sync. Fails when no record with that LSN has been
  // appended yet.
  Result<void> wal_sync_through(uint64_t lsn);
  // Takes back the record appended last by wal_append when it has `lsn`
  // (an operation that failed after appending it): it leaves the buffer, or,
  // when already written, the file is cut back to where it began. next_lsn
  // is kept, since a page may already carry that LSN. Fails when `lsn` is
  // not the last record appended alone.
  Result<void> wal_retract_last(uint64_t lsn);
  // Leaves in the log only the records with lsn >= keep_from.
  Result<void> rewrite_wal(uint64_t keep_from);
  // Drops the buffer and empties the log file; next_lsn is kept.
  Result<void> reset_wal();
  // Called before every write and sync of the log file (with false) and
  // before a rewrite or reset (with true: the log is about to be
  // shortened); see the header comment. None by default.
  void set_sync_barrier(std::function<Result<void>(bool shortening)> barrier);
  // The LSN the record after one appended at `lsn` gets.
  uint64_t lsn_after(uint64_t lsn) const { return advance(lsn); }


  uint64_t next_lsn() const { return next_lsn_.load(std::memory_order_acquire); }
  uint64_t written_lsn() const { return written_lsn_.load(std::memory_order_acquire); }
  uint64_t synced_lsn() const { return synced_lsn_.load(std::memory_order_acquire); }
  const std::string& path() const { return path_; }
  bool has_key() const { return key_.has_value(); }
  // Bytes appended and not yet written to the file.
  std::size_t buffered_bytes() const;
  // Where the last complete write to the file ended.
  uint64_t good_end() const;
  // True once a failed fsync has made the writer refuse writes.
  bool refusing_writes() const;

 private:
  WalWriter(std::string path, File file, std::optional<PageKey> key, uint64_t first_lsn,
            uint64_t good_end);

  uint64_t advance(uint64_t lsn) const;
  Result<void> check_usable() const;
  Result<void> encode_into(const WalRecord& record, Bytes& out) const;
  Result<void> cut_torn_tail();
  Result<void> flush_locked();
  Result<void> sync_file_locked();
  Result<void> refuse(EngineError error);

  const std::string path_;
  const std::optional<PageKey> key_;

  // Guards the fields below; it holds no data of its own.
  mutable PoisonMutex<std::monostate> mutex_{"WalWriter mutex poisoned"};
  File file_;                            // guarded by mutex_
  Bytes buffer_;                         // guarded by mutex_
  uint64_t good_end_ = 0;                // guarded by mutex_
  bool torn_tail_ = false;               // guarded by mutex_: bytes past good_end_
  std::optional<EngineError> refused_;   // guarded by mutex_
  std::function<Result<void>(bool)> barrier_;  // guarded by mutex_
  // The last record of wal_append: its LSN and the log offset it begins at
  // (file bytes, then buffer bytes). Guarded by mutex_.
  std::optional<std::pair<uint64_t, uint64_t>> last_append_;
  // Written under mutex_; read without it by the owner.
  std::atomic<uint64_t> next_lsn_{0};
  std::atomic<uint64_t> written_lsn_{0};
  std::atomic<uint64_t> synced_lsn_{0};
};

// Free-standing form of the opener, for callers that prefer it.
inline Result<std::unique_ptr<WalWriter>> open_wal_writer(const std::string& path,
                                                          uint64_t first_lsn,
                                                          std::optional<PageKey> key) {
  return WalWriter::open_wal_writer(path, first_lsn, std::move(key));
}

}  // namespace zok
