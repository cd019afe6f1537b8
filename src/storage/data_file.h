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
// What this layer promises:
// - Across a crash of the process: every write that returned ok is in the
//   kernel and is read back after reopening. A write cut short by the crash
//   may have landed in part.
// - Across a power loss: nothing, until the owner calls sync(). This layer
//   never syncs by itself; the buffer pool's flush and checkpoints do. In
//   particular allocate_page and free_page rewrite page 0 without a sync,
//   so after a power loss page 0 can name as free-list head a page that was
//   since handed out and written as a heap page, or miss a page that was
//   freed. The writes of one call are not ordered against each other on
//   stable storage either, and a newly created file's directory entry is
//   not synced.
//
// A DataFile has no lock: its owner (the buffer pool, under the pool mutex)
// serialises every use.
#pragma once

#include <cstdint>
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

class DataFile {
 public:
  DataFile(File file, uint32_t page_count, std::optional<PageKey> key)
      : file_(std::move(file)), page_count_(page_count), key_(std::move(key)) {}
  DataFile(DataFile&&) noexcept = default;
  DataFile& operator=(DataFile&&) noexcept = default;

  uint32_t page_count() const { return page_count_; }
  bool has_key() const { return key_.has_value(); }
  const std::string& path() const { return file_.path(); }

  Result<FileHeader> read_header();
  // Page n's 4096 bytes, opened when a key is set and n is not 0.
  Result<Bytes> read_page(uint32_t n);
  // Writes at n <= page_count (never leaving a gap), sealing when a key is
  // set and n is not 0; writing at page_count appends.
  Result<void> write_page(uint32_t n, BytesView image);
  // A page holding an empty slotted page of the type: the free-list head
  // when there is one, else a new page at the end.
  Result<uint32_t> allocate_page(uint8_t page_type);
  // Puts page n on the free list; page 0, a page beyond the end or a page
  // already free are left alone.
  Result<void> free_page(uint32_t n);
  // Rewrites only the version field of page 0.
  Result<void> set_format_version(uint16_t version);
  // Flushes the file to stable storage.
  Result<void> sync();

 private:
  Result<void> write_header(const FileHeader& header);

  File file_;
  uint32_t page_count_;
  std::optional<PageKey> key_;
};

// Creates the file, failing when it exists, with page 0 of a new database.
Result<DataFile> create_data_file(const std::string& path, std::optional<PageKey> key);
// Opens an existing file; its header must carry the magic and version 1 or 2.
Result<DataFile> open_data_file(const std::string& path, std::optional<PageKey> key);
// Ok when the file system knows nothing of the path; otherwise deletes it.
Result<void> remove_file_if_exists(const std::string& path);

}  // namespace zok
