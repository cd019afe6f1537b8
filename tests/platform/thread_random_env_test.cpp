/*
 * Checks three small platform services: named threads, random bytes and environment variables. The
 * thread test compares the name kept by the library with the shorter one the operating system
 * reports, both read inside the new thread.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <bitset>
#include <string>

#include "platform/env.h"
#include "platform/random.h"
#include "platform/thread.h"

namespace zok {
namespace {

TEST(Thread, OsGetsAtMost15BytesAndTheFullNameIsKept) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  const Case kCases[] = {
      {"zok-gc", "zok-gc"},
      {"zok-checkpointer", "zok-checkpointe"},
      {"zok-bgwriter", "zok-bgwriter"},
      // Two-byte letters: in the first name byte 15 ends a letter; in the
      // second it would split one, so the OS gets 14 bytes.
      {"поток-ёёё", "поток-ёё"},
      {"поток--ёёё", "поток--ё"},
  };
  for (const auto& c : kCases) {
    std::string seen_full;
    char seen_os[64] = {};
    auto t = Thread::spawn(c.name, [&] {
      seen_full = current_thread_name();
      pthread_getname_np(pthread_self(), seen_os, sizeof seen_os);
    });
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->name(), c.name);
    // The lambda writes to this round's locals by reference, so join must come before they are
    // read or go out of scope.
    t->join();
    EXPECT_EQ(seen_full, c.name);
    EXPECT_EQ(std::string(seen_os), c.os_name);
    EXPECT_LE(std::string(seen_os).size(), kOsThreadNameMax);
  }
  // The test's own thread was not started by Thread::spawn, so it has no kept name.
  EXPECT_EQ(current_thread_name(), "");
}

TEST(RandomBytes, DrawsDifferAndCoverEveryByteValue) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(random_bytes(a.data(), a.size()));
  ASSERT_TRUE(random_bytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // In 65536 random bytes each value is expected 256 times, so a missing value practically cannot
  // happen by chance.
  std::string big(1 << 16, '\0');
  ASSERT_TRUE(random_bytes(big.data(), big.size()));
  std::bitset<256> seen;
  for (char c : big) seen.set(static_cast<uint8_t>(c));
  EXPECT_EQ(seen.count(), 256u);
}

TEST(Env, SetGetUnsetRoundTrip) {
  const char* kName = "ZOK_PLATFORM_TEST_VAR";
  unset_env(kName);
  EXPECT_FALSE(get_env(kName).has_value());
  set_env(kName, "a:b");
  EXPECT_EQ(get_env(kName), "a:b");
  set_env(kName, "");
  EXPECT_EQ(get_env(kName), "");  // set but empty is not unset
  unset_env(kName);
  EXPECT_FALSE(get_env(kName).has_value());
}

}  // namespace
}  // namespace zok
