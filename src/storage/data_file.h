// The database file: 4096-byte pages, page 0 the header, every other page a
// slotted page or another page type over the same 21-byte header (page.h).
//
// Header page 0, never sealed so it can be read without the key
// (integers little-endian):
//   0 .. 12   magic "ZOK_DATABASE"
//   12 .. 14  u16 format version: 2 in new files; 1 and 2 are read
//   14 .. 18  u32 page size, 4096 in new files; carried along, not checked
//   18 .. 22  u32 free_list_head: first free page, FFFFFFFF for none
//   22 .. 30  u64 next_txid, 1 in new files; a stored 0 reads as 1
//   30 .. 38  u64 checkpoint_lsn, written by checkpoints; 0 in new files
//   38 .. 4096 zero
//
// Free pages are slotted pages of type 6 without slots whose link field
// names the next free page, 0 in the last one (page 0 is never free, so 0
// can end the list). The list is LIFO: a freed page becomes the head.
//
// With a key, every page but page 0 is stored sealed (cipher.h) and opened
// on read; the key is never written to the file.
//
// What the engine promises across a power loss (which keeps what was
// synced and any part of what was not), and how this file serves it:
// - Every commit whose log record was synced survives, with every page it
//   refers to. Redo rebuilds row changes and logged page images from the
//   log, but it cannot rebuild a page allocation: allocate_page rewrites
//   page 0 and writes the new page, and appending a page grows the file,
//   none of it logged. So the file counts the allocations made since its
//   last sync, and the log writer, before every write of the log file and
//   every sync of it (commit, eviction's write-ahead sync, sync_wal,
//   checkpoint, recovery), first syncs this file when that count is not
//   zero (allocation_barrier). Before every write, not only every sync: an
//   unsynced log write can reach the disk on its own, and recovery redoes
//   whatever the log holds, even a commit never promised durable (sync
//   modes 1 and 2), into a page the file may have lost or still list as
//   free. A record that names a page is appended after the page was
//   allocated, so once the record is on disk, so is the allocation; a run of
//   allocations between two log writes costs one extra sync of this file.
// - free_page writes the free image, syncs, and only then names the page in
//   page 0: page 0 never names as free-list head a page whose free image
//   was lost. Losing the page-0 write leaves a free page on no list, which
//   is harmless. Frees are rare (vacuum, an aborted new index page).
// - A failed sync of this file is final, as the log's is: after a failed
//   fsync the kernel may have dropped the written pages while reporting them
//   clean, and a retried fsync can succeed without them. Every later write
//   and sync is refused until the database is reopened, so nothing (in
//   particular no checkpoint) can shorten the log on the strength of pages
//   that may not be on disk; recovery then replays from the log.
// - A new file is synced with its directory before create_data_file
//   returns, so that a commit in it cannot be acknowledged while the file
//   may still be missing or empty on disk.
// What it does not promise: there is no torn-page protection for data
// pages. A 4096-byte page write cut by a power loss (within a checkpoint's
// flush or a write-back) can leave a page that is part old and part new; no
// full-page image is logged before the first change after a checkpoint and
// plain files carry no page checksum, so redo cannot repair such a page (a
// sealed page fails to open instead of being read wrongly). Storage that
// writes 4096-byte sectors atomically avoids the case.
//
// Concurrency: a DataFile is used under the pool mutex, except for the
// state shared with the log writer (DataFileDurability), which the log's
// sync reaches holding only the log writer's mutex: an atomic count and a
// leaf mutex around the file's fsync and its failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file.h"
#include "storage/cipher.h"
#include "storage/page.h"
#include "types/bytes.h"
#include "types/error.h"

namespace zok {

inline constexpr std::string_view kFileMagic = "ZOK_DATABASE";
inline constexpr uint16_t kFormatVersion = 2;
inline constexpr uint16_t kOldestFormatVersion = 1;
inline constexpr uint32_t kNoFreePage = 0xFFFFFFFF;

// Byte offsets within page 0.
inline constexpr size_t kHeaderVersionOffset = 12;
inline constexpr size_t kHeaderPageSizeOffset = 14;
inline constexpr size_t kHeaderFreeListOffset = 18;
inline constexpr size_t kHeaderNextTxidOffset = 22;
inline constexpr size_t kHeaderCheckpointLsnOffset = 30;
inline constexpr size_t kHeaderFieldsEnd = 38;

struct FileHeader {
  uint16_t version = kFormatVersion;
  uint32_t page_size = kPageSize;
  uint32_t free_list_head = kNoFreePage;
  uint64_t next_txid = 1;
  uint64_t checkpoint_lsn = 0;

  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

struct HeaderError {
  enum class Kind : uint8_t { Short, BadMagic, BadVersion };
  Kind kind = Kind::Short;
  uint16_t version = 0;  // BadVersion
  std::string display() const;
};

// Checks magic and version of a page-0 image and reads its fields
// (next_txid raised to 1 when stored as 0).
std::expected<FileHeader, HeaderError> decode_header(BytesView page0);
// The 4096-byte page-0 image of a header.
Bytes encode_header(const FileHeader& header);

// The file handle and what the log writer's sync must know of it.
class DataFileDurability {
 public:
  explicit DataFileDurability(File file) : file_(std::move(file)) {}

