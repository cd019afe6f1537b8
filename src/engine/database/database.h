// The open database: the Executor behind the database lock, the default
// session, and the handle the host holds.
//
// Lock order (the engine's, see engine/state/executor.h): a session's mutex
// first (the default session's, or a connection's), then executor_lock,
// then the locks inside the Executor and the transaction manager.
//
// Every script runs with the exclusive lock and the caller's session swapped
// into the Executor for the call.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "storage/cipher.h"
#include "types/error.h"
#include "types/poison_mutex.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

inline constexpr std::size_t kPoolFrames = 2048;
inline constexpr std::string_view kDatabaseLockPoisoned = "ZokDatabase rwlock poisoned";
inline constexpr std::string_view kDefaultSessionPoisoned = "default session poisoned";

// Opens (or creates) the database file and its log, replays the log,
// loads the catalog and every persisted index tree, and builds the Executor.
Result<std::unique_ptr<Executor>> open_executor(const std::string& path, std::optional<PageKey> key);
// What must reach the disk before the Executor goes: the vector side files
// and the log. Errors are dropped: the log holds every commit.
void close_executor(Executor& ex);

struct DatabaseShared {
  explicit DatabaseShared(std::unique_ptr<Executor> executor);
  ~DatabaseShared();

  PoisonMutex<std::unique_ptr<Executor>> executor_lock;
  PoisonMutex<SessionState> default_session;
};

Result<std::shared_ptr<DatabaseShared>> open_database(const std::string& path, std::optional<PageKey> key);

// Run on the default session: the session mutex, then the exclusive lock.
std::vector<StatementResult> run_on_default_session(DatabaseShared& db, std::string_view script);
std::vector<StatementResult> run_with_params_on_default_session(DatabaseShared& db, std::string_view script,
                                                                NameMap<Value> params);

}  // namespace zok

// The handle zok_open returns: one counted reference. Outside the namespace,
// as the public header declares it.
struct ZokDatabase {
  std::shared_ptr<zok::DatabaseShared> shared;
};
