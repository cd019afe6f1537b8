// Nearest-neighbour and hybrid selects through the vector index: scores,
// k, agreement with the exact path, hits the reader must not see, rows
// changed in place, the conjunct test, the declines, and rank fusion with
// the full-text list or the BM25 fallback.
#include "engine/executor/index_upkeep.h"
#include "engine/executor/select_fixture.h"
#include "engine/select/select_cache.h"
#include "index/vector_kernels.h"
#include "support/index_oracle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

namespace zok::test {
namespace {

using Texts = std::vector<std::string>;
constexpr int kDocs = 500;
constexpr int kDim = 16;

std::string vector_text(const std::vector<float>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{:.7f}", i ? ", " : "", v[i]);
  return out + "]";
}

struct Hit {
  int64_t id = 0;
  double score = 0;
  std::vector<float> emb;
};

struct SelectVector : SelectTest {
  std::vector<float> q;

  void SetUp() override {
    // Rows are deleted and changed below the statement layer, which drops
    // no cache entries; every select here must run.
    set_result_cache_enabled(*ex, false);
    script("create schema Docs =\n    id int64\n    body text\n    emb vector\nindex by id");
    script("create index Docs by emb vector 16");
    script("create schema DocsExact =\n    id int64\n    body text\n    emb vector\nindex by id");
    std::mt19937 gen(20261228);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < kDocs; ++i) {
      std::vector<float> v(kDim);
      for (float& x : v) x = unit(gen);
      const std::string fields = fmt::format("    id = {}\n    body = doc {}\n    emb = {}", i, i, vector_text(v));
      script("insert Docs =\n" + fields);
      script("insert DocsExact =\n" + fields);
    }
    q.resize(kDim);
    for (float& x : q) x = unit(gen);
  }

  NameMap<Value> with_q() const {
    NameMap<Value> params;
    params.emplace("q", Value::vector(q));
    return params;
  }

  std::vector<Hit> hits(const std::string& schema, const std::string& rest, NameMap<Value> params) {
    auto r = run_script_with_params(*ex, "select " + schema + " = id, emb, _score\n" + rest, std::move(params));
    std::vector<Hit> out;
    EXPECT_EQ(r.size(), 1u);
    const auto* rows = std::get_if<StatementResult::Rows>(&r.front().v);
    EXPECT_NE(rows, nullptr) << describe(r.front());
    if (!rows) return out;
    for (const ResultRow& row : rows->rows) {
      Hit h;
      h.id = *result_row_get(row, "id")->get_if<int64_t>();
      if (const Value* s = result_row_get(row, "_score")) h.score = *s->get_if<double>();
      if (const Value* e = result_row_get(row, "emb")) h.emb = *e->get_if<Value::Vector>();
      out.push_back(std::move(h));
    }
    return out;
  }
  std::vector<Hit> knn(const std::string& schema, const std::string& rest = "limit 10") {
    return hits(schema, "filter .emb knn $q\n" + rest, with_q());
  }
  static std::vector<int64_t> ids_of(const std::vector<Hit>& hits) {
    std::vector<int64_t> out;
    for (const Hit& h : hits) out.push_back(h.id);
    return out;
  }
  static std::size_t common(const std::vector<Hit>& a, const std::vector<Hit>& b) {
    std::set<int64_t> left;
    for (const Hit& h : a) left.insert(h.id);
    std::size_t n = 0;
    for (const Hit& h : b) n += left.count(h.id);
    return n;
  }
};

TEST_F(SelectVector, IndexAnswersTheNearestWithTheirCosine) {
  const std::vector<Hit> got = knn("Docs");
  EXPECT_TRUE(select_trace().took(SelectRoad::VectorSearch));
  ASSERT_EQ(got.size(), 10u);
  for (const Hit& h : got) {
    EXPECT_EQ(h.score, static_cast<double>(cosine_similarity(q, h.emb))) << h.id;
  }
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].score, got[i].score);
  const std::vector<Hit> exact = knn("DocsExact");
  EXPECT_FALSE(select_trace().took(SelectRoad::VectorSearch));
  ASSERT_EQ(exact.size(), 10u);
  EXPECT_GE(common(got, exact), 9u);

  EXPECT_LE(knn("Docs", "").size(), 10u);
  EXPECT_EQ(knn("Docs", "limit 0").size(), 1u);
  EXPECT_EQ(knn("Docs", "limit 3").size(), 3u);
  // The score column shows for an empty projection and when named.
  auto all = run_script_with_params(*ex, "select Docs = *\nfilter .emb knn $q\nlimit 2", with_q());
  const auto& rows = std::get<StatementResult::Rows>(all.front().v);
  EXPECT_EQ(rows.columns, (Texts{"_score", "body", "emb", "id"}));
  auto named = run_script_with_params(*ex, "select Docs = id\nfilter .emb knn $q\nlimit 2", with_q());
  EXPECT_EQ(std::get<StatementResult::Rows>(named.front().v).columns, (Texts{"id"}));
}

