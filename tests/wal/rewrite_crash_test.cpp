// A child process rewriting the log is killed at each step of the rewrite;
// the parent then finds either the old log or the new one, never a mixture
// or an empty file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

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

// A child rewrites the log over and over, each time keeping one record
// less, and is killed with SIGKILL at an arbitrary moment: the log is always
// one whole generation, the records from some k to the last.
TEST(WalRewriteCrash, SigkillDuringRepeatedRewritesLeavesAWholeGeneration) {
  constexpr uint64_t kRecords = 300;
  int killed_midway = 0;
  for (int delay_ms = 1; delay_ms <= 12; delay_ms += 1) {
    test::TempDir dir;
    const std::string path = dir.file("db.zok-wal");
    {
      auto w = std::move(open_wal_writer(path, 1, std::nullopt).value());
      for (uint64_t i = 0; i < kRecords; ++i) ASSERT_TRUE(w->wal_append(make_insert(1, 1, 300)));
      ASSERT_TRUE(w->wal_sync());
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto w = open_wal_writer(path, kRecords + 1, std::nullopt);
      if (!w) _exit(3);
      for (uint64_t k = 2; k <= kRecords; ++k) {
        if (!(*w)->rewrite_wal(k)) _exit(4);
      }
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "delay " << delay_ms;

    const auto lsns = read_lsns(path);
    ASSERT_FALSE(lsns.empty()) << "delay " << delay_ms;
    EXPECT_EQ(lsns.back(), kRecords) << "delay " << delay_ms;
    if (WIFSIGNALED(status) && lsns.front() > 1) ++killed_midway;
    for (std::size_t i = 1; i < lsns.size(); ++i) {
      ASSERT_EQ(lsns[i], lsns[i - 1] + 1) << "delay " << delay_ms;
    }
    ASSERT_TRUE(open_wal_writer(path, kRecords + 1, std::nullopt)) << "delay " << delay_ms;
    EXPECT_FALSE(file_exists(path + ".tmp"));
    EXPECT_EQ(read_lsns(path), lsns) << "delay " << delay_ms;
  }
  // The kills did land between rewrites, not only before the first.
  EXPECT_GT(killed_midway, 0);
}

}  // namespace
}  // namespace zok
