// Every fast path against the general path on the same data: each select
// runs with the fast paths on and off and the answers must agree (aggregate
// rows exactly; groups as multisets without ORDER BY, in order with it).
// Each case names the path that must answer with the fast paths on, so a
// path that always declines fails too.
//
// The data holds what fast paths get wrong: deleted rows whose entries
// stay, updates that move rows between keys and updates that do not, an
// aborted transaction's writes, another session's open transaction with
// uncommitted inserts, deletes and updates, 8-byte texts, negative and
// fractional floats and -0.0, the Int64 minimum, Bool false, and rows that
// lack a field or hold Null there. The table also runs inside a
// transaction of the first session with its own uncommitted writes, and in
// the three tree states: in memory, only on pages (persisted and clean, no
// node in memory), and only on pages with every try_lock_pool busy.
#include "answer_text.h"
#include "engine/executor/persistence.h"
#include "engine/select/fast_path_trace.h"
#include "fault/fault.h"
#include "index/paged_read.h"
#include "index/btree.h"
#include "support/executor_db.h"
#include "support/index_oracle.h"
#include "types/key.h"
#include "../executor/session_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace zok {
namespace {

using test::answer_text;
using test::run_one;

using Field = std::pair<std::string, std::optional<Value>>;  // none: the row lacks it

struct Case {
  std::string select;
  std::optional<FastPath> path;  // none: no fast path may answer
  bool any_path = false;         // only the answers are compared
};

constexpr const char* kCities[] = {"New York", "Helsinki", "Montreal", "Oslo", "A", "Zurich", ""};
constexpr const char* kCategories[] = {"a", "bb", "zz", "ccc"};

std::vector<Field> sales_row(int i, int shift = 0) {
  std::vector<Field> f;
  f.emplace_back("id", Value::int64(i));
  if (i % 37 == 5) {
  } else if (i % 41 == 7) {
    f.emplace_back("category", Value::null());
  } else {
    f.emplace_back("category", Value::text(kCategories[(i + shift) % 4]));
  }
  if (i % 53 == 3) {
    f.emplace_back("ts", Value::int64(std::numeric_limits<int64_t>::min()));
  } else if (i % 47 == 11) {
  } else if (i % 59 == 13) {
    f.emplace_back("ts", Value::null());
  } else {
    f.emplace_back("ts", Value::int64(((i + shift) * 7) % 1000 - 200));
  }
  f.emplace_back("total", Value::float64(static_cast<double>((i * 3 + shift) % 97) * 0.25));
  if (i % 61 == 17) {
    f.emplace_back("price", Value::float64(-0.0));
  } else if (i % 43 == 19) {
  } else if (i % 67 == 23) {
    f.emplace_back("price", Value::null());
  } else {
    f.emplace_back("price", Value::float64(static_cast<double>(((i + shift) * 13) % 200 - 100) * 0.5));
  }
  if (i % 31 == 2) {
  } else if (i % 29 == 3) {
    f.emplace_back("city", Value::null());
  } else {
    f.emplace_back("city", Value::text(kCities[(i + shift) % 7]));
  }
  f.emplace_back("tag", Value::text(std::string(1, static_cast<char>('p' + (i + shift) % 5))));
  f.emplace_back("flag", Value::boolean((i + shift) % 3 == 0));
  return f;
}

class FastPathDifferentialTest : public ::testing::Test {
 public:
  Executor& ex() { return db_.ex(); }

  void run_ok(const std::string& text) {
    auto r = run_one(ex(), text);
    ASSERT_FALSE(std::holds_alternative<StatementResult::Error>(r.v)) << text << ": " << test::error_of(r);
  }

  void insert(const std::string& schema, const std::vector<Field>& fields) {
    std::string text = "insert " + schema + " =";
    NameMap<Value> params;
    for (const auto& [name, value] : fields) {
      if (!value) continue;
      text += "\n    " + name + " = $" + name;
      params.emplace(name, *value);
    }
    auto results = run_script_with_params(ex(), text, std::move(params));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(test::affected_one(results.front())) << text << ": " << test::error_of(results.front());
  }

