// Reading a log file back: recovery, the checkpoint-time rewrite and the
// writer's open all walk the same sequence of plain records and sealed frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/cipher.h"
#include "types/bytes.h"
#include "types/error.h"
#include "wal/record.h"

namespace zok {

// Suffix that replaces the database file's extension to name its log.
inline constexpr std::string_view kWalExtension = "zok-wal";

// The log path of a database: its last extension replaced by "zok-wal", or
// ".zok-wal" added to a name without one.
std::string wal_path_for_database(const std::string& db_path);

struct WalScan {
  std::vector<WalRecord> records;
  // Offset just past the last item read: where the readable log ends.
  uint64_t end = 0;
};

// Walks log bytes from offset 0. Stops silently at the first item that is cut
// short or does not decode, and at a last sealed frame that does not open
// after an earlier frame did (a tail torn by a power loss: nothing that
// reads as an item follows it).
// Any other sealed frame that does not open fails the whole scan (invalid
// data, the frame's message), as does every frame when no key is given.
Result<WalScan> scan_wal_bytes(BytesView bytes, const PageKey* key);

// The log file scanned whole; a missing file has no records and ends at 0.
Result<WalScan> scan_wal_file(const std::string& path, const std::optional<PageKey>& key);
// Every record of the log file in file order; a missing file has none.
Result<std::vector<WalRecord>> read_wal(const std::string& path, const std::optional<PageKey>& key);

}  // namespace zok
