// Lexing throughput over a 1 MB script of typical statements.
#include "zeq/lexer.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Repeats a fixed set of statements up to about 1 MiB and times turning that text into tokens. One
// case hands lex_script the raw UTF-8 string, so decoding is part of the measured time; the other
// decodes once up front and times lexing alone. Both report UTF-8 bytes per second, which makes
// their figures comparable.
constexpr std::size_t kScriptBytes = 1 << 20;

std::string typical_script() {
  static const char* const kStatements[] = {
      "select users =\n    name,\n    age,\n    customer: { name, email }\n"
      "  filter .age >= 18 and .city = New York\n  order by age desc, name\n  limit 50\n",
      "insert Users =\n    name = Анна Петрова\n    age = 41\n    score = 97.25\n"
      "    tags = [0.1, -2.5, 3]\n",
      "update Orders filter .id = 1024 set status = shipped\n",
      "select Posts = count *, sum .views as total over author\n"
      "  filter match .body against \"quick brown fox\" and .year > 2000\n",
      "select Docs = title\n  filter .embedding knn $q metric cosine\n  limit 10\n",
      "create schema Items =\n    id int64 required unique\n    label text ref Labels\n"
      "index by id\ncheck .id >= 0\n",
      "delete Sessions filter .expires < 1700000000 or not .active = true\n",
      "# a comment line that the lexer skips to its end\nbegin\ncommit\n",
  };
  std::string script;
  // The loop stops after the statement that crosses the limit. The extra 512 bytes hold that
  // overshoot, so the string does not reallocate.
  script.reserve(kScriptBytes + 512);
  for (std::size_t i = 0; script.size() < kScriptBytes; ++i) {
    script += kStatements[i % std::size(kStatements)];
  }
  return script;
}

void BM_LexScriptFromUtf8(benchmark::State& state) {
  const std::string script = typical_script();
  for (auto _ : state) {
    auto tokens = zok::lex_script(script);
    benchmark::DoNotOptimize(tokens.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_LexScriptFromUtf8)->Unit(benchmark::kMillisecond);

void BM_LexDecodedScript(benchmark::State& state) {
  const zok::Lexer decoded = zok::Lexer::from_utf8(typical_script());
  // Counted on the text, not on the decoded characters: the Cyrillic name is 12 characters but 23
  // bytes.
  const std::size_t bytes = typical_script().size();
  for (auto _ : state) {
    zok::Lexer lexer;
    state.PauseTiming();
    // Every iteration lexes with a new Lexer, and copying the characters into it is not timed.
    lexer.chars = decoded.chars;
    state.ResumeTiming();
    auto tokens = zok::lex_script(lexer);
    benchmark::DoNotOptimize(tokens.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LexDecodedScript)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
