// The C interface end to end, through the public header, with SQLite (WAL,
// synchronous NORMAL) doing the same work on the same 100,000-row table in
// the same run: point selects by key, autocommit inserts, read-only selects
// on 1 to 8 connections, the boundary's own cost against run_script on the
// executor, and open and close of a database with three indexes, with and
// without a key.
#include "bench_dir.h"
#include "c_answer.h"
#include "engine/database/database.h"
#include "engine/executor/script.h"
#include "zok_engine.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <random>
#include <string>

namespace zok {
namespace {

// Times zok calls in loops that Google Benchmark repeats, some beside matching SQLite loops. The
// select, print and long-answer cases share one Fixture, built when a case first asks for it,
// before that case's clock starts. The insert and open cases work in directories of their own, so
// the shared table keeps its rows. Answers from zok pass through take or must, which free them,
// and each case closes its statements and connections before the database under them goes away.
constexpr int kRows = 100'000;
// kRows must be a multiple of this, because load_users fills every batch completely: 100,000 /
// 5,000 gives 20 batches, while 12,000 rows would load 15,000.
constexpr int kLoadBatch = 5'000;
// Must not exceed kRows: the filter .id < 10000 matches ids 0 to 9,999, all present in a table of
// 100,000.
constexpr int kLongAnswerRows = 10'000;
constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

void sql(sqlite3* db, const std::string& text) {
  char* error = nullptr;
  // sqlite3_exec runs the statements of the text in turn and stops at the first that fails, so
  // callers can pass several at once.
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    fmt::print(stderr, "sqlite: {}\n", error ? error : "?");
    std::abort();
  }
}

sqlite3* open_peer(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  // Connections opened at once on several threads wait for each other's
  // journal-mode change instead of failing.
  sqlite3_busy_timeout(db, 10'000);
  // WAL mode is stored in the file, but synchronous belongs to the connection, so every new
  // connection has to set it again.
  sql(db, "pragma journal_mode=wal; pragma synchronous=normal;");
  return db;
}

// Doubled braces are fmt's escape for a single one. Id 100 gives
// {"id":100,"name":"user100","city":"city3"}, as 100 % 97 is 3. Fixture builds the SQLite rows
// from the same formulas, so both must change together.
std::string user_row(int id) { return fmt::format(R"({{"id":{},"name":"user{}","city":"city{}"}})", id, id, id % 97); }

// Users (id, name, city): the key index, and with `secondary` indexes on
// name and city, loaded through zok_conn_insert_rows.
ZokDatabase* load_users(const std::string& path, const char* key_hex, bool secondary) {
  ZokDatabase* db = key_hex ? zok_open_with_key(path.c_str(), key_hex) : zok_open(path.c_str());
  if (!db) std::abort();
  must(zok_run(db, "create schema Users =\n    id int64\n    name text\n    city text\nindex by id"), "affected");
  // The secondary indexes are defined while the table is still empty, so the load below runs with
  // them in place.
  if (secondary) {
    must(zok_run(db, "create index Users by name"), "affected");
    must(zok_run(db, "create index Users by city"), "affected");
  }
  ZokConnection* conn = zok_connect(db);
  for (int first = 0; first < kRows; first += kLoadBatch) {
    std::string payload = R"({"deferSecondary":true,"rows":[)";
    for (int id = first; id < first + kLoadBatch; ++id) {
      if (id > first) payload += ',';
      payload += user_row(id);
    }
    payload += "]}";
    must(zok_conn_insert_rows(conn, "Users", payload.c_str()), "affected");
  }
  // Only the database handle is returned, so the connection has to end here; the caller owns the
  // handle and must zok_close it.
  zok_disconnect(conn);
  return db;
}

// The shared table: kRows users in both engines.
struct Fixture {
  BenchDir dir;
  ZokDatabase* db = nullptr;
  std::string peer_path;

  Fixture() {
    db = load_users(dir.path + "/db.zok", nullptr, false);
    peer_path = dir.path + "/peer.db";
    sqlite3* peer = open_peer(peer_path);
    // The transaction opened here spans the whole loop, so the 100,000 inserts share one commit.
    sql(peer, "create table users(id integer primary key, name text, city text); begin;");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(peer, "insert into users values(?, ?, ?)", -1, &insert, nullptr);
    for (int id = 0; id < kRows; ++id) {
      const std::string name = fmt::format("user{}", id);
      const std::string city = fmt::format("city{}", id % 97);
      sqlite3_bind_int64(insert, 1, id);
      // SQLITE_TRANSIENT makes SQLite copy the text at once; name and city die at the end of each
      // turn.
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, city.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    // sqlite3_close refuses a connection that still has unfinalized statements, so this comes
    // first.
    sqlite3_finalize(insert);
    sql(peer, "commit;");
    sqlite3_close(peer);
  }
  // The destructor body runs before the members are destroyed, so the database is closed while dir
  // still exists.
  ~Fixture() { zok_close(db); }
};

// Destroyed at exit: the database closed and its directory removed.
Fixture& fixture() {
  // C++ builds a local static once, on the first call; threads arriving meanwhile wait until the
  // load is complete.
  static Fixture made;
  return made;
}

// ---- Point selects by key ---------------------------------------------------

void BM_PointSelectConnRun(benchmark::State& state) {
  ZokConnection* conn = zok_connect(fixture().db);
  // Seeds 1 to 8 give each thread its own repeatable sequence. Thread 0 draws the same ids as the
  // SQLite cases do with seed 1.
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) {
    const std::string script = fmt::format("select Users = id, name\nfilter .id = {}", rng() % kRows);
    benchmark::DoNotOptimize(take(zok_conn_run(conn, script.c_str())));
  }
  zok_disconnect(conn);
  state.SetItemsProcessed(state.iterations());
}
// ThreadRange doubles the count: 1, 2, 4 and 8 threads. Real time makes waiting between threads
// show in the rate.
BENCHMARK(BM_PointSelectConnRun)->ThreadRange(1, 8)->UseRealTime();

void BM_PointSelectSqliteExec(benchmark::State& state) {
  sqlite3* db = open_peer(fixture().peer_path);
  std::mt19937 rng(1);
  std::string seen;
  // The lambda captures nothing, so it converts to the C callback type, and the string travels
  // through the void pointer. Returning 0 lets the query go on; any other value would abort it.
  auto keep = [](void* out, int n, char** values, char**) {
    // Each column overwrites the last, so seen ends up holding the name. SQL NULL arrives as a
    // null pointer and becomes an empty string.
    for (int i = 0; i < n; ++i) *static_cast<std::string*>(out) = values[i] ? values[i] : "";
    return 0;
  };
  for (auto _ : state) {
    const std::string text = fmt::format("select id, name from users where id = {}", rng() % kRows);
    sqlite3_exec(db, text.c_str(), keep, &seen, nullptr);
    benchmark::DoNotOptimize(seen);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointSelectSqliteExec)->UseRealTime();

// One SQLite connection per thread with its prepared statement.
void BM_PointSelectSqlitePrepared(benchmark::State& state) {
  sqlite3* db = open_peer(fixture().peer_path);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select id, name from users where id = ?", -1, &st, nullptr);
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, rng() % kRows);
    // Parameters count from 1 but columns from 0, so 1 is the name here. The text pointer is valid
    // only until the reset below.
    if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointSelectSqlitePrepared)->ThreadRange(1, 8)->UseRealTime();

// ---- Autocommit inserts -----------------------------------------------------

void BM_AutocommitInsert(benchmark::State& state) {
  // Google Benchmark may call this function several times with growing iteration counts. A fresh
  // directory each time lets the ids start at 0 again without meeting earlier rows.
  BenchDir dir;
  ZokDatabase* db = zok_open((dir.path + "/db.zok").c_str());
  if (!db) std::abort();
  must(zok_run(db, "create schema Items =\n    id int64\n    name text\nindex by id"), "affected");
  ZokConnection* conn = zok_connect(db);
  int64_t id = 0;
  for (auto _ : state) {
    must(zok_conn_run(conn, fmt::format("insert Items =\n    id = {}\n    name = item", id++).c_str()), "affected");
  }
  zok_disconnect(conn);
  zok_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutocommitInsert)->UseRealTime();

void BM_AutocommitInsertSqlite(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = open_peer(dir.path + "/peer.db");
  sql(db, "create table items(id integer primary key, name text)");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "insert into items values(?, 'item')", -1, &st, nullptr);
  int64_t id = 0;
  // No transaction is open, so each step commits on its own.
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, id++);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutocommitInsertSqlite)->UseRealTime();

