// The shared-lock road: read-only scripts of different sessions run inside
// the shared lock at the same time, a write waits for them, and a mixed
// workload of readers, counts, inserts, updates, deletes, transactions and
// batches on many threads leaves every committed row, with its last name,
// in every index and nothing else (run under ThreadSanitizer too).
#include "engine/database/database.h"
#include "engine/executor/index_entries.h"
#include "engine/executor/script.h"
#include "support/index_oracle.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zok::test {
namespace {

constexpr std::string_view kSchema =
    "create schema Users =\n    id int64\n    name text\n    city text\nindex by id\n"
    "create unique index Users by name\n"
    "create index Users by city include name";

std::shared_ptr<DatabaseShared> open_or_fail(const std::string& path) {
  auto db = open_database(path, std::nullopt);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return db ? std::move(*db) : nullptr;
}

std::string insert_text(int64_t id) {
  return fmt::format("insert Users =\n    id = {}\n    name = user{}\n    city = c{}", id, id, id % 5);
}

bool all_ok(const std::vector<StatementResult>& results) {
  for (const StatementResult& r : results) {
    if (std::holds_alternative<StatementResult::Error>(r.v)) return false;
  }
  return !results.empty();
}

// The ids a select answered, from its "id" column.
std::set<int64_t> ids_of(const StatementResult& r) {
  std::set<int64_t> out;
  const auto* rows = std::get_if<StatementResult::Rows>(&r.v);
  if (!rows) return out;
  for (const ResultRow& row : rows->rows) {
    if (const Value* v = result_row_get(row, "id")) {
      if (const int64_t* n = v->get_if<int64_t>()) out.insert(*n);
    }
  }
  return out;
}

// Undoes the hook however the test ends.
struct HookReset {
  ~HookReset() { set_readonly_hook_for_test({}); }
};

TEST(ReadOnlyRoad, TwoReadersAreInsideTheSharedLockAtOnceAndAWriteWaitsForThem) {
  TempDir dir;
  auto db = open_or_fail(dir.file("db.zok"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(all_ok(run_on_default_session(*db, kSchema)));
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(all_ok(run_on_default_session(*db, insert_text(id))));
  Connection a(db, take_session_id(*db));
  Connection b(db, take_session_id(*db));
  Connection w(db, take_session_id(*db));

  // The first reader stops inside the shared section until released; every
  // later reader notes whether the first is still inside.
  std::atomic<bool> first{true};
  std::atomic<bool> first_inside{false};
  std::atomic<int> saw_first_inside{0};
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HookReset reset;
  set_readonly_hook_for_test([&] {
    if (first.exchange(false)) {
      first_inside.store(true);
      inside.set_value();
      released.wait();
      first_inside.store(false);
    } else if (first_inside.load()) {
      saw_first_inside.fetch_add(1);
    }
  });

  std::vector<StatementResult> a_results;
  std::thread reader_a([&] { a_results = run_on_connection(a, "select Users = id, name\nfilter .id = 1"); });
  inside.get_future().wait();

  // B's whole read-only script runs while A is inside.
  const auto b_results = run_on_connection(b, "select Users = id, name\nfilter .id = 2\nprint done");
  EXPECT_EQ(last_script_road_for_test(), ScriptRoad::ReadOnly);
  ASSERT_EQ(b_results.size(), 2u);
  EXPECT_EQ(ids_of(b_results[0]), (std::set<int64_t>{2}));
  EXPECT_EQ(saw_first_inside.load(), 1);
  EXPECT_FALSE(db->executor_lock.try_lock().has_value());
  EXPECT_EQ(db->executor_lock.readers_for_test(), 1u);

  // A write waits for the reader still inside.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(all_ok(run_on_connection(w, insert_text(4))));
    written.store(true);
  });
  while (db->executor_lock.writers_waiting_for_test() == 0) std::this_thread::yield();
  EXPECT_FALSE(written.load());
  release.set_value();
  reader_a.join();
  writer.join();
  EXPECT_TRUE(written.load());
  ASSERT_EQ(a_results.size(), 1u);
  EXPECT_EQ(ids_of(a_results[0]), (std::set<int64_t>{1}));

  // After BEGIN the same select runs on the exclusive road and sees the
  // session's own uncommitted row.
  run_on_connection(b, "begin");
  run_on_connection(b, insert_text(5));
  const auto own = run_on_connection(b, "select Users = id\nfilter .id = 5");
  EXPECT_EQ(last_script_road_for_test(), ScriptRoad::Exclusive);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(ids_of(own[0]), (std::set<int64_t>{5}));
  run_on_connection(b, "abort");
  const auto gone = run_on_connection(b, "select Users = id\nfilter .id = 5");
  EXPECT_EQ(last_script_road_for_test(), ScriptRoad::ReadOnly);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(ids_of(gone[0]).empty());
}

// Readers that never stop do not starve a writer: the lock lets a waiting
// writer in before new readers.
TEST(ReadOnlyRoad, EightReadersInALoopDoNotHoldOffAWriter) {
  TempDir dir;
  auto db = open_or_fail(dir.file("db.zok"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(all_ok(run_on_default_session(*db, kSchema)));
  ASSERT_TRUE(all_ok(run_on_default_session(*db, insert_text(1))));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      Connection c(db, take_session_id(*db));
      while (!stop.load()) {
        const auto r = run_on_connection(c, "select Users = id, name\nfilter .id = 1");
        if (r.size() == 1 && ids_of(r[0]) == std::set<int64_t>{1}) reads.fetch_add(1);
      }
    });
  }
  Connection writer(db, take_session_id(*db));
  for (int id = 2; id <= 101; ++id) ASSERT_TRUE(all_ok(run_on_connection(writer, insert_text(id))));
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  const auto all = run_on_connection(writer, "select Users = id");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(ids_of(all[0]).size(), 101u);
}

