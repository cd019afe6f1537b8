// Runs a piece of a test in a real child process (fork), so that a test can
// watch the engine end the process: at a crash point, on a fatal error or on
// a signal. The child's stderr is captured.
#pragma once

#include <functional>
#include <string>

namespace zok::test {

struct ChildOutcome {
  bool exited = false;   // ended through exit/_exit
  int exit_code = -1;    // valid when exited
  bool signaled = false; // ended by a signal (abort is SIGABRT)
  int signal = 0;        // valid when signaled
  std::string stderr_text;
};

// Forks; the child runs `body` with stderr going to a pipe and _exits with 0
// when body returns. Call only while the test process has a single thread.
ChildOutcome run_in_child(const std::function<void()>& body);

// For a kill at one exact moment: forks, and the child runs `body` (then
// _exits with 0). When the child calls pause_for_kill(), the parent kills it
// there with SIGKILL, so the kill lands at that step by construction, not by
// timing. The child's stderr is not captured. Single-threaded callers only.
struct KillOutcome {
  bool killed_at_pause = false;  // false: the child ended before pausing
  ChildOutcome ended;            // how it ended (signal SIGKILL when paused)
};
KillOutcome kill_where_paused(const std::function<void()>& body);
// In the child of kill_where_paused: tells the parent, then waits for the
// kill. Anywhere else it ends the process with exit code 70.
[[noreturn]] void pause_for_kill();

}  // namespace zok::test
