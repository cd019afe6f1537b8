#include "wal/writer.h"

#include <limits>

#include <fmt/format.h>

#include "fault/fault.h"
#include "types/fatal.h"
#include "wal/reader.h"

namespace zok {

WalWriter::WalWriter(std::string path, File file, std::optional<PageKey> key, uint64_t first_lsn,
                     uint64_t good_end)
    : path_(std::move(path)), key_(std::move(key)), file_(std::move(file)), good_end_(good_end) {
  buffer_.reserve(kWalBufferCapacity);
  const uint64_t first = key_ || !lsn_spells_wenc(first_lsn) ? first_lsn : first_lsn + 1;
  next_lsn_.store(first);
  written_lsn_.store(first);
  synced_lsn_.store(first);
}

WalWriter::~WalWriter() = default;

Result<std::unique_ptr<WalWriter>> WalWriter::open_wal_writer(const std::string& path,
                                                              uint64_t first_lsn,
                                                              std::optional<PageKey> key) {
  ZOK_TRY(const WalScan scan, scan_wal_file(path, key));
  return open_scanned_wal_writer(path, first_lsn, std::move(key), scan.end);
}

Result<std::unique_ptr<WalWriter>> WalWriter::open_scanned_wal_writer(const std::string& path,
                                                                      uint64_t first_lsn,
                                                                      std::optional<PageKey> key,
                                                                      uint64_t good_end) {
  // A temporary log left by a rewrite that did not reach its rename is not
  // the log; the log at `path` is still the old one.
  const std::string tmp = path + std::string(kWalRewriteSuffix);
  if (file_exists(tmp)) ZOK_TRY_VOID(remove_file(tmp));

  ZOK_TRY(File file, File::open(path, OpenMode::CreateOrOpen));
  ZOK_TRY(const uint64_t size, file.size());
  // Bytes after the last readable item are a write torn by a crash; new
  // records appended behind them would never be read.
  if (good_end < size) ZOK_TRY_VOID(file.set_length(good_end));
  return std::unique_ptr<WalWriter>(
      new WalWriter(path, std::move(file), std::move(key), first_lsn, good_end));
}

uint64_t WalWriter::advance(uint64_t lsn) const {
  uint64_t next = lsn + 1;
  if (!key_ && lsn_spells_wenc(next)) ++next;
  return next;
}

Result<void> WalWriter::check_usable() const {
  if (refused_) {
    return make_error(refused_->kind,
                      fmt::format("журнал WAL недоступен для записи после ошибки fsync ({}); "
                                  "откройте базу заново",
                                  refused_->message));
  }
  return {};
}

Result<void> WalWriter::refuse(EngineError error) {
  refused_ = error;
  return std::unexpected(std::move(error));
}

Result<void> WalWriter::encode_into(const WalRecord& record, Bytes& out) const {
  constexpr std::size_t kMaxBlob = std::numeric_limits<uint32_t>::max();
  if (record.blob_a.size() > kMaxBlob || record.blob_b.size() > kMaxBlob) {
    return make_error(ErrorKind::InvalidInput, "WAL record blob longer than 4 GiB");
  }
  if (!key_) {
    encode_wal_record(record, out);
    return {};
  }
  auto frame = seal_wal_record(wal_record_bytes(record), *key_);
  if (!frame) return other_error(std::move(frame).error());
  out.append(*frame);
  return {};
}

Result<uint64_t> WalWriter::wal_append(WalRecord record) {
  crash_point(kFaultWalAppend);
  ZOK_TRY_VOID(io_fault_point(kFaultWalAppend));
  const auto lock = mutex_.lock();
  ZOK_TRY_VOID(check_usable());
  const uint64_t lsn = next_lsn_.load(std::memory_order_relaxed);
  record.lsn = lsn;
  const std::size_t before = buffer_.size();
  auto encoded = encode_into(record, buffer_);
  if (!encoded) {
    buffer_.resize(before);
    return std::unexpected(std::move(encoded).error());
  }
  next_lsn_.store(advance(lsn), std::memory_order_release);
  last_append_ = {lsn, good_end_ + before};
  return lsn;
}

Result<void> WalWriter::wal_retract_last(uint64_t lsn) {
  const auto lock = mutex_.lock();
  // No usability check: after a failed fsync the writer refuses writes, yet
  // the record of the failed operation must still leave the file.
  if (!last_append_ || last_append_->first != lsn) {
    return other_error(fmt::format("запись WAL с LSN {} не последняя", lsn));
  }
  const uint64_t start = last_append_->second;
  // A failed write may have left the record's bytes, whole or in part, past
  // the good end; they must not wait for the next write to be cut, since a
  // crash before it would let recovery read them.
  auto cut_file = [&](uint64_t length) -> Result<void> {
    if (auto cut = file_.set_length(length); !cut) {
      // The record may stay in the file: nothing more may be promised.
      if (!refused_) refused_ = cut.error();
      return cut;
    }
    return {};
  };
  if (start >= good_end_) {
    buffer_.resize(start - good_end_);
    if (torn_tail_) {
      ZOK_TRY_VOID(cut_file(good_end_));
      torn_tail_ = false;
    }
  } else {
    // Written (the buffer holds nothing after it): cut the file back.
    ZOK_TRY_VOID(cut_file(start));
    good_end_ = start;
    torn_tail_ = false;
    buffer_.clear();
  }
  last_append_.reset();
  return {};
}

Result<std::vector<uint64_t>> WalWriter::wal_append_batch(std::vector<WalRecord>& records) {
  if (records.empty()) return std::vector<uint64_t>{};
  crash_point(kFaultWalAppend);
  ZOK_TRY_VOID(io_fault_point(kFaultWalAppend));
  const auto lock = mutex_.lock();
  ZOK_TRY_VOID(check_usable());
  const uint64_t remembered = next_lsn_.load(std::memory_order_relaxed);
  std::size_t total = 0;
  for (const auto& r : records) total += wal_record_size(r) + (key_ ? kWalFrameOverhead : 0);
  Bytes batch;
  batch.reserve(total);
  std::vector<uint64_t> lsns;
  lsns.reserve(records.size());
  for (auto& r : records) {
    crash_point(kFaultWalAppend);
    const uint64_t lsn = next_lsn_.load(std::memory_order_relaxed);
    r.lsn = lsn;
    next_lsn_.store(advance(lsn), std::memory_order_release);
    // The LSNs already given are not taken back on a sealing failure.
    ZOK_TRY_VOID(encode_into(r, batch));
    lsns.push_back(lsn);
  }
  if (!io_fault_point(kFaultWalPartialWrite)) {
    // A log write torn in the middle of the batch. The buffer goes out
    // first, so that the file never holds a record ahead of the records it
    // follows (a change without its Begin would read as another
    // transaction's); the torn bytes land at the good end of the file and
    // are cut off again before the next write.
    ZOK_TRY_VOID(flush_locked());
    // The torn bytes may reach the disk like any write: the data file first.
    if (barrier_) ZOK_TRY_VOID(barrier_(false));
    torn_tail_ = true;
    ZOK_TRY_VOID(file_.write_at(good_end_, batch.data(), batch.size() / 2));
    next_lsn_.store(remembered, std::memory_order_release);
    return make_error(ErrorKind::Interrupted, std::string("ZOK_IO:") + std::string(kFaultWalPartialWrite));
  }
  buffer_.append(batch);
  last_append_.reset();
  return lsns;
}

Result<void> WalWriter::cut_torn_tail() {
  if (!torn_tail_) return {};
  ZOK_TRY_VOID(file_.set_length(good_end_));
  torn_tail_ = false;
  return {};
}

Result<void> WalWriter::flush_locked() {
  ZOK_TRY_VOID(io_fault_point(kFaultWalFlush));
  ZOK_TRY_VOID(check_usable());
  ZOK_TRY_VOID(cut_torn_tail());
  if (buffer_.empty()) return {};
  // The data file's allocations first: a written record can reach the disk
  // without any sync, and recovery redoes every record it reads.
  if (barrier_) ZOK_TRY_VOID(barrier_(false));
  if (auto w = file_.write_at(good_end_, buffer_.data(), buffer_.size()); !w) {
    // Part of the buffer may have landed; the buffer keeps all of it.
    torn_tail_ = true;
    return w;
  }
  good_end_ += buffer_.size();
  buffer_.clear();
  written_lsn_.store(next_lsn_.load(std::memory_order_relaxed), std::memory_order_release);
  return {};
}

void WalWriter::set_sync_barrier(std::function<Result<void>(bool)> barrier) {
  const auto lock = mutex_.lock();
  barrier_ = std::move(barrier);
}

Result<void> WalWriter::sync_file_locked() {
  ZOK_TRY_VOID(check_usable());
  // Every write already ran the barrier; here it costs nothing unless an
  // allocation came since, and keeps a log sync from resting on that.
  if (barrier_) ZOK_TRY_VOID(barrier_(false));
  if (auto s = file_.sync(); !s) return refuse(std::move(s).error());
  synced_lsn_.store(written_lsn_.load(std::memory_order_relaxed), std::memory_order_release);
  return {};
}

Result<void> WalWriter::wal_flush() {
  const auto lock = mutex_.lock();
  return flush_locked();
}

Result<void> WalWriter::wal_sync_file() {
  const auto lock = mutex_.lock();
  return sync_file_locked();
}

Result<void> WalWriter::wal_sync() {
  const auto lock = mutex_.lock();
  ZOK_TRY_VOID(flush_locked());
  return sync_file_locked();
}

Result<void> WalWriter::wal_sync_through(uint64_t lsn) {
  const auto lock = mutex_.lock();
  if (lsn < synced_lsn_.load(std::memory_order_relaxed)) return {};
  if (lsn >= next_lsn_.load(std::memory_order_relaxed)) {
    return other_error(fmt::format("в журнале WAL ещё нет записи с LSN {}", lsn));
  }
  ZOK_TRY_VOID(flush_locked());
  return sync_file_locked();
}

Result<void> WalWriter::rewrite_wal(uint64_t keep_from) {
  const auto lock = mutex_.lock();
  ZOK_TRY_VOID(flush_locked());
  // Shortening the log trusts the data file; refused once it failed a sync.
  if (barrier_) ZOK_TRY_VOID(barrier_(true));

  ZOK_TRY(std::vector<WalRecord> records, read_wal(path_, key_));
  records = keep_records_from(std::move(records), keep_from);

  Bytes image;
  for (const auto& r : records) ZOK_TRY_VOID(encode_into(r, image));

  // The new log is built beside the old one and renamed over it, so that a
  // crash at any point leaves one whole log. Until the rename, failures leave
  // the old log and the writer as they were.
  const std::string tmp = path_ + std::string(kWalRewriteSuffix);
  auto abandon = [&](EngineError e) -> Result<void> {
    (void)remove_file(tmp);
    return std::unexpected(std::move(e));
  };
  crash_point(kCrashWalRewriteTmpWrite);
  {
    ZOK_TRY(File out, File::open(tmp, OpenMode::CreateTruncate));
    if (auto w = out.write_at(0, image.data(), image.size()); !w) return abandon(w.error());
    crash_point(kCrashWalRewriteTmpSync);
    if (auto s = out.sync(); !s) return abandon(s.error());
  }
  crash_point(kCrashWalRewriteRename);
  if (auto r = rename_file(tmp, path_); !r) return abandon(r.error());

  // From here on the name points at the new log. The writer's handle still
  // refers to the old, now unlinked file and must be replaced; if the name
  // cannot be made durable or reopened, later commits could not be promised,
  // so the writer stops taking writes.
  crash_point(kCrashWalRewriteDirSync);
  if (auto d = sync_directory(parent_directory(path_)); !d) return refuse(d.error());
  auto reopened = File::open(path_, OpenMode::ReadWrite);
  if (!reopened) return refuse(reopened.error());
  file_ = std::move(*reopened);
  good_end_ = image.size();
  torn_tail_ = false;
  last_append_.reset();
  const uint64_t next = next_lsn_.load(std::memory_order_relaxed);
  written_lsn_.store(next, std::memory_order_release);
  synced_lsn_.store(next, std::memory_order_release);
  return {};
}

Result<void> WalWriter::reset_wal() {
  const auto lock = mutex_.lock();
  ZOK_TRY_VOID(check_usable());
  // Emptying the log trusts the data file; refused once it failed a sync.
  if (barrier_) ZOK_TRY_VOID(barrier_(true));
  buffer_.clear();
  last_append_.reset();
  ZOK_TRY_VOID(file_.set_length(0));
  good_end_ = 0;
  torn_tail_ = false;
  if (auto s = file_.sync(); !s) return refuse(std::move(s).error());
  const uint64_t next = next_lsn_.load(std::memory_order_relaxed);
  written_lsn_.store(next, std::memory_order_release);
  synced_lsn_.store(next, std::memory_order_release);
  return {};
}

std::size_t WalWriter::buffered_bytes() const {
  const auto lock = mutex_.lock();
  return buffer_.size();
}

uint64_t WalWriter::good_end() const {
  const auto lock = mutex_.lock();
  return good_end_;
}

bool WalWriter::refusing_writes() const {
  const auto lock = mutex_.lock();
  return refused_.has_value();
}

}  // namespace zok