// ---- The boundary's own cost ------------------------------------------------

void BM_PrintThroughRun(benchmark::State& state) {
  ZokDatabase* db = fixture().db;
  for (auto _ : state) benchmark::DoNotOptimize(take(zok_run(db, "print a")));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintThroughRun);

void BM_PrintThroughRunScript(benchmark::State& state) {
  ZokDatabase* db = fixture().db;
  for (auto _ : state) {
    // Taken inside the loop, so the cost of locking counts in every iteration.
    auto executor = db->shared->executor_lock.lock();
    benchmark::DoNotOptimize(run_script(**executor, "print a"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintThroughRunScript);

const std::string& long_answer_script() {
  // Formatted once and kept, so the timed loops don't pay for building the script.
  static const std::string text =
      fmt::format("select Users = id, name, city\nfilter .id < {}", kLongAnswerRows);
  return text;
}

// A 10,000-row answer; bytes processed are those of the answer text.
void BM_LongAnswerThroughRun(benchmark::State& state) {
  ZokDatabase* db = fixture().db;
  // The loop repeats one script, and a cached result would hide the work of running it. The
  // setting lives on the shared database, hence the 1 after the loop for later cases.
  must(zok_set_result_cache(db, 0), "result_cache");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string answer = take(zok_run(db, long_answer_script().c_str()));
    bytes += answer.size();
    benchmark::DoNotOptimize(answer);
  }
  must(zok_set_result_cache(db, 1), "result_cache");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LongAnswerThroughRun)->Unit(benchmark::kMillisecond);

void BM_LongAnswerThroughRunScript(benchmark::State& state) {
  ZokDatabase* db = fixture().db;
  must(zok_set_result_cache(db, 0), "result_cache");
  for (auto _ : state) {
    auto executor = db->shared->executor_lock.lock();
    benchmark::DoNotOptimize(run_script(**executor, long_answer_script()));
  }
  must(zok_set_result_cache(db, 1), "result_cache");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LongAnswerThroughRunScript)->Unit(benchmark::kMillisecond);

// ---- Open and close ---------------------------------------------------------

// 100,000 rows with the key index and two secondary ones, closed; each
// iteration opens and closes it. Arg 1: sealed with a key.
void BM_OpenClose(benchmark::State& state) {
  const bool sealed = state.range(0) == 1;
  BenchDir dir;
  const std::string path = dir.path + "/db.zok";
  const char* key = sealed ? kKeyHex : nullptr;
  // Builds the file once, outside the timed loop, and closes it so that the first iteration finds
  // it closed.
  zok_close(load_users(path, key, true));
  for (auto _ : state) {
    ZokDatabase* db = sealed ? zok_open_with_key(path.c_str(), kKeyHex) : zok_open(path.c_str());
    if (!db) std::abort();
    zok_close(db);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(sealed ? "with a key" : "plain");
}
// Without UseRealTime the reported rate would rest on this thread's CPU time, which leaves out
// waiting for the disk or other threads.
BENCHMARK(BM_OpenClose)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