TEST_F(SelectVector, HitsTheReaderDoesNotSeeNeverCount) {
  const std::vector<Hit> nearest = knn("DocsExact", "limit 5");
  for (const Hit& h : nearest) {
    delete_record("Docs", "id", Value::int64(h.id));
    delete_record("DocsExact", "id", Value::int64(h.id));
  }
  const std::vector<Hit> got = knn("Docs", "limit 5");
  EXPECT_TRUE(select_trace().took(SelectRoad::VectorSearch));
  EXPECT_EQ(ids_of(got), ids_of(knn("DocsExact", "limit 5")));

  // Another session's uncommitted rows, nearer than any, are not seen and
  // take no place.
  SessionState other;
  as_session(*ex, other, [&] {
    ASSERT_EQ(run("begin"), (Texts{"Ok \"begin\""}));
    for (int i = 0; i < 8; ++i) script(fmt::format("insert Docs =\n    id = {}\n    emb = {}", 1000 + i, vector_text(q)));
  });
  EXPECT_EQ(ids_of(knn("Docs", "limit 5")), ids_of(got));
  as_session(*ex, other, [&] {
    EXPECT_GE(knn("Docs", "limit 5").front().id, 1000);  // its own rows it sees
    ASSERT_EQ(run("abort"), (Texts{"Ok \"abort\""}));
  });
  EXPECT_EQ(ids_of(knn("Docs", "limit 5")), ids_of(got));
  expect_indexes_match_rows(*ex);
}

TEST_F(SelectVector, RowChangedInPlaceRanksByItsNewVectorOnce) {
  const std::vector<Hit> all = knn("DocsExact", fmt::format("limit {}", kDocs));
  const int64_t far = all.back().id;
  const int64_t near = all.front().id;
  std::vector<float> away(q);
  for (float& x : away) x = -x;
  for (const char* schema : {"Docs", "DocsExact"}) {
    update_record(schema, "id", Value::int64(far), Row{{"emb", Value::vector(q)}});
    update_record(schema, "id", Value::int64(near), Row{{"emb", Value::vector(away)}});
  }
  const std::vector<Hit> got = knn("Docs", "limit 10");
  EXPECT_TRUE(select_trace().took(SelectRoad::VectorSearch));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().id, far);
  EXPECT_EQ(got.front().score, static_cast<double>(cosine_similarity(q, q)));
  const auto ids = ids_of(got);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), far), 1);
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size());
  for (const Hit& h : got) EXPECT_EQ(h.score, static_cast<double>(cosine_similarity(q, h.emb))) << h.id;
  EXPECT_GE(common(got, knn("DocsExact", "limit 10")), 8u);
}

