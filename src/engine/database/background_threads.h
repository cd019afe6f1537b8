// The three threads every open database runs: "zok-gc" collects garbage,
// "zok-bgwriter" moves dirty pages to the data file, "zok-checkpointer"
// checkpoints, so the log stays short and the file current without a call
// from the host.
//
// Each runs as a worker of the DatabaseShared (start_worker): it waits its
// period on the database's stop signal, so a close ends any wait at once,
// and is joined by the close; it never runs the close itself. A turn only
// tries executor_lock exclusive: when anyone holds it, shared or exclusive,
// or it is poisoned, the turn is skipped, so host calls always win. The work
// runs on the Executor's resting state, takes no session mutex and drops
// every error. A fatal failure inside it ends only that thread and leaves
// executor_lock poisoned: the next export that takes it ends the process,
// and the close writes nothing.
//
// Periods: the bgwriter reads bgwriter_interval_ms at every wake (0 pauses
// it, looked at again every 200 ms); the checkpointer reads
// checkpointer_interval_secs (0 pauses it, looked at every 5 s); the gc
// period is fixed, shortened only by tests through BackgroundOptions.
#pragma once

#include "engine/state/executor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace zok {

struct DatabaseShared;

inline constexpr std::string_view kGcThreadName = "zok-gc";
inline constexpr std::string_view kBgwriterThreadName = "zok-bgwriter";
inline constexpr std::string_view kCheckpointerThreadName = "zok-checkpointer";

inline constexpr std::chrono::milliseconds kGcPeriod{30'000};
inline constexpr std::chrono::milliseconds kBgwriterPausedLook{200};
inline constexpr std::chrono::milliseconds kCheckpointerPausedLook{5'000};
// Dirty pages one bgwriter turn writes at most.
inline constexpr uint64_t kBgwriterPagesPerTurn = 64;
// Longest single wait: a period set near the top of the u64 range would
// overflow the clock's deadline.
inline constexpr std::chrono::milliseconds kLongestWait{uint64_t{1} << 40};

// One turn's work on the Executor, under the exclusive lock; errors dropped.
using TurnWork = std::function<void(Executor&)>;

// What each thread has done; read by tests, written with relaxed stores.
struct ThreadCounters {
  std::atomic<uint64_t> wakes{0};    // waits that ended with the database open
  std::atomic<uint64_t> paused{0};   // wakes that found the period at 0
  std::atomic<uint64_t> busy{0};     // turns skipped: lock held or poisoned
  std::atomic<uint64_t> turns{0};    // turns whose work ran to its end
  std::atomic<bool> started{false};
  std::atomic<bool> ended_by_fatal{false};
};

struct BackgroundCounters {
  ThreadCounters gc;
  ThreadCounters bgwriter;
  ThreadCounters checkpointer;
};

// Internal open options: never reachable through an export.
struct BackgroundOptions {
  std::chrono::milliseconds gc_period = kGcPeriod;
  // The periods the threads start with; the host's setters change them
  // from the next wake on.
  uint64_t bgwriter_interval_ms = 200;
  uint64_t checkpointer_interval_secs = 60;
  // The gc thread's work; background_gc unless a test wraps it.
  TurnWork gc_work;
  // The checkpointer's work; background_checkpoint unless a test wraps it.
  TurnWork checkpoint_work;
  // For tests: a thread whose name this answers true for is refused at
  // start, as the OS may refuse one.
  std::function<bool(std::string_view name)> refuse_start;
};

// The checkpointer's work: checkpoint (dirty indexes persisted, vector side
// files saved, then the transaction manager's checkpoint), errors dropped.
void background_checkpoint(Executor& ex);
// The gc thread's work: gc, its error dropped.
void background_gc(Executor& ex);

// Each starts its thread as a worker of `db`; a thread that cannot start is
// left out without a report.
void spawn_gc_thread(DatabaseShared& db, const BackgroundOptions& options);
void spawn_bgwriter_thread(DatabaseShared& db, const BackgroundOptions& options);
void spawn_checkpointer_thread(DatabaseShared& db, const BackgroundOptions& options);
// All three, in the order gc, bgwriter, checkpointer.
void spawn_background_threads(DatabaseShared& db, const BackgroundOptions& options);

}  // namespace zok