  File& file() { return file_; }
  // A page was allocated or appended; it must be durable before the log is
  // synced past any record that names it.
  void note_allocation() { unsynced_allocations_.fetch_add(1, std::memory_order_release); }
  uint64_t unsynced_allocations() const { return unsynced_allocations_.load(std::memory_order_acquire); }
  // fsync; a failure is final (every later call fails with it).
  Result<void> sync();
  // sync() when an allocation is not yet durable, else nothing.
  Result<void> sync_allocations();
  // The refusal once a sync has failed, else ok.
  Result<void> check_usable() const;
  bool sync_failed() const;
  // Data-file fsyncs made so far (for benchmarks and tests).
  uint64_t syncs() const { return syncs_.load(std::memory_order_relaxed); }

 private:
  File file_;
  std::atomic<uint64_t> unsynced_allocations_{0};
  std::atomic<uint64_t> syncs_{0};
  mutable std::mutex mutex_;            // leaf: guards failed_ and the fsync
  std::optional<EngineError> failed_;   // guarded by mutex_
};

class DataFile {
 public:
  DataFile(File file, uint32_t page_count, std::optional<PageKey> key)
      : durability_(std::make_shared<DataFileDurability>(std::move(file))),
        page_count_(page_count),
        key_(std::move(key)) {}
  DataFile(DataFile&&) noexcept = default;
  DataFile& operator=(DataFile&&) noexcept = default;

  uint32_t page_count() const { return page_count_; }
  bool has_key() const { return key_.has_value(); }
  // The page key, fixed for the file's life; null without one.
  const PageKey* key() const { return key_ ? &*key_ : nullptr; }
  const std::string& path() const { return durability_->file().path(); }

  Result<FileHeader> read_header();
  // Page n's 4096 bytes, opened when a key is set and n is not 0.
  Result<Bytes> read_page(uint32_t n);
  // Writes at n <= page_count (never leaving a gap), sealing when a key is
  // set and n is not 0; writing at page_count appends (an allocation).
  Result<void> write_page(uint32_t n, BytesView image);
  // A page holding an empty slotted page of the type: the free-list head
  // when there is one, else a new page at the end.
  Result<uint32_t> allocate_page(uint8_t page_type);
  // Puts page n on the free list; page 0, a page beyond the end or a page
  // already free are left alone. Syncs between the page and page 0.
  Result<void> free_page(uint32_t n);
  // Rewrites only the version field of page 0.
  Result<void> set_format_version(uint16_t version);
  // Flushes the file to stable storage; a failure is final.
  Result<void> sync();
  // What the log writer calls before each write and sync of the log: makes
  // the allocations made so far durable; before the log is shortened it also
  // fails once a sync of this file has failed. Safe without the pool mutex.
  std::function<Result<void>(bool shortening)> allocation_barrier() const;
  bool sync_failed() const { return durability_->sync_failed(); }
  const DataFileDurability& durability() const { return *durability_; }

 private:
  Result<void> write_header(const FileHeader& header);
  File& file() { return durability_->file(); }

  // Shared with the log writer's barrier; stable across moves of the DataFile.
  std::shared_ptr<DataFileDurability> durability_;
  uint32_t page_count_;
  std::optional<PageKey> key_;
};

// Whether an open takes the file's exclusive lock (flock on its own
// descriptor) before it reads or writes a byte. The engine's open always
// does, so that no two engines work on one file; a lock-free open serves
// inspection only (tools and tests that look at a file an engine holds).
enum class FileLock { None, Exclusive };

// Creates the file, failing when it exists, with page 0 of a new database,
// synced together with its directory entry.
Result<DataFile> create_data_file(const std::string& path, std::optional<PageKey> key,
                                  FileLock lock = FileLock::None);
// Opens an existing file; its header must carry the magic and version 1 or 2.
// With FileLock::Exclusive a held lock fails it with "database file {} is
// already open (locked by this or another process)".
Result<DataFile> open_data_file(const std::string& path, std::optional<PageKey> key,
                                FileLock lock = FileLock::None);
// Ok when the file system knows nothing of the path; otherwise deletes it.
Result<void> remove_file_if_exists(const std::string& path);

}  // namespace zok
