// Statements parsed per second over a mix of typical selects, inserts and
// updates, with and without the lexing in front.
#include "zeq/lexer.h"
#include "zeq/parser.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

// Joins 3000 statements into one script and times parsing it. BM_LexAndParse starts from the text
// in each iteration, while BM_ParseTokens lexes once before the loop and times the parser alone,
// so the gap between them shows roughly what lexing costs. Both count statements as items and
// abort if the parse fails or yields a different number.
constexpr int kStatementsPerScript = 3000;

// Six statements taken in turn, so the script holds 500 of each. Each one ends in a newline, which
// keeps neighbours apart when they are joined.
const char* const kStatements[] = {
    "select users =\n    name,\n    age,\n    customer: { name, email }\n"
    "  filter .age >= 18 and .city = New York\n  order by age desc, name\n  limit 50\n",
    "insert Users =\n    name = Анна Петрова\n    age = 41\n    score = 97.25\n"
    "    tags = [0.1, -2.5, 3]\n",
    "update Orders filter .id = 1024 and .status = open set status = shipped\n",
    "select Posts = count *, sum .views as total over author\n"
    "  filter match .body against \"quick brown fox\" and .year > 2000\n"
    "  group by author\n  having count * > 2\n",
    "select Docs = title\n  filter .embedding knn $q metric cosine\n  limit 10\n",
    "select Orders = id, total\njoin Customers on .customer_id = Customers.id\n"
    "  filter .total > 100 or not .paid = true\n",
};

std::string mixed_script() {
  std::string script;
  for (int i = 0; i < kStatementsPerScript; ++i) script += kStatements[i % std::size(kStatements)];
  return script;
}

void BM_LexAndParse(benchmark::State& state) {
  const std::string script = mixed_script();
  for (auto _ : state) {
    auto parsed = zok::parse_script(script);
    // A parse that failed or dropped statements would make the rate meaningless, so the run stops
    // instead.
    if (!parsed || parsed->size() != kStatementsPerScript) std::abort();
    benchmark::DoNotOptimize(parsed->data());
  }
  state.SetItemsProcessed(state.iterations() * kStatementsPerScript);
}
BENCHMARK(BM_LexAndParse)->Unit(benchmark::kMillisecond);

void BM_ParseTokens(benchmark::State& state) {
  const std::vector<zok::Token> tokens = zok::lex_script(mixed_script());
  for (auto _ : state) {
    state.PauseTiming();
    // A new parser for each iteration, built from the same tokens with the clock stopped, so its
    // construction is not counted.
    zok::Parser parser(tokens);
    state.ResumeTiming();
    auto parsed = zok::parse_statements(parser);
    if (!parsed || parsed->size() != kStatementsPerScript) std::abort();
    benchmark::DoNotOptimize(parsed->data());
  }
  state.SetItemsProcessed(state.iterations() * kStatementsPerScript);
}
BENCHMARK(BM_ParseTokens)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