// Every name a row has been given, registered before the write that gives
// it: a name a reader sees must be here, whatever the interleaving.
class NameHistory {
 public:
  void add(int64_t id, const std::string& name) {
    std::lock_guard lock(mutex_);
    names_[id].insert(name);
  }
  bool had(int64_t id, const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = names_.find(id);
    return it != names_.end() && it->second.contains(name);
  }

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, std::set<std::string>> names_;
};

// What one worker committed and what it must not leave behind.
struct Ledger {
  std::map<int64_t, std::string> committed;  // id -> its name
  std::set<int64_t> absent;                  // aborted, deleted or never written
  std::set<std::string> retired;             // names no row holds any more
  int failures = 0;
};

void expect(bool ok, Ledger& ledger) {
  if (!ok) ++ledger.failures;
}

bool affected(const std::vector<StatementResult>& results, uint64_t n) {
  if (results.size() != 1) return false;
  const auto* a = std::get_if<StatementResult::Affected>(&results[0].v);
  return a && a->count == n;
}

// The Int64 count(*) of a one-row answer, or -1.
int64_t count_of(const std::vector<StatementResult>& results) {
  if (results.size() != 1) return -1;
  const auto* rows = std::get_if<StatementResult::Rows>(&results[0].v);
  if (!rows || rows->rows.size() != 1) return -1;
  const Value* v = result_row_get(rows->rows[0], "count(*)");
  const int64_t* n = v ? v->get_if<int64_t>() : nullptr;
  return n ? *n : -1;
}

// (id, name) pairs of an answer with both columns.
std::vector<std::pair<int64_t, std::string>> pairs_of(const StatementResult& r) {
  std::vector<std::pair<int64_t, std::string>> out;
  const auto* rows = std::get_if<StatementResult::Rows>(&r.v);
  if (!rows) return out;
  for (const ResultRow& row : rows->rows) {
    const Value* id = result_row_get(row, "id");
    const Value* name = result_row_get(row, "name");
    const int64_t* n = id ? id->get_if<int64_t>() : nullptr;
    const std::string* t = name ? name->get_if<std::string>() : nullptr;
    out.emplace_back(n ? *n : -1, t ? *t : std::string("?"));
  }
  return out;
}

std::string rename_text(int64_t id, const std::string& name) {
  return fmt::format("update Users filter .id = {}\nset name = {}", id, name);
}

