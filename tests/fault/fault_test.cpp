#include "fault/fault.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/env.h"
#include "support/child_process.h"
#include "types/fatal.h"

namespace zok {
namespace {

constexpr int kMaxPassages = 10;

// In a child process: passes "wal_append" up to kMaxPassages times, writing
// "passage i" to stderr before each. Answers the child's outcome.
test::ChildOutcome pass_wal_append_in_child(const char* crash_value) {
  return test::run_in_child([crash_value] {
    if (crash_value) {
      set_env(kCrashEnvVar, crash_value);
    } else {
      unset_env(kCrashEnvVar);
    }
    for (int i = 1; i <= kMaxPassages; ++i) {
      std::fprintf(stderr, "passage %d\n", i);
      crash_point(kFaultWalAppend);
    }
    std::fprintf(stderr, "survived\n");
  });
}

std::string passages(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "passage " + std::to_string(i) + "\n";
  return out;
}

std::string stopped_at(int passage, const char* point) {
  return passages(passage) + "ZOK_CRASH:" + point + "\n";
}

std::string survived() { return passages(kMaxPassages) + "survived\n"; }

// The process really ends (abort), at exactly the passage the count names,
// with the point's name on stderr.
TEST(CrashPoint, EnvironmentCountTableStopsTheProcessAtTheNamedPassage) {
  struct Case {
    const char* value;  // nullptr: ZOK_CRASH unset
    int stops_at;       // 0: never stops
  };
  const Case kCases[] = {
      {"wal_append:2", 2},   {"wal_append", 1},   {"wal_append:0", 1},     {"wal_append:", 1},
      {"wal_append:x", 1},   {"wal_append:-2", 1}, {"wal_append: 2", 1},   {"wal_append:+2", 2},
      {"wal_append:2:3", 1}, {"wal_append:7", 7},  {"wal_append:99999999999999999999", 1},
      {"wal_append:+", 1},   {"wal_append:++2", 1}, {"WAL_APPEND", 0},     {"no_such_point", 0},
      {"wal_append_x", 0},   {"", 0},              {nullptr, 0},           {"wal_append\xff:2", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const test::ChildOutcome out = pass_wal_append_in_child(c.value);
    if (c.stops_at == 0) {
      EXPECT_TRUE(out.exited);
      EXPECT_EQ(out.exit_code, 0);
      EXPECT_EQ(out.stderr_text, survived());
    } else {
      EXPECT_TRUE(out.signaled);
      EXPECT_EQ(out.signal, SIGABRT);
      EXPECT_EQ(out.stderr_text, stopped_at(c.stops_at, "wal_append"));
    }
  }
}

TEST(CrashPoint, ChangingTheVariableTakesEffectAtTheNextPassage) {
  const test::ChildOutcome out = test::run_in_child([] {
    unset_env(kCrashEnvVar);
    crash_point(kFaultGc);
    std::fprintf(stderr, "unset passes\n");
    set_env(kCrashEnvVar, "wal_append");
    crash_point(kFaultGc);
    std::fprintf(stderr, "other name passes\n");
    set_env(kCrashEnvVar, "gc");
    crash_point(kFaultGc);
    std::fprintf(stderr, "not reached\n");
  });
  EXPECT_TRUE(out.signaled);
  EXPECT_EQ(out.stderr_text, "unset passes\nother name passes\nZOK_CRASH:gc\n");
}

// With wal_append:3 each thread stops at its own third passage: two threads
// with two passages each survive, a third passage on the main thread stops.
TEST(CrashPoint, EachThreadCountsItsOwnPassages) {
  const test::ChildOutcome out = test::run_in_child([] {
    set_env(kCrashEnvVar, "wal_append:3");
    for (int t = 0; t < 2; ++t) {
      std::thread th([] {
        crash_point(kFaultWalAppend);
        crash_point(kFaultWalAppend);
      });
      th.join();
    }
    std::fprintf(stderr, "threads done, main hits %llu\n",
                 static_cast<unsigned long long>(thread_crash_hits(kFaultWalAppend)));
    crash_point(kFaultWalAppend);
    crash_point(kFaultWalAppend);
    std::fprintf(stderr, "main at 2\n");
    crash_point(kFaultWalAppend);
    std::fprintf(stderr, "not reached\n");
  });
  EXPECT_TRUE(out.signaled);
  EXPECT_EQ(out.stderr_text, "threads done, main hits 0\nmain at 2\nZOK_CRASH:wal_append\n");
}

// On a background thread the crash ends only that thread; the process and
// its other threads go on.
TEST(CrashPoint, OnABackgroundThreadEndsOnlyThatThread) {
  const test::ChildOutcome out = test::run_in_child([] {
    set_env(kCrashEnvVar, "checkpoint_mid_flush:2");
    std::thread bg([] {
      BackgroundThreadScope scope;
      try {
        crash_point(kFaultCheckpointMidFlush);
        std::fprintf(stderr, "first passage\n");
        crash_point(kFaultCheckpointMidFlush);
        std::fprintf(stderr, "not reached\n");
      } catch (const FatalThreadExit&) {
        std::fprintf(stderr, "background thread ended\n");
      }
    });
    bg.join();
    std::fprintf(stderr, "process goes on\n");
  });
  EXPECT_TRUE(out.exited);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stderr_text, "first passage\nbackground thread ended\nprocess goes on\n");
}

// A thread's override wins over the environment for its point, and only on
// that thread.
TEST(CrashPoint, ThreadOverrideArmsOnlyItsThread) {
  const test::ChildOutcome out = test::run_in_child([] {
    set_env(kCrashEnvVar, "wal_append:1");
    set_thread_crash_override(std::string(kFaultWalAppend), 3);
    crash_point(kFaultWalAppend);
    crash_point(kFaultWalAppend);
    std::fprintf(stderr, "override counts to 3\n");
    std::thread other([] {
      set_thread_crash_override(std::string(kFaultCheckpointMidFlush), 5);
      crash_point(kFaultCheckpointMidFlush);
      std::fprintf(stderr, "other thread hits %llu\n",
                   static_cast<unsigned long long>(thread_crash_hits(kFaultCheckpointMidFlush)));
    });
    other.join();
    crash_point(kFaultWalAppend);
    std::fprintf(stderr, "not reached\n");
  });
  EXPECT_TRUE(out.signaled);
  EXPECT_EQ(out.stderr_text, "override counts to 3\nother thread hits 1\nZOK_CRASH:wal_append\n");
}

// Counting happens only at the armed point and only when something arms it.
TEST(CrashPoint, CountsOnlyTheArmedPoint) {
  const char* saved = std::getenv(kCrashEnvVar);
  unset_env(kCrashEnvVar);
  crash_point(kFaultWalAppend);
  EXPECT_EQ(thread_crash_hits(kFaultWalAppend), 0u);
  set_env(kCrashEnvVar, "gc:1000");
  crash_point(kFaultWalAppend);
  crash_point(kFaultGc);
  crash_point(kFaultGc);
  EXPECT_EQ(thread_crash_hits(kFaultWalAppend), 0u);
  EXPECT_EQ(thread_crash_hits(kFaultGc), 2u);
  if (saved) {
    set_env(kCrashEnvVar, saved);
  } else {
    unset_env(kCrashEnvVar);
  }
}

// A pause runs its hook once, at its own count of its point, and the point
// then goes on as armed otherwise (here by ZOK_CRASH at the 5th passage).
TEST(CrashPoint, PauseRunsAtItsPassageThenThePointGoesOn) {
  const test::ChildOutcome out = test::run_in_child([] {
    set_env(kCrashEnvVar, "wal_append:5");
    set_thread_crash_pause(std::string(kFaultWalAppend), 3, [] { std::fprintf(stderr, "paused\n"); });
    crash_point(kFaultGc);  // another point: not counted
    for (int i = 1; i <= 6; ++i) {
      std::fprintf(stderr, "%d ", i);
      crash_point(kFaultWalAppend);
    }
  });
  EXPECT_TRUE(out.signaled);
  EXPECT_EQ(out.stderr_text, "1 2 3 paused\n4 5 ZOK_CRASH:wal_append\n");
}

// The parent kills the child exactly where it pauses; a child that never
// pauses ends on its own.
TEST(KillWherePaused, KillsAtThePauseOnly) {
  const auto paused = test::kill_where_paused([] {
    set_thread_crash_pause(std::string(kFaultGc), 2, test::pause_for_kill);
    crash_point(kFaultGc);
    crash_point(kFaultGc);
    ::_exit(5);  // not reached
  });
  EXPECT_TRUE(paused.killed_at_pause);
  EXPECT_TRUE(paused.ended.signaled && paused.ended.signal == SIGKILL);
  const auto ran_out = test::kill_where_paused([] {
    set_thread_crash_pause(std::string(kFaultGc), 2, test::pause_for_kill);
    crash_point(kFaultGc);
  });
  EXPECT_FALSE(ran_out.killed_at_pause);
  EXPECT_TRUE(ran_out.ended.exited && ran_out.ended.exit_code == 0);
}

TEST(CrashSpec, ParsesNameAndCount) {
  struct Case {
    const char* value;
    bool valid;
    const char* name;
    uint64_t count;
  };
  const Case kCases[] = {
      {"wal_append:2", true, "wal_append", 2},
      {"gc", true, "gc", 1},
      {"gc:18446744073709551615", true, "gc", 18446744073709551615ull},
      {"gc:18446744073709551616", true, "gc", 1},
      {":5", true, "", 5},
      {"a:b:c", true, "a", 1},
      {"\xc3\x28:2", false, "", 0},
  };
  for (const auto& c : kCases) {
    auto spec = parse_crash_spec(c.value);
    ASSERT_EQ(spec.has_value(), c.valid) << c.value;
    if (!spec) continue;
    EXPECT_EQ(spec->name, c.name) << c.value;
    EXPECT_EQ(spec->count, c.count) << c.value;
  }
}

TEST(IoFaultPoint, FailsAtTheNthPassageOnlyWithAnOverride) {
  set_env(kCrashEnvVar, "wal_flush");  // no environment arms an I/O fault
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(io_fault_point(kFaultWalFlush));
  EXPECT_EQ(thread_io_fault_hits(kFaultWalFlush), 0u);
  unset_env(kCrashEnvVar);

  set_thread_io_fault_override(std::string(kFaultWalFlush), 3);
  EXPECT_TRUE(io_fault_point(kFaultWalFlush));
  EXPECT_TRUE(io_fault_point(kFaultWalAppend));  // another point: untouched
  EXPECT_TRUE(io_fault_point(kFaultWalFlush));
  auto third = io_fault_point(kFaultWalFlush);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), (EngineError{ErrorKind::Other, "ZOK_IO:wal_flush"}));
  // Past n it keeps failing: the count only grows.
  EXPECT_FALSE(io_fault_point(kFaultWalFlush));
  EXPECT_EQ(thread_io_fault_hits(kFaultWalFlush), 4u);
  EXPECT_EQ(thread_io_fault_hits(kFaultWalAppend), 0u);

  // Another thread has no override and never fails.
  bool other_failed = false;
  std::thread([&] { other_failed = !io_fault_point(kFaultWalFlush); }).join();
  EXPECT_FALSE(other_failed);
  clear_thread_io_fault_override();
  EXPECT_TRUE(io_fault_point(kFaultWalFlush));
}

}  // namespace
}  // namespace zok
