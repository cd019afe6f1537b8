#include "types/poison_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>
#include <thread>

namespace zok::test {
namespace {

TEST(SharedPoisonMutex, TryLockFailsWhileAnyoneHoldsItAndWhenPoisoned) {
  SharedPoisonMutex<int> lock("poisoned", 1);
  {
    auto reader = lock.lock_shared();
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(**reader, 1);
    EXPECT_FALSE(lock.try_lock().has_value());
  }
  {
    auto writer = lock.try_lock();
    ASSERT_TRUE(writer.has_value());
    **writer = 2;
    EXPECT_FALSE(lock.try_lock().has_value());
  }
  try {
    auto writer = lock.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_FALSE(lock.try_lock().has_value());
  // The shared side hands the poison back to its caller, which then takes
  // the exclusive road where it is fatal.
  EXPECT_FALSE(lock.lock_shared().has_value());
}

TEST(SharedPoisonMutex, AnUnwindingReaderDoesNotPoison) {
  SharedPoisonMutex<int> lock("poisoned", 0);
  try {
    auto reader = lock.lock_shared();
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_TRUE(lock.try_lock().has_value());
}

// Readers that overlap each other without pause would keep a
// reader-preferring lock shared forever; here the writer gets through.
TEST(SharedPoisonMutex, OverlappingReadersDoNotStarveAWriter) {
  SharedPoisonMutex<int> lock("poisoned", 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto r = lock.lock_shared();
        ASSERT_TRUE(r.has_value());
        volatile int seen = **r;
        (void)seen;
      }
    });
  }
  for (int i = 0; i < 100; ++i) ++*lock.lock();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(*lock.lock(), 100);
}

}  // namespace
}  // namespace zok::test