  // Deletes the visible version of the row with this id in `txid`, leaving
  // its index entries as DELETE does until GC.
  void delete_id(const std::string& schema, int64_t id, uint64_t txid, uint64_t reader) {
    const IndexTree* key = find_key_index(ex(), schema);
    ASSERT_TRUE(key);
    const Bytes bytes = encode_key(Value::int64(id));
    std::vector<RowId> ids = lookup_row_ids(key->tree, bytes);
    if (key->tree.nodes.empty()) {
      auto paged = lookup_eq_paged(*ex().tx_manager->lock_pool(), key->tree.root, bytes);
      ASSERT_TRUE(paged);
      ids = std::move(*paged);
    }
    const std::vector<bool> seen = ex().tx_manager->fetch_rows(reader, ids);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!seen[i]) continue;
      ASSERT_TRUE(ex().tx_manager->delete_record(txid, ids[i].page, ids[i].slot)) << id;
      return;
    }
    FAIL() << "no visible row " << id;
  }

  void delete_committed(const std::string& schema, int64_t id) {
    auto tx = ex().tx_manager->begin_transaction();
    ASSERT_TRUE(tx);
    delete_id(schema, id, *tx, kNoTransaction);
    ASSERT_TRUE(ex().tx_manager->commit_transaction(*tx));
  }

  void fill(const std::string& schema, bool with_writes) {
    for (int i = 0; i < 500; ++i) insert(schema, sales_row(i));
    if (!with_writes) return;
    // A tenth deleted, among them the smallest and largest ids.
    for (int i : {0, 1, 498, 499}) delete_committed(schema, i);
    for (int i = 10; i < 500; i += 10) delete_committed(schema, i);
    // Updates that move rows to other keys, and updates that keep them.
    for (int i = 3; i < 500; i += 23) {
      if (i % 10 == 0) continue;
      delete_committed(schema, i);
      insert(schema, sales_row(i, 1));
    }
    for (int i = 7; i < 500; i += 29) {
      if (i % 10 == 0 || i % 23 == 3) continue;
      delete_committed(schema, i);
      insert(schema, sales_row(i));
    }
    // An aborted transaction's writes.
    run_ok("begin");
    for (int i = 600; i < 610; ++i) insert(schema, sales_row(i));
    run_ok("abort");
  }

  // Another session's open transaction with inserts, deletes and updates.
  void open_other_session(const std::string& schema) {
    test::as_session(ex(), other_, [&] {
      run_ok("begin");
      const uint64_t tx = *ex().session.current_tx;
      // New rows under ids the table holds already (the key index is not
      // unique), so the ends of the key order stay ours.
      for (int i = 300; i < 320; ++i) insert(schema, sales_row(i));
      for (int i = 21; i < 500; i += 50) delete_id(schema, i, tx, tx);
      for (int i = 33; i < 500; i += 50) {
        delete_id(schema, i, tx, tx);
        insert(schema, sales_row(i, 2));
      }
    });
  }

  void close_other_session() {
    test::as_session(ex(), other_, [&] { run_ok("abort"); });
  }

  void expect_same(const Case& c, const std::string& where) {
    const bool ordered = c.select.find("order by") != std::string::npos;
    ex().fast_paths_enabled = false;
    const std::string general = answer_text(run_one(ex(), c.select), !ordered);
    ex().fast_paths_enabled = true;
    const std::string fast = answer_text(run_one(ex(), c.select), !ordered);
    const std::optional<FastPath> took = fast_path_trace().answered;
    EXPECT_EQ(fast, general) << where << ": " << c.select;
    EXPECT_FALSE(general.starts_with("Error")) << where << ": " << c.select << " " << general;
    const std::optional<FastPath> want = c.path ? c.path : std::optional<FastPath>(FastPath::AggregateGeneral);
    if (c.any_path) {
      EXPECT_NE(took, FastPath::KeyIndexCount) << where << ": " << c.select;
      if (!c.select.ends_with("limit 0")) {
        EXPECT_NE(took, FastPath::KeyOrderScan) << where << ": " << c.select;
      }
    } else if (c.path || took) {
      EXPECT_TRUE(took == want || (!c.path && took == FastPath::AggregateGeneral))
          << where << ": " << c.select << " answered by " << (took ? static_cast<int>(*took) : -1);
    }
  }

  // The same select with every try_lock_pool of this thread busy: a fast
  // path reading pages must step aside without a trace, and the answer
  // stays the one of the general path with the pool free.
  void expect_declines_when_busy(const Case& c, const std::string& where) {
    const bool ordered = c.select.find("order by") != std::string::npos;
    ex().fast_paths_enabled = false;
    const std::string free = answer_text(run_one(ex(), c.select), !ordered);
    set_thread_io_fault_override(std::string(kFaultTryLockPool), 1);
    const std::string general = answer_text(run_one(ex(), c.select), !ordered);
    ex().fast_paths_enabled = true;
    const std::string fast = answer_text(run_one(ex(), c.select), !ordered);
    const std::optional<FastPath> took = fast_path_trace().answered;
    clear_thread_io_fault_override();
    EXPECT_EQ(fast, general) << where << ": " << c.select;
    EXPECT_FALSE(general.starts_with("Error")) << where << ": " << c.select << " " << general;
    // An index the general path cannot read now sends it to the heap: the
    // same rows (an order key that names no column leaves them in the order
    // they were read, so only plain aggregates are compared).
    if (c.select.find("group by") == std::string::npos && !ordered) {
      EXPECT_EQ(general, free) << where << ": " << c.select;
    }
    // A limit of 0 answers before any tree is read.
    const std::optional<FastPath> allowed =
        c.select.ends_with("limit 0") ? std::optional<FastPath>(FastPath::KeyOrderScan) : std::nullopt;
    EXPECT_TRUE(!took || took == FastPath::AggregateGeneral || took == allowed)
        << where << ": " << c.select << " answered by " << static_cast<int>(*took);
  }

  // Persisted and clean with no node in memory: the trees exist only on
  // their pages. The planner samples trees in memory, so statistics taken
  // first keep its choices those of the in-memory state.
  void drop_nodes(const std::string& schema) {
    run_ok("analyze " + schema);
    ASSERT_TRUE(flush_dirty_indexes(ex()));
    for (auto& [name, index] : ex().index_map.at(schema)) {
      ASSERT_TRUE(index.tree.page_backed) << name;
      ASSERT_TRUE(index.tree.dirty.empty()) << name;
      index.tree.nodes.clear();
    }
  }

  void expect_pages_only(const std::string& schema) {
    for (auto& [name, index] : ex().index_map.at(schema)) {
      EXPECT_TRUE(index.tree.page_backed && index.tree.dirty.empty() && index.tree.nodes.empty()) << name;
    }
  }

  // Deletes in transactions that change no tree (DELETE leaves the entries):
  // another session's open one, and, when `own`, ours.
  void delete_in_open_transactions(const std::string& schema, bool own) {
    test::as_session(ex(), other_, [&] {
      run_ok("begin");
      const uint64_t tx = *ex().session.current_tx;
      for (int i = 21; i < 500; i += 50) delete_id(schema, i, tx, tx);
    });
    if (!own) return;
    run_ok("begin");
    const uint64_t tx = *ex().session.current_tx;
    for (int i = 45; i < 500; i += 60) delete_id(schema, i, tx, tx);
  }

  test::ExecutorDb db_;
  SessionState other_;
};