TEST_F(SelectVector, OtherConjunctsAndTheDeclines) {
  const std::vector<Hit> nearest = knn("Docs", "limit 5");
  ASSERT_EQ(nearest.size(), 5u);
  // A hit failing another conjunct is left out and not replaced.
  const std::vector<Hit> fewer =
      hits("Docs", fmt::format("filter .emb knn $q and .id != {}\nlimit 5", nearest.front().id), with_q());
  EXPECT_TRUE(select_trace().took(SelectRoad::VectorSearch));
  const std::vector<int64_t> nearest_ids = ids_of(nearest);
  EXPECT_EQ(ids_of(fewer), std::vector<int64_t>(nearest_ids.begin() + 1, nearest_ids.end()));
  // None passes: the general path answers.
  EXPECT_TRUE(hits("Docs", "filter .emb knn $q and .id < 0\nlimit 5", with_q()).empty());
  EXPECT_FALSE(select_trace().took(SelectRoad::VectorSearch));
  EXPECT_TRUE(select_trace().took(SelectRoad::RecordPath));

  // An order key or an aggregate item takes the general path.
  const std::vector<Hit> ordered = knn("Docs", "order by id\nlimit 5");
  EXPECT_FALSE(select_trace().took(SelectRoad::VectorSearch));
  EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end(), [](const Hit& a, const Hit& b) { return a.id < b.id; }));
  run_script_with_params(*ex, "select Docs = count *\nfilter .emb knn $q\nlimit 5", with_q());
  EXPECT_FALSE(select_trace().took(SelectRoad::VectorSearch));
  run_script_with_params(*ex, "select Docs = id, count * over body\nfilter .emb knn $q\nlimit 5", with_q());
  EXPECT_FALSE(select_trace().took(SelectRoad::VectorSearch));
  run_script_with_params(*ex, "select Docs = count *\nfilter .emb knn $q\ngroup by body", with_q());
  EXPECT_FALSE(select_trace().took(SelectRoad::VectorSearch));

  // A query that is no vector: the general path, which ranks nothing.
  NameMap<Value> text;
  text.emplace("q", Value::text("near"));
  EXPECT_TRUE(hits("Docs", "filter .emb knn $q\nlimit 5", std::move(text)).empty());
  EXPECT_FALSE(select_trace().took(SelectRoad::VectorSearch));
  // A blob (a u32 count, then little-endian f32) and an array of numbers
  // are vectors.
  std::string blob(4 + q.size() * sizeof(float), '\0');
  const uint32_t count = kDim;
  std::memcpy(blob.data(), &count, 4);
  std::memcpy(blob.data() + 4, q.data(), q.size() * sizeof(float));
  NameMap<Value> as_blob;
  as_blob.emplace("q", Value::blob(blob));
  EXPECT_EQ(ids_of(hits("Docs", "filter .emb knn $q\nlimit 5", std::move(as_blob))), ids_of(nearest));
  Value::Array numbers;
  for (float x : q) numbers.push_back(Value::float64(x));
  NameMap<Value> as_array;
  as_array.emplace("q", Value::array(std::move(numbers)));
  EXPECT_EQ(ids_of(hits("Docs", "filter .emb knn $q\nlimit 5", std::move(as_array))), ids_of(nearest));
}

// Six rows of known ranks: q = [1, 0]; vector rank by angle, text rank by
// the position of "fox".
struct SelectHybrid : SelectTest {
  struct Doc {
    int64_t id;
    int degrees;
    std::string body;
  };
  const std::vector<Doc> docs{{5, 20, "dog"},       {6, 40, "cat"},   {1, 50, "fox"},
                              {2, 10, "a fox"},      {3, 0, "a b fox"}, {4, 30, "a b c fox"}};

  void SetUp() override { set_result_cache_enabled(*ex, false); }

  void fill(const std::string& schema) {
    for (const Doc& d : docs) {
      const double r = d.degrees * 3.14159265358979 / 180.0;
      script(fmt::format("insert {} =\n    id = {}\n    body = {}\n    emb = [{:.7f}, {:.7f}]", schema, d.id, d.body,
                         static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))));
    }
  }
  std::vector<std::pair<int64_t, double>> ranked(const std::string& text, NameMap<Value> params = {}) {
    auto r = run_script_with_params(*ex, text, std::move(params));
    std::vector<std::pair<int64_t, double>> out;
    const auto* rows = std::get_if<StatementResult::Rows>(&r.front().v);
    EXPECT_NE(rows, nullptr) << describe(r.front());
    if (!rows) return out;
    for (const ResultRow& row : rows->rows) {
      out.emplace_back(*result_row_get(row, "id")->get_if<int64_t>(), *result_row_get(row, "_score")->get_if<double>());
    }
    return out;
  }
  // The answer by id, after checking it comes best first.
  std::map<int64_t, double> scores(const std::string& text) {
    const auto got = ranked(text);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].second, got[i].second) << i;
    return std::map<int64_t, double>(got.begin(), got.end());
  }
  std::string emb_at(int degrees) const {
    const double r = degrees * 3.14159265358979 / 180.0;
    return fmt::format("[{:.7f}, {:.7f}]", static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)));
  }
  void make_h() {
    script("create schema H =\n    id int64\n    body text\n    emb vector\nindex by id");
    script("create index H by emb vector 2");
    script("create fts index H by body");
    fill("H");
  }
  // The fused score of a row of vector rank v and text rank t (-1: none).
  static double fused(int v, int t) {
    float s = 0.0f;
    s += 1.0f / (static_cast<float>(v) + 60.0f + 1.0f);
    if (t >= 0) s += 1.0f / (static_cast<float>(t) + 60.0f + 1.0f);
    return static_cast<double>(s);
  }
};

