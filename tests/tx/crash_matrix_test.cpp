// The crash matrix: a randomised workload in a child process, ended at every
// crash point with several counts and by SIGKILL at random moments, then
// reopened twice and checked against the model of what was acknowledged
// (crash_model.h, crash_workload.h). Then the scenarios that a random
// workload reaches too rarely, built step by step.
//
// The CI form is bounded (seconds). The soaks are
//   ZOK_SOAK_ITERATIONS=n test_tx --gtest_filter=CrashMatrix.Soak
//   ZOK_SOAK_ITERATIONS=n test_tx --gtest_filter=CrashMatrix.PowerLossSoak
// n random runs of four rounds each, from the seed ZOK_SOAK_SEED (default
// from the process id); a failure names its seed, and
// ZOK_SOAK_SEED=<seed> ZOK_SOAK_ITERATIONS=1 runs that one again (a SIGKILL
// round stops the child about, not exactly, where it did). Nothing asserted
// depends on where a SIGKILL lands: only what holds for every landing.
// ZOK_MATRIX_VERBOSE=1 prints what each round reached; ZOK_MATRIX_KEEP=<dir>
// keeps there the files of the last round as its crash left them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tx/crash_workload.h"
#include "wal/recovery.h"

namespace zok::crashtest {
namespace {

// A database for one run: two heap chains, an index page pair and the
// catalog page 1 written as logged images, all committed and checkpointed.
class MatrixDb {
 public:
  explicit MatrixDb(bool sealed, uint64_t seed = 7) {
    paths_.db = dir_.file("m.zok");
    paths_.log = wal_path_for_database(paths_.db);
    if (sealed) paths_.key = matrix_key();
    auto made = open_db(paths_);
    if (!made) {
      error_ = "create: " + made.error().message;
      return;
    }
    TransactionManager& tm = **made;
    {
      auto pool = tm.lock_pool();
      auto one = pool->file().allocate_page(static_cast<uint8_t>(PageType::Catalog));
      if (!one || *one != 1) {
        error_ = "page 1 was not the first allocated";
        return;
      }
    }
    for (int c = 0; c < 2; ++c) {
      auto head = tm.new_data_page();
      if (!head) {
        error_ = head.error().message;
        return;
      }
      model_.chain_heads.push_back(*head);
      model_.chains.push_back({*head});
    }
    model_.raw_pages.push_back(1);
    for (int i = 0; i < 2; ++i) {
      auto pool = tm.lock_pool();
      auto page = pool->file().allocate_page(static_cast<uint8_t>(PageType::Index));
      if (!page) {
        error_ = page.error().message;
        return;
      }
      model_.raw_pages.push_back(*page);
    }
    // The first images through the workload's own steps, reported nowhere.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    Reporter quiet(null_fd);
    WorkloadPlan plan;
    plan.seed = seed;
    Workload w(tm, model_, quiet, plan);
    model_.start_round();
    const uint64_t t = w.begin();
    for (uint32_t p : model_.raw_pages) w.raw_write(t, p);
    w.commit(t, SyncMode::FlushAndSync);
    ::close(null_fd);
    if (auto c = tm.write_checkpoint(); !c) error_ = c.error().message;
    model_.settle(model_.commits.size());
    model_.max_txid = tm.peek_next_txid() - 1;
  }

  const std::string& error() const { return error_; }
  Model& model() { return model_; }
  const Paths& paths() const { return paths_; }
  std::string stderr_path() const { return dir_.file("child.err"); }
  const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  Paths paths_;
  Model model_;
  std::string error_;
};

std::string ending_text(const Ending& e) {
  if (e.crash) return fmt::format("ZOK_CRASH={}:{}", e.crash->name, e.crash->count);
  if (e.kill_after) return fmt::format("SIGKILL after {} events", *e.kill_after);
  return "to the end";
}

// One round of a run: the workload until its ending, then reopens that
// crash inside recovery (its own points), one per entry, then the checked
// reopen.
struct Round {
  Ending ending;
  std::vector<CrashSpec> crash_in_open;
  int steps = 150;
  // A power loss after this step instead (0: none); see WorkloadPlan.
  int power_loss_step = 0;
  bool keep_prefix = false;
};

struct MatrixRun {
  uint64_t seed = 1;
  bool sealed = false;
  std::vector<Round> rounds;
  bool heavy = false;
};

// Ends the child inside an open (crash recovery) at `spec`; the open may
// also finish first.
std::string crash_inside_open(const Paths& paths, const CrashSpec& spec, bool* crashed_in_open) {
  auto out = test::run_in_child([&] {
    ::setenv(kCrashEnvVar, fmt::format("{}:{}", spec.name, spec.count).c_str(), 1);
    auto tm = open_db(paths);
    if (!tm) {
      std::fprintf(stderr, "open failed: %s\n", tm.error().message.c_str());
      ::_exit(kExitOpenFailed);
    }
    ::_exit(0);
  });
  if (out.exited && out.exit_code == 0) {
    if (crashed_in_open) *crashed_in_open = false;
    return "";
  }
  if (out.signaled && out.stderr_text.find("ZOK_CRASH:" + spec.name) != std::string::npos) {
    if (crashed_in_open) *crashed_in_open = true;
    return "";
  }
  return fmt::format("open under ZOK_CRASH={}:{} failed otherwise: {}", spec.name, spec.count,
                     out.stderr_text.substr(0, 2000));
}

// What a test's runs reached together.
struct Reach {
  Stats stats;
  std::map<std::string, uint64_t> endings;  // "crash at wal_append:1" -> rounds