const std::vector<Case>& sales_cases() {
  static const std::vector<Case> cases = {
      {"select Sales = count *", FastPath::KeyIndexCount},
      {"select Sales = count *\nfilter .city = New York", FastPath::EqualityCount},
      {"select Sales = count *\nfilter .ts >= 100", FastPath::TsRange},
      {"select Sales = sum total\nfilter .ts >= 100", FastPath::TsRange},
      {"select Sales = count *\nfilter .category = bb and .ts >= 100", FastPath::CategoryTsRange},
      {"select Sales = sum total\nfilter .ts >= 100 and .category = bb", FastPath::CategoryTsRange},
      {"select Sales = max ts, min ts\nfilter .category = bb", FastPath::EqualityPrefixBounds},
      {"select Sales = max price, min price", FastPath::OneFieldBounds},
      {"select Sales = max city, min city", FastPath::OneFieldBounds},
      {"select Sales = count *\nfilter .ts <= 0", FastPath::CoveringScan},
      {"select Sales = count *\nfilter .flag <= false", FastPath::CoveringScan},
      {"select Sales = count *\nfilter .ts >= 5 and .total = 1.5", FastPath::CoveringScan},
      {"select Sales = count *\nfilter .ts >= 5 and .price = 2", std::nullopt},
      {"select Sales = count *\nfilter .ts >= 5 and not .price = 2", std::nullopt},
      {"select Sales = count *\nfilter .city = New York and .city = Helsinki", FastPath::EqualityCount},
      {"select Sales = sum price\nfilter .price >= 1", FastPath::CoveringScan},
      {"select Sales = count *, sum total\nfilter .city = Montreal", FastPath::CoveringScan},
      {"select Sales = count * as n", std::nullopt},
      {"select Sales = tag, count *, sum total\nfilter .city = New York\ngroup by tag", FastPath::StreamedGroupBy},
      {"select Sales = tag, count *, sum total\nfilter .city = New York\ngroup by tag\norder by -tag", std::nullopt},
      {"select Sales = ts, count *\nfilter .ts >= 0\ngroup by ts\norder by -ts\nlimit 3", FastPath::StreamedGroupBy},
      {"select Sales = ts as t, count * as n, sum total\nfilter .ts >= 0\ngroup by ts\norder by ts\nlimit 4",
       FastPath::StreamedGroupBy},
      {"select Sales = city, sum total\nfilter .city >= A\ngroup by city", FastPath::StreamedGroupBy},
      {"select Sales = ts, sum ts, count *\nfilter .ts >= 0\ngroup by ts", FastPath::StreamedGroupBy},
      {"select Sales = price, sum price as s, sum price\nfilter .price >= 0\ngroup by price", FastPath::StreamedGroupBy},
      {"select Sales = flag, count *\nfilter .flag <= true\ngroup by flag\norder by flag", FastPath::StreamedGroupBy},
      {"select Sales = city, sum total\nfilter .city >= A and not .total = 1.5\ngroup by city", std::nullopt},
      {"select Sales = id, total\norder by -id\nlimit 3", FastPath::KeyOrderScan},
      {"select Sales = id, total\norder by id\nlimit 5", FastPath::KeyOrderScan},
      {"select Sales = id, city\nfilter .id >= 200\norder by -id\nlimit 4", FastPath::KeyOrderScan},
      {"select Sales = id, total\norder by -total\nlimit 3", std::nullopt},
      {"select Sales = id\nfilter .id >= 450\norder by id\nlimit 2", FastPath::KeyOrderScan},
      {"select Sales = id\nfilter .id >= 495\norder by id\nlimit 10", FastPath::KeyOrderScan},
      {"select Sales = id, city\norder by id\nlimit 0", FastPath::KeyOrderScan},
      {"select Sales = id\nfilter .id > 5 or .id < 2\norder by id\nlimit 3", std::nullopt},
      {"select Sales = total\norder by -id\nlimit 3", std::nullopt},
      {"select Sales = id\nfilter .city = Oslo\norder by id\nlimit 3", std::nullopt},
      {"select Sales = id\nfilter .id > 5 and .id < 9\norder by id\nlimit 3", std::nullopt},
  };
  return cases;
}