// One worker's rounds on its own session: read-only selects of every kind
// and counts, autocommit inserts, updates and deletes, BEGIN..COMMIT and
// BEGIN..ABORT groups that update and delete too, batches (on a connection).
// Ids and names are the worker's own, so every check of its own rows is
// exact.
template <typename Run, typename Batch>
void work(int worker, int rounds, Run run, Batch batch, Ledger& ledger, NameHistory& history) {
  const int64_t base = int64_t{worker + 1} * 100000;
  int64_t next = base;
  int renames = 0;
  auto fresh = [&](int64_t id) {
    std::string name = fmt::format("w{}r{}", worker, renames++);
    history.add(id, name);
    return name;
  };
  auto insert = [&](int64_t id) {
    history.add(id, fmt::format("user{}", id));
    return insert_text(id);
  };
  // The worker's committed rows in turn.
  auto some_row = [&](int round) {
    auto it = ledger.committed.begin();
    std::advance(it, round % static_cast<int>(ledger.committed.size()));
    return *it;
  };
  auto renamed = [&](int64_t id, const std::string& name) {
    ledger.retired.insert(ledger.committed[id]);
    ledger.committed[id] = name;
  };
  auto deleted = [&](int64_t id) {
    ledger.retired.insert(ledger.committed[id]);
    ledger.committed.erase(id);
    ledger.absent.insert(id);
  };
  for (int round = 0; round < rounds; ++round) {
    const int64_t id = next++;
    expect(all_ok(run(insert(id))), ledger);
    ledger.committed[id] = fmt::format("user{}", id);
    switch (round % 6) {
      case 0: {
        const int64_t a = next++, b = next++;
        const auto [x, old] = some_row(round);
        const std::string name = fresh(x);
        expect(all_ok(run("begin")), ledger);
        expect(all_ok(run(insert(a))), ledger);
        expect(all_ok(run(insert(b))), ledger);
        expect(affected(run(rename_text(x, name)), 1), ledger);
        expect(all_ok(run("commit")), ledger);
        ledger.committed[a] = fmt::format("user{}", a);
        ledger.committed[b] = fmt::format("user{}", b);
        renamed(x, name);
        break;
      }
      case 1: {
        // Taken back whole: the insert, the rename and the delete.
        const int64_t a = next++;
        const auto [x, old] = some_row(round);
        const std::string name = fresh(x);
        expect(all_ok(run("begin")), ledger);
        expect(all_ok(run(insert(a))), ledger);
        expect(affected(run(rename_text(x, name)), 1), ledger);
        expect(affected(run(fmt::format("delete Users filter .id = {}", id)), 1), ledger);
        expect(all_ok(run("abort")), ledger);
        ledger.absent.insert(a);
        ledger.retired.insert(name);
        break;
      }
      case 2: {
        const int64_t a = next++;
        const bool ok = batch(std::vector<std::string>{"begin", insert(a), "commit"});
        expect(ok, ledger);
        if (ok) {
          ledger.committed[a] = fmt::format("user{}", a);
        } else {
          ledger.absent.insert(a);
        }
        break;
      }
      case 3: {
        const auto [x, old] = some_row(round);
        const std::string name = fresh(x);
        expect(affected(run(rename_text(x, name)), 1), ledger);
        renamed(x, name);
        break;
      }
      case 4: {
        // Through the unique index.
        const auto [x, name] = some_row(round);
        if (x == id) break;
        expect(affected(run(fmt::format("delete Users filter .name = {}", name)), 1), ledger);
        deleted(x);
        break;
      }
      default: {
        const auto [x, old] = some_row(round);
        const std::string name = fresh(x);
        const bool ok = batch(std::vector<std::string>{"begin", rename_text(x, name),
                                                       fmt::format("delete Users filter .id = {}", id), "commit"});
        expect(ok, ledger);
        if (ok) {
          renamed(x, name);
          deleted(id);
        }
        break;
      }
    }
    // Read back through the key, the unique index, the covering index, a
    // range, a count, the key field alone and EXPLAIN.
    const auto [probe, probe_name] = some_row(round + 1);
    const auto by_key = run(fmt::format("select Users = id, name\nfilter .id = {}", probe));
    expect(by_key.size() == 1 &&
               pairs_of(by_key[0]) == (std::vector<std::pair<int64_t, std::string>>{{probe, probe_name}}),
           ledger);
    const auto by_name = run(fmt::format("select Users = id\nfilter .name = {}", probe_name));
    expect(by_name.size() == 1 && ids_of(by_name[0]) == std::set<int64_t>{probe}, ledger);
    const auto by_city = run(fmt::format("select Users = id, name\nfilter .city = c{}", probe % 5));
    expect(by_city.size() == 1 && ids_of(by_city[0]).contains(probe), ledger);
    const auto range = run(fmt::format("select Users = id\nfilter .id >= {} and .id < {}", base, base + 100000));
    if (range.size() == 1) {
      const std::set<int64_t> seen = ids_of(range[0]);
      for (const auto& [c, name] : ledger.committed) expect(seen.contains(c), ledger);
      for (int64_t x : ledger.absent) expect(!seen.contains(x), ledger);
    } else {
      ++ledger.failures;
    }
    const int64_t own = count_of(run(fmt::format("select Users = count *\nfilter .id >= {} and .id < {}", base, base + 100000)));
    expect(own == static_cast<int64_t>(ledger.committed.size()), ledger);
    if (!ledger.retired.empty()) {
      const auto gone = run(fmt::format("select Users = id\nfilter .name = {}", *ledger.retired.rbegin()));
      expect(gone.size() == 1 && ids_of(gone[0]).empty(), ledger);
    }
    expect(count_of(run("select Users = count *")) >= 0, ledger);
    expect(!run("select Users = id").empty(), ledger);
    expect(all_ok(run(fmt::format("explain select Users = id\nfilter .id = {}", id))), ledger);
  }
}

