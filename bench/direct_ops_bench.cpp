// The direct operations through the public header against their script
// equivalents and SQLite, on the same rows in the same run: point lookups
// on 1 and 8 threads, k-NN over 128-dimensional vectors, and autocommit
// inserts with the background threads at their defaults or paused, with the
// time a close takes while a checkpoint runs.
#include "bench_dir.h"
#include "c_answer.h"
#include "engine/database/background_threads.h"
#include "engine/database/database.h"
#include "engine/executor/bulk_insert.h"
#include "ffi/payloads.h"
#include "index/vector_index.h"
#include "zok_engine.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zok {
namespace {

// Measures direct calls, their script forms and SQLite over tables built from the same formulas.
// Lookups share the static PointFixture and k-NN the static VectorFixture, each built when first
// asked for, outside the timed loops. The bulk-load cases start every iteration with an empty
// database and take their rows from load_payloads, which builds the JSON once per flag. The
// closing cases use DirtyDatabase, whose two atomic flags coordinate the checkpointer's thread
// with the benchmark's. Answers are freed through take or must, and must also stops the run when
// an answer lacks the expected word.
constexpr int kRows = 100'000;
// ZOK_BENCH_VECTOR_ROWS overrides it: building the vector index over 100,000
// vectors of 128 takes minutes.
int vector_rows() {
  // Counts only when the vectors are built; a database kept through ZOK_BENCH_VECTOR_DIR is reused
  // with however many rows it already has.
  const char* rows = std::getenv("ZOK_BENCH_VECTOR_ROWS");
  return rows ? std::atoi(rows) : 100'000;
}
// Stored vectors, the index definition and the queries all take their length from here. A kept
// database has the old length, so it must be rebuilt after a change.
constexpr int kDim = 128;

// kRows users (id, name) with the key index, and the same rows in SQLite.
struct PointFixture {
  BenchDir dir;
  ZokDatabase* db = nullptr;
  sqlite3* peer = nullptr;
  std::string peer_path;