TEST_F(SelectHybrid, FusesVectorRanksWithFullTextRanks) {
  script("create schema H =\n    id int64\n    body text\n    emb vector\nindex by id");
  script("create index H by emb vector 2");
  script("create fts index H by body");
  fill("H");
  // Vector ranks: 3 2 5 4 6 1; text ranks: 1 2 3 4.
  const std::vector<std::pair<int64_t, double>> want{
      {3, fused(0, 2)}, {2, fused(1, 1)}, {1, fused(5, 0)}, {4, fused(3, 3)}, {5, fused(2, -1)}, {6, fused(4, -1)}};
  const std::string q = "select H = id, _score\nfilter .emb knn [1, 0] and match .body against ";
  EXPECT_EQ(ranked(q + "fox\nlimit 6"), want);
  EXPECT_TRUE(select_trace().took(SelectRoad::VectorSearch));
  NameMap<Value> params;
  params.emplace("t", Value::text("fox"));
  EXPECT_EQ(ranked(q + "$t\nlimit 6", std::move(params)), want);
  EXPECT_EQ(ranked(q + "fox\nlimit 2"), (std::vector<std::pair<int64_t, double>>{want[0], want[1]}));

  // A deleted row takes no text rank: the ranks behind it move up.
  delete_record("H", "id", Value::int64(1));
  const std::vector<std::pair<int64_t, double>> after{
      {3, fused(0, 1)}, {2, fused(1, 0)}, {4, fused(3, 2)}, {5, fused(2, -1)}, {6, fused(4, -1)}};
  EXPECT_EQ(ranked(q + "fox\nlimit 6"), after);
}

TEST_F(SelectHybrid, EmptyFullTextAnswerFallsBackToTheHitsOwnText) {
  script("create schema H =\n    id int64\n    body text\n    emb vector\nindex by id");
  script("create index H by emb vector 2");
  script("create fts index H by body");
  fill("H");
  // A long body (kept out of line) far from q holds both words, never as
  // the phrase.
  script("insert H =\n    id = 7\n    body = brown " + std::string(6000, 'x') + " quick\n    emb = [-1, 0]");
  const auto got = ranked("select H = id, _score\nfilter .emb knn [1, 0] and match .body against \"quick brown\"\nlimit 7");
  ASSERT_EQ(got.size(), 7u);
  EXPECT_TRUE(select_trace().took(SelectRoad::VectorSearch));
  // Only row 7 scores by BM25: text rank 0 beside vector rank 6.
  for (const auto& [id, score] : got) {
    if (id == 7) {
      EXPECT_EQ(score, fused(6, 0));
    }
  }
  EXPECT_EQ(got.front().first, 7);

  // Its long body unreadable, row 7 is skipped, not answered as an empty row.
  auto found = find_record("H", "id", Value::int64(7));
  ASSERT_TRUE(found);
  const ToastRef* ref = found->second.at("body").get_if<ToastRef>();
  ASSERT_NE(ref, nullptr);
  {
    auto pool = ex->tx_manager->lock_pool();
    auto image = pool->read_page_image(ref->first_page);
    ASSERT_TRUE(image);
    ASSERT_TRUE(pool->install_index_page(ref->first_page, Bytes(image->size(), '\x5A')));
  }
  const auto unreadable =
      ranked("select H = id, _score\nfilter .emb knn [1, 0] and match .body against \"quick brown\"\nlimit 7");
  ASSERT_EQ(unreadable.size(), 6u);
  EXPECT_TRUE(std::none_of(unreadable.begin(), unreadable.end(), [](const auto& hit) { return hit.first == 7; }));
}

