#include "tx/open.h"

#include <algorithm>

#include "platform/file.h"
#include "storage/data_file.h"
#include "wal/reader.h"
#include "wal/writer.h"

namespace zok {
namespace {

constexpr uint32_t kCatalogPageId = 1;
constexpr uint8_t kCatalogType = static_cast<uint8_t>(PageType::Catalog);
constexpr std::string_view kCatalogMagic = "CTLG";
// Where catalog pages carry their magic: after the 21-byte header, or after
// the 13-byte header of the older layout.
constexpr std::size_t kCatalogMagicOffset = kPageHeaderSize;
constexpr std::size_t kOldCatalogMagicOffset = 13;
constexpr std::string_view kOpenFailed = "aes-gcm open failed (wrong key or tampered page)";
constexpr std::size_t kFrameLengthOffset = kWalFrameMagic.size() + kNonceSize;

uint64_t saturating_inc(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

bool is_catalog_image(BytesView img) {
  if (load_u8(img.data() + kPageTypeOffset) != kCatalogType) return false;
  return img.substr(kCatalogMagicOffset, kCatalogMagic.size()) == kCatalogMagic ||
         img.substr(kOldCatalogMagicOffset, kCatalogMagic.size()) == kCatalogMagic;
}

bool is_fresh_catalog_page(BytesView img) {
  return img == serialize_page(new_slotted_page(kCatalogPageId, kCatalogType));
}

Result<FileHeader> header_of(DataFile& file) { return file.read_header(); }

// Rewrites one u64 field of page 0 (never sealed, written whole at offset 0).
Result<void> store_header_field(DataFile& file, std::size_t offset, uint64_t value) {
  ZOK_TRY(Bytes page0, file.read_page(0));
  store_u64(page0.data() + offset, value);
  return file.write_page(0, page0);
}

// One above the largest LSN of the pages 1 .. count-1 that read; 1 when none
// does. A page that cannot be fetched (a torn unlogged write) is passed over
// rather than making the whole scan count as 1: the first LSN must stay
// above every page that carries one, or redo would later skip new records.
uint64_t page_scan_candidate(BufferPool& pool) {
  uint64_t max_lsn = 0;
  bool any = false;
  const uint32_t count = pool.file().page_count();
  for (uint32_t id = 1; id < count; ++id) {
    auto pin = fetch_pinned(pool, id);
    if (!pin) continue;
    max_lsn = std::max(max_lsn, pin->page().lsn);
    any = true;
  }
  return any ? saturating_inc(max_lsn) : 1;
}

}  // namespace

Result<void> check_page_one(DataFile& file) {
  if (file.page_count() <= kCatalogPageId) return {};
  auto img = file.read_page(kCatalogPageId);
  if (file.has_key()) {
    if (!img) return make_error(ErrorKind::InvalidData, std::string(kOpenFailed));
    return {};
  }
  if (!img) return std::unexpected(std::move(img).error());
  if (is_catalog_image(*img) || is_fresh_catalog_page(*img)) return {};
  return make_error(ErrorKind::InvalidData, std::string(kMissingKeyMessage));
}

Result<bool> log_proves_key(const std::string& log_path, const std::optional<PageKey>& key) {
  auto file = File::open(log_path, OpenMode::ReadOnly);
  if (!file) {
    if (file.error().kind == ErrorKind::NotFound) return false;
    return std::unexpected(std::move(file).error());
  }
  ZOK_TRY(const uint64_t size, file->size());
  Bytes bytes(size, '\0');
  ZOK_TRY_VOID(file->read_at(0, bytes.data(), bytes.size()));
  bool proven = false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const BytesView rest = BytesView(bytes).substr(pos);
    Bytes plain;
    std::size_t item_len = 0;
    if (rest.size() >= kWalFrameHeaderSize && rest.starts_with(kWalFrameMagic)) {
      const uint64_t n = load_u32(rest.data() + kFrameLengthOffset);
      if (rest.size() - kWalFrameHeaderSize < n) break;
      // A sealed log without a key, or a frame this key does not open.
      if (!key) return false;
      item_len = kWalFrameHeaderSize + n;
      auto opened = open_wal_frame(rest.substr(0, item_len), &*key);
      if (!opened) return false;
      plain = std::move(*opened);
    } else {
      // A log written without a key cannot prove one.
      if (key) return false;
    }
    auto decoded = decode_wal_record(item_len != 0 ? BytesView(plain) : rest);
    if (!decoded) break;
    const WalRecord& r = decoded->record;
    if (r.kind == WalKind::CatalogPage && r.page == kCatalogPageId) proven = true;
    pos += item_len != 0 ? item_len : decoded->consumed;
  }
  return proven;
}

Result<std::unique_ptr<TransactionManager>> open_transaction_manager(
    const std::string& db_path, const std::string& log_path, std::size_t frames,
    std::optional<PageKey> key, std::optional<RecoveryOutcome>* recovery) {
  // The file's lock comes first: a second engine on the file would replay
  // and trim the same log and hand out the same pages.
  ZOK_TRY(BufferPool pool, BufferPool::open_buffer_pool(db_path, frames, key, FileLock::Exclusive));

  // Before recovery: with a wrong key it would already seal pages with it.
  auto page_one = check_page_one(pool.file());
  if (!page_one) {
    ZOK_TRY(const bool proven, log_proves_key(log_path, key));
    if (!proven) return std::unexpected(std::move(page_one).error());
  }

  std::optional<RecoveryOutcome> outcome;
  bool rebuild = false;
  if (file_metadata(log_path)) {
    ZOK_TRY(outcome, recover(log_path, key, pool));
    if (!page_one) ZOK_TRY_VOID(check_page_one(pool.file()));
    if (outcome->redone != 0 || outcome->undone_txs != 0) {
      DataFile& file = pool.file();
      uint64_t next = 1;
      uint64_t lsn = outcome->next_lsn;
      if (auto h = header_of(file)) {
        next = std::max<uint64_t>(h->next_txid, 1);
        lsn = std::max(h->checkpoint_lsn, outcome->next_lsn);
      }
      ZOK_TRY_VOID(store_header_field(file, kHeaderNextTxidOffset, std::max(next, outcome->next_txid)));
      ZOK_TRY_VOID(store_header_field(file, kHeaderCheckpointLsnOffset, lsn));
      // The log is the only record that the indexes lag the rows: before it
      // goes, the old format version marks the file, and every open reads
      // that version as "rebuild" until an upgrade succeeds. The sync below
      // makes the mark durable before the delete.
      if (outcome->rebuild_pending) ZOK_TRY_VOID(file.set_format_version(kOldestFormatVersion));
      ZOK_TRY_VOID(pool.flush_pool_and_sync());
      ZOK_TRY_VOID(remove_file_if_exists(log_path));
    }
    // A kept log says the same again at the next open, until a committed
    // index persistence follows the rows.
    rebuild = outcome->rebuild_pending;
  }

  uint64_t checkpoint_lsn = 0;
  uint64_t header_txid = 1;
  if (auto h = header_of(pool.file())) {
    checkpoint_lsn = h->checkpoint_lsn;
    header_txid = std::max<uint64_t>(h->next_txid, 1);
  }
  const uint64_t scan = page_scan_candidate(pool);
  const uint64_t outcome_lsn = outcome ? outcome->next_lsn : 0;
  const uint64_t first_lsn = std::max({checkpoint_lsn, outcome_lsn, scan});
  const bool fresh_log = !file_metadata(log_path);
  ZOK_TRY(std::unique_ptr<WalWriter> wal, WalWriter::open_wal_writer(log_path, first_lsn, key));
  // A log created here (a new database, or after a recovery deleted the old
  // one) must keep its name across a power loss, or the commits synced into
  // it would be lost with it (and the deleted log could come back).
  if (fresh_log) ZOK_TRY_VOID(sync_directory(parent_directory(log_path)));
  const uint64_t next_txid = std::max(header_txid, outcome ? outcome->next_txid : 0);

  auto manager = TransactionManager::from_parts(std::move(pool), std::move(wal), next_txid);
  manager->rebuild_pending.store(rebuild);
  manager->recovery_outcome = outcome;
  if (recovery != nullptr) *recovery = outcome;
  return manager;
}

}  // namespace zok
