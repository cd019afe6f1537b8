// The crash matrix at the executor level: a seeded workload of statements on
// three sessions runs in a child process over a real database, which ends at a
// crash point ("persist_index_page", "wal_append", "checkpoint_mid_flush"
// with a count) or by SIGKILL after a number of acknowledged steps. The child
// reports every acknowledged step through a pipe; the parent replays the
// plan up to there, reopens twice and checks what the reopen holds:
//   - the rows and schemas of every durable acknowledged commit;
//   - no row or schema of an aborted transaction or of one never committed;
//   - the indexes equal the rows after the first reopen;
//   - the second reopen changes nothing.
// Bulk loads (insert_rows, deferred or not) are steps like inserts.
// A commit is durable when it ran in sync mode 0, or a later acknowledged
// commit in mode 0 or a checkpoint synced the log past it.
//
// Besides inserts that succeed, the workload makes inserts that must fail:
// on the unique index of Uniq (a name a committed row or the session's own
// transaction holds), and by an I/O fault in the log write of the index
// images of an own insert that persists. Neither leaves its row.
//
// The CI form runs a dozen rounds. The soak:
//   ZOK_EXECUTOR_SOAK_ITERATIONS=n test_database --gtest_filter=ExecutorCrashMatrix.Soak
// from the seed ZOK_EXECUTOR_SOAK_SEED (default from the process id); a
// failure names its seed. ZOK_MATRIX_VERBOSE=1 prints each plan and what
// each round reached.
#include "engine/access/heap_walk.h"
#include "engine/database/database.h"
#include "engine/executor/executor_fixture.h"
#include "engine/executor/bulk_insert.h"
#include "engine/executor/persistence.h"
#include "engine/executor/transactions.h"
#include "fault/fault.h"
#include "platform/file.h"
#include "support/child_process.h"
#include "support/index_oracle.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace zok::test {
namespace {

constexpr std::string_view kItems = "create schema Items =\n    id int64\n    name text\nindex by id";
constexpr std::string_view kUniq =
    "create schema Uniq =\n    id int64\n    name text\nindex by id\ncreate unique index Uniq by name";
constexpr int kSessions = 3;

enum class Kind {
  Insert,
  Begin,
  Commit,
  Abort,
  CreateSchema,
  CreateIndex,
  DropSchema,
  SetSync,
  Checkpoint,
  BackgroundWrite,
  InsertDuplicate,  // into Uniq with the name of row `dup`: refused
  InsertFaulty,     // an own insert whose index images cannot be logged: refused
  BulkLoad,
};
// A Checkpoint step may run one of these statements instead (VACUUM ends
// with a checkpoint of its own).
enum class Maintenance { None, Gc, Vacuum };

struct Step {
  Kind kind;
  int session = 0;
  std::string schema;
  int64_t id = 0;
  uint8_t mode = 0;
  Maintenance maintenance = Maintenance::None;
  int64_t dup = 0;
  int64_t count = 0;   // BulkLoad: ids id .. id + count - 1
  bool defer = false;  // BulkLoad: deferSecondary
};

std::string script_of(const Step& s) {
  switch (s.kind) {
    case Kind::Insert:
    case Kind::InsertFaulty:
      return fmt::format("insert {} =\n    id = {}\n    name = n{}", s.schema, s.id, s.id);
    case Kind::InsertDuplicate:
      return fmt::format("insert {} =\n    id = {}\n    name = n{}", s.schema, s.id, s.dup);
    case Kind::Begin:
      return "begin";
    case Kind::Commit:
      return "commit";
    case Kind::Abort:
      return "abort";
    case Kind::CreateSchema:
      return fmt::format("create schema {} =\n    id int64\n    name text\nindex by id", s.schema);
    case Kind::CreateIndex:
      return fmt::format("create index {} by name", s.schema);
    case Kind::DropSchema:
      return fmt::format("drop schema {}", s.schema);
    case Kind::Checkpoint:
      if (s.maintenance == Maintenance::Gc) return "gc";
      if (s.maintenance == Maintenance::Vacuum) return "vacuum";
      return "";
    case Kind::BulkLoad:
      return fmt::format("insert_rows {} ids {}..{}{}", s.schema, s.id, s.id + s.count - 1, s.defer ? " deferred" : "");
    default:
      return "";
  }
}

std::string expected_answer(const Step& s) {
  switch (s.kind) {
    case Kind::Begin:
      return "Ok \"begin\"";
    case Kind::Commit:
      return "Ok \"commit\"";
    case Kind::Abort:
      return "Ok \"abort\"";
    case Kind::Checkpoint:
      return s.maintenance == Maintenance::Gc ? "Ok \"gc\"" : "Ok \"vacuum\"";
    case Kind::InsertDuplicate:
      return "Error \"нарушено unique-ограничение поля 'name'\"";
    case Kind::InsertFaulty:
      return "Error \"os error 5\"";  // the write's error, by its code
    case Kind::BulkLoad:
      return fmt::format("Affected {}", s.count);
    default:
      return "Affected 1";
  }
}

bool answer_expected(const Step& s, const std::string& answer) {
  if (s.kind == Kind::InsertFaulty) return answer.starts_with("Error \"") && answer.find("os error 5") != std::string::npos;
  return answer == expected_answer(s);
}

// Builds a plan every step of which must succeed: names are fresh, ids are
// unique, and a schema is dropped only while no open transaction uses it.
std::vector<Step> make_plan(uint64_t seed, std::size_t steps) {
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  struct Sess {
    bool in_tx = false;
    std::set<std::string> created, touched, dropped;
    std::set<std::string> snapshot;  // the committed schemas at its BEGIN
    std::vector<int64_t> uniq;       // names its open transaction put in Uniq
  };
  Sess sess[kSessions];
  std::set<std::string> committed = {"Items", "Uniq"};
  std::set<std::string> indexed = {"Items", "Uniq"};
  std::vector<int64_t> uniq_committed;  // names committed rows hold in Uniq
  int64_t next_id = 1;
  int next_schema = 1;
  uint8_t mode = 1;
  std::vector<Step> plan;
  auto busy = [&](const std::string& name) {
    for (const Sess& s : sess) {
      if (s.touched.contains(name) || s.dropped.contains(name)) return true;
    }
    return false;
  };
  auto usable = [&](int who) {
    std::vector<std::string> out;
    // A transaction sees the catalog of its BEGIN.
    for (const std::string& n : committed) {
      bool dropped = std::any_of(std::begin(sess), std::end(sess), [&](const Sess& s) { return s.dropped.contains(n); });
      if (!dropped && (!sess[who].in_tx || sess[who].snapshot.contains(n))) out.push_back(n);
    }
    for (const std::string& n : sess[who].created) out.push_back(n);
    return out;
  };
  while (plan.size() < steps) {
    const int who = static_cast<int>(pick(kSessions));
    Sess& me = sess[who];
    const uint64_t r = pick(100);
    Step s{.kind = Kind::Insert, .session = who};
    if (r < 37) {
      auto names = usable(who);
      s.schema = pick(3) == 0 ? names[pick(names.size())] : "Items";
      s.id = next_id++;
      if (pick(4) == 0) {
        s.kind = Kind::BulkLoad;
        s.count = 1 + static_cast<int64_t>(pick(40));
        s.defer = pick(2) == 0;
        next_id += s.count - 1;
      }
      if (me.in_tx) me.touched.insert(s.schema);
      if (s.schema == "Uniq") (me.in_tx ? me.uniq : uniq_committed).push_back(s.id);
    } else if (r < 41) {
      // A name the reader surely sees held: committed, or its own.
      std::vector<int64_t> held = uniq_committed;
      held.insert(held.end(), me.uniq.begin(), me.uniq.end());
      if (held.empty()) continue;
      s.kind = Kind::InsertDuplicate;
      s.schema = "Uniq";
      s.id = next_id++;
      s.dup = held[pick(held.size())];
    } else if (r < 45) {
      if (me.in_tx) continue;
      s.kind = Kind::InsertFaulty;
      s.schema = "Items";
      s.id = next_id++;
    } else if (r < 55) {
      if (me.in_tx) continue;
      s.kind = Kind::Begin;
      me.in_tx = true;
      me.snapshot = committed;
    } else if (r < 65) {
      if (!me.in_tx) continue;
      s.kind = pick(3) == 0 ? Kind::Abort : Kind::Commit;
      if (s.kind == Kind::Commit) {
        committed.insert(me.created.begin(), me.created.end());
        for (const std::string& d : me.dropped) committed.erase(d);
        uniq_committed.insert(uniq_committed.end(), me.uniq.begin(), me.uniq.end());
      } else {
        for (const std::string& c : me.created) indexed.erase(c);
      }
      me = Sess{};
    } else if (r < 73) {
      s.kind = Kind::CreateSchema;
      s.schema = fmt::format("S{}", next_schema++);
      if (me.in_tx) {
        me.created.insert(s.schema);
      } else {
        committed.insert(s.schema);
      }
    } else if (r < 79) {
      std::vector<std::string> candidates;
      // CREATE INDEX waits for no other session's transaction: it is refused.
      bool others_open = false;
      for (int o = 0; o < kSessions; ++o) others_open = others_open || (o != who && sess[o].in_tx);
      if (others_open) continue;
      for (const std::string& n : usable(who)) {
        if (!indexed.contains(n)) candidates.push_back(n);
      }
      if (candidates.empty()) continue;
      s.kind = Kind::CreateIndex;
      s.schema = candidates[pick(candidates.size())];
      // Taken back with the transaction that made it; kept out of later
      // plans only while it may still exist.
      indexed.insert(s.schema);
      if (me.in_tx) me.touched.insert(s.schema);
    } else if (r < 85) {
      std::vector<std::string> candidates;
      for (const std::string& n : usable(who)) {
        if (n != "Items" && n != "Uniq" && committed.contains(n) && !busy(n)) candidates.push_back(n);
      }
      if (candidates.empty()) continue;
      s.kind = Kind::DropSchema;
      s.schema = candidates[pick(candidates.size())];
      if (me.in_tx) {
        me.dropped.insert(s.schema);
      } else {
        committed.erase(s.schema);
      }
    } else if (r < 93) {
      s.kind = Kind::SetSync;
      s.mode = static_cast<uint8_t>(pick(3));
      if (s.mode == mode) continue;
      mode = s.mode;
    } else if (r < 95) {
      s.kind = Kind::Checkpoint;
    } else if (r < 97) {
      // gc runs beside open transactions; VACUUM is refused beside them.
      s.kind = Kind::Checkpoint;
      s.maintenance = r == 95 ? Maintenance::Gc : Maintenance::Vacuum;
      bool any_open = false;
      for (const Sess& o : sess) any_open = any_open || o.in_tx;
      if (me.in_tx || (s.maintenance == Maintenance::Vacuum && any_open)) continue;
    } else {
      s.kind = Kind::BackgroundWrite;
    }
    plan.push_back(s);
  }
  return plan;
}

// The child: runs the plan, writing one line per acknowledged step,
// "<index> ok" or "<index> err <message>", and "<index> sync" after a
// checkpoint that succeeded. With kill_after, pauses for the kill once that
// many steps are acknowledged.
void run_plan(const std::string& path, const std::vector<Step>& plan, int fd, std::optional<std::size_t> kill_after) {
  auto opened = open_executor(path, std::nullopt);
  if (!opened) std::_Exit(3);
  Executor& ex = **opened;
  ex.tx_manager->sync_mode = 1;
  const std::string wal = ex.tx_manager->wal_path();
  SessionState parked[kSessions];  // every session but the one swapped in
  int current = 0;
  auto report = [&](const std::string& line) {
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(5);
  };
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Step& s = plan[i];
    if (s.session != current) {
      swap_session(ex, parked[current]);
      swap_session(ex, parked[s.session]);
      current = s.session;
    }
    std::string line = fmt::format("{} ok", i);
    if (s.kind == Kind::SetSync) {
      ex.tx_manager->sync_mode = s.mode;
    } else if (s.maintenance != Maintenance::None) {
      const auto results = run_script(ex, script_of(s));
      const std::string answer = results.size() == 1 ? describe(results[0]) : "no single answer";
      if (answer != expected_answer(s)) {
        line = fmt::format("{} err {}", i, answer.substr(0, 200));
      } else if (s.maintenance == Maintenance::Vacuum) {
        // VACUUM ends with a checkpoint.
        line = fmt::format("{} sync", i);
      }
    } else if (s.kind == Kind::Checkpoint || s.kind == Kind::BackgroundWrite) {
      // As the engine checkpoints: on the resting state, with no session
      // swapped in, the dirty indexes first (a checkpoint trims the log that
      // would otherwise be their only record).
      swap_session(ex, parked[current]);
      const bool written = (s.kind == Kind::Checkpoint || ex.tx_manager->background_write(64)) &&
                           static_cast<bool>(flush_dirty_indexes(ex));
      if (written && ex.tx_manager->write_checkpoint()) line = fmt::format("{} sync", i);
      swap_session(ex, parked[current]);
    } else if (s.kind == Kind::BulkLoad) {
      std::vector<Row> rows;
      for (int64_t id = s.id; id < s.id + s.count; ++id) {
        rows.push_back(Row{{"id", Value::int64(id)}, {"name", Value::text(fmt::format("n{}", id))}});
      }
      const std::string answer = describe(insert_rows(ex, s.schema, std::move(rows), s.defer));
      if (answer != expected_answer(s)) line = fmt::format("{} err {}", i, answer.substr(0, 200));
    } else {
      if (s.kind == Kind::InsertFaulty) {
        // This insert persists, and the log write of its first index image
        // fails.
        ex.commits_since_index_persist = index_persist_threshold(ex) - 1;
        set_thread_crash_pause(std::string(kFaultPersistIndexPage), 1,
                               [wal] { arm_file_faults(wal, FileFaultPlan{.fail_write_at = 1}); });
      }
      const auto results = run_script(ex, script_of(s));
      if (s.kind == Kind::InsertFaulty) {
        clear_thread_crash_pause();
        disarm_file_faults(wal);
      }
      const std::string answer = results.size() == 1 ? describe(results[0]) : "no single answer";
      if (!answer_expected(s, answer)) line = fmt::format("{} err {}", i, answer.substr(0, 200));
    }
    report(line);
    if (kill_after && i + 1 == *kill_after) pause_for_kill();
  }
}

