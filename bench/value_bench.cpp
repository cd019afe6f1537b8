// Values are on every hot path: the record codec of every row read and
// written, and the key encoding of every index lookup.
#include "types/key.h"
#include "types/value.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// Counts heap allocations, to show what one decode costs beyond the values.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

// g++ cannot see that these replace the global pair and warns about free()
// of memory from operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace zok {
namespace {

// A typical row of 8 fields of mixed kinds.
Row typical_row() {
  Row r;
  r.emplace("id", Value::int64(1234567));
  r.emplace("name", Value::text("Анна Петрова"));
  r.emplace("email", Value::text("anna.petrova@example.org"));
  r.emplace("price", Value::float64(1499.95));
  r.emplace("active", Value::boolean(true));
  r.emplace("created_at", Value::int64(1766800000));
  r.emplace("note", Value::null());
  r.emplace("tags", Value::array({Value::text("new"), Value::text("sale")}));
  return r;
}

void BM_EncodeRow(benchmark::State& state) {
  const Row row = typical_row();
  for (auto _ : state) {
    std::string bytes = encode_row(row);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * encode_row(row).size());
}
BENCHMARK(BM_EncodeRow);

void BM_EncodeRowIntoReusedBuffer(benchmark::State& state) {
  const Row row = typical_row();
  std::string out;
  for (auto _ : state) {
    out.clear();
    encode_row_into(row, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeRowIntoReusedBuffer);

void BM_DecodeRow(benchmark::State& state) {
  const std::string bytes = encode_row(typical_row());
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto row = decode_row(bytes);
    benchmark::DoNotOptimize(row);
  }
  state.counters["allocs/row"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeRow);

// Reference point for decode: building the same row by copying it, which
// allocates exactly what the decoded row owns.
void BM_CopyRow(benchmark::State& state) {
  const Row row = typical_row();
  for (auto _ : state) {
    Row copy = row;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyRow);

void BM_DecodeValueRow(benchmark::State& state) {
  const std::string bytes = encode_row(typical_row());
  for (auto _ : state) {
    auto v = decode_value(bytes);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecodeValueRow);

void BM_EncodeKeyInt64(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    std::string k = encode_key(Value::int64(i++));
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_EncodeKeyInt64);

void BM_EncodeKeyFloat64(benchmark::State& state) {
  double d = 0.5;
  for (auto _ : state) {
    std::string k = encode_key(Value::float64(d));
    d += 1.25;
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_EncodeKeyFloat64);

void BM_EncodeKeyText(benchmark::State& state) {
  const Value v = Value::text("anna.petrova@example.org");
  for (auto _ : state) {
    std::string k = encode_key(v);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_EncodeKeyText);

void BM_EncodeCompositeKey(benchmark::State& state) {
  const std::vector<Value> parts = {Value::int64(42), Value::text("Анна Петрова")};
  for (auto _ : state) {
    std::string k = encode_composite_key(parts);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_EncodeCompositeKey);

void BM_DecodeKeyText(benchmark::State& state) {
  const std::string key = "anna.petrova@example.org";
  for (auto _ : state) {
    auto v = decode_key(key);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecodeKeyText);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