void create_sales(FastPathDifferentialTest& t, const std::string& name) {
  t.run_ok("create schema " + name +
           " =\n    id int64\n    category text\n    ts int64\n    total float64\n    price float64\n"
           "    city text\n    tag text\n    flag bool\nindex by id");
  for (const char* index : {"ts include total", "category, ts include total", "price", "city include total",
                            "city, tag include total", "flag"}) {
    t.run_ok("create index on " + name + " by " + index);
  }
}

TEST_F(FastPathDifferentialTest, FastPathsAnswerAsTheGeneralPath) {
  ex().result_cache_enabled = false;
  create_sales(*this, "Sales");
  fill("Sales", true);
  open_other_session("Sales");
  for (const Case& c : sales_cases()) expect_same(c, "committed");

  // Inside a transaction of our own with uncommitted writes.
  run_ok("begin");
  const uint64_t tx = *ex().session.current_tx;
  for (int i = 800; i < 812; ++i) insert("Sales", sales_row(i, 3));
  for (int i = 45; i < 500; i += 60) delete_id("Sales", i, tx, tx);
  for (const Case& c : sales_cases()) expect_same(c, "own transaction");
  run_ok("abort");
  close_other_session();
  test::expect_indexes_match_rows(ex());
}

TEST_F(FastPathDifferentialTest, TreesOnlyOnPagesAnswerFromTheirPages) {
  ex().result_cache_enabled = false;
  create_sales(*this, "Sales");
  fill("Sales", true);
  drop_nodes("Sales");
  delete_in_open_transactions("Sales", false);
  expect_pages_only("Sales");
  // Each path the in-memory table names answers from the pages.
  for (const Case& c : sales_cases()) expect_same(c, "pages only");

  run_ok("begin");
  const uint64_t tx = *ex().session.current_tx;
  for (int i = 45; i < 500; i += 60) delete_id("Sales", i, tx, tx);
  expect_pages_only("Sales");
  for (const Case& c : sales_cases()) expect_same(c, "pages only, own transaction");
  run_ok("abort");
  close_other_session();
  expect_pages_only("Sales");
}