  PointFixture() {
    db = zok_open((dir.path + "/db.zok").c_str());
    if (!db) std::abort();
    must(zok_run(db, "create schema Users =\n    id int64\n    name text\nindex by id"), "affected");
    // One transaction around the loop, so the 100,000 inserts are committed once instead of one by
    // one.
    must(zok_begin(db), "begin");
    for (int i = 0; i < kRows; ++i) {
      // The script text stays the same and only the JSON changes: i = 7 gives
      // {"id":7,"name":"user7"}, whose keys fill $id and $name.
      must(zok_run_with_params(db, "insert Users =\n    id = $id\n    name = $name",
                               fmt::format(R"({{"id":{},"name":"user{}"}})", i, i).c_str()),
           "affected");
    }
    must(zok_commit(db), "commit");
    // The path is kept because the SQLite lookup opens a connection per thread on this file, while
    // peer stays open until the fixture goes.
    peer_path = dir.path + "/peer.db";
    if (sqlite3_open(peer_path.c_str(), &peer) != SQLITE_OK) std::abort();
    sqlite3_exec(peer, "pragma journal_mode=wal; pragma synchronous=normal;", nullptr, nullptr, nullptr);
    sqlite3_exec(peer, "create table users(id integer primary key, name text); begin;", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(peer, "insert into users values(?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < kRows; ++i) {
      const std::string name = fmt::format("user{}", i);
      sqlite3_bind_int64(insert, 1, i);
      // SQLite has to copy the text, as name is gone after this turn of the loop.
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(peer, "commit;", nullptr, nullptr, nullptr);
  }
  // Both engines are closed in the body, before dir is destroyed with the other members.
  ~PointFixture() {
    sqlite3_close(peer);
    zok_close(db);
  }
};

// Destroyed at exit: the database closed and its directory removed.
PointFixture& points() {
  static PointFixture fixture;
  return fixture;
}

void BM_LookupEq(benchmark::State& state) {
  ZokDatabase* db = points().db;
  // The three lookup cases seed alike, so thread n draws the same ids in each of them. All ids lie
  // in 0 to 99,999, so every lookup finds a row.
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) {
    // The value crosses the interface as text, so the number is turned into digits first, within
    // the timed part.
    const std::string id = std::to_string(rng() % kRows);
    benchmark::DoNotOptimize(take(zok_lookup_eq(db, "Users", "id", id.c_str())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupEq)->Threads(1)->Threads(8)->UseRealTime();

void BM_ConnRunPointSelect(benchmark::State& state) {
  // Each thread has its own connection here, whereas the threads of BM_LookupEq share the database
  // handle.
  ZokConnection* conn = zok_connect(points().db);
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) {
    const std::string script = fmt::format("select Users = *\nfilter .id = {}", rng() % kRows);
    benchmark::DoNotOptimize(take(zok_conn_run(conn, script.c_str())));
  }
  zok_disconnect(conn);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnRunPointSelect)->Threads(1)->Threads(8)->UseRealTime();

void BM_SqlitePreparedPointLookup(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open(points().peer_path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select id, name from users where id = ?", -1, &st, nullptr);
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, rng() % kRows);
    // The column pointer becomes invalid at the reset, so it is used before that.
    if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqlitePreparedPointLookup)->Threads(1)->Threads(8)->UseRealTime();

// Draws kDim values from [-1, 1). The generator comes by reference and moves on, so successive
// calls with the same one give different vectors.
std::vector<float> random_vector(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = d(rng);
  return v;
}

// fmt prints the shortest decimal that reads back as the same float, so the script carries the
// exact query: 0.5 and -0.25 become [0.5, -0.25].
std::string vector_literal(const std::vector<float>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", v[i]);
  return out + "]";
}

// vector_rows() documents with a vector field of kDim and its vector index.
// With ZOK_BENCH_VECTOR_DIR the database is kept there and reused by later
// runs, which then load the index from its side file instead of building it.
struct VectorFixture {
  BenchDir dir;
  ZokDatabase* db = nullptr;
  VectorFixture() {
    const char* kept = std::getenv("ZOK_BENCH_VECTOR_DIR");
    const std::string path = (kept ? std::string(kept) : dir.path) + "/db.zok";
    // An existing file is taken as it is and the build below is skipped. To use another row count
    // or vector length, point to an empty directory.
    if (kept && std::filesystem::exists(path)) {
      db = zok_open(path.c_str());
      if (!db) std::abort();
      return;
    }
    if (kept) std::filesystem::create_directories(kept);
    db = zok_open(path.c_str());
    if (!db) std::abort();
    // A fixed seed makes every build hold the same vectors; the queries use another seed, so they
    // don't start by repeating stored ones.
    std::mt19937 rng(7);
    must(zok_begin(db), "begin");
    for (int i = 0, n = vector_rows(); i < n; ++i) {
      std::string params = fmt::format(R"({{"id":{},"body":"doc{}","emb":[)", i, i);
      const auto v = random_vector(rng);
      for (int j = 0; j < kDim; ++j) params += fmt::format("{}{}", j ? "," : "", v[j]);
      params += "]}";
      must(zok_run_with_params(db, "insert Docs =\n    id = $id\n    body = $body\n    emb = $emb", params.c_str()),
           "affected");
    }
    must(zok_commit(db), "commit");
    // The index is created after the commit, over all documents at once, rather than kept up to
    // date during the inserts. With kDim at 128 the script ends in [128].
    must(zok_run(db, fmt::format("create index Docs by emb vector [{}]", kDim).c_str()), "affected");
    // Closed and reopened, so the run that builds a kept database also measures a reopened one, as
    // later runs do.
    if (kept) {
      zok_close(db);
      db = zok_open(path.c_str());
      if (!db) std::abort();
    }
  }
  ~VectorFixture() { zok_close(db); }
};

VectorFixture& vectors() {
  static VectorFixture fixture;
  return fixture;
}

void BM_Knn(benchmark::State& state) {
  ZokDatabase* db = vectors().db;
  // All three k-NN cases use this seed and draw their queries inside the loop, so they search for
  // the same vectors and bear the same cost for making them.
  std::mt19937 rng(11);
  for (auto _ : state) {
    const auto q = random_vector(rng);
    benchmark::DoNotOptimize(take(zok_knn(db, "Docs", "emb", q.data(), kDim, 10, nullptr)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Knn)->UseRealTime();

void BM_KnnAsScript(benchmark::State& state) {
  ZokDatabase* db = vectors().db;
  std::mt19937 rng(11);
  for (auto _ : state) {
    const auto q = random_vector(rng);
    // Writing 128 numbers as text is part of the timed work, as a caller of the script form has to
    // do it too.
    const std::string script = fmt::format(
        "select Docs = id, body, _score\nfilter .emb knn {} metric cosine\nlimit 10", vector_literal(q));
    benchmark::DoNotOptimize(take(zok_run(db, script.c_str())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KnnAsScript)->UseRealTime();

// The index alone: no script, no rows read, no JSON.
void BM_KnnIndexDirect(benchmark::State& state) {
  ZokDatabase* db = vectors().db;
  std::mt19937 rng(11);
  // Held for the whole loop, so locking isn't counted per search and the reference to the index
  // stays usable between iterations.
  auto executor = db->shared->executor_lock.lock();
  // at() throws when the index is missing, whereas operator[] would add an empty entry and measure
  // that.
  const VectorIndex& index = (**executor).vector_indexes.at("Docs").at("emb");
  for (auto _ : state) {
    const auto q = random_vector(rng);
    benchmark::DoNotOptimize(search_vector_index(index, q, 10));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KnnIndexDirect)->UseRealTime();

// ---- The bulk load through the boundary: the JSON cost ----------------------

constexpr int kLoadRows = 100'000;
// Must divide kLoadRows, as every batch is filled completely: 100,000 / 1,000 gives 100 payloads,
// and SQLite gets 100 transactions.
constexpr int kLoadBatch = 1'000;
constexpr const char* kLoadSchema =
    "create schema Items =\n    id int64\n    name text\n    city text\nindex by id\n"
    "create index Items by name\ncreate index Items by city";

// BM_SqliteBatchInsert repeats these formulas for its rows, so keep the two in step. Id 205 gets
// city3, since 205 % 101 is 3.
std::string item_json(int id) { return fmt::format(R"({{"id":{},"name":"item{}","city":"city{}"}})", id, id, id % 101); }

// The payloads of the load, kLoadBatch rows each.
const std::vector<std::string>& load_payloads(bool defer) {
  // One cached list per flag value: index 0 for false, 1 for true. Nothing locks it, which holds
  // as long as its callers run on one thread.
  static std::vector<std::string> made[2];
  std::vector<std::string>& out = made[defer ? 1 : 0];
  // Callers get a reference to the cached list and must leave it unchanged; a second call with the
  // same flag builds nothing.
  if (!out.empty()) return out;
  for (int first = 0; first < kLoadRows; first += kLoadBatch) {
    std::string p = fmt::format(R"({{"deferSecondary":{},"rows":[)", defer ? "true" : "false");
    for (int id = first; id < first + kLoadBatch; ++id) {
      if (id > first) p += ',';
      p += item_json(id);
    }
    out.push_back(p + "]}");
  }
  return out;
}

// Arg: deferSecondary. Each iteration loads kLoadRows into a fresh database.
void BM_ConnInsertRows(benchmark::State& state) {
  const bool defer = state.range(0) == 1;
  const auto& payloads = load_payloads(defer);
  for (auto _ : state) {
    // Opening the database and creating the schema stay out of the measured time.
    state.PauseTiming();
    BenchDir dir;
    ZokDatabase* db = zok_open((dir.path + "/db.zok").c_str());
    if (!db) std::abort();
    must(zok_run(db, kLoadSchema), "affected");
    ZokConnection* conn = zok_connect(db);
    state.ResumeTiming();
    for (const std::string& p : payloads) must(zok_conn_insert_rows(conn, "Items", p.c_str()), "affected");
    state.PauseTiming();
    zok_disconnect(conn);
    zok_close(db);
    state.ResumeTiming();
  }
  // Items are rows, not batches, so the rates of the load cases and the parse case can be
  // compared.
  state.SetItemsProcessed(state.iterations() * kLoadRows);
  state.SetLabel(defer ? "deferSecondary" : "indexes kept");
}
// One fixed iteration per argument: each is a full load of 100,000 rows.
BENCHMARK(BM_ConnInsertRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The payloads parsed and checked, nothing loaded: the JSON side alone.
void BM_InsertPayloadParse(benchmark::State& state) {
  const auto& payloads = load_payloads(false);
  for (auto _ : state) {
    for (const std::string& p : payloads) benchmark::DoNotOptimize(parse_insert_payload(p));
  }
  state.SetItemsProcessed(state.iterations() * kLoadRows);
}
BENCHMARK(BM_InsertPayloadParse)->Unit(benchmark::kMillisecond);

// The same rows handed to insert_rows on the executor, already parsed.
void BM_ExecutorInsertRows(benchmark::State& state) {
  const bool defer = state.range(0) == 1;
  std::vector<std::vector<Row>> batches;
  // Only the rows are moved out of the parsed payload; the flag inside it is dropped and passed to
  // insert_rows separately.
  for (const std::string& p : load_payloads(defer)) batches.push_back(std::move(parse_insert_payload(p)->rows));
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    ZokDatabase* db = zok_open((dir.path + "/db.zok").c_str());
    if (!db) std::abort();
    must(zok_run(db, kLoadSchema), "affected");
    std::vector<std::vector<Row>> rows;
    // insert_rows takes each batch by move, so every iteration needs its own copy of the parsed
    // rows. They are cloned value by value while the clock is stopped.
    for (const auto& batch : batches) {
      std::vector<Row> copy;
      for (const Row& row : batch) {
        Row r;
        for (const auto& [name, value] : row) r.emplace(name, value_clone(value));
        copy.push_back(std::move(r));
      }
      rows.push_back(std::move(copy));
    }
    state.ResumeTiming();
    {
      // One lock covers all 100 batches. The enclosing block ends its scope before zok_close runs.
      auto executor = db->shared->executor_lock.lock();
      for (auto& batch : rows) {
        const StatementResult r = insert_rows(**executor, "Items", std::move(batch), defer);
        if (!std::holds_alternative<StatementResult::Affected>(r.v)) std::abort();
      }
    }
    state.PauseTiming();
    zok_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLoadRows);
  state.SetLabel(defer ? "deferSecondary" : "indexes kept");
}
BENCHMARK(BM_ExecutorInsertRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// SQLite: a prepared insert, one transaction per batch, the two indexes
// present.
void BM_SqliteBatchInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    sqlite3* db = nullptr;
    if (sqlite3_open((dir.path + "/peer.db").c_str(), &db) != SQLITE_OK) std::abort();
    // The indexes are created before any row, so SQLite maintains them during the load instead of
    // building them afterwards.
    sqlite3_exec(db,
                 "pragma journal_mode=wal; pragma synchronous=normal;"
                 "create table items(id integer primary key, name text, city text);"
                 "create index items_name on items(name); create index items_city on items(city);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "insert into items values(?, ?, ?)", -1, &insert, nullptr);
    state.ResumeTiming();
    for (int first = 0; first < kLoadRows; first += kLoadBatch) {
      sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
      for (int id = first; id < first + kLoadBatch; ++id) {
        const std::string name = fmt::format("item{}", id);
        const std::string city = fmt::format("city{}", id % 101);
        sqlite3_bind_int64(insert, 1, id);
        sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, city.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
      }
      sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    }
    state.PauseTiming();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLoadRows);
}
BENCHMARK(BM_SqliteBatchInsert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Autocommit inserts with the threads at their defaults (0) or paused (1).
void BM_AutocommitInserts(benchmark::State& state) {
  BenchDir dir;
  ZokDatabase* db = zok_open((dir.path + "/db.zok").c_str());
  // Set before the schema and the first insert, so the whole run goes with both intervals at 0.
  // The answers are only freed here, not checked for a word.
  if (state.range(0) == 1) {
    take(zok_set_bgwriter_interval_ms(db, 0));
    take(zok_set_checkpointer_interval_secs(db, 0));
  }
  must(zok_run(db, "create schema Items =\n    id int64\n    name text\nindex by id"), "affected");
  int64_t id = 0;
  for (auto _ : state) {
    // In the raw string, {{ and }} become single braces and the inner {} takes the id, so id 7
    // gives {"id":7}.
    must(zok_run_with_params(db, "insert Items =\n    id = $id\n    name = x",
                             fmt::format(R"({{"id":{}}})", id++).c_str()),
         "affected");
  }
  zok_close(db);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "threads paused" : "threads at defaults");
}
BENCHMARK(BM_AutocommitInserts)->Arg(0)->Arg(1)->UseRealTime();

// ---- Close with a checkpoint in flight --------------------------------------

constexpr int kDirtyRows = 100'000;

// A database with kDirtyRows committed rows whose pages are all still dirty
// (the bgwriter paused), its checkpointer due every second.
struct DirtyDatabase {
  BenchDir dir;
  // Turns before `armed` do nothing, so the load's pages stay dirty.
  std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);
  // Set by the checkpointer's thread when an armed turn begins; the benchmark waits for it before
  // closing.
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  ZokDatabase* db = nullptr;

  explicit DirtyDatabase(bool checkpointer) {
    BackgroundOptions options;
    options.bgwriter_interval_ms = 0;
    options.checkpointer_interval_secs = checkpointer ? 1 : 0;
    // The callback copies the shared pointers, so the flags live as long as the callback does,
    // even if this object goes first.
    options.checkpoint_work = [armed = armed, started = started](Executor& ex) {
      if (!armed->load()) return;
      // Stored before the work starts, so the waiting thread can call zok_close while the
      // checkpoint is still running.
      started->store(true);
      background_checkpoint(ex);
    };
    auto opened = open_database(dir.path + "/db.zok", std::nullopt, options);
    if (!opened) std::abort();
    // There is no destructor to release the handle: whoever makes a DirtyDatabase must pass db to
    // zok_close before destroying it, while dir still exists.
    db = new ZokDatabase{std::move(*opened)};
    ZokConnection* conn = zok_connect(db);
    must(zok_run(db, "create schema Items =\n    id int64\n    name text\nindex by id\ncreate index Items by name"),
         "affected");
    // Ten batches of 10,000, each a bare JSON array instead of an object with a rows field.
    // kDirtyRows must stay a multiple of the batch size.
    for (int first = 0; first < kDirtyRows; first += 10'000) {
      std::string p = "[";
      for (int id = first; id < first + 10'000; ++id) {
        p += fmt::format(R"({}{{"id":{},"name":"item{}"}})", id > first ? "," : "", id, id);
      }
      must(zok_conn_insert_rows(conn, "Items", (p + "]").c_str()), "affected");
    }
    zok_disconnect(conn);
    // Armed last, once all rows are in, so the first effective turn finds the whole load.
    armed->store(true);
  }
};

// Arg 1: zok_close as soon as the checkpointer's turn has begun; arg 0: the
// same state checkpointed by zok_checkpoint, then closed, for comparison.
void BM_CloseWithCheckpointInFlight(benchmark::State& state) {
  const bool in_flight = state.range(0) == 1;
  double checkpoint_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto made = std::make_unique<DirtyDatabase>(in_flight);
    // Waits with the clock stopped, polling every 100 microseconds. Without a checkpointer the
    // flag would never be set, so the other case must skip this loop.
    if (in_flight) {
      while (!made->started->load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    state.ResumeTiming();
    if (!in_flight) {
      // The measured time of this case covers checkpoint and close together. Timing the checkpoint
      // separately shows its share.
      const auto t0 = std::chrono::steady_clock::now();
      must(zok_checkpoint(made->db), "checkpoint");
      checkpoint_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    zok_close(made->db);
    state.PauseTiming();
    // Destroyed while the clock is stopped; left to the end of the scope, it would go after
    // ResumeTiming and add the directory's removal to the close.
    made.reset();
    state.ResumeTiming();
  }
  // The average per iteration: five checkpoints taking 250 ms together are reported as 50.
  if (!in_flight) state.counters["checkpoint_ms"] = checkpoint_ms / static_cast<double>(state.iterations());
  state.SetLabel(in_flight ? "close during the checkpointer's turn" : "zok_checkpoint, then close");
}
BENCHMARK(BM_CloseWithCheckpointInFlight)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace zok

// The fixtures are built only by cases that run, so a --benchmark_filter without the k-NN cases
// avoids building the vector index.
BENCHMARK_MAIN();