struct Acks {
  std::size_t count = 0;          // steps acknowledged, a prefix of the plan
  std::set<std::size_t> synced;   // checkpoints that succeeded
  std::vector<std::string> errors;
};

Acks read_acks(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  Acks acks;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::size_t index = 0;
    std::string what;
    words >> index >> what;
    acks.count = index + 1;
    if (what == "sync") acks.synced.insert(index);
    if (what == "err") acks.errors.push_back(line);
  }
  return acks;
}

// One transaction of the model: a statement's own or a session's.
struct Unit {
  enum Status { Open, Aborted, Committed, InFlight } status = Open;
  std::size_t commit_step = 0;
  uint8_t mode = 1;
  bool durable = false;
  std::vector<std::pair<std::string, int64_t>> rows;
  std::vector<std::string> created, dropped;
};

std::vector<Unit> replay(const std::vector<Step>& plan, const Acks& acks) {
  std::vector<Unit> units;
  std::optional<std::size_t> open[kSessions];
  uint8_t mode = 1;
  const std::size_t last = std::min(plan.size(), acks.count + 1);  // the step in flight too
  for (std::size_t i = 0; i < last; ++i) {
    const Step& s = plan[i];
    const bool acked = i < acks.count;
    auto own = [&]() -> Unit& {
      units.push_back(Unit{.status = acked ? Unit::Committed : Unit::InFlight, .commit_step = i, .mode = mode});
      return units.back();
    };
    auto& tx = open[s.session];
    switch (s.kind) {
      case Kind::Insert:
        (tx ? units[*tx] : own()).rows.emplace_back(s.schema, s.id);
        break;
      case Kind::InsertDuplicate:
      case Kind::InsertFaulty: {
        // Refused, inside a transaction too: its row belongs to nobody.
        Unit refused{.status = acked ? Unit::Aborted : Unit::InFlight, .commit_step = i, .mode = mode};
        refused.rows.emplace_back(s.schema, s.id);
        units.push_back(std::move(refused));
        break;
      }
      case Kind::BulkLoad: {
        // Fewer rows than a chunk: one own transaction outside a session's.
        Unit& u = tx ? units[*tx] : own();
        for (int64_t id = s.id; id < s.id + s.count; ++id) u.rows.emplace_back(s.schema, id);
        break;
      }
      case Kind::CreateSchema:
        (tx ? units[*tx] : own()).created.push_back(s.schema);
        break;
      case Kind::DropSchema:
        (tx ? units[*tx] : own()).dropped.push_back(s.schema);
        break;
      case Kind::CreateIndex:
        if (!tx) own();
        break;
      case Kind::Begin:
        if (acked) {
          units.push_back(Unit{});
          tx = units.size() - 1;
        }
        break;
      case Kind::Commit:
      case Kind::Abort:
        if (s.kind == Kind::Abort && acked) units[*tx].status = Unit::Aborted;
        if (s.kind == Kind::Commit) {
          units[*tx].status = acked ? Unit::Committed : Unit::InFlight;
          units[*tx].commit_step = i;
          units[*tx].mode = mode;
        }
        tx.reset();
        break;
      case Kind::SetSync:
        mode = s.mode;
        break;
      default:
        break;
    }
  }
  // Durable: synced by itself, or by a later acknowledged mode-0 commit or
  // checkpoint.
  std::optional<std::size_t> last_sync;
  for (const Unit& u : units) {
    if (u.status == Unit::Committed && u.mode == 0) last_sync = std::max(last_sync.value_or(0), u.commit_step);
  }
  for (std::size_t c : acks.synced) last_sync = std::max(last_sync.value_or(0), c);
  for (Unit& u : units) {
    u.durable = u.status == Unit::Committed && last_sync && u.commit_step <= *last_sync;
  }
  return units;
}

