// The open database: the Executor behind the database lock, the default
// session, the connections' sessions, and the handles the host holds.
//
// Lock order, never broken: a session's mutex (the default session's or a
// connection's), then executor_lock, then inside the engine the catalog
// lock or a result-cache mutex, then the transaction manager's state mutex,
// then its pool mutex.
//
// Scripts run on a session: the session mutex for the whole call, then
// executor_lock exclusive with the session's fields swapped into the
// Executor and back out. A script of only selects, prints and explains on a
// session without a transaction takes the read-only road: executor_lock
// shared, the Executor's resting state seen as const, no swap, so readers of
// different sessions run at once. What a select may change under the shared
// lock is listed in engine/state/executor.h. No path takes the shared lock
// twice on one thread (a writer waiting in between would block it forever).
//
// Lifetime: the ZokDatabase handle and the connections are the only strong
// references. Worker threads hold a plain pointer; DatabaseShared owns their
// handles and stops and joins them when the last host reference goes, on
// the releasing thread, before the close runs there.
#pragma once

#include "engine/database/background_threads.h"
#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "platform/thread.h"
#include "storage/cipher.h"
#include "types/error.h"
#include "types/poison_mutex.h"
#include "types/poison_shared_mutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zok {

inline constexpr std::size_t kPoolFrames = 2048;
inline constexpr std::string_view kDatabaseLockPoisoned = "ZokDatabase rwlock poisoned";
inline constexpr std::string_view kDefaultSessionPoisoned = "default session poisoned";
inline constexpr std::string_view kSessionPoisoned = "session poisoned";

// One line of work's part of the engine state, exchanged into the Executor
// for each exclusive call (swap_session).
using Session = SessionState;
Session new_session();

// Opens (or creates) the database file and its log, replays the log,
// loads the catalog and every persisted index tree, and builds the Executor.
Result<std::unique_ptr<Executor>> open_executor(const std::string& path, std::optional<PageKey> key);
// What must reach the disk before the Executor goes: the vector side files
// and the log. Errors are dropped: the log holds every commit.
void close_executor(Executor& ex);

struct DatabaseShared {
  explicit DatabaseShared(std::unique_ptr<Executor> executor);
  // Stops and joins every worker, then aborts the default session's open
  // transaction and closes the Executor, all on the calling thread.
  ~DatabaseShared();

  SharedPoisonMutex<std::unique_ptr<Executor>> executor_lock;
  PoisonMutex<Session> default_session;
  std::atomic<uint64_t> next_session_id{1};
  std::atomic<uint64_t> bgwriter_interval_ms{200};
  std::atomic<uint64_t> checkpointer_interval_secs{60};
  std::atomic<bool> closing{false};
  BackgroundCounters background_counters;

  // Starts a worker that runs `turn` every `period` until the database
  // closes. Between turns it waits on the stop signal, so a close never
  // waits out a period; a running turn finishes first. False when the
  // thread cannot be started (the database runs without it).
  bool start_worker(std::string name, std::chrono::milliseconds period, std::function<void(DatabaseShared&)> turn);
  // The same with the wait before each turn asked afresh every time.
  bool start_worker(std::string name, std::function<std::chrono::milliseconds()> wait,
                    std::function<void(DatabaseShared&)> turn);

 private:
  void stop_workers();

  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  std::vector<Thread> workers_;  // guarded by stop_mutex_ while starting
};

Result<std::shared_ptr<DatabaseShared>> open_database(const std::string& path, std::optional<PageKey> key);
// The same with internal options for the background threads (tests only).
Result<std::shared_ptr<DatabaseShared>> open_database(const std::string& path, std::optional<PageKey> key,
                                                      const BackgroundOptions& background);

// Only selects, prints and explains (of a statement), and at least one
// statement; the prefixed forms and a parse error are not.
bool is_read_only_script(std::string_view script);
// The parsed statements of a read-only script, else none. Parsed once, and
// never through the parse cache, which the shared road must not fill.
std::optional<std::vector<Statement>> read_only_statements(std::string_view script);
// Runs a read-only script on the Executor's resting state, without the
// parse cache; a failing statement does not stop the others. Safe under the
// shared lock: it sees only a const Executor.
std::vector<StatementResult> run_readonly(const Executor& ex, std::string_view script);
std::vector<StatementResult> run_readonly_statements(const Executor& ex, std::vector<Statement> statements);
StatementResult run_readonly_statement(const Executor& ex, Statement statement);
// The read-only road or the exclusive one; the caller holds the session.
std::vector<StatementResult> execute_script(DatabaseShared& db, Session& session, std::string_view script);

// The handle zok_connect returns.
struct Connection {
  std::shared_ptr<DatabaseShared> shared;
  uint64_t id = 0;
  PoisonMutex<Session> session;

  Connection(std::shared_ptr<DatabaseShared> db, uint64_t session_id)
      : shared(std::move(db)), id(session_id), session(kSessionPoisoned, new_session()) {}
};

// next_session_id, taken with one atomic add.
uint64_t take_session_id(DatabaseShared& db);
// Rolls back the connection's open transaction; without one it takes no
// database lock.
void drop_connection(Connection& conn);

std::vector<StatementResult> run_on_default_session(DatabaseShared& db, std::string_view script);
std::vector<StatementResult> run_with_params_on_default_session(DatabaseShared& db, std::string_view script,
                                                                NameMap<Value> params);
std::vector<StatementResult> run_on_connection(Connection& conn, std::string_view script);
std::vector<StatementResult> run_with_params_on_connection(Connection& conn, std::string_view script,
                                                           NameMap<Value> params);
// The exclusive lock from the first script to the last; every script runs.
std::vector<StatementResult> run_batch_on_connection(Connection& conn, const std::vector<std::string>& scripts);

// The bulk load and the sales procedure on the connection's session (its
// open transaction, if any), under the exclusive lock.
StatementResult insert_rows_on_connection(Connection& conn, const std::string& schema, std::vector<Row> rows,
                                         bool defer_secondary);
// (product_id, new_stock) pairs, in payload order.
StatementResult commit_sales_on_connection(Connection& conn, std::vector<std::pair<int64_t, int64_t>> stock,
                                           std::vector<Row> sales);

// Test-only hooks, never exported.
enum class ScriptRoad { None, ReadOnly, Exclusive };
// The road the calling thread's last execute_script took.
ScriptRoad last_script_road_for_test();
// Runs inside the shared section of every read-only script, before the
// script (empty: none). Lets a test hold a reader there.
void set_readonly_hook_for_test(std::function<void()> hook);
// What the calling thread's last open_executor found and did.
struct OpenReport {
  std::size_t partial_trees = 0;  // index trees that did not load whole
  bool indexes_rebuilt = false;   // every index rebuilt from the rows
  std::size_t vector_builds = 0;  // vector indexes built from the rows
};
OpenReport last_open_report_for_test();
// The thread on which the last close of a DatabaseShared ran.
std::thread::id last_close_thread_for_test();

}  // namespace zok

// The handle zok_open returns: one counted reference. Outside the namespace,
// as the public header declares it.
struct ZokDatabase {
  std::shared_ptr<zok::DatabaseShared> shared;
};
struct ZokConnection {
  ZokConnection(std::shared_ptr<zok::DatabaseShared> db, uint64_t id) : conn(std::move(db), id) {}
  zok::Connection conn;
};