TEST_F(SelectHybrid, WithoutFullTextIndexTheFirstRowsAreNotFavoured) {
  script("create schema H =\n    id int64\n    body text\n    emb vector\nindex by id");
  script("create index H by emb vector 2");
  fill("H");  // rows 5 and 6, without fox, come first in storage order
  const auto got = ranked("select H = id, _score\nfilter .emb knn [1, 0] and match .body against fox\nlimit 6");
  ASSERT_EQ(got.size(), 6u);
  for (const auto& [id, score] : got) {
    if (id == 5) {
      EXPECT_EQ(score, fused(2, -1));
    } else if (id == 6) {
      EXPECT_EQ(score, fused(4, -1));
    }
  }
  EXPECT_EQ(got.back().first, 6);
  EXPECT_EQ(got[got.size() - 2].first, 5);
}

// The text list ranks what a row holds now. Postings are index entries and
// can name a RowId under a body it no longer holds: such a row takes the
// rank of its present body, or none when that no longer matches.
TEST_F(SelectHybrid, TextRankComesFromThePresentBody) {
  make_h();
  // Two rows whose record is rewritten in place after their postings were
  // made: 9 from "a b c d fox" to "fox", 10 from "fox" to "dog".
  struct Lagging {
    int64_t id;
    int degrees;
    std::string indexed;
    std::string present;
  };
  const Lagging lagging[] = {{9, 45, "a b c d fox", "fox"}, {10, 60, "fox", "dog"}};
  std::vector<std::pair<Row, RowId>> written;
  {
    auto tx = ex->tx_manager->begin_transaction();
    ASSERT_TRUE(tx);
    for (const Lagging& l : lagging) {
      const double r = l.degrees * 3.14159265358979 / 180.0;
      Row row{{"id", Value::int64(l.id)},
              {"body", Value::text(l.indexed)},
              {"emb", Value::vector({static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))})}};
      const uint32_t page = find_schema(*ex, "H")->last_data_page;
      auto slot = ex->tx_manager->insert_record(*tx, page, encode_row(row));
      ASSERT_TRUE(slot) << slot.error().message;
      const RowId rid{page, *slot};
      index_new_row(*ex, *tx, "H", row, rid);
      Row now = row;
      now.insert_or_assign("body", Value::text(l.present));
      auto rewritten = ex->tx_manager->update_record(*tx, page, *slot, encode_row(now), 0);
      ASSERT_TRUE(rewritten) << rewritten.error().message;
      ASSERT_EQ(rewritten->row, rid);  // its own version: rewritten in place
      written.emplace_back(std::move(row), rid);
    }
    ASSERT_TRUE(ex->tx_manager->commit_transaction(*tx));
  }
  // Vector ranks: 3 2 5 4 6 9 1 10. Text scores by the present bodies: 1
  // and 9 "fox" (ties by RowId), 2, 3, 4; 10 matches no more.
  const std::string q = "select H = id, _score\nfilter .emb knn [1, 0] and match .body against fox\nlimit 8";
  const std::map<int64_t, double> want{{3, fused(0, 3)}, {2, fused(1, 2)}, {5, fused(2, -1)}, {4, fused(3, 4)},
                                       {6, fused(4, -1)}, {9, fused(5, 1)}, {1, fused(6, 0)}, {10, fused(7, -1)}};
  EXPECT_EQ(scores(q), want);
  EXPECT_TRUE(select_trace().took(SelectRoad::VectorSearch));

  // The entries catch up with the rows: the same answer.
  for (std::size_t i = 0; i < written.size(); ++i) {
    Row now = written[i].first;
    now.insert_or_assign("body", Value::text(lagging[i].present));
    auto entries = row_tree_entries(*ex, "H", now);
    ASSERT_TRUE(entries);
    reindex_rewritten_row(*ex, 0, "H", written[i].first, written[i].second, now, written[i].second, *entries);
  }
  EXPECT_EQ(scores(q), want);
  expect_indexes_match_rows(*ex);
}