  void add(const Stats& s) {
    stats.rounds += s.rounds;
    stats.required += s.required;
    stats.redone += s.redone;
    stats.undone_txs += s.undone_txs;
    stats.moved += s.moved;
    stats.large += s.large;
    stats.autocommits += s.autocommits;
    stats.images += s.images;
    stats.aborts += s.aborts;
  }
};

// Runs every round; the failures, each with what reproduces it.
std::string run_matrix_entry(const MatrixRun& run, Reach* reach = nullptr) {
  MatrixDb db(run.sealed, run.seed);
  if (!db.error().empty()) return "setup: " + db.error();
  Model& m = db.model();
  std::string failures;
  for (std::size_t r = 0; r < run.rounds.size(); ++r) {
    const Round& round = run.rounds[r];
    WorkloadPlan plan;
    plan.seed = run.seed * 1000 + r;
    plan.steps = round.steps;
    plan.heavy = run.heavy;
    plan.power_loss_step = round.power_loss_step;
    plan.keep_prefix = round.keep_prefix;
    const std::string where = fmt::format("seed {} {} round {} ({}{})", run.seed,
                                          run.sealed ? "sealed" : "plain", r + 1,
                                          round.power_loss_step != 0
                                              ? fmt::format("power loss after step {}{}", round.power_loss_step,
                                                            round.keep_prefix ? ", a prefix kept" : "")
                                              : ending_text(round.ending),
                                          [&] {
                                            std::string t;
                                            for (const CrashSpec& c : round.crash_in_open) {
                                              t += fmt::format(", then ZOK_CRASH={}:{} in a reopen",
                                                               c.name, c.count);
                                            }
                                            return t;
                                          }());
    RoundOutcome out = run_round(m, db.paths(), plan, round.ending, db.stderr_path(),
                                 [](Workload& w) { w.run(); });
    if (!out.ok) return failures + where + ": " + out.error + "\n";
    // Only what the log synced is owed; the model's check follows that.
    m.power_loss = out.how.starts_with("power loss");
    for (const std::string& p : m.order_problems) failures += where + ": " + p + "\n";
    for (const CrashSpec& spec : round.crash_in_open) {
      bool crashed = false;
      if (auto e = crash_inside_open(db.paths(), spec, &crashed); !e.empty()) {
        return failures + where + ": " + e + "\n";
      }
      if (reach && crashed) reach->endings["crash inside the reopen"] += 1;
    }
    if (const char* keep = std::getenv("ZOK_MATRIX_KEEP")) {
      // The files as the crash left them, for a failure to be looked at.
      std::error_code ec;
      std::filesystem::create_directories(keep, ec);
      for (const std::string& f : {db.paths().db, db.paths().log}) {
        std::filesystem::copy_file(f, std::filesystem::path(keep) / std::filesystem::path(f).filename(),
                                   std::filesystem::copy_options::overwrite_existing, ec);
      }
    }
    if (auto e = verify_reopen(m, db.paths()); !e.empty()) {
      return failures + where + " [" + out.how + "]: " + e;
    }
    if (reach) reach->endings[out.how] += 1;
  }
  if (reach) reach->add(m.stats);
  return failures;
}

// Crash points the workload passes, with the counts each is ended at.
struct PointCounts {
  std::string_view name;
  std::vector<uint64_t> counts;
};

const std::vector<PointCounts>& crash_points() {
  static const std::vector<PointCounts> points = {
      {kFaultWalAppend, {1, 4, 30, 120, 300}},
      {kFaultCheckpointMidFlush, {1, 3, 12, 40}},
      {kFaultGc, {1, 5, 20}},
      {kFaultPersistIndexPage, {1, 3, 6}},
      {kCrashWalRewriteTmpWrite, {1, 3}},
      {kCrashWalRewriteTmpSync, {1, 3}},
      {kCrashWalRewriteRename, {1, 3}},
      {kCrashWalRewriteDirSync, {1, 3}},
  };
  return points;
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

Ending kill_at(uint64_t seed, uint64_t most) {
  Ending e;
  e.kill_after = 1 + mix(seed) % most;
  return e;
}

Ending crash_at(std::string_view point, uint64_t count) {
  Ending e;
  e.crash = CrashSpec{std::string(point), count};
  return e;
}

Round round_of(Ending ending, int steps = 150, std::vector<CrashSpec> in_open = {}) {
  Round r;
  r.ending = std::move(ending);
  r.steps = steps;
  r.crash_in_open = std::move(in_open);
  return r;
}

MatrixRun run_of(uint64_t seed, bool sealed, bool heavy) {
  MatrixRun run;
  run.seed = seed;
  run.sealed = sealed;
  run.heavy = heavy;
  return run;
}

// The workload did what the matrix claims to cover. Counted from the
// child's reports, so a round ended by SIGKILL adds at least what it
// reported up to its kill count, which its seed fixes.
void expect_workload_coverage(const Reach& r) {
  EXPECT_GT(r.stats.moved, 0u);
  EXPECT_GT(r.stats.large, 0u);
  EXPECT_GT(r.stats.autocommits, 0u);
  EXPECT_GT(r.stats.images, 0u);
  EXPECT_GT(r.stats.aborts, 0u);
}

// ... and recovery met acknowledged commits, redid and undid. These depend
// on the file a crash leaves, fixed for a round ended at a crash point and
// count, not for one ended by SIGKILL: asserted where crash points end the
// rounds.
void expect_coverage(const Reach& r) {
  expect_workload_coverage(r);
  EXPECT_GT(r.stats.required, 0u);
  EXPECT_GT(r.stats.redone, 0u);
  EXPECT_GT(r.stats.undone_txs, 0u);
}

TEST(CrashMatrix, EveryCrashPointAtSeveralCounts) {
  Reach reach;
  uint64_t n = 0;
  for (const PointCounts& p : crash_points()) {
    for (uint64_t count : p.counts) {
      ++n;
      MatrixRun run = run_of(100 + n, n % 3 == 0, n % 4 == 1);
      run.rounds.push_back(round_of(crash_at(p.name, count)));
      // A second round on the recovered database, ended by SIGKILL.
      run.rounds.push_back(round_of(kill_at(run.seed, 450), 120));
      EXPECT_EQ(run_matrix_entry(run, &reach), "");
    }
  }
  expect_coverage(reach);
  // Every point is reached at its first count, so every point is tested.
  for (const PointCounts& p : crash_points()) {
    EXPECT_GT(reach.endings[fmt::format("crash at {}:1", p.name)], 0u) << p.name << " never reached; endings: " << [&] {
      std::string t;
      for (const auto& [how, n] : reach.endings) t += fmt::format("{} x{}; ", how, n);
      return t;
    }();
  }
}

// Every round is killed: each step reports at least once, so a round of
// kSteps steps reaches any kill count up to kSteps (a child ahead of the
// parent waits for its kill), and the kill lands wherever the child is then.
TEST(CrashMatrix, SigkillAtRandomMoments) {
  constexpr int kSteps = 500;
  Reach reach;
  uint64_t rounds = 0;
  for (uint64_t i = 0; i < 10; ++i) {
    MatrixRun run = run_of(500 + i, i % 2 == 1, i % 3 == 0);
    for (uint64_t r = 0; r < 3; ++r) {
      run.rounds.push_back(round_of(kill_at(run.seed * 7 + r, kSteps), kSteps));
      ++rounds;
    }
    EXPECT_EQ(run_matrix_entry(run, &reach), "");
  }
  expect_workload_coverage(reach);
  uint64_t killed = 0;
  for (const auto& [how, n] : reach.endings) killed += how.starts_with("killed") ? n : 0;
  EXPECT_EQ(killed, rounds);
}

// Recovery passes "wal_append" for its compensation and Abort records and
// "checkpoint_mid_flush" for its final flush: a crash there must leave a
// file that the next open recovers to the same state.
TEST(CrashMatrix, CrashInsideRecoveryRecoversAgain) {
  Reach reach;
  const std::vector<CrashSpec> inside = {{std::string(kFaultWalAppend), 1},
                                         {std::string(kFaultWalAppend), 2},
                                         {std::string(kFaultWalAppend), 6},
                                         {std::string(kFaultCheckpointMidFlush), 1},
                                         {std::string(kFaultCheckpointMidFlush), 3},
                                         {std::string(kFaultCheckpointMidFlush), 8}};
  uint64_t i = 0;
  for (const CrashSpec& spec : inside) {
    ++i;
    MatrixRun run = run_of(800 + i, i % 2 == 0, false);
    // Ended mid-run at a log append the seed chooses, so that losers with
    // changes are left to undo, the same ones at every run: whether the
    // reopen meets its crash never depends on timing.
    run.rounds.push_back(round_of(crash_at(kFaultWalAppend, 60 + mix(run.seed) % 240), 150, {spec}));
    // Twice in a row: the second recovery starts from what the first left.
    run.rounds.push_back(round_of(crash_at(kFaultWalAppend, 60 + mix(run.seed + 1) % 160), 100, {spec, spec}));
    EXPECT_EQ(run_matrix_entry(run, &reach), "");
  }
  // Most reopens meet their crash (the others recover before the count);
  // the rounds are fixed by their seeds, so this count is too.
  EXPECT_GE(reach.endings["crash inside the reopen"], 6u);
}


Round power_loss_round(uint64_t x, int steps) {
  Round r;
  r.steps = steps;
  r.power_loss_step = 1 + static_cast<int>(x % static_cast<uint64_t>(steps));
  r.keep_prefix = (x >> 20) % 2 == 1;
  return r;
}

// Each round ends in a simulated power loss (both files) after a random
// step: every unsynced write lost, or a random in-order prefix of each
// file's kept. Every commit whose log was synced must survive, the free list
// and the heap chains must be sound, and each round starts from the state
// the last one recovered.
TEST(CrashMatrix, PowerLossAtRandomSteps) {
  Reach reach;
  for (uint64_t i = 0; i < 8; ++i) {
    MatrixRun run = run_of(1500 + i, i % 2 == 1, i % 3 == 0);
    for (uint64_t r = 0; r < 3; ++r) {
      Round round = power_loss_round(mix(run.seed * 13 + r), 150);
      round.keep_prefix = (i + r) % 2 == 1;
      run.rounds.push_back(round);
    }
    EXPECT_EQ(run_matrix_entry(run, &reach), "");
  }
  uint64_t lost = 0, prefix = 0;
  for (const auto& [how, n] : reach.endings) {
    lost += how.starts_with("power loss") ? n : 0;
    prefix += how.find("prefix") != std::string::npos ? n : 0;
  }
  EXPECT_GE(lost, 20u);
  EXPECT_GE(prefix, 8u);
  EXPECT_GT(reach.stats.required, 0u);
  EXPECT_GT(reach.stats.redone, 0u);
}

// ---------------------------------------------------------------------------
// Scenarios

constexpr uint64_t kNeverReached = uint64_t{1} << 40;

// Arms the point for its next passage (the driver armed it with a count
// never reached, so passages are being counted).
void arm_now(std::string_view point) {
  ::setenv(kCrashEnvVar, fmt::format("{}:1", point).c_str(), 1);
}

// Ends the child at its next log append.
[[noreturn]] void crash_at_next_append(Workload& w) {
  arm_now(kFaultWalAppend);
  (void)w.tm().begin_transaction();
  ::_exit(9);  // not reached
}

// One scenario round: `body` in the child, which ends at `point`, then
// `before_reopen` (to look at the files as the crash left them) and the
// checked reopen. Empty on success.
template <typename Body>
std::string scenario(MatrixDb& db, std::string_view point, Body body,
                     const std::function<void()>& before_reopen = {}) {
  WorkloadPlan plan;
  plan.seed = 42;
  RoundOutcome out = run_round(db.model(), db.paths(), plan, crash_at(point, kNeverReached),
                               db.stderr_path(), body);
  if (!out.ok) return out.error;
  if (out.how == "finished") return "the scenario ended without its crash";
  std::string problems;
  for (const std::string& p : db.model().order_problems) problems += p + "\n";
  if (before_reopen) before_reopen();
  return problems + verify_reopen(db.model(), db.paths());
}

std::vector<WalRecord> log_of(const Paths& p) {
  auto records = read_wal(p.log, p.key);
  EXPECT_TRUE(records) << records.error().message;
  return records.value_or(std::vector<WalRecord>{});
}

std::size_t count_of(const std::vector<WalRecord>& log, uint64_t txid, WalKind kind) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const WalRecord& r) {
    return r.txid == txid && r.kind == kind;
  }));
}

