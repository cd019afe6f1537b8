/*
 * Runs a callback in a forked child and reports how the child ended. Both runners open a pipe,
 * flush, fork, read from the pipe in the parent and then reap the child; one pipe carries a single
 * pause byte, the other the child's stderr.
 */
#include "support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zok::test {

namespace {

// The write end of the pause pipe, in a child of kill_where_paused only.
int pause_fd = -1;

void fill_outcome(ChildOutcome& out, int status) {
  if (WIFEXITED(status)) {
    out.exited = true;
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signaled = true;
    out.signal = WTERMSIG(status);
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

void pause_for_kill() {
  if (pause_fd < 0) ::_exit(70);
  const char byte = 'p';
  while (::write(pause_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  // pause returns after a handled signal, so it is repeated until SIGKILL arrives.
  for (;;) ::pause();
}

KillOutcome kill_where_paused(const std::function<void()>& body) {
  KillOutcome out;
  int fds[2];
  if (::pipe(fds) != 0) {
    out.ended.stderr_text = "pipe failed";
    return out;
  }
  // Output still buffered at the fork would be copied into the child and written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    out.ended.stderr_text = "fork failed";
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    pause_fd = fds[1];
    body();
    // _exit does not flush stdio buffers, so the child's output would be lost without this.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  char byte = 0;
  ssize_t r;
  // End of file can arrive only because the parent has closed its own write end.
  while ((r = ::read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  // A byte: the child is at its pause. End of file: it ended without one.
  if (r == 1) {
    out.killed_at_pause = true;
    ::kill(pid, SIGKILL);
  }
  fill_outcome(out.ended, wait_for(pid));
  return out;
}

ChildOutcome run_in_child(const std::function<void()>& body) {
  ChildOutcome out;
  int fds[2];
  if (::pipe(fds) != 0) {
    out.stderr_text = "pipe failed";
    return out;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    out.stderr_text = "fork failed";
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The pipe is drained before the wait, since a child blocked on a full pipe would never exit.
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.stderr_text.append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  fill_outcome(out, wait_for(pid));
  return out;
}

}  // namespace zok::test
