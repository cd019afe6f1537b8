#include "wal/reader.h"

#include <filesystem>

#include "platform/file.h"

namespace zok {
namespace {

// A frame is "WENC", a 12-byte nonce, then the u32 length of what follows.
constexpr std::size_t kFrameLengthOffset = kWalFrameMagic.size() + kNonceSize;

// Whether the bytes begin with an item: a whole frame (whether or not it
// opens: that needs no key) or a plain record that decodes.
bool item_follows(BytesView rest) {
  if (rest.size() >= kWalFrameHeaderSize && rest.starts_with(kWalFrameMagic)) {
    const uint64_t n = load_u32(rest.data() + kFrameLengthOffset);
    return rest.size() - kWalFrameHeaderSize >= n;
  }
  return decode_wal_record(rest).has_value();
}

}  // namespace

std::string wal_path_for_database(const std::string& db_path) {
  std::filesystem::path p(db_path);
  p.replace_extension(kWalExtension);
  return p.string();
}

Result<WalScan> scan_wal_bytes(BytesView bytes, const PageKey* key) {
  WalScan scan;
  std::size_t pos = 0;
  bool key_proven = false;  // a frame has opened with the key
  while (pos < bytes.size()) {
    const BytesView rest = bytes.substr(pos);
    if (rest.size() >= kWalFrameHeaderSize && rest.starts_with(kWalFrameMagic)) {
      const uint64_t n = load_u32(rest.data() + kFrameLengthOffset);
      if (rest.size() - kWalFrameHeaderSize < n) break;
      const std::size_t frame_len = kWalFrameHeaderSize + n;
      auto plain = open_wal_frame(rest.substr(0, frame_len), key);
      if (!plain) {
        // The last item of the log, its body torn by a power loss after its
        // length field reached the disk: cut like a torn plain record. A
        // frame that fails with another item behind it was altered: an
        // error. Only once an earlier frame has opened with this key: a log
        // whose frames this key opens none of is read with the wrong key,
        // and must not be cut.
        if (key_proven && !item_follows(bytes.substr(pos + frame_len))) break;
        return make_error(ErrorKind::InvalidData, std::move(plain).error());
      }
      auto decoded = decode_wal_record(*plain);
      if (!decoded) break;
      key_proven = true;
      scan.records.push_back(std::move(decoded->record));
      pos += frame_len;
    } else {
      auto decoded = decode_wal_record(rest);
      if (!decoded) break;
      scan.records.push_back(std::move(decoded->record));
      pos += decoded->consumed;
    }
  }
  scan.end = pos;
  return scan;
}

Result<WalScan> scan_wal_file(const std::string& path, const std::optional<PageKey>& key) {
  auto file = File::open(path, OpenMode::ReadOnly);
  if (!file) {
    if (file.error().kind == ErrorKind::NotFound) return WalScan{};
    return std::unexpected(std::move(file).error());
  }
  ZOK_TRY(const uint64_t size, file->size());
  Bytes bytes(size, '\0');
  ZOK_TRY_VOID(file->read_at(0, bytes.data(), bytes.size()));
  return scan_wal_bytes(bytes, key ? &*key : nullptr);
}

Result<std::vector<WalRecord>> read_wal(const std::string& path,
                                        const std::optional<PageKey>& key) {
  ZOK_TRY(WalScan scan, scan_wal_file(path, key));
  return std::move(scan.records);
}

}  // namespace zok