using Contents = std::map<std::string, std::set<int64_t>>;

// The ids every schema holds, as a fresh reader sees them, and the names of
// its indexes.
Contents contents_of(Executor& ex, std::map<std::string, std::set<std::string>>& indexes) {
  Contents out;
  for (const auto& [name, schema] : ex.committed_catalog) {
    auto& ids = out[name];
    for (RowId rid : heap_row_ids(*ex.tx_manager, schema.first_data_page, kNoTransaction)) {
      auto row = oracle_detail::stored_version(ex, rid);
      if (!row) continue;
      auto id = row->find("id");
      if (id == row->end() || !id->second.get_if<int64_t>()) continue;
      ids.insert(*id->second.get_if<int64_t>());
    }
    for (const IndexDef& d : schema.indexes) indexes[name].insert(d.name);
  }
  return out;
}

struct Round {
  uint64_t seed;
  std::string crash;                   // "name:count", or empty for a SIGKILL
  std::optional<std::size_t> kill_after;
};

void check_round(const Round& round) {
  const std::size_t steps = 40 + round.seed % 41;
  const std::vector<Step> plan = make_plan(round.seed, steps);
  SCOPED_TRACE(fmt::format("seed {} {}", round.seed,
                           round.crash.empty() ? fmt::format("SIGKILL after {}", *round.kill_after) : round.crash));
  TempDir dir;
  const std::string path = dir.file("db.zok");
  {
    auto ex = open_executor(path, std::nullopt);
    ASSERT_TRUE(ex) << ex.error().message;
    ASSERT_EQ(describe_all(run_script(**ex, std::string(kItems) + "\ncreate index Items by name\n" + std::string(kUniq))),
              (std::vector<std::string>{"Affected 1", "Affected 1", "Affected 1", "Affected 1"}));
    close_executor(**ex);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  if (round.crash.empty()) {
    const KillOutcome out = kill_where_paused([&] {
      ::close(fds[0]);
      run_plan(path, plan, fds[1], round.kill_after);
    });
    EXPECT_TRUE(out.killed_at_pause || (out.ended.exited && out.ended.exit_code == 0));
  } else {
    const ChildOutcome out = run_in_child([&] {
      ::close(fds[0]);
      ::setenv("ZOK_CRASH", round.crash.c_str(), 1);
      run_plan(path, plan, fds[1], std::nullopt);
    });
    // Either the crash point ended it, or the plan ran out first.
    const std::string point = "ZOK_CRASH:" + round.crash.substr(0, round.crash.find(':'));
    EXPECT_TRUE(out.stderr_text.find(point) != std::string::npos || (out.exited && out.exit_code == 0))
        << out.stderr_text;
  }
  ::close(fds[1]);
  const Acks acks = read_acks(fds[0]);
  ::close(fds[0]);
  for (const std::string& e : acks.errors) ADD_FAILURE() << "step failed in the child: " << e;
  if (!acks.errors.empty() || std::getenv("ZOK_MATRIX_VERBOSE")) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      std::string text = script_of(plan[i]);
      std::replace(text.begin(), text.end(), '\n', ' ');
      fmt::print(stderr, "{} s{} kind {} mode {} {}\n", i, plan[i].session, static_cast<int>(plan[i].kind), plan[i].mode, text);
    }
  }
  if (!acks.errors.empty()) return;

  const std::vector<Unit> units = replay(plan, acks);
  // A schema some committed or in-flight unit dropped may be gone, and its
  // rows with it.
  std::set<std::string> maybe_dropped;
  std::map<std::pair<std::string, int64_t>, const Unit*> owner;
  for (const Unit& u : units) {
    if (u.status == Unit::Committed || u.status == Unit::InFlight) {
      maybe_dropped.insert(u.dropped.begin(), u.dropped.end());
    }
    for (const auto& row : u.rows) owner.emplace(row, &u);
  }

  auto ex = open_executor(path, std::nullopt);
  ASSERT_TRUE(ex) << ex.error().message;
  std::map<std::string, std::set<std::string>> indexes;
  const Contents first = contents_of(**ex, indexes);
  if (std::getenv("ZOK_MATRIX_VERBOSE")) {
    std::size_t durable = 0, rows = 0;
    for (const Unit& u : units) durable += u.durable ? 1 : 0;
    for (const auto& [name, ids] : first) rows += ids.size();
    fmt::print(stderr, "seed {}: {} of {} steps acknowledged, {} durable commits, {} schemas, {} rows\n", round.seed,
               acks.count, plan.size(), durable, first.size(), rows);
  }
  for (const Unit& u : units) {
    const bool may_exist = u.status == Unit::Committed || u.status == Unit::InFlight;
    for (const std::string& c : u.created) {
      if (u.durable && !maybe_dropped.contains(c)) {
        EXPECT_TRUE(first.contains(c)) << "durable schema " << c << " lost";
      }
      if (!may_exist) {
        EXPECT_FALSE(first.contains(c)) << "schema " << c << " of an uncommitted transaction";
      }
    }
    if (u.durable) {
      for (const std::string& d : u.dropped) EXPECT_FALSE(first.contains(d)) << "durably dropped " << d << " is back";
      for (const auto& [schema, id] : u.rows) {
        if (maybe_dropped.contains(schema)) continue;
        auto s = first.find(schema);
        EXPECT_TRUE(s != first.end() && s->second.contains(id))
            << "durable row " << id << " of " << schema << " (commit step " << u.commit_step << ") lost";
      }
    }
  }
  for (const auto& [schema, ids] : first) {
    for (int64_t id : ids) {
      auto o = owner.find({schema, id});
      if (o == owner.end()) {
        ADD_FAILURE() << "row " << id << " in " << schema << " was never inserted there";
      } else if (o->second->status == Unit::Open || o->second->status == Unit::Aborted) {
        ADD_FAILURE() << "row " << id << " in " << schema << " of an "
                      << (o->second->status == Unit::Aborted ? "aborted" : "unfinished") << " transaction";
      }
    }
  }
  {
    SCOPED_TRACE("first reopen");
    expect_indexes_match_rows(**ex);
  }
  close_executor(**ex);
  ex->reset();

  auto again = open_executor(path, std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  std::map<std::string, std::set<std::string>> indexes_again;
  EXPECT_EQ(contents_of(**again, indexes_again), first) << "the second reopen changed the rows";
  EXPECT_EQ(indexes_again, indexes) << "the second reopen changed the indexes";
  close_executor(**again);
}

