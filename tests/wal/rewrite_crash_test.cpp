// A child process rewriting the log is killed at each step of the rewrite;
// the parent then finds either the old log or the new one, never a mixture
// or an empty file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "fault/fault.h"
#include "platform/env.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "wal/reader.h"
#include "wal/writer.h"
#include "wal_test_util.h"

namespace zok {
namespace {

using test::make_insert;
using test::read_lsns;

constexpr uint64_t kKeepFrom = 4;

TEST(WalRewriteCrash, KilledAtAnyStepLeavesTheOldOrTheNewLog) {
  const std::vector<uint64_t> old_lsns = {1, 2, 3, 4, 5, 6};
  const std::vector<uint64_t> new_lsns = {4, 5, 6};
  struct Case {
    std::string_view point;  // empty: the rewrite runs to its end
    bool expect_new;
  };
  const Case kCases[] = {
      {kCrashWalRewriteTmpWrite, false},
      {kCrashWalRewriteTmpSync, false},
      {kCrashWalRewriteRename, false},
      {kCrashWalRewriteDirSync, true},
      {"", true},
  };
  for (const auto& c : kCases) {
    test::TempDir dir;
    const std::string path = dir.file("db.zok-wal");
    {
      auto w = std::move(open_wal_writer(path, 1, std::nullopt).value());
      for (int i = 0; i < 6; ++i) ASSERT_TRUE(w->wal_append(make_insert(1, i, 200)));
      ASSERT_TRUE(w->wal_sync());
    }
    ASSERT_EQ(read_lsns(path), old_lsns);

    const auto outcome = test::run_in_child([&] {
      if (!c.point.empty()) set_env(kCrashEnvVar, std::string(c.point));
      auto w = open_wal_writer(path, 7, std::nullopt);
      if (!w) _exit(3);
      if (!(*w)->rewrite_wal(kKeepFrom)) _exit(4);
    });
    const std::string label = c.point.empty() ? "no crash" : std::string(c.point);
    if (c.point.empty()) {
      EXPECT_TRUE(outcome.exited && outcome.exit_code == 0) << label << outcome.stderr_text;
    } else {
      EXPECT_TRUE(outcome.signaled && outcome.signal == SIGABRT) << label;
      EXPECT_NE(outcome.stderr_text.find("ZOK_CRASH:" + std::string(c.point)), std::string::npos)
          << label << ": " << outcome.stderr_text;
    }
    const auto& want = c.expect_new ? new_lsns : old_lsns;
    EXPECT_EQ(read_lsns(path), want) << label;

    // Reopening clears what the dead rewrite left and keeps that log.
    auto w = open_wal_writer(path, 7, std::nullopt);
    ASSERT_TRUE(w) << label;
    EXPECT_FALSE(file_exists(path + ".tmp")) << label;
    ASSERT_TRUE((*w)->wal_append(make_insert(2, 1, 10)));
    ASSERT_TRUE((*w)->wal_sync());
    auto after = want;
    after.push_back(7);
    EXPECT_EQ(read_lsns(path), after) << label;
  }
}

// A child rewrites the log over and over, the n-th rewrite keeping the
// records from n + 1 on, and is killed with SIGKILL in the middle of one:
// the log is always one whole generation, the records from some k to the
// last, and reopening keeps it.
//
// First the kill lands at each step of chosen rewrites by construction (the
// child pauses at the step's crash point and is killed there), so the
// generation left is known exactly: the one before that rewrite until its
// rename, its own from the rename on. Then SIGKILL at arbitrary moments,
// where only what holds for every outcome is asserted.
TEST(WalRewriteCrash, SigkillDuringRepeatedRewritesLeavesAWholeGeneration) {
  constexpr uint64_t kRecords = 300;
  const auto fill = [&](const std::string& path) {
    auto w = std::move(open_wal_writer(path, 1, std::nullopt).value());
    for (uint64_t i = 0; i < kRecords; ++i) ASSERT_TRUE(w->wal_append(make_insert(1, 1, 300)));
    ASSERT_TRUE(w->wal_sync());
  };
  const auto rewrite_all = [&](const std::string& path) {
    auto w = open_wal_writer(path, kRecords + 1, std::nullopt);
    if (!w) _exit(3);
    for (uint64_t k = 2; k <= kRecords; ++k) {
      if (!(*w)->rewrite_wal(k)) _exit(4);
    }
  };
  // One whole generation, kept by a reopen, which clears a dead rewrite's
  // file; its first LSN.
  const auto whole_generation = [&](const std::string& path, const std::string& label) -> uint64_t {
    const auto lsns = read_lsns(path);
    EXPECT_FALSE(lsns.empty()) << label;
    if (lsns.empty()) return 0;
    EXPECT_EQ(lsns.back(), kRecords) << label;
    for (std::size_t i = 1; i < lsns.size(); ++i) {
      EXPECT_EQ(lsns[i], lsns[i - 1] + 1) << label;
    }
    EXPECT_TRUE(open_wal_writer(path, kRecords + 1, std::nullopt)) << label;
    EXPECT_FALSE(file_exists(path + ".tmp")) << label;
    EXPECT_EQ(read_lsns(path), lsns) << label;
    return lsns.front();
  };

  struct Case {
    std::string_view point;
    uint64_t rewrite;  // the n-th rewrite, which keeps from n + 1
    bool renamed;      // the step comes after the rename
    bool tmp_left;     // the new log was written beside the old one
  };
  const Case kCases[] = {
      {kCrashWalRewriteTmpWrite, 1, false, false}, {kCrashWalRewriteTmpSync, 1, false, true},
      {kCrashWalRewriteRename, 1, false, true},    {kCrashWalRewriteDirSync, 1, true, false},
      {kCrashWalRewriteTmpWrite, 2, false, false}, {kCrashWalRewriteTmpSync, 2, false, true},
      {kCrashWalRewriteRename, 57, false, true},   {kCrashWalRewriteDirSync, 57, true, false},
      {kCrashWalRewriteTmpSync, kRecords - 1, false, true},
      {kCrashWalRewriteDirSync, kRecords - 1, true, false},
  };
  for (const auto& c : kCases) {
    const std::string label = fmt::format("{} of rewrite {}", c.point, c.rewrite);
    test::TempDir dir;
    const std::string path = dir.file("db.zok-wal");
    fill(path);
    const auto out = test::kill_where_paused([&] {
      set_thread_crash_pause(std::string(c.point), c.rewrite, test::pause_for_kill);
      rewrite_all(path);
    });
    ASSERT_TRUE(out.killed_at_pause) << label << ": exit " << out.ended.exit_code;
    EXPECT_TRUE(out.ended.signaled && out.ended.signal == SIGKILL) << label;
    EXPECT_EQ(file_exists(path + ".tmp"), c.tmp_left) << label;
    const uint64_t first = c.renamed ? c.rewrite + 1 : c.rewrite;
    EXPECT_EQ(whole_generation(path, label), first) << label;
  }

  for (int delay_ms = 1; delay_ms <= 12; delay_ms += 1) {
    const std::string label = fmt::format("SIGKILL after {} ms", delay_ms);
    test::TempDir dir;
    const std::string path = dir.file("db.zok-wal");
    fill(path);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rewrite_all(path);
      _exit(0);
    }
    // Wherever the kill lands (before the first rewrite, inside one, between
    // two or after the last), what follows must hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << label;
    whole_generation(path, label);
  }
}

}  // namespace
}  // namespace zok
