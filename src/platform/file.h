// Files over POSIX: every byte the engine reads from or writes to disk goes
// through this header, so that tests can inject faults in one place.
//
// Positioned reads and writes (pread/pwrite) loop until every byte is
// transferred or a real error comes back; EINTR is retried. An error carries
// the operating system's own text ("No such file or directory (os error 2)")
// and a kind derived from errno.
//
// What the layer promises:
// - After write_at returns ok, the bytes are in the kernel's page cache: a
//   later read sees them and they survive a crash of this process.
// - Only sync() (fsync) makes them survive a power loss. A rename or a newly
//   created file additionally needs sync_directory() on its directory.
// - A write interrupted by a process crash may have landed in part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "types/error.h"

namespace zok {

enum class OpenMode {
  ReadOnly,        // existing file, reading only
  ReadWrite,       // existing file, reading and writing
  CreateNew,       // new file for reading and writing; fails when it exists
  CreateOrOpen,    // reading and writing; created when missing, kept otherwise
  CreateTruncate,  // reading and writing; created when missing, emptied otherwise
};

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Result<File> open(const std::string& path, OpenMode mode);

  // Reads exactly n bytes at off; an end of file before n bytes is an error.
  Result<void> read_at(uint64_t off, char* buf, size_t n) const;
  // Reads up to n bytes at off, stopping early only at the end of the file;
  // returns the number of bytes read.
  Result<size_t> read_up_to(uint64_t off, char* buf, size_t n) const;
  // Writes all n bytes at off, extending the file when needed.
  Result<void> write_at(uint64_t off, const char* data, size_t n);
  // Flushes data and metadata to stable storage (fsync).
  Result<void> sync();
  Result<void> set_length(uint64_t length);
  Result<uint64_t> size() const;

  // Takes flock(LOCK_EX | LOCK_NB) on this descriptor: an open file
  // description's lock, which conflicts with every other description of the
  // file in this process or another, and ends only when this descriptor
  // closes (or the process dies). Kind WouldBlock while someone holds it.
  Result<void> try_lock_exclusive();

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Closes now; later calls fail. Errors of close(2) are dropped, as the data
  // either was synced before or was never promised to be durable.
  void close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

struct FileMetadata {
  uint64_t size = 0;
  bool is_file = false;
  bool is_directory = false;
  int64_t modified_unix_ns = 0;
};

// Fails (kind NotFound for a missing path) when the file system cannot report
// metadata for the path.
Result<FileMetadata> file_metadata(const std::string& path);
bool file_exists(const std::string& path);
Result<void> remove_file(const std::string& path);
// Atomically replaces `to` when it exists (rename(2)). Call
// sync_directory(parent_directory(to)) to make the new name durable. An
// armed `to` forgets its tracked changes: they were made to the replaced file.
Result<void> rename_file(const std::string& from, const std::string& to);
// Makes entries created, renamed or deleted in the directory durable.
Result<void> sync_directory(const std::string& dir);
// The directory part of a path ("." when it has none).
std::string parent_directory(const std::string& path);
// Copies the bytes of `from` over `to`, creating or replacing it; returns the
// number of bytes copied. Nothing is synced. Refused when both name the same
// file (the copy would empty it).
Result<uint64_t> copy_file(const std::string& from, const std::string& to);
// Absolute, symlink-free form of an existing path (realpath).
Result<std::string> full_path(const std::string& path);

// The error value for an errno, with the system's message.
EngineError os_error(int err);

// ---------------------------------------------------------------------------
// Test-only fault hook. Armed per path (the path string exactly as given to
// File::open); it applies to every File open on that path, including ones
// opened before arming. Unarmed, it costs one relaxed atomic load per write,
// sync or set_length.
struct FileFaultPlan {
  // The n-th write_at (counted from arming, 1-based) fails with EIO; 0 never.
  uint64_t fail_write_at = 0;
  // Of that failing write, this many leading bytes still land (a torn write).
  size_t torn_write_bytes = 0;
  // The n-th sync (counted from arming, 1-based) fails with EIO; 0 never.
  uint64_t fail_sync_at = 0;
  // Record what every write and set_length since the last sync overwrote, so
  // that drop_unsynced_writes can undo them (a simulated power loss).
  bool track_unsynced = false;
  // Every remove_file of the path fails with EIO while armed; the file
  // stays.
  bool fail_removes = false;
};

struct FileFaultCounts {
  uint64_t writes = 0;
  uint64_t syncs = 0;
};

void arm_file_faults(const std::string& path, const FileFaultPlan& plan);
// Disarms the path and forgets its tracked writes.
void disarm_file_faults(const std::string& path);
void disarm_all_file_faults();
// Writes and syncs seen on an armed path since arming.
FileFaultCounts file_fault_counts(const std::string& path);
// Restores the path's content and length to what they were at its last sync
// (or at arming), as a power loss would; the path stays armed. The file must
// not be written concurrently.
Result<void> drop_unsynced_writes(const std::string& path);
// A power loss that kept, of the writes and length changes made since the
// last sync, the first `kept` in order and lost the rest (all when `kept`
// is at least their number). After it the file holds no unsynced change.
Result<void> keep_unsynced_prefix(const std::string& path, uint64_t kept);
// Writes and length changes made to the path since its last sync.
uint64_t unsynced_change_count(const std::string& path);

}  // namespace zok
