// The shared-lock road: read-only scripts of different sessions run inside
// the shared lock at the same time, a write waits for them, and a mixed
// workload of readers, writers, transactions and batches on many threads
// leaves every committed row in every index (run under ThreadSanitizer
// too).
#include "engine/database/database.h"
#include "engine/executor/index_entries.h"
#include "engine/executor/script.h"
#include "support/index_oracle.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <future>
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

// What one worker committed and what it must not leave behind.
struct Ledger {
  std::set<int64_t> committed;
  std::set<int64_t> absent;  // aborted or never written
  int failures = 0;
};

void expect(bool ok, Ledger& ledger) {
  if (!ok) ++ledger.failures;
}

// One worker's rounds on its own session: read-only selects of every kind,
// autocommit inserts, BEGIN..COMMIT and BEGIN..ABORT groups, batches (on a
// connection). Ids are the worker's own, so every check is exact.
template <typename Run, typename Batch>
void work(int worker, int rounds, Run run, Batch batch, Ledger& ledger) {
  const int64_t base = int64_t{worker + 1} * 100000;
  int64_t next = base;
  for (int round = 0; round < rounds; ++round) {
    const int64_t id = next++;
    expect(all_ok(run(insert_text(id))), ledger);
    ledger.committed.insert(id);
    switch (round % 5) {
      case 0: {
        const int64_t a = next++, b = next++;
        expect(all_ok(run("begin")), ledger);
        expect(all_ok(run(insert_text(a))), ledger);
        expect(all_ok(run(insert_text(b))), ledger);
        expect(all_ok(run("commit")), ledger);
        ledger.committed.insert(a);
        ledger.committed.insert(b);
        break;
      }
      case 1: {
        const int64_t a = next++;
        expect(all_ok(run("begin")), ledger);
        expect(all_ok(run(insert_text(a))), ledger);
        expect(all_ok(run("abort")), ledger);
        ledger.absent.insert(a);
        break;
      }
      case 2: {
        const int64_t a = next++;
        const bool ok = batch(std::vector<std::string>{"begin", insert_text(a), "commit"});
        expect(ok, ledger);
        (ok ? ledger.committed : ledger.absent).insert(a);
        break;
      }
      default:
        break;
    }
    // Read back through the key, the unique index, the covering index, a
    // range, the key field alone and EXPLAIN.
    const auto by_key = run(fmt::format("select Users = id, name\nfilter .id = {}", id));
    expect(by_key.size() == 1 && ids_of(by_key[0]) == std::set<int64_t>{id}, ledger);
    const auto by_name = run(fmt::format("select Users = id\nfilter .name = user{}", id));
    expect(by_name.size() == 1 && ids_of(by_name[0]) == std::set<int64_t>{id}, ledger);
    const auto by_city = run(fmt::format("select Users = id, name\nfilter .city = c{}", id % 5));
    expect(by_city.size() == 1 && ids_of(by_city[0]).contains(id), ledger);
    const auto range = run(fmt::format("select Users = id\nfilter .id >= {} and .id < {}", base, base + 100000));
    if (range.size() == 1) {
      const std::set<int64_t> seen = ids_of(range[0]);
      for (int64_t c : ledger.committed) expect(seen.contains(c), ledger);
      for (int64_t x : ledger.absent) expect(!seen.contains(x), ledger);
    } else {
      ++ledger.failures;
    }
    expect(!run("select Users = id").empty(), ledger);
    expect(all_ok(run(fmt::format("explain select Users = id\nfilter .id = {}", id))), ledger);
  }
}

void expect_ledgers_hold(DatabaseShared& db, const std::vector<Ledger>& ledgers) {
  std::set<int64_t> committed, absent;
  for (const Ledger& l : ledgers) {
    EXPECT_EQ(l.failures, 0);
    committed.insert(l.committed.begin(), l.committed.end());
    absent.insert(l.absent.begin(), l.absent.end());
  }
  auto guard = db.executor_lock.lock();
  Executor& ex = **guard;
  expect_indexes_match_rows(ex);
  const SchemaIndexes* trees = schema_trees(ex, "Users");
  ASSERT_NE(trees, nullptr);
  auto row_of_id = [](int64_t id) {
    Row row;
    row.emplace("id", Value::int64(id));
    row.emplace("name", Value::text(fmt::format("user{}", id)));
    row.emplace("city", Value::text(fmt::format("c{}", id % 5)));
    return row;
  };
  for (const auto& [name, t] : *trees) {
    SCOPED_TRACE(name);
    if (t.def.fields.front() == "city") {
      // Five keys: their entries together are exactly the committed rows.
      std::size_t entries = 0;
      for (int64_t c = 0; c < 5; ++c) entries += lookup_row_ids(t.tree, index_key_of_row(t.def.fields, row_of_id(c))).size();
      EXPECT_EQ(entries, committed.size());
      continue;
    }
    auto found = [&](int64_t id) { return lookup_row_ids(t.tree, index_key_of_row(t.def.fields, row_of_id(id))).size(); };
    std::size_t present = 0, stray = 0;
    for (int64_t id : committed) present += found(id) == 1 ? 1 : 0;
    for (int64_t id : absent) stray += found(id);
    EXPECT_EQ(present, committed.size());
    EXPECT_EQ(stray, 0u);
  }
  const auto all = run_script(ex, "select Users = id");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(ids_of(all[0]), committed);
}

TEST(ReadOnlyRoad, ManySessionsMixingReadsWritesAndTransactionsKeepEveryIndexExact) {
  constexpr int kConnections = 8;
  constexpr int kRounds = 30;
  TempDir dir;
  const std::string path = dir.file("db.zok");
  std::vector<Ledger> ledgers(kConnections + 1);
  {
    auto db = open_or_fail(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(all_ok(run_on_default_session(*db, kSchema)));
    std::vector<std::unique_ptr<Connection>> conns;
    for (int c = 0; c < kConnections; ++c) conns.push_back(std::make_unique<Connection>(db, take_session_id(*db)));
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
      threads.emplace_back([&ledgers, c, conn = std::move(conns[c])]() mutable {
        Connection& cn = *conn;
        work(
            c, kRounds, [&](const std::string& s) { return run_on_connection(cn, s); },
            [&](const std::vector<std::string>& scripts) { return all_ok(run_batch_on_connection(cn, scripts)); },
            ledgers[c]);
        // The disconnect: the last one closes the database on this thread.
        drop_connection(cn);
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
          ledgers[kConnections]);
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