TEST_F(FastPathDifferentialTest, BusyPoolMakesThePagedPathsDeclineToTheGeneralPath) {
  ex().result_cache_enabled = false;
  create_sales(*this, "Sales");
  fill("Sales", true);
  drop_nodes("Sales");
  delete_in_open_transactions("Sales", true);
  expect_pages_only("Sales");
  for (const Case& c : sales_cases()) expect_declines_when_busy(c, "busy pool");
  run_ok("abort");
  close_other_session();
}

TEST_F(FastPathDifferentialTest, DynamicAndFullTextFirstSchemasGiveTheSameAnswers) {
  ex().result_cache_enabled = false;
  // A dynamic copy: made by its first insert, so no field has a declared kind.
  fill("Sales", false);
  for (const char* index : {"id", "ts include total", "category, ts include total", "price", "city include total",
                            "city, tag include total", "flag"}) {
    run_ok(std::string("create index on Sales by ") + index);
  }
  for (Case c : sales_cases()) {
    // A limit of 0 answers before any index is looked at.
    const bool limit0 = c.select.ends_with("limit 0");
    if (c.path != FastPath::KeyIndexCount && !limit0) c.path = std::nullopt;
    expect_same(c, "dynamic");
  }
}

TEST_F(FastPathDifferentialTest, FullTextFirstIndexIsNoKeyIndex) {
  ex().result_cache_enabled = false;
  run_ok("create schema Sales =\n    id int64\n    category text\n    ts int64\n    total float64\n"
         "    price float64\n    city text\n    tag text\n    flag bool");
  run_ok("create fts index on Sales by city");
  for (const char* index : {"id", "ts include total", "price"}) run_ok(std::string("create index on Sales by ") + index);
  fill("Sales", false);
  for (Case c : sales_cases()) {
    // Its first index is the key index: neither the key count nor the
    // key order may be read from term entries.
    c.any_path = true;
    expect_same(c, "full-text first");
  }
}

TEST_F(FastPathDifferentialTest, DescendingKeyTiesKeepTreeOrder) {
  ex().result_cache_enabled = false;
  run_ok("create schema Ties =\n    k int64\n    v int64\nindex by k");
  int v = 0;
  for (int k : {1, 2, 3, 3, 2, 3, 1, 3, 2}) insert("Ties", {{"k", Value::int64(k)}, {"v", Value::int64(v++)}});
  for (const char* select : {"select Ties = k, v\norder by -k\nlimit 2", "select Ties = k, v\norder by -k\nlimit 5",
                             "select Ties = k, v\norder by k\nlimit 4", "select Ties = *\norder by -k\nlimit 3"}) {
    expect_same({select, FastPath::KeyOrderScan}, "ties");
  }
  // Read from pages, the general path orders equal keys its own way: an
  // answer holding or cutting a run of them is left to it.
  drop_nodes("Ties");
  for (const char* select : {"select Ties = k, v\norder by -k\nlimit 2", "select Ties = k, v\norder by k\nlimit 4",
                             "select Ties = *\norder by -k\nlimit 3"}) {
    expect_same({select, std::nullopt}, "ties on pages");
  }
  // Keys alone at the ends answer from the pages.
  run_ok("create schema Ends =\n    k int64\n    v int64\nindex by k");
  for (int k : {0, 2, 2, 9}) insert("Ends", {{"k", Value::int64(k)}, {"v", Value::int64(v++)}});
  drop_nodes("Ends");
  for (const char* select : {"select Ends = k, v\norder by k\nlimit 1", "select Ends = k, v\norder by -k\nlimit 1"}) {
    expect_same({select, FastPath::KeyOrderScan}, "lone keys on pages");
  }
}

}  // namespace
}  // namespace zok
