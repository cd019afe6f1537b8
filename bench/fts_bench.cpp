// Full-text hot paths: tokenizing row texts (index upkeep, BM25, matching
// without an index) and combining posting lists (every full-text scan).
#include "index/fts_postings.h"
#include "index/fts_query.h"
#include "index/fts_rank.h"
#include "index/fts_tokenize.h"

#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace zok {
namespace {

// Measures the text and posting-list steps of full-text search on generated input that repeats
// from run to run. Texts come from fixed seeds and are cached in function-local statics, so the
// first benchmark to ask for one builds it before its timed loop and later ones reuse it. Posting
// lists are rebuilt for each benchmark call, also ahead of the loop. Tokenizing and scoring report
// bytes per second, list merging reports items per second.
constexpr std::size_t kTextBytes = 1 << 20;

// Needs a non-empty word list, since its size is the divisor. Each word takes two draws, one for
// the word and one for the separator, so about one in nine is followed by a comma. The text ends
// on a whole word and may run slightly past kTextBytes.
std::string make_text(const std::vector<std::string>& words, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < kTextBytes) {
    text += words[rng() % words.size()];
    text += (rng() % 9 == 0) ? ", " : " ";
  }
  return text;
}

const std::string& latin_text() {
  static const std::string t = make_text(
      {"The", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "database", "Engine", "index", "42", "x86"}, 1);
  return t;
}
const std::string& cyrillic_text() {
  static const std::string t =
      make_text({"Белая", "кошка", "спит", "на", "окне", "База", "данных", "индекс", "ПОИСК", "ёж"}, 2);
  return t;
}
const std::string& accented_text() {
  static const std::string t = make_text({"École", "été", "Ça", "naïve", "Straße", "façade", "Œuvre", "año"}, 3);
  return t;
}

void run_tokenize(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::size_t tokens = 0;
    // A cursor is used up by one walk, so each iteration starts a new one.
    TokenCursor cursor(text);
    std::string_view token;
    while (cursor.next(token)) ++tokens;
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_TokenizeLatin(benchmark::State& state) { run_tokenize(state, latin_text()); }
void BM_TokenizeCyrillic(benchmark::State& state) { run_tokenize(state, cyrillic_text()); }
void BM_TokenizeAccented(benchmark::State& state) { run_tokenize(state, accented_text()); }
BENCHMARK(BM_TokenizeLatin);
BENCHMARK(BM_TokenizeCyrillic);
BENCHMARK(BM_TokenizeAccented);

// The entries of one row of about 1 KB: what each insert into a full-text
// index computes.
void BM_TermPositionsRow(benchmark::State& state) {
  // The Latin words are plain ASCII, so a cut at byte 1024 may split a word but never a character.
  const std::string row = latin_text().substr(0, 1024);
  for (auto _ : state) benchmark::DoNotOptimize(term_positions(row));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * row.size()));
}
BENCHMARK(BM_TermPositionsRow);

void BM_Bm25Row(benchmark::State& state) {
  const std::string row = latin_text().substr(0, 1024);
  const std::vector<std::string> terms = tokenize("quick database dog");
  for (auto _ : state) benchmark::DoNotOptimize(bm25_score(row, terms));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * row.size()));
}
BENCHMARK(BM_Bm25Row);

// The set drops repeated draws and yields the ids in order. The loop ends only if count is at most
// pages * 64: 65536 pages give 4,194,304 possible ids, well above the 1,000,000 asked for here.
PostingList random_postings(std::size_t count, uint32_t pages, uint32_t seed) {
  std::mt19937 rng(seed);
  std::set<RowId> s;
  while (s.size() < count) s.insert(RowId{static_cast<uint32_t>(rng() % pages), static_cast<uint16_t>(rng() % 64)});
  return PostingList(s.begin(), s.end());
}

// Two lists of the given lengths over 64k pages; items = RowIds examined.
void BM_IntersectPostings(benchmark::State& state) {
  const auto a = static_cast<std::size_t>(state.range(0));
  const auto b = static_cast<std::size_t>(state.range(1));
  // Different seeds matter: with one seed the shorter list would be a subset of the longer.
  const std::vector<PostingList> lists = {random_postings(a, 65536, 1), random_postings(b, 65536, 2)};
  for (auto _ : state) benchmark::DoNotOptimize(intersect_postings(lists));
  // Counts both full lengths, so {10, 1000000} adds 1,000,010 items per iteration however few ids
  // match.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (a + b)));
}
BENCHMARK(BM_IntersectPostings)->Args({100000, 100000})->Args({1000, 1000000})->Args({10, 1000000})->Args({300000, 1000000});

void BM_UnionPostings(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<PostingList> lists = {random_postings(n, 65536, 3), random_postings(n, 65536, 4),
                                          random_postings(n, 65536, 5)};
  for (auto _ : state) benchmark::DoNotOptimize(union_row_ids(lists));
  // An id present in several lists counts once per list: n = 300000 gives 900,000 items per
  // iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 3 * n));
}
BENCHMARK(BM_UnionPostings)->Arg(10000)->Arg(300000);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
