/*
 * Wraps POSIX file calls in results that carry an errno-derived kind, and lets tests inject
 * failures for chosen paths. write_at, sync and set_length check the descriptor and then, if some
 * path is armed, look up their own path under the fault mutex; without a matching plan they make
 * the plain call. With tracking on, writes and length changes add undo entries, which a successful
 * sync clears and keep_unsynced_prefix plays backwards. An atomic count of armed paths spares the
 * unarmed case the lock.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace zok {

// A code without a case keeps kind Other but still carries its text and number; EIO, which the
// injected failures use, is one of these.
EngineError os_error(int err) {
  ErrorKind kind = ErrorKind::Other;
  switch (err) {
    case ENOENT: kind = ErrorKind::NotFound; break;
    case EAGAIN: kind = ErrorKind::WouldBlock; break;
    case EINVAL: kind = ErrorKind::InvalidInput; break;
    case EBUSY: kind = ErrorKind::ResourceBusy; break;
    case EINTR: kind = ErrorKind::Interrupted; break;
    case ENOMEM: kind = ErrorKind::OutOfMemory; break;
    default: break;
  }
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return EngineError{kind, fmt::format("{} (os error {})", text, err)};
}

namespace {

// Must run directly after the failed call, before another library call can overwrite errno.
std::unexpected<EngineError> last_os_error() { return std::unexpected(os_error(errno)); }

// ---------------------------------------------------------------------------
// Fault hook state.

// One tracked write or length change: what it overwrote, and the file's
// length just before it (so that undoing every later change and cutting the
// file there leaves exactly the changes before it).
struct UndoEntry {
  uint64_t offset;
  // Shorter than the change, or empty, where the change reached past the old end of the file; that
  // part is undone by cutting the file instead.
  std::string old_bytes;
  uint64_t length_before;
};

struct FaultState {
  FileFaultPlan plan;
  FileFaultCounts counts;
  std::vector<UndoEntry> undo;  // changes since the last sync, in order
};

// Changed only under fault_mutex(), in step with the number of entries in fault_map(). It is read
// without the lock as a quick filter, and relaxed order is enough because the map itself is then
// read under the mutex.
std::atomic<int> g_armed_paths{0};

std::mutex& fault_mutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::string, FaultState>& fault_map() {
  static std::unordered_map<std::string, FaultState> m;
  return m;
}

bool any_faults_armed() { return g_armed_paths.load(std::memory_order_relaxed) > 0; }

// Caller holds fault_mutex().
FaultState* find_fault_state(const std::string& path) {
  // The pointer survives insertions, since map nodes do not move, but not the disarming of its
  // path. The lock must therefore be held for as long as the pointer is used.
  auto& m = fault_map();
  auto it = m.find(path);
  return it == m.end() ? nullptr : &it->second;
}

Result<uint64_t> fd_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_os_error();
  return static_cast<uint64_t>(st.st_size);
}

Result<size_t> pread_up_to(int fd, uint64_t off, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // Zero means end of file, so the caller gets a count below n rather than an error.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

Result<void> pwrite_all(int fd, uint64_t off, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, data + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // Without this a zero return would repeat the same request forever.
    if (r == 0) return std::unexpected(os_error(EIO));
    done += static_cast<size_t>(r);
  }
  return {};
}

// Records the bytes [off, off + n) currently hold, before they change.
Result<void> record_undo(FaultState& st, int fd, uint64_t off, uint64_t n) {
  ZOK_TRY(uint64_t len, fd_size(fd));
  UndoEntry e{off, {}, len};
  if (off < len) {
    // For a 100-byte file and a 50-byte write at offset 80, len - off is 20: those 20 old bytes
    // are kept, and the other 30 disappear when the undo cuts the file back to 100.
    e.old_bytes.resize(static_cast<size_t>(std::min<uint64_t>(n, len - off)));
    ZOK_TRY(size_t got, pread_up_to(fd, off, e.old_bytes.data(), e.old_bytes.size()));
    e.old_bytes.resize(got);
  }
  st.undo.push_back(std::move(e));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// File

File::~File() { close(); }

// The source gives up its descriptor, or its destructor would close the one this object now owns.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // On self-assignment, close() would throw away the very descriptor that is to be kept.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<File> File::open(const std::string& path, OpenMode mode) {
  // Keeps the descriptor from being inherited by a program this process executes.
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::ReadOnly: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case OpenMode::CreateOrOpen: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::CreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  return File(fd, path);
}

Result<void> File::try_lock_exclusive() {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  int rc;
  do {
    // On Linux a lock held elsewhere reports EWOULDBLOCK, which has the same value as EAGAIN, so
    // os_error gives it kind WouldBlock.
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_os_error();
  return {};
}

Result<void> File::read_at(uint64_t off, char* buf, size_t n) const {
  ZOK_TRY(size_t got, read_up_to(off, buf, n));
  // The bytes before the end of the file are already in buf when this error returns.
  if (got < n) {
    return make_error(ErrorKind::InvalidData,
                      fmt::format("unexpected end of file: {} of {} bytes at offset {}", got, n, off));
  }
  return {};
}

Result<size_t> File::read_up_to(uint64_t off, char* buf, size_t n) const {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  return pread_up_to(fd_, off, buf, n);
}

Result<void> File::write_at(uint64_t off, const char* data, size_t n) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  if (any_faults_armed()) {
    std::lock_guard lock(fault_mutex());
    if (FaultState* st = find_fault_state(path_)) {
      ++st->counts.writes;
      // With fail_write_at 3 and torn_write_bytes 10, writes one and two land whole, the third
      // lands at most 10 bytes and returns EIO, and the fourth works again.
      const bool fail = st->plan.fail_write_at != 0 && st->counts.writes == st->plan.fail_write_at;
      const size_t landing = fail ? std::min(n, st->plan.torn_write_bytes) : n;
      // Must come before the write, while the old bytes can still be read. Only the part that
      // lands is recorded, so a failing write that lands nothing adds no entry.
      if (st->plan.track_unsynced && landing > 0) ZOK_TRY_VOID(record_undo(*st, fd_, off, landing));
      ZOK_TRY_VOID(pwrite_all(fd_, off, data, landing));
      if (fail) return std::unexpected(os_error(EIO));
      return {};
    }
  }
  return pwrite_all(fd_, off, data, n);
}

Result<void> File::sync() {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  if (any_faults_armed()) {
    std::lock_guard lock(fault_mutex());
    if (FaultState* st = find_fault_state(path_)) {
      ++st->counts.syncs;
      // An injected failure skips fsync and keeps the undo list, so the changes still count as
      // unsynced. A real fsync failure below keeps the list too.
      if (st->plan.fail_sync_at != 0 && st->counts.syncs == st->plan.fail_sync_at) {
        return std::unexpected(os_error(EIO));
      }
      if (::fsync(fd_) != 0) return last_os_error();
      st->undo.clear();
      return {};
    }
  }
  if (::fsync(fd_) != 0) return last_os_error();
  return {};
}

Result<void> File::set_length(uint64_t length) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  if (any_faults_armed()) {
    std::lock_guard lock(fault_mutex());
    // Length changes are tracked but not counted as writes, so they do not bring fail_write_at any
    // closer.
    if (FaultState* st = find_fault_state(path_); st && st->plan.track_unsynced) {
      ZOK_TRY(uint64_t len, fd_size(fd_));
      if (length < len) {
        ZOK_TRY_VOID(record_undo(*st, fd_, length, len - length));
      } else {
        // Growing overwrites nothing: the entry holds no bytes, and undoing it is just the cut
        // back to len. Setting the current length again also adds an entry.
        st->undo.push_back(UndoEntry{len, {}, len});
      }
      if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return last_os_error();
      return {};
    }
  }
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return last_os_error();
  return {};
}

Result<uint64_t> File::size() const {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  return fd_size(fd_);
}

// ---------------------------------------------------------------------------
// Paths

Result<FileMetadata> file_metadata(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_os_error();
  FileMetadata m;
  m.size = static_cast<uint64_t>(st.st_size);
  m.is_file = S_ISREG(st.st_mode);
  m.is_directory = S_ISDIR(st.st_mode);
  m.modified_unix_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return m;
}

// False whenever stat fails, for example on a dangling symlink or a directory that may not be
// searched, and not just for a missing name.
bool file_exists(const std::string& path) { return file_metadata(path).has_value(); }

Result<void> remove_file(const std::string& path) {
  if (any_faults_armed()) {
    std::lock_guard lock(fault_mutex());
    if (FaultState* st = find_fault_state(path); st && st->plan.fail_removes) return std::unexpected(os_error(EIO));
  }
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return {};
}

Result<void> rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  if (any_faults_armed()) {
    // The tracked changes were made to the file the name no longer names;
    // the engine syncs what it renames into place before the rename.
    std::lock_guard lock(fault_mutex());
    if (FaultState* st = find_fault_state(to)) st->undo.clear();
  }
  return {};
}

Result<void> sync_directory(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  const int rc = ::fsync(fd);
  // Saved first, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os_error(err));
  return {};
}

std::string parent_directory(const std::string& path) {
  // "a/b" gives "a", "/a" gives "/" and "a" gives ".". A trailing slash counts as a separator, so
  // "a/b/" gives "a/b".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<uint64_t> copy_file(const std::string& from, const std::string& to) {
  ZOK_TRY(File src, File::open(from, OpenMode::ReadOnly));
  // Opening the target empties it, which would destroy a source that is the
  // same file under another name.
  struct stat src_st, dst_st;
  // Device and inode identify the file itself, so hard links and symlinks to the source are caught
  // as well. A missing target fails its stat and the copy goes on.
  if (::stat(from.c_str(), &src_st) == 0 && ::stat(to.c_str(), &dst_st) == 0 && src_st.st_dev == dst_st.st_dev &&
      src_st.st_ino == dst_st.st_ino) {
    return make_error(ErrorKind::InvalidInput, fmt::format("copy_file: '{}' and '{}' are the same file", from, to));
  }
  ZOK_TRY(File dst, File::open(to, OpenMode::CreateTruncate));
  constexpr size_t kChunk = 1 << 20;
  std::string buf(kChunk, '\0');
  uint64_t off = 0;
  for (;;) {
    ZOK_TRY(size_t got, src.read_up_to(off, buf.data(), kChunk));
    if (got == 0) break;
    // Goes through write_at, so faults armed on the target apply and each chunk counts as one
    // write: a file of 2.5 MiB makes three.
    ZOK_TRY_VOID(dst.write_at(off, buf.data(), got));
    off += got;
  }
  return off;
}

Result<std::string> full_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return last_os_error();
  std::string out(resolved);
  // Given a null buffer, realpath allocates the result with malloc, and the caller has to free it.
  std::free(resolved);
  return out;
}

// ---------------------------------------------------------------------------
// Fault hook control

void arm_file_faults(const std::string& path, const FileFaultPlan& plan) {
  std::lock_guard lock(fault_mutex());
  auto [it, inserted] = fault_map().try_emplace(path);
  // Arming a path again starts afresh, with zero counts and no tracked changes; the armed-path
  // count rises only for a new entry.
  it->second = FaultState{};
  it->second.plan = plan;
  if (inserted) g_armed_paths.fetch_add(1, std::memory_order_relaxed);
}

void disarm_file_faults(const std::string& path) {
  std::lock_guard lock(fault_mutex());
  // Disarming a path that was not armed must leave the count alone, or it would fall below the
  // number of entries.
  if (fault_map().erase(path) > 0) g_armed_paths.fetch_sub(1, std::memory_order_relaxed);
}

void disarm_all_file_faults() {
  std::lock_guard lock(fault_mutex());
  fault_map().clear();
  g_armed_paths.store(0, std::memory_order_relaxed);
}

FileFaultCounts file_fault_counts(const std::string& path) {
  std::lock_guard lock(fault_mutex());
  const FaultState* st = find_fault_state(path);
  return st ? st->counts : FileFaultCounts{};
}

Result<void> drop_unsynced_writes(const std::string& path) { return keep_unsynced_prefix(path, 0); }

Result<void> keep_unsynced_prefix(const std::string& path, uint64_t kept) {
  std::lock_guard lock(fault_mutex());
  FaultState* st = find_fault_state(path);
  if (st == nullptr || kept >= st->undo.size()) return {};
  int fd;
  do {
    // Uses a bare descriptor, not a File: write_at would lock the mutex already held here, and
    // would count and record the undo as new writes.
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  Result<void> r;
  // Newest first, because a later entry may hold bytes that an earlier change wrote. If A was
  // overwritten by B and then by C, the entries hold A and B; going backwards writes B, then A.
  for (std::size_t i = st->undo.size(); i-- > kept && r;) {
    const UndoEntry& e = st->undo[i];
    r = pwrite_all(fd, e.offset, e.old_bytes.data(), e.old_bytes.size());
  }
  // The oldest lost change recorded the length that the kept ones had left, so this one cut
  // settles the size after all the rewriting.
  if (r && ::ftruncate(fd, static_cast<off_t>(st->undo[kept].length_before)) != 0) r = last_os_error();
  ::close(fd);
  // After a failure the list stays, so a repeated call can write the same old bytes again.
  if (r) st->undo.clear();
  return r;
}

uint64_t unsynced_change_count(const std::string& path) {
  std::lock_guard lock(fault_mutex());
  const FaultState* st = find_fault_state(path);
  return st ? st->undo.size() : 0;
}

}  // namespace zok