Round round_for(uint64_t seed, int shape) {
  std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ull);
  switch (shape % 4) {
    case 0:
      return {seed, fmt::format("persist_index_page:{}", 1 + rng() % 40), std::nullopt};
    case 1:
      return {seed, fmt::format("wal_append:{}", 2 + rng() % 400), std::nullopt};
    case 2:
      return {seed, fmt::format("checkpoint_mid_flush:{}", 1 + rng() % 3), std::nullopt};
    default:
      return {seed, "", 1 + rng() % 60};
  }
}

TEST(ExecutorCrashMatrix, EveryEndingKeepsTheDurableCommitsAndNothingUncommitted) {
  for (int r = 0; r < 12; ++r) {
    check_round(round_for(1000 + static_cast<uint64_t>(r), r));
    if (HasFailure()) break;
  }
}

TEST(ExecutorCrashMatrix, Soak) {
  const char* iterations = std::getenv("ZOK_EXECUTOR_SOAK_ITERATIONS");
  if (iterations == nullptr) GTEST_SKIP() << "set ZOK_EXECUTOR_SOAK_ITERATIONS to run the soak";
  const char* seed_text = std::getenv("ZOK_EXECUTOR_SOAK_SEED");
  const uint64_t base = seed_text ? std::strtoull(seed_text, nullptr, 10) : static_cast<uint64_t>(::getpid()) * 7919;
  const long n = std::strtol(iterations, nullptr, 10);
  for (long i = 0; i < n; ++i) {
    for (int shape = 0; shape < 4; ++shape) check_round(round_for(base + static_cast<uint64_t>(i), shape));
    if (HasFailure()) {
      ADD_FAILURE() << "failing seed " << base + static_cast<uint64_t>(i)
                    << ": ZOK_EXECUTOR_SOAK_SEED=" << base + static_cast<uint64_t>(i) << " ZOK_EXECUTOR_SOAK_ITERATIONS=1";
      break;
    }
  }
}

}  // namespace
}  // namespace zok::test
