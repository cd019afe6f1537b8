// JSON read and write throughput on a 10 MB array of rows, ours next to a
// well-known JSON library reading and writing the same document.
#include "json/json_reader.h"
#include "json/json_writer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace {

constexpr std::size_t kDocumentBytes = 10u << 20;

// Rows shaped like a table's answer: integers, floats, short texts, a flag,
// a small array, now and then an escape or a non-ASCII character.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = "[";
    for (int i = 0; s.size() < kDocumentBytes; ++i) {
      if (i > 0) s += ',';
      s += fmt::format(
          R"({{"id":{},"name":"user {}","email":"user.{}@example.com","age":{},"score":{},)"
          R"("active":{},"city":"{}","tags":["alpha","beta{}"],"note":"{}"}})",
          i, i, i, 18 + i % 60, i * 0.37 + 0.01, i % 2 == 0 ? "true" : "false",
          i % 3 == 0 ? "Paris" : "S\u00e3o Paulo", i % 7,
          i % 5 == 0 ? "said \\\"hi\\\"\\n" : "plain note text");
    }
    s += "]";
    return s;
  }();
  return doc;
}

void BM_ReadOurs(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = zok::read_json(doc);
    if (!v) state.SkipWithError(v.error().message.c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ReadNlohmann(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_WriteOurs(benchmark::State& state) {
  const auto v = zok::read_json(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    zok::write_json(*v, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_WriteNlohmann(benchmark::State& state) {
  const auto v = nlohmann::json::parse(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = v.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ReadOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
