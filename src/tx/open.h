// Opening a database: the transaction manager over the database file (opened
// or created) with its buffer pool, after crash recovery of the log when a
// log file exists.
//
// The key is tested on page 1 before recovery, because recovery with a
// wrong key would already write pages sealed with it, and because a
// database opened with the wrong key (or without the key of a sealed one, or
// with a key for a plain one) must not look empty and be overwritten by the
// next write. With a key, page 1 must authenticate; without one, it must be
// a catalog page ("CTLG" at offset 21, or at 13 in the older layout) or,
// byte for byte, the empty catalog page a new database starts with. A file
// of fewer than two pages (a crash right after creation) is not tested. A
// page 1 that fails is accepted only when the log proves the key, by holding
// a catalog image of page 1 read from frames that opened with this key (or
// from plain records when there is no key; with a key, any plain record is a
// mismatch); it is tested again after recovery. A page 1 lost to a power
// loss before its allocation was synced cannot be told from a wrong key and
// fails the open.
//
// Starting points. The manager's first LSN is above the checkpoint LSN of
// page 0, above every record recovery read or wrote and above the LSN of
// every page of the file that reads; its first transaction id is above page
// 0's and above every id in the log. So nothing in a kept log or on a page
// is handed out again.
//
// A log file the open creates (for a new database, or after a recovery that
// changed something, which deletes the old log once the pages are synced)
// gets its directory entry synced, so that it survives a power loss.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "storage/cipher.h"
#include "tx/manager.h"
#include "types/error.h"
#include "wal/recovery.h"

namespace zok {

// Message of a page 1 that does not read as a catalog page without a key.
inline constexpr std::string_view kMissingKeyMessage =
    "страница 1 не является страницей каталога: база данных зашифрована, а ключ не указан "
    "(или файл повреждён)";

// Opens or creates the database at `db_path` with a pool of `frames` frames,
// recovers the log at `log_path` when it exists, and starts the manager.
// When `recovery` is given it receives the recovery outcome (none when no
// log file existed): the vector indexes are rebuilt from the rows whenever
// recovery redid or undid anything.
Result<std::unique_ptr<TransactionManager>> open_transaction_manager(
    const std::string& db_path, const std::string& log_path, std::size_t frames,
    std::optional<PageKey> key, std::optional<RecoveryOutcome>* recovery = nullptr);

// The test of page 1 alone (see above): ok, or the error the open reports.
Result<void> check_page_one(DataFile& file);
// Whether the log proves the key for a page 1 that failed the test.
Result<bool> log_proves_key(const std::string& log_path, const std::optional<PageKey>& key);

}  // namespace zok
