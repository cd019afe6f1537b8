// Named threads, sleeping and yielding.
//
// Linux keeps at most 15 bytes of a thread's name; the OS gets the longest
// prefix of at most 15 bytes that ends on a UTF-8 character boundary, and the
// full name stays readable through current_thread_name().
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "types/error.h"

namespace zok {

inline constexpr size_t kOsThreadNameMax = 15;

class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept = default;
  // A joinable thread must be joined or detached before it is destroyed.
  ~Thread() = default;

  // Starts `body` on a new thread named `name`. The body must not let an
  // exception escape (std::terminate).
  static Result<Thread> spawn(std::string name, std::function<void()> body);

  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  const std::string& name() const { return name_; }

 private:
  std::thread thread_;
  std::string name_;
};

// The full name given to spawn, or "" for a thread not started by spawn.
const std::string& current_thread_name();
// The part of `name` the OS is given.
std::string os_thread_name(const std::string& name);

void sleep_for(std::chrono::milliseconds duration);
void yield_now();

}  // namespace zok
