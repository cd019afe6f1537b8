// Crash points and I/O fault points for durability tests.
//
// A crash point, when armed and reached for the n-th time on a thread, ends
// the engine through fatal("ZOK_CRASH:<name>"): the process when called under
// a host call, only the thread on a background thread. It is armed for every
// thread by the environment variable ZOK_CRASH ("name" or "name:count"),
// which is read afresh at every passage so that a test can change it while
// the engine runs, or for one thread by set_thread_crash_override.
//
// An I/O fault point makes its caller's operation fail with the error
// "ZOK_IO:<name>" (kind Other) at its n-th passage on a thread. Only
// set_thread_io_fault_override arms one; no environment variable does.
//
// Each thread counts its own passages, and only at the point that is armed
// for it; counts never reset while the thread lives. Nothing is shared
// between threads and no lock is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "types/error.h"

namespace zok {

// Names of the points the engine passes.
inline constexpr std::string_view kFaultWalAppend = "wal_append";
inline constexpr std::string_view kFaultWalPartialWrite = "wal_partial_write";
inline constexpr std::string_view kFaultWalFlush = "wal_flush";
inline constexpr std::string_view kFaultCheckpointMidFlush = "checkpoint_mid_flush";
inline constexpr std::string_view kFaultGc = "gc";
inline constexpr std::string_view kFaultPersistIndexPage = "persist_index_page";
inline constexpr std::string_view kFaultCompactHeapFree = "compact_heap_free";
// Armed, every try_lock_pool of the thread answers busy.
inline constexpr std::string_view kFaultTryLockPool = "try_lock_pool";

inline constexpr const char* kCrashEnvVar = "ZOK_CRASH";

// Returns, or does not return when the armed crash point is reached.
void crash_point(std::string_view name);

// Ok, or the injected error "ZOK_IO:<name>" when the point is armed and
// reached on this thread.
Result<void> io_fault_point(std::string_view name);

// Per-thread arming, for tests. A crash override takes precedence over
// ZOK_CRASH on this thread for the point it names.
void set_thread_crash_override(std::string name, uint64_t count);
void clear_thread_crash_override();
// For tests that kill a process at one exact step: at the count-th passage
// of crash point `name` on this thread, `at_point` runs (typically telling
// the test and waiting to be killed) before the point goes on as armed
// otherwise. Counted on its own, apart from the crash counts.
void set_thread_crash_pause(std::string name, uint64_t count, std::function<void()> at_point);
void clear_thread_crash_pause();
void set_thread_io_fault_override(std::string name, uint64_t count);
void clear_thread_io_fault_override();

// Passages counted on this thread at an armed point of that name.
uint64_t thread_crash_hits(std::string_view name);
uint64_t thread_io_fault_hits(std::string_view name);

struct CrashSpec {
  std::string name;
  uint64_t count = 1;
};

// The reading of a ZOK_CRASH value: the name before the first ":", and the
// count after it as an unsigned decimal with an optional "+"; a missing,
// malformed, out-of-range or zero count reads as 1. None when the value is
// not valid UTF-8.
std::optional<CrashSpec> parse_crash_spec(std::string_view value);

}  // namespace zok
