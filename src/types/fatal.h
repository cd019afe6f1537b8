// Broken invariants, reached crash points and poisoned locks are fatal.
//
// On a host-call thread `fatal` writes the message to stderr and aborts the
// process: nothing may unwind into the host. On a background thread (one that
// entered a BackgroundThreadScope) it throws FatalThreadExit, which only the
// thread's root catches, so only that thread ends; lock guards destroyed
// during that unwinding mark their mutex poisoned.
#pragma once

#include <string_view>

namespace zok {

[[noreturn]] void fatal(std::string_view message);

// Thrown by `fatal` on a background thread; never caught except at the
// thread's root.
struct FatalThreadExit {
  const char* what() const noexcept { return "fatal failure on background thread"; }
};

// Marks the current thread as a background thread for its lifetime.
class BackgroundThreadScope {
 public:
  BackgroundThreadScope();
  ~BackgroundThreadScope();
  BackgroundThreadScope(const BackgroundThreadScope&) = delete;
  BackgroundThreadScope& operator=(const BackgroundThreadScope&) = delete;

 private:
  bool previous_;
};

bool on_background_thread();

}  // namespace zok

#define ZOK_ASSERT(cond)                                                   \
  do {                                                                     \
    if (!(cond)) ::zok::fatal("assertion failed: " #cond " at " __FILE__); \
  } while (false)
