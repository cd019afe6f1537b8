/*
 * Starts the garbage collection, page writing and checkpoint workers of an open database and
 * carries out their wakes. Each spawner hands start_worker two closures, one answering the next
 * wait and one making the turn, and the worker's loop alternates them until the close. The turns
 * meet in run_turn, which does the work under executor_lock and records the outcome in
 * background_counters.
 */
#include "engine/database/background_threads.h"

#include "engine/database/database.h"
#include "engine/executor/maintenance.h"
#include "types/fatal.h"

#include <string>

namespace zok {

namespace {

using std::chrono::milliseconds;

// Compares as unsigned before converting, because milliseconds holds a signed count and a value
// past its range would turn negative.
milliseconds bounded(uint64_t ms) {
  return ms > static_cast<uint64_t>(kLongestWait.count()) ? kLongestWait : milliseconds(ms);
}

// One wake of a thread: skipped when paused or when anyone holds the lock;
// otherwise the work under the exclusive lock. The lock guard lives inside
// the try, so a fatal failure in the work poisons executor_lock while it
// unwinds, before the thread's root ends the thread.
void run_turn(DatabaseShared& db, ThreadCounters& counters, bool paused, const TurnWork& work) {
  try {
    counters.wakes.fetch_add(1, std::memory_order_relaxed);
    if (paused) {
      counters.paused.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto held = db.executor_lock.try_lock();
    if (!held) {
      counters.busy.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // An empty work function is passed over, since calling it would throw; the turn still counts.
    if (work) work(***held);
    counters.turns.fetch_add(1, std::memory_order_relaxed);
  } catch (const FatalThreadExit&) {
    counters.ended_by_fatal.store(true, std::memory_order_relaxed);
    // Rethrown so that the worker's loop in start_worker catches it and returns; swallowed here,
    // the thread would go on to its next wait.
    throw;
  }
}

void spawn(DatabaseShared& db, const BackgroundOptions& options, std::string_view name, ThreadCounters& counters,
           std::function<milliseconds()> wait, std::function<void(DatabaseShared&)> turn) {
  if (options.refuse_start && options.refuse_start(name)) return;
  if (db.start_worker(std::string(name), std::move(wait), std::move(turn))) {
    counters.started.store(true, std::memory_order_relaxed);
  }
}

}  // namespace

void background_checkpoint(Executor& ex) { (void)checkpoint(ex); }

void background_gc(Executor& ex) { (void)gc(ex); }

void spawn_gc_thread(DatabaseShared& db, const BackgroundOptions& options) {
  const milliseconds period = options.gc_period;
  // The period is captured by value because the closure outlives this call and perhaps the
  // options.
  spawn(db, options, kGcThreadName, db.background_counters.gc, [period] { return period; },
        [work = options.gc_work ? options.gc_work : TurnWork(background_gc)](DatabaseShared& shared) {
          run_turn(shared, shared.background_counters.gc, false, work);
        });
}

void spawn_bgwriter_thread(DatabaseShared& db, const BackgroundOptions& options) {
  // Holding db by reference is sound because the destructor joins the workers before the members
  // go. A new interval does not shorten a wait already running.
  auto wait = [&db] {
    const uint64_t ms = db.bgwriter_interval_ms.load(std::memory_order_relaxed);
    return ms == 0 ? kBgwriterPausedLook : bounded(ms);
  };
  auto turn = [](DatabaseShared& shared) {
    // Read again after the wait: a pause set meanwhile holds from this wake.
    const bool paused = shared.bgwriter_interval_ms.load(std::memory_order_relaxed) == 0;
    run_turn(shared, shared.background_counters.bgwriter, paused,
             [](Executor& ex) { (void)ex.tx_manager->background_write(kBgwriterPagesPerTurn); });
  };
  spawn(db, options, kBgwriterThreadName, db.background_counters.bgwriter, wait, turn);
}

void spawn_checkpointer_thread(DatabaseShared& db, const BackgroundOptions& options) {
  auto wait = [&db] {
    const uint64_t secs = db.checkpointer_interval_secs.load(std::memory_order_relaxed);
    if (secs == 0) return kCheckpointerPausedLook;
    // Dividing the limit keeps secs * 1000 from wrapping: 1099511627 s becomes 1099511627000 ms,
    // while 1099511628 s already gets kLongestWait.
    return secs > static_cast<uint64_t>(kLongestWait.count()) / 1000 ? kLongestWait : bounded(secs * 1000);
  };
  TurnWork work = options.checkpoint_work ? options.checkpoint_work : TurnWork(background_checkpoint);
  auto turn = [work = std::move(work)](DatabaseShared& shared) {
    const bool paused = shared.checkpointer_interval_secs.load(std::memory_order_relaxed) == 0;
    run_turn(shared, shared.background_counters.checkpointer, paused, work);
  };
  spawn(db, options, kCheckpointerThreadName, db.background_counters.checkpointer, wait, turn);
}

void spawn_background_threads(DatabaseShared& db, const BackgroundOptions& options) {
  // Both intervals are stored before any thread starts, or a first wait could use the defaults of
  // DatabaseShared instead of the options.
  db.bgwriter_interval_ms.store(options.bgwriter_interval_ms, std::memory_order_relaxed);
  db.checkpointer_interval_secs.store(options.checkpointer_interval_secs, std::memory_order_relaxed);
  spawn_gc_thread(db, options);
  spawn_bgwriter_thread(db, options);
  spawn_checkpointer_thread(db, options);
}

}  // namespace zok