// Rows made before the workers start and never written again: every reader
// gets exactly them, beside writers that rewrite and delete their
// neighbours.
constexpr int64_t kFixedRows = 40;
std::string fixed_insert(int64_t id) {
  return fmt::format("insert Users =\n    id = {}\n    name = fixed{}\n    city = fixed", id, id);
}

// A reader beside the writers, on the shared-lock road: what it sees of
// rows being written is some name each row was given; what it sees of the
// fixed rows is exact.
void read_beside(Connection& c, int rounds, const NameHistory& history, Ledger& ledger) {
  std::set<int64_t> fixed;
  for (int64_t id = 1; id <= kFixedRows; ++id) fixed.insert(id);
  for (int round = 0; round < rounds; ++round) {
    const auto all = run_on_connection(c, "select Users = id, name");
    if (all.size() == 1) {
      for (const auto& [id, name] : pairs_of(all[0])) {
        expect(id <= kFixedRows ? name == fmt::format("fixed{}", id) : history.had(id, name), ledger);
      }
    } else {
      ++ledger.failures;
    }
    const auto by_city = run_on_connection(c, "select Users = id, name\nfilter .city = fixed");
    expect(by_city.size() == 1 && ids_of(by_city[0]) == fixed, ledger);
    expect(count_of(run_on_connection(c, "select Users = count *\nfilter .city = fixed")) == kFixedRows, ledger);
    expect(count_of(run_on_connection(c, fmt::format("select Users = count *\nfilter .id <= {}", kFixedRows))) ==
               kFixedRows,
           ledger);
    const int64_t id = 1 + round % kFixedRows;
    const auto by_name = run_on_connection(c, fmt::format("select Users = id\nfilter .name = fixed{}", id));
    expect(by_name.size() == 1 && ids_of(by_name[0]) == std::set<int64_t>{id}, ledger);
  }
}

