// The direct operations through the public header against their script
// equivalents and SQLite, on the same rows in the same run: point lookups
// on 1 and 8 threads, k-NN over 128-dimensional vectors, and autocommit
// inserts with the background threads at their defaults or paused, with the
// time a close takes while a checkpoint runs.
#include "bench_dir.h"
#include "zok_engine.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zok {
namespace {

constexpr int kRows = 100'000;
// ZOK_BENCH_VECTOR_ROWS overrides it: building the vector index over 100,000
// vectors of 128 takes minutes.
int vector_rows() {
  const char* rows = std::getenv("ZOK_BENCH_VECTOR_ROWS");
  return rows ? std::atoi(rows) : 100'000;
}
constexpr int kDim = 128;

std::string take(char* answer) {
  if (!answer) std::abort();
  std::string text(answer);
  zok_free_str(answer);
  return text;
}

void must(char* answer, const char* part) {
  const std::string text = take(answer);
  if (text.find(part) == std::string::npos) {
    fmt::print(stderr, "unexpected answer: {}\n", text.substr(0, 300));
    std::abort();
  }
}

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
    must(zok_begin(db), "begin");
    for (int i = 0; i < kRows; ++i) {
      must(zok_run_with_params(db, "insert Users =\n    id = $id\n    name = $name",
                               fmt::format(R"({{"id":{},"name":"user{}"}})", i, i).c_str()),
           "affected");
    }
    must(zok_commit(db), "commit");
    peer_path = dir.path + "/peer.db";
    if (sqlite3_open(peer_path.c_str(), &peer) != SQLITE_OK) std::abort();
    sqlite3_exec(peer, "pragma journal_mode=wal; pragma synchronous=normal;", nullptr, nullptr, nullptr);
    sqlite3_exec(peer, "create table users(id integer primary key, name text); begin;", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(peer, "insert into users values(?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < kRows; ++i) {
      const std::string name = fmt::format("user{}", i);
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(peer, "commit;", nullptr, nullptr, nullptr);
  }
  ~PointFixture() {
    sqlite3_close(peer);
    zok_close(db);
  }
};

PointFixture& points() {
  static PointFixture* fixture = new PointFixture();
  return *fixture;
}

void BM_LookupEq(benchmark::State& state) {
  ZokDatabase* db = points().db;
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) {
    const std::string id = std::to_string(rng() % kRows);
    benchmark::DoNotOptimize(take(zok_lookup_eq(db, "Users", "id", id.c_str())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupEq)->Threads(1)->Threads(8)->UseRealTime();

void BM_ConnRunPointSelect(benchmark::State& state) {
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
    if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqlitePreparedPointLookup)->Threads(1)->Threads(8)->UseRealTime();

std::vector<float> random_vector(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = d(rng);
  return v;
}

std::string vector_literal(const std::vector<float>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", v[i]);
  return out + "]";
}

// vector_rows() documents with a vector field of kDim and its vector index.
struct VectorFixture {
  BenchDir dir;
  ZokDatabase* db = nullptr;
  VectorFixture() {
    db = zok_open((dir.path + "/db.zok").c_str());
    if (!db) std::abort();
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
    must(zok_run(db, fmt::format("create index Docs by emb vector [{}]", kDim).c_str()), "affected");
  }
};

VectorFixture& vectors() {
  static VectorFixture* fixture = new VectorFixture();
  return *fixture;
}

void BM_Knn(benchmark::State& state) {
  ZokDatabase* db = vectors().db;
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
    const std::string script = fmt::format(
        "select Docs = id, body, _score\nfilter .emb knn {} metric cosine\nlimit 10", vector_literal(q));
    benchmark::DoNotOptimize(take(zok_run(db, script.c_str())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KnnAsScript)->UseRealTime();

// Autocommit inserts with the threads at their defaults (0) or paused (1).
void BM_AutocommitInserts(benchmark::State& state) {
  BenchDir dir;
  ZokDatabase* db = zok_open((dir.path + "/db.zok").c_str());
  if (state.range(0) == 1) {
    take(zok_set_bgwriter_interval_ms(db, 0));
    take(zok_set_checkpointer_interval_secs(db, 0));
  }
  must(zok_run(db, "create schema Items =\n    id int64\n    name text\nindex by id"), "affected");
  int64_t id = 0;
  for (auto _ : state) {
    must(zok_run_with_params(db, "insert Items =\n    id = $id\n    name = x",
                             fmt::format(R"({{"id":{}}})", id++).c_str()),
         "affected");
  }
  zok_close(db);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "threads paused" : "threads at defaults");
}
BENCHMARK(BM_AutocommitInserts)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
