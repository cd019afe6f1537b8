#include "platform/thread.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace zok {
namespace {
thread_local std::string tls_thread_name;
}  // namespace

std::string os_thread_name(const std::string& name) {
  size_t cut = std::min(name.size(), kOsThreadNameMax);
  // Back off over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

Result<Thread> Thread::spawn(std::string name, std::function<void()> body) {
  Thread t;
  t.name_ = name;
  try {
    t.thread_ = std::thread([name = std::move(name), body = std::move(body)]() mutable {
      tls_thread_name = name;
      // Naming is best effort: a refused name leaves the inherited one.
      pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
      body();
    });
  } catch (const std::system_error& e) {
    return other_error(e.what());
  }
  return t;
}

const std::string& current_thread_name() { return tls_thread_name; }

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void yield_now() { std::this_thread::yield(); }

}  // namespace zok