// Recovery run straight over a copy of the files: its outcome and the log
// it leaves.
struct CopyRecovery {
  RecoveryOutcome outcome;
  std::vector<WalRecord> log;
  std::string error;
};

CopyRecovery recover_copy(const Paths& p, const test::TempDir& dir) {
  CopyRecovery out;
  Paths copy{dir.file("copy.zok"), wal_path_for_database(dir.file("copy.zok")), p.key};
  std::error_code ec;
  std::filesystem::copy_file(p.db, copy.db, std::filesystem::copy_options::overwrite_existing, ec);
  std::filesystem::copy_file(p.log, copy.log, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  auto pool = BufferPool::open_buffer_pool(copy.db, 64, copy.key);
  if (!pool) {
    out.error = pool.error().message;
    return out;
  }
  auto outcome = recover(copy.log, copy.key, *pool);
  if (!outcome) {
    out.error = outcome.error().message;
    return out;
  }
  out.outcome = *outcome;
  out.log = log_of(copy);
  return out;
}

// Whether the committed state has a row on the page.
bool has_row_on(const Model& m, uint32_t page) {
  for (const auto& [key, live] : m.base.rows) {
    if (live.at.page == page) return true;
  }
  return false;
}

bool on_chain(const Model& m, uint32_t page) {
  for (const auto& chain : m.chains) {
    if (std::find(chain.begin(), chain.end(), page) != chain.end()) return true;
  }
  return false;
}

// A committed row on a page that joined the heap chain just before the
// crash is found by the heap walk after reopening, whichever way the page
// joined: an insert that overflowed, an update that moved its row, an
// autocommit insert, a bulk insert logged as a page image.
TEST(CrashScenarios, RowsOnAPageJustAddedToTheHeapAreFoundByAHeapWalk) {
  enum class Way { Insert, MovedUpdate, Autocommit, BulkImage };
  struct Case {
    const char* name;
    Way way;
    SyncMode mode;  // of the commit; 2 is followed by a completed sync
    bool sealed;
  };
  const Case kCases[] = {
      {"insert, commit mode 0", Way::Insert, SyncMode::FlushAndSync, false},
      {"insert, commit mode 2 then sync", Way::Insert, SyncMode::NoFlush, true},
      {"moved update, commit mode 0", Way::MovedUpdate, SyncMode::FlushAndSync, false},
      {"moved update, commit mode 1", Way::MovedUpdate, SyncMode::FlushSyncEvery, true},
      {"autocommit mode 0", Way::Autocommit, SyncMode::FlushAndSync, false},
      {"autocommit mode 2 then sync", Way::Autocommit, SyncMode::NoFlush, true},
      {"bulk page image, commit mode 0", Way::BulkImage, SyncMode::FlushAndSync, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MatrixDb db(c.sealed);
    ASSERT_EQ(db.error(), "");
    // The length of chain 0 before the child makes it grow.
    const std::size_t before = db.model().chains[0].size();
    std::string failure = scenario(db, kFaultWalAppend, [&](Workload& w) {
      Model& m = w.model();
      const uint64_t t = w.begin();
      if (c.way == Way::Autocommit || c.way == Way::BulkImage) {
        // Fill the last page so that the next row needs a new one.
        while (m.chains[0].size() == before) {
          const Key k = w.fresh_key();
          w.insert(t, 0, k, w.make_row(k, 0, 1));
        }
        // Committed first, leaving the new page partly used by it.
        w.commit(t, SyncMode::FlushAndSync);
        const std::size_t grown = m.chains[0].size();
        if (c.way == Way::BulkImage) {
          const uint64_t t2 = w.begin();
          while (m.chains[0].size() == grown) w.bulk(t2, 0, 9, SyncMode::NoFlush);
          w.commit(t2, c.mode);
        } else {
          while (m.chains[0].size() == grown) {
            const Key k = w.fresh_key();
            w.autocommit(0, k, w.make_row(k, 0, 1), c.mode);
          }
        }
      } else if (c.way == Way::Insert) {
        while (m.chains[0].size() == before) {
          const Key k = w.fresh_key();
          w.insert(t, 0, k, w.make_row(k, 0, 1));
        }
        w.commit(t, c.mode);
      } else {
        // Small rows fill the page, then one grows past what it has left.
        std::vector<std::pair<Key, RowId>> rows;
        for (int i = 0; i < 40; ++i) {
          const Key k = w.fresh_key();
          rows.emplace_back(k, w.insert(t, 0, k, w.make_row(k, 0, 0)));
          if (m.chains[0].size() != before) break;
        }
        w.commit(t, SyncMode::FlushAndSync);
        const std::size_t grown = m.chains[0].size();
        const uint64_t t2 = w.begin();
        for (const auto& [k, at] : rows) {
          if (at.page != m.chains[0].back()) {
            w.update(t2, k, at, w.make_row(k, 1, 1));
            if (m.chains[0].size() != grown) break;
          }
        }
        w.commit(t2, c.mode);
      }
      if (c.mode == SyncMode::NoFlush) w.need(w.tm().sync_wal(), "sync_wal");
      w.report_log();
      crash_at_next_append(w);
    });
    EXPECT_EQ(failure, "");
    const Model& m = db.model();
    ASSERT_GT(m.chains[0].size(), before);
    const uint32_t newest = m.chains[0].back();
    EXPECT_TRUE(has_row_on(m, newest)) << "no committed row on the newest page " << newest;
    EXPECT_TRUE(on_chain(m, newest));
  }
}

// An abort that stops before its Abort record (its compensation records in
// the log) is finished by recovery from where it stopped: over the whole
// log every change of the transaction is compensated exactly once, and one
// Abort record follows.
TEST(CrashScenarios, CrashDuringAnAbortIsNotUndoneTwice) {
  enum class Stop { FailedClrThenSync, FailedClrThenCheckpoint, AtAbortRecord, InAbortFlush };
  struct Case {
    const char* name;
    Stop stop;
    uint64_t failing_clr;  // for the failed-CLR stops: which CLR append fails
    bool sealed;
  };
  const Case kCases[] = {
      {"third compensation fails, log synced", Stop::FailedClrThenSync, 3, false},
      {"fifth compensation fails, checkpoint", Stop::FailedClrThenCheckpoint, 5, true},
      {"second compensation fails, checkpoint", Stop::FailedClrThenCheckpoint, 2, false},
      {"crash at the Abort record", Stop::AtAbortRecord, 0, false},
      {"crash in the abort's page flush", Stop::InAbortFlush, 0, true},
  };
  // The loser's changes: four inserts, a delete and an update of committed
  // rows: six compensations.
  constexpr std::size_t kChanges = 6;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MatrixDb db(c.sealed);
    ASSERT_EQ(db.error(), "");
    const std::string_view point = c.stop == Stop::InAbortFlush ? kFaultCheckpointMidFlush : kFaultWalAppend;
    std::string failure = scenario(db, point, [&](Workload& w) {
      const uint64_t t0 = w.begin();
      std::vector<std::pair<Key, RowId>> committed;
      for (int i = 0; i < 3; ++i) {
        const Key k = w.fresh_key();
        committed.emplace_back(k, w.insert(t0, 0, k, w.make_row(k, 0, 0)));
      }
      w.commit(t0, SyncMode::FlushAndSync);
      const uint64_t t = w.begin();
      for (int i = 0; i < 4; ++i) {
        const Key k = w.fresh_key();
        w.insert(t, 0, k, w.make_row(k, 0, 0));
      }
      w.remove(t, committed[0].first, committed[0].second);
      w.update(t, committed[1].first, committed[1].second, w.make_row(committed[1].first, 1, 0));
      w.report_log();
      switch (c.stop) {
        case Stop::FailedClrThenSync:
        case Stop::FailedClrThenCheckpoint: {
          // Passages are counted for the life of the thread.
          set_thread_io_fault_override(std::string(kFaultWalAppend),
                                       thread_io_fault_hits(kFaultWalAppend) + c.failing_clr);
          if (w.tm().abort_transaction(t)) w.fail("the abort did not meet its fault");
          clear_thread_io_fault_override();
          if (c.stop == Stop::FailedClrThenSync) {
            w.need(w.tm().sync_wal(), "sync_wal");
          } else {
            w.need(w.tm().write_checkpoint(), "write_checkpoint");
          }
          // Another transaction writes on the same page and commits.
          const uint64_t t2 = w.begin();
          for (int i = 0; i < 3; ++i) {
            const Key k = w.fresh_key();
            w.insert(t2, 0, k, w.make_row(k, 0, 0));
          }
          w.commit(t2, SyncMode::FlushAndSync);
          crash_at_next_append(w);
        }
        case Stop::AtAbortRecord: {
          // The compensations are appended and synced, then the Abort record.
          // Passages are counted from the round's start.
          const uint64_t passed = thread_crash_hits(kFaultWalAppend);
          ::setenv(kCrashEnvVar, fmt::format("{}:{}", kFaultWalAppend, passed + kChanges + 1).c_str(), 1);
          (void)w.tm().abort_transaction(t);
          ::_exit(9);
        }
        case Stop::InAbortFlush:
          arm_now(kFaultCheckpointMidFlush);
          (void)w.tm().abort_transaction(t);
          ::_exit(9);
      }
    }, [&] {
      const std::vector<WalRecord> before = log_of(db.paths());
      uint64_t t = 0;
      for (const WalRecord& r : before) {
        if (r.kind == WalKind::Clr) t = r.txid;
      }
      ASSERT_NE(t, 0u) << "no compensation record reached the log";
      EXPECT_EQ(count_of(before, t, WalKind::Abort), 0u);
      const std::size_t clrs_before = count_of(before, t, WalKind::Clr);
      if (c.stop == Stop::FailedClrThenSync || c.stop == Stop::FailedClrThenCheckpoint) {
        EXPECT_EQ(clrs_before, c.failing_clr - 1);
      } else {
        EXPECT_EQ(clrs_before, kChanges);
      }
      CopyRecovery copy = recover_copy(db.paths(), db.dir());
      ASSERT_EQ(copy.error, "");
      EXPECT_EQ(count_of(copy.log, t, WalKind::Clr), kChanges) << "compensations over the whole log";
      EXPECT_EQ(count_of(copy.log, t, WalKind::Abort), 1u);
      EXPECT_EQ(copy.outcome.undone_txs, clrs_before == kChanges ? 0u : 1u);
    });
    EXPECT_EQ(failure, "");
  }
}

// A loser with nothing but its Begin record gets an Abort record, recovery
// changes nothing else and the log is kept, and the next id passes it.
TEST(CrashScenarios, ALoserWithOnlyABeginGetsAnAbortAndItsIdIsNotReused) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    MatrixDb db(sealed);
    ASSERT_EQ(db.error(), "");
    uint64_t page0_next = 0;
    uint64_t loser = 0;
    {
      auto file = open_data_file(db.paths().db, db.paths().key);
      ASSERT_TRUE(file);
      auto h = file->read_header();
      ASSERT_TRUE(h);
      page0_next = h->next_txid;
    }
    std::string failure = scenario(db, kFaultWalAppend, [&](Workload& w) {
      // Ids the header does not know of: several begun, the last kept open.
      for (int i = 0; i < 3; ++i) w.abort(w.begin());
      w.begin();
      w.need(w.tm().sync_wal(), "sync_wal");
      w.report_log();
      crash_at_next_append(w);
    }, [&] {
      const std::vector<WalRecord> before = log_of(db.paths());
      for (const WalRecord& r : before) {
        if (r.kind == WalKind::Begin) loser = r.txid;
      }
      ASSERT_GT(loser, page0_next) << "the loser's id must be unknown to page 0";
      ASSERT_EQ(count_of(before, loser, WalKind::Abort), 0u);

      std::optional<RecoveryOutcome> outcome;
      {
        auto tm = open_db(db.paths(), kMatrixFrames, &outcome);
        ASSERT_TRUE(tm) << tm.error().message;
        EXPECT_GT((*tm)->peek_next_txid(), loser);
      }
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->redone, 0u);
      EXPECT_EQ(outcome->undone_txs, 0u);
      EXPECT_EQ(count_of(log_of(db.paths()), loser, WalKind::Abort), 1u) << "the log is kept with the Abort";
    });
    // verify_reopen opened twice more: still one Abort, ids still past it.
    EXPECT_EQ(failure, "");
    EXPECT_EQ(count_of(log_of(db.paths()), loser, WalKind::Abort), 1u);
    EXPECT_GE(db.model().max_txid, loser);
  }
}