void expect_ledgers_hold(DatabaseShared& db, const std::vector<Ledger>& ledgers) {
  std::map<int64_t, std::string> committed;
  std::set<int64_t> absent;
  std::set<std::string> retired;
  for (const Ledger& l : ledgers) {
    EXPECT_EQ(l.failures, 0);
    committed.insert(l.committed.begin(), l.committed.end());
    absent.insert(l.absent.begin(), l.absent.end());
    retired.insert(l.retired.begin(), l.retired.end());
  }
  for (int64_t id = 1; id <= kFixedRows; ++id) committed[id] = fmt::format("fixed{}", id);
  auto guard = db.executor_lock.lock();
  Executor& ex = **guard;
  expect_indexes_match_rows(ex);
  auto one = [&](const std::string& script) {
    auto r = run_script(ex, script);
    return r.size() == 1 ? pairs_of(r[0]) : std::vector<std::pair<int64_t, std::string>>{{-2, "no answer"}};
  };
  std::size_t wrong = 0;
  for (const auto& [id, name] : committed) {
    const std::vector<std::pair<int64_t, std::string>> want{{id, name}};
    wrong += one(fmt::format("select Users = id, name\nfilter .id = {}", id)) == want ? 0 : 1;
    wrong += one(fmt::format("select Users = id, name\nfilter .name = {}", name)) == want ? 0 : 1;
  }
  for (int64_t id : absent) wrong += one(fmt::format("select Users = id, name\nfilter .id = {}", id)).empty() ? 0 : 1;
  for (const std::string& name : retired) {
    wrong += one(fmt::format("select Users = id, name\nfilter .name = {}", name)).empty() ? 0 : 1;
  }
  EXPECT_EQ(wrong, 0u);
  std::size_t by_city = 0;
  for (int c = 0; c < 5; ++c) by_city += one(fmt::format("select Users = id, name\nfilter .city = c{}", c)).size();
  EXPECT_EQ(by_city + kFixedRows, committed.size());
  EXPECT_EQ(count_of(run_script(ex, "select Users = count *")), static_cast<int64_t>(committed.size()));
  const auto all = run_script(ex, "select Users = id, name");
  ASSERT_EQ(all.size(), 1u);
  const auto pairs = pairs_of(all[0]);
  EXPECT_EQ((std::map<int64_t, std::string>(pairs.begin(), pairs.end())), committed);
  EXPECT_EQ(pairs.size(), committed.size());
}

TEST(ReadOnlyRoad, ManySessionsMixingReadsWritesAndTransactionsKeepEveryIndexExact) {
  constexpr int kConnections = 8;
  constexpr int kReaders = 2;
  constexpr int kRounds = 30;
  TempDir dir;
  const std::string path = dir.file("db.zok");
  std::vector<Ledger> ledgers(kConnections + 1 + kReaders);
  NameHistory history;
  {
    auto db = open_or_fail(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(all_ok(run_on_default_session(*db, kSchema)));
    for (int64_t id = 1; id <= kFixedRows; ++id) ASSERT_TRUE(all_ok(run_on_default_session(*db, fixed_insert(id))));
    std::vector<std::unique_ptr<Connection>> conns;
    for (int c = 0; c < kConnections + kReaders; ++c) {
      conns.push_back(std::make_unique<Connection>(db, take_session_id(*db)));
    }
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
      threads.emplace_back([&ledgers, &history, c, conn = std::move(conns[c])]() mutable {
        Connection& cn = *conn;
        work(
            c, kRounds, [&](const std::string& s) { return run_on_connection(cn, s); },
            [&](const std::vector<std::string>& scripts) { return all_ok(run_batch_on_connection(cn, scripts)); },
            ledgers[c], history);
        // The disconnect: the last one closes the database on this thread.
        drop_connection(cn);
        conn.reset();
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      const int slot = kConnections + 1 + r;
      threads.emplace_back([&ledgers, &history, slot, conn = std::move(conns[kConnections + r])]() mutable {
        read_beside(*conn, kRounds, history, ledgers[slot]);
        drop_connection(*conn);
        conn.reset();
      });
    }
    std::thread default_thread([&] {
      DatabaseShared& shared = *db;
      work(
          kConnections, kRounds, [&](const std::string& s) { return run_on_default_session(shared, s); },
          [&](const std::vector<std::string>& scripts) {
            bool ok = true;
            for (const std::string& s : scripts) ok = all_ok(run_on_default_session(shared, s)) && ok;
            return ok;
          },
          ledgers[kConnections], history);
    });
    default_thread.join();
    // The handle goes while the connections still work; the last of them
    // closes the database.
    std::weak_ptr<DatabaseShared> alive = db;
    db.reset();
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(alive.expired());
  }
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  expect_ledgers_hold(*db, ledgers);
}

}  // namespace
}  // namespace zok::test
