/*
 * Ends the whole process on a fatal error, or only the current thread when its thread-local flag,
 * set and restored by a scope object, is on.
 */
#include "types/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace zok {
namespace {
thread_local bool tls_background = false;
}  // namespace

[[noreturn]] void fatal(std::string_view message) {
  if (tls_background) {
    throw FatalThreadExit{};
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

// Saving the earlier value lets scopes nest.
BackgroundThreadScope::BackgroundThreadScope() : previous_(tls_background) { tls_background = true; }
BackgroundThreadScope::~BackgroundThreadScope() { tls_background = previous_; }

bool on_background_thread() { return tls_background; }

}  // namespace zok