// Two losers that logged page images (bulk inserts in sync mode 2) of one
// page, around committed work on the same page: only the committed rows
// are left, whether the page reached the file or not.
TEST(CrashScenarios, TwoLosersWithPageImagesOnOnePage) {
  enum class Order { LoserLoser, LoserCommittedLoser, LoserLoserLoser };
  struct Case {
    const char* name;
    Order order;
    bool flush;  // the page reaches the file before the crash
    bool sealed;
  };
  const Case kCases[] = {
      {"two losers", Order::LoserLoser, false, false},
      {"two losers, page written", Order::LoserLoser, true, true},
      {"committed between the losers, page written", Order::LoserCommittedLoser, true, false},
      {"committed between the losers", Order::LoserCommittedLoser, false, true},
      {"older loser again after the younger, page written", Order::LoserLoserLoser, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MatrixDb db(c.sealed);
    ASSERT_EQ(db.error(), "");
    std::string failure = scenario(db, kFaultWalAppend, [&](Workload& w) {
      const uint64_t t0 = w.begin();
      w.bulk(t0, 0, 3, SyncMode::NoFlush);
      w.commit(t0, SyncMode::FlushAndSync);
      const uint64_t t1 = w.begin();
      const uint64_t t2 = w.begin();
      w.bulk(t1, 0, 4, SyncMode::NoFlush);
      if (c.order == Order::LoserCommittedLoser) {
        const uint64_t t3 = w.begin();
        w.bulk(t3, 0, 2, SyncMode::NoFlush);
        w.commit(t3, SyncMode::FlushAndSync);
      }
      w.bulk(t2, 0, 4, SyncMode::NoFlush);
      if (c.order == Order::LoserLoserLoser) w.bulk(t1, 0, 2, SyncMode::NoFlush);
      w.need(w.tm().sync_wal(), "sync_wal");
      if (c.flush) w.need(w.tm().flush_pages(), "flush_pages");
      w.report_log();
      crash_at_next_append(w);
    });
    EXPECT_EQ(failure, "");
    const Model& m = db.model();
    EXPECT_EQ(m.base.rows.size(), c.order == Order::LoserCommittedLoser ? 5u : 3u);
    for (const auto& [key, live] : m.base.rows) EXPECT_EQ(live.at.page, m.chains[0].front());
  }
}

// A page image older than the page in the file is not redone over it: the
// link that the newer page carries (set without a log record of its own,
// or followed by logged rows) keeps the rows behind it on the heap chain.
TEST(CrashScenarios, AnOlderDataPageImageIsNotRedoneOverANewerLink) {
  struct Case {
    const char* name;
    bool later_row_on_page;  // a logged row after the link, page flushed
    bool sealed;
  };
  const Case kCases[] = {
      {"link written straight to the file", false, false},
      {"link written straight to the file, sealed", false, true},
      {"then a logged row on the page, flushed", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MatrixDb db(c.sealed);
    ASSERT_EQ(db.error(), "");
    std::string failure = scenario(db, kFaultWalAppend, [&](Workload& w) {
      Model& m = w.model();
      const uint32_t head = m.chains[0].front();
      const uint64_t t1 = w.begin();
      w.bulk(t1, 0, 3, SyncMode::NoFlush);  // an image of the head page, link 0
      w.commit(t1, SyncMode::FlushAndSync);
      const uint32_t q = w.need(w.tm().new_data_page(), "new_data_page");
      w.need(w.tm().link_heap_page(head, q, HeapLinkRoad::DurableNow), "link_heap_page");
      w.add_chain_page(0, q);
      const uint64_t t2 = w.begin();
      for (int i = 0; i < 3; ++i) {
        const Key k = w.fresh_key();
        w.insert(t2, 0, k, w.make_row(k, 0, 0));
      }
      w.commit(t2, SyncMode::FlushAndSync);
      if (c.later_row_on_page) {
        const uint64_t t3 = w.begin();
        // Straight onto the head page, which is no longer the chain's end.
        const Key k = w.fresh_key();
        const Row row = w.make_row(k, 0, 0);
        const uint16_t slot = w.need(w.tm().insert_record(t3, head, encode_row(row)), "insert_record");
        w.emit(Event(EventType::Insert, t3).with_key(k).with_at(RowId{head, slot}).with_blob(encode_row(row)));
        w.commit(t3, SyncMode::FlushAndSync);
        w.need(w.tm().flush_pages(), "flush_pages");
      }
      w.report_log();
      crash_at_next_append(w);
    });
    EXPECT_EQ(failure, "");
    const Model& m = db.model();
    ASSERT_GE(m.chains[0].size(), 2u);
    const uint32_t linked = m.chains[0][1];
    EXPECT_TRUE(has_row_on(m, linked)) << "the rows behind the link were cut off";
  }
}

// A page first dirtied without a log record (an unlogged link update) and
// then changed by a logged insert that commits: a checkpoint that crashes
// before that page is written must still have recovery redo the insert.
// Disabled: the pool keeps rec_lsn 0 for such a frame and the checkpoint
// leaves rec_lsn 0 out of its redo LSN, so the committed row is lost
// (reported; the fix belongs to the buffer pool or the checkpoint).
TEST(CrashScenarios, ALoggedChangeAfterAnUnloggedOneIsRedoneAfterACheckpoint) {
  MatrixDb db(false);
  ASSERT_EQ(db.error(), "");
  std::string failure = scenario(db, kFaultCheckpointMidFlush, [&](Workload& w) {
    const uint32_t head = w.model().chains[0].front();
    const uint64_t t0 = w.begin();
    const Key k0 = w.fresh_key();
    w.insert(t0, 0, k0, w.make_row(k0, 0, 0));
    w.commit(t0, SyncMode::FlushAndSync);
    w.need(w.tm().write_checkpoint(), "write_checkpoint");  // every page clean
    w.need(w.tm().set_frame_link(head, 0), "set_frame_link");  // dirty, no LSN
    const uint64_t t1 = w.begin();
    const Key k1 = w.fresh_key();
    w.insert(t1, 0, k1, w.make_row(k1, 0, 0));
    w.commit(t1, SyncMode::FlushAndSync);
    w.report_log();
    arm_now(kFaultCheckpointMidFlush);
    (void)w.tm().write_checkpoint();
    ::_exit(9);
  });
  EXPECT_EQ(failure, "");
}

// The key is tested before recovery writes anything: a sealed database
// opened with another key or without one, and a plain one opened with a
// key, fail and leave both files as they were; the right key then opens
// and recovers it.
TEST(CrashScenarios, AWrongKeyAtOpenFails) {
  enum class Use { None, Other, Right };
  struct Case {
    const char* name;
    bool sealed;
    Use use;
    std::string_view message;
  };
  const Case kCases[] = {
      {"sealed, another key", true, Use::Other, "aes-gcm open failed (wrong key or tampered page)"},
      {"sealed, no key", true, Use::None, kMissingKeyMessage},
      {"plain, a key", false, Use::Other, "aes-gcm open failed (wrong key or tampered page)"},
  };
  for (const Case& c : kCases) {
    for (bool crashed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (crashed ? ", after a crash" : ", clean"));
      MatrixDb db(c.sealed);
      ASSERT_EQ(db.error(), "");
      if (crashed) {
        std::string failure = scenario(db, kFaultWalAppend, [&](Workload& w) {
          const uint64_t t = w.begin();
          for (int i = 0; i < 6; ++i) {
            const Key k = w.fresh_key();
            w.insert(t, i % 2, k, w.make_row(k, 0, i == 3 ? 2 : 1));
          }
          w.commit(t, SyncMode::FlushAndSync);
          const uint64_t loser = w.begin();
          const Key k = w.fresh_key();
          w.insert(loser, 0, k, w.make_row(k, 0, 0));
          w.need(w.tm().sync_wal(), "sync_wal");
          w.report_log();
          crash_at_next_append(w);
        });
        ASSERT_EQ(failure, "");
        // Crash again, with the recovered state as the model's base: a
        // round killed right away leaves a log to recover.
        RoundOutcome out = run_round(db.model(), db.paths(), WorkloadPlan{}, crash_at(kFaultWalAppend, 40),
                                     db.stderr_path(), [](Workload& w) { w.run(); });
        ASSERT_TRUE(out.ok) << out.error;
      }
      const std::string db_bytes = read_file(db.paths().db);
      const std::string log_bytes = read_file(db.paths().log);
      Paths wrong = db.paths();
      wrong.key = c.use == Use::None ? std::nullopt : c.sealed ? other_key() : matrix_key();
      auto tm = open_db(wrong);
      ASSERT_FALSE(tm) << "opened with the wrong key";
      EXPECT_NE(tm.error().message.find(c.message), std::string::npos) << tm.error().message;
      EXPECT_TRUE(read_file(db.paths().db) == db_bytes) << "the failed open wrote the database file";
      EXPECT_TRUE(read_file(db.paths().log) == log_bytes) << "the failed open wrote the log";
      EXPECT_EQ(verify_reopen(db.model(), db.paths()), "");
    }
  }
}

uint64_t env_u64(const char* name, uint64_t fallback);

// ZOK_SOAK_ITERATIONS=n: n random runs of four rounds each, every round
// ended by a power loss at a random step, with either loss model.
TEST(CrashMatrix, PowerLossSoak) {
  const uint64_t iterations = env_u64("ZOK_SOAK_ITERATIONS", 0);
  if (iterations == 0) GTEST_SKIP() << "set ZOK_SOAK_ITERATIONS to run the soak";
  const uint64_t first = env_u64("ZOK_SOAK_SEED", 2000000 + static_cast<uint64_t>(::getpid()));
  for (uint64_t it = 0; it < iterations; ++it) {
    const uint64_t seed = first + it;
    MatrixRun run = run_of(seed, mix(seed) % 2 == 0, mix(seed + 1) % 3 == 0);
    for (uint64_t r = 0; r < 4; ++r) {
      const uint64_t x = mix(seed * 37 + r);
      run.rounds.push_back(power_loss_round(x, 100 + static_cast<int>((x >> 32) % 300)));
    }
    const std::string failure = run_matrix_entry(run);
    EXPECT_EQ(failure, "") << "power-loss soak seed " << seed << " (rerun: ZOK_SOAK_SEED=" << seed
                           << " ZOK_SOAK_ITERATIONS=1 --gtest_filter=CrashMatrix.PowerLossSoak)";
  }
}

uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// ZOK_SOAK_ITERATIONS=n: n random runs of four rounds each, every round
// ended at a random crash point and count or by SIGKILL, some with a crash
// inside the reopen as well.
TEST(CrashMatrix, Soak) {
  const uint64_t iterations = env_u64("ZOK_SOAK_ITERATIONS", 0);
  if (iterations == 0) GTEST_SKIP() << "set ZOK_SOAK_ITERATIONS to run the soak";
  const uint64_t first = env_u64("ZOK_SOAK_SEED", 1000000 + static_cast<uint64_t>(::getpid()));
  const auto& points = crash_points();
  for (uint64_t it = 0; it < iterations; ++it) {
    const uint64_t seed = first + it;
    MatrixRun run = run_of(seed, mix(seed) % 2 == 0, mix(seed + 1) % 3 == 0);
    for (uint64_t r = 0; r < 4; ++r) {
      const uint64_t x = mix(seed * 31 + r);
      Round round;
      round.steps = 100 + static_cast<int>(x % 300);
      if (x % 3 == 0) {
        round.ending = kill_at(x, 1200);
      } else {
        const PointCounts& p = points[(x >> 8) % points.size()];
        const uint64_t top = p.counts.back() * 2;
        round.ending = crash_at(p.name, 1 + (x >> 16) % top);
      }
      // One or two reopens that crash inside recovery, in some rounds.
      for (uint64_t k = 0; k < 2 && (x >> (40 + k)) % 5 == 0; ++k) {
        const uint64_t y = mix(x + k);
        round.crash_in_open.push_back(
            CrashSpec{std::string(y % 2 ? kFaultWalAppend : kFaultCheckpointMidFlush), 1 + (y >> 8) % 6});
      }
      run.rounds.push_back(round);
    }
    const std::string failure = run_matrix_entry(run);
    EXPECT_EQ(failure, "") << "soak seed " << seed << " (rerun: ZOK_SOAK_SEED=" << seed
                           << " ZOK_SOAK_ITERATIONS=1)";
  }
}

}  // namespace
}  // namespace zok::crashtest
