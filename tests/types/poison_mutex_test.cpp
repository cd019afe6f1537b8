// The poisonable mutex: unwinding through a held guard poisons it; trying
// never waits and treats poison like a held lock.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "types/poison_mutex.h"

namespace zok {
namespace {

TEST(PoisonMutex, GuardGivesTheDataAndUnlocks) {
  PoisonMutex<int> m("int poisoned", 41);
  {
    auto g = m.lock();
    ++*g;
  }
  // This succeeds only because the first guard released the lock at its closing brace.
  auto again = m.try_lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 42);
}

TEST(PoisonMutex, TryLockFailsWhileHeldElsewhere) {
  PoisonMutex<int> m("int poisoned", 0);
  auto held = m.lock();
  bool got = true;
  // The try runs on another thread because this one already holds the lock, and join finishes
  // before got is read, so the plain bool has no race.
  std::thread([&] { got = m.try_lock().has_value(); }).join();
  EXPECT_FALSE(got);
  held.release();
  std::thread([&] { got = m.try_lock().has_value(); }).join();
  EXPECT_TRUE(got);
}

TEST(PoisonMutex, UnwindingPoisonsAndLaterLockersEnd) {
  PoisonMutex<int> m("int poisoned", 0);
  try {
    auto g = m.lock();
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.try_lock()) << "poison reads as busy to those who only try";
  EXPECT_FALSE(m.try_lock()) << "and the mutex was released again";
  EXPECT_DEATH((void)m.lock(), "int poisoned");
}

TEST(PoisonMutex, AGuardMadeDuringUnwindingDoesNotPoisonByItself) {
  PoisonMutex<int> m("int poisoned", 0);
  struct LocksInDestructor {
    PoisonMutex<int>& m;
    ~LocksInDestructor() {
      // Unwinding destroys d, so this guard is both made and dropped while an exception is in
      // flight; a guard that asked only whether one is active when it is dropped would poison
      // here.
      auto g = m.lock();
      ++*g;
    }
  };
  try {
    LocksInDestructor d{m};
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

}  // namespace
}  // namespace zok