// UPDATE inside the transaction (rewriting its own rows in place), DELETE,
// and another session's uncommitted UPDATE: each reader's text ranks follow
// the bodies it sees.
TEST_F(SelectHybrid, TextRanksFollowTheBodiesEachReaderSees) {
  make_h();
  const std::string q = "select H = id, _score\nfilter .emb knn [1, 0] and match .body against fox\nlimit 8";
  // Vector ranks 3 2 5 4 6 1; text ranks 1 2 3 4.
  const std::map<int64_t, double> committed{{3, fused(0, 2)}, {2, fused(1, 1)}, {5, fused(2, -1)},
                                            {4, fused(3, 3)}, {6, fused(4, -1)}, {1, fused(5, 0)}};

  SessionState other;
  as_session(*ex, other, [&] {
    ASSERT_EQ(run("begin"), (Texts{"Ok \"begin\""}));
    EXPECT_EQ(run("update H filter .id = 2\nset body = dog"), (Texts{"Affected 1"}));
    EXPECT_EQ(run("update H filter .id = 5\nset body = fox"), (Texts{"Affected 1"}));
    // Its own view: 2 takes no text rank, 5 takes the first after 1.
    EXPECT_EQ(scores(q), (std::map<int64_t, double>{{3, fused(0, 2)}, {2, fused(1, -1)}, {5, fused(2, 1)},
                                                     {4, fused(3, 3)}, {6, fused(4, -1)}, {1, fused(5, 0)}}));
  });
  EXPECT_EQ(scores(q), committed);

  // This session's own rows, rewritten in place inside its transaction.
  ASSERT_EQ(run("begin"), (Texts{"Ok \"begin\""}));
  script("insert H =\n    id = 7\n    body = a b c d e fox\n    emb = " + emb_at(5));
  script("insert H =\n    id = 8\n    body = fox\n    emb = " + emb_at(25));
  const auto before = find_record("H", "id", Value::int64(7));
  ASSERT_TRUE(before);
  EXPECT_EQ(run("update H filter .id = 7\nset body = x fox"), (Texts{"Affected 1"}));
  EXPECT_EQ(run("update H filter .id = 8\nset body = dog"), (Texts{"Affected 1"}));
  const auto after = find_record("H", "id", Value::int64(7));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first, before->first);  // in place
  // Vector ranks 3 7 2 5 8 4 6 1; text ranks 1, then 2 and 7 at position 1
  // (ties by RowId), 3, 4.
  EXPECT_EQ(scores(q), (std::map<int64_t, double>{{3, fused(0, 3)}, {7, fused(1, 2)}, {2, fused(2, 1)},
                                                   {5, fused(3, -1)}, {8, fused(4, -1)}, {4, fused(5, 4)},
                                                   {6, fused(6, -1)}, {1, fused(7, 0)}}));
  EXPECT_EQ(run("delete H filter .id = 1"), (Texts{"Affected 1"}));
  EXPECT_EQ(scores(q), (std::map<int64_t, double>{{3, fused(0, 2)}, {7, fused(1, 1)}, {2, fused(2, 0)},
                                                   {5, fused(3, -1)}, {8, fused(4, -1)}, {4, fused(5, 3)},
                                                   {6, fused(6, -1)}}));
  ASSERT_EQ(run("commit"), (Texts{"Ok \"commit\""}));
  as_session(*ex, other, [&] { ASSERT_EQ(run("abort"), (Texts{"Ok \"abort\""})); });
  EXPECT_EQ(scores(q), (std::map<int64_t, double>{{3, fused(0, 2)}, {7, fused(1, 1)}, {2, fused(2, 0)},
                                                   {5, fused(3, -1)}, {8, fused(4, -1)}, {4, fused(5, 3)},
                                                   {6, fused(6, -1)}}));
  expect_indexes_match_rows(*ex);
}

}  // namespace
}  // namespace zok::test
