/*
 * Keeps, for each thread, which fault points are armed and how often they were passed, and turns
 * the passage that reaches the armed count into a fatal stop or an injected error. Setting and
 * clearing change only the arming: the hit maps stay, so a name armed again goes on from its old
 * count. All state sits in one thread_local struct, so an override or a pause must be set on the
 * very thread that will pass the point.
 */
#include "fault/fault.h"

#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "platform/env.h"
#include "types/fatal.h"
#include "types/utf8.h"

namespace zok {
namespace {

struct Override {
  std::string name;
  uint64_t count;
};

struct Pause {
  std::string name;
  uint64_t count;
  // Starts at zero with each newly set pause, unlike the hit maps, which outlive the arming.
  uint64_t passages = 0;
  std::function<void()> at_point;
};

struct ThreadFaultState {
  std::optional<Pause> pause;
  std::optional<Override> crash_override;
  std::optional<Override> io_fault_override;
  // Transparent comparator: lookups by string_view allocate nothing.
  std::map<std::string, uint64_t, std::less<>> crash_hits;
  std::map<std::string, uint64_t, std::less<>> io_fault_hits;
};

ThreadFaultState& thread_state() {
  thread_local ThreadFaultState state;
  return state;
}

// Adds one passage and answers whether the count has reached n.
bool count_passage(std::map<std::string, uint64_t, std::less<>>& hits, std::string_view name, uint64_t n) {
  auto it = hits.find(name);
  if (it == hits.end()) it = hits.emplace(std::string(name), 0).first;
  ++it->second;
  // With n = 2 the answers run no, yes, yes: an I/O fault that has come due stays due at later
  // passages until its override is cleared or replaced. An n of 0 acts like 1.
  return it->second >= n;
}

[[noreturn]] void stop_at(std::string_view name) { fatal(fmt::format("ZOK_CRASH:{}", name)); }

uint64_t parse_count(std::string_view text) {
  // from_chars takes no leading plus sign, so one is cut off here: "+3" reads as 3, while "++3"
  // fails below and reads as 1.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 1;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text, so "3x" reads as 1 and not as 3.
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return 1;
  return n;
}

}  // namespace

std::optional<CrashSpec> parse_crash_spec(std::string_view value) {
  if (!utf8_valid(value)) return std::nullopt;
  // Only the first colon splits: "gc:2:3" gives the name "gc" and the count text "2:3", which
  // reads as 1.
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return CrashSpec{std::string(value), 1};
  return CrashSpec{std::string(value.substr(0, colon)), parse_count(value.substr(colon + 1))};
}

void crash_point(std::string_view name) {
  ThreadFaultState& st = thread_state();
  // The equality makes the callback run at one passage only, where the crash count below stays due
  // once reached.
  if (st.pause && st.pause->name == name && ++st.pause->passages == st.pause->count) {
    st.pause->at_point();
  }
  if (st.crash_override && st.crash_override->name == name) {
    if (count_passage(st.crash_hits, name, st.crash_override->count)) stop_at(name);
    // Returns even when the count is not yet due, so that ZOK_CRASH can neither overrule the
    // override nor count the same passage twice.
    return;
  }
  const std::optional<std::string> value = get_env(kCrashEnvVar);
  if (!value) return;
  const std::optional<CrashSpec> spec = parse_crash_spec(*value);
  if (!spec || spec->name != name) return;
  if (count_passage(st.crash_hits, name, spec->count)) stop_at(name);
}

Result<void> io_fault_point(std::string_view name) {
  ThreadFaultState& st = thread_state();
  if (st.io_fault_override && st.io_fault_override->name == name &&
      count_passage(st.io_fault_hits, name, st.io_fault_override->count)) {
    return other_error(fmt::format("ZOK_IO:{}", name));
  }
  return {};
}

void set_thread_crash_override(std::string name, uint64_t count) {
  thread_state().crash_override = Override{std::move(name), count};
}
void clear_thread_crash_override() { thread_state().crash_override.reset(); }

void set_thread_crash_pause(std::string name, uint64_t count, std::function<void()> at_point) {
  thread_state().pause = Pause{std::move(name), count, 0, std::move(at_point)};
}
void clear_thread_crash_pause() { thread_state().pause.reset(); }

void set_thread_io_fault_override(std::string name, uint64_t count) {
  thread_state().io_fault_override = Override{std::move(name), count};
}
void clear_thread_io_fault_override() { thread_state().io_fault_override.reset(); }

uint64_t thread_crash_hits(std::string_view name) {
  const auto& hits = thread_state().crash_hits;
  auto it = hits.find(name);
  return it == hits.end() ? 0 : it->second;
}

uint64_t thread_io_fault_hits(std::string_view name) {
  const auto& hits = thread_state().io_fault_hits;
  auto it = hits.find(name);
  return it == hits.end() ? 0 : it->second;
}

}  // namespace zok
