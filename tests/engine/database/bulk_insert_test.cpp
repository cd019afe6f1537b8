// Bulk loads through insert_rows over a real file: chunking, a failing
// chunk, deferred secondary indexes outside and inside a session
// transaction, two sessions, and SIGKILL in a child during and after a
// load. After every case the indexes match the rows in memory and after a
// reopen.
#include "engine/access/heap_walk.h"
#include "engine/database/database.h"
#include "engine/executor/bulk_insert.h"
#include "engine/executor/executor_fixture.h"
#include "engine/executor/index_log.h"
#include "engine/executor/insert.h"
#include "fault/fault.h"
#include "index/persist.h"
#include "index/vector_index.h"
#include "platform/file.h"
#include "storage/data_file.h"
#include "support/child_process.h"
#include "support/index_oracle.h"
#include "support/row_of.h"
#include "types/key.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace zok::test {
namespace {

using Answers = std::vector<std::string>;

// A key, a plain secondary, a covering secondary and a full-text index.
constexpr std::string_view kT =
    "create schema T =\n    id int64\n    a text\n    c int64\n    body text\nindex by id\n"
    "create index T by a\ncreate index T by c include a\ncreate fts index T by body";
const Answers kTAnswers{"Affected 1", "Affected 1", "Affected 1", "Affected 1"};

struct BulkDb {
  TempDir dir;
  std::string path = dir.file("db.zok");
  std::unique_ptr<Executor> ex;

  BulkDb() { open(); }
  void open() {
    auto opened = open_executor(path, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    ex = std::move(*opened);
  }
  void close() {
    if (!ex) return;
    close_executor(*ex);
    ex.reset();
  }
  void reopen() {
    close();
    open();
  }
  Answers run(std::string_view script) { return describe_all(run_script(*ex, script)); }
  std::size_t rows(const std::string& schema) {
    const TableSchema* s = find_schema(*ex, schema);
    EXPECT_TRUE(s) << schema;
    return s ? heap_row_ids(*ex->tx_manager, s->first_data_page, kNoTransaction).size() : 0;
  }
  const BTree& tree(const std::string& schema, const std::string& index) {
    return ex->index_map.at(schema).at(index).tree;
  }
  std::size_t found(const std::string& schema, const std::string& index, const Value& key) {
    return lookup_row_ids(tree(schema, index), encode_key(key)).size();
  }
  std::size_t entries(const std::string& schema, const std::string& index) {
    return all_entries(tree(schema, index)).size();
  }
};

Row t_row(int64_t i) {
  return row_of({{"id", Value::int64(i)},
                 {"a", Value::text(fmt::format("a{}", i))},
                 {"c", Value::int64(i % 7)},
                 {"body", Value::text(fmt::format("w{} all", i % 3))}});
}

std::vector<Row> t_rows(int64_t from, int64_t count) {
  std::vector<Row> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int64_t i = from; i < from + count; ++i) out.push_back(t_row(i));
  return out;
}

// The format version in the file's header, read from the file itself.
uint16_t stored_version(const std::string& path) {
  auto file = File::open(path, OpenMode::ReadOnly);
  EXPECT_TRUE(file);
  if (!file) return 0;
  char bytes[2] = {};
  EXPECT_TRUE(file->read_at(kHeaderVersionOffset, bytes, 2));
  uint16_t v = 0;
  std::memcpy(&v, bytes, 2);
  return v;
}

// Every row of ids [0, n) is found through every index of T.
void expect_t_indexes_find(BulkDb& db, int64_t n) {
  EXPECT_EQ(db.entries("T", "idx_t_id"), static_cast<std::size_t>(n));
  EXPECT_EQ(db.entries("T", "idx_t_a"), static_cast<std::size_t>(n));
  EXPECT_EQ(db.entries("T", "idx_t_c"), static_cast<std::size_t>(n));
  for (int64_t i : {int64_t{0}, n / 2, n - 1}) {
    EXPECT_EQ(db.found("T", "idx_t_id", Value::int64(i)), 1u) << i;
    EXPECT_EQ(db.found("T", "idx_t_a", Value::text(fmt::format("a{}", i))), 1u) << i;
  }
  std::size_t all_term = lookup_row_ids(db.tree("T", "fts_t_body"), Bytes("all")).size();
  EXPECT_EQ(all_term, static_cast<std::size_t>(n));
}

void expect_sound_now_and_after_reopen(BulkDb& db) {
  {
    SCOPED_TRACE("in memory");
    expect_indexes_match_rows(*db.ex);
  }
  db.reopen();
  SCOPED_TRACE("after reopen");
  expect_indexes_match_rows(*db.ex);
}

void expect_no_deferral_left(Executor& ex) {
  EXPECT_TRUE(ex.deferred_schemas.empty());
  EXPECT_TRUE(ex.pending_keys.empty());
  for (const auto& [txid, log] : ex.index_logs) {
    EXPECT_TRUE(log.deferred_schemas.empty()) << txid;
    EXPECT_TRUE(log.pending_keys.empty()) << txid;
  }
}

struct ObserverReset {
  ~ObserverReset() { set_bulk_chunk_observer(nullptr); }
};

TEST(BulkChunks, NoInsertBatchCallTakesMoreThan16384Rows) {
  struct Case {
    int64_t rows;
    std::vector<std::size_t> calls;
  };
  const Case cases[] = {{0, {0}}, {16384, {16384}}, {16385, {16384, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    BulkDb db;
    ASSERT_EQ(db.run("create schema T =\n    id int64\n    a text\nindex by id\ncreate index T by a"),
              (Answers{"Affected 1", "Affected 1"}));
    std::vector<std::size_t> calls;
    ObserverReset reset;
    set_bulk_chunk_observer([&](std::size_t, std::size_t n) { calls.push_back(n); });
    std::vector<Row> rows;
    for (int64_t i = 0; i < c.rows; ++i) rows.push_back(row_of({{"id", Value::int64(i)}, {"a", Value::text("x")}}));
    EXPECT_EQ(describe(insert_rows(*db.ex, "T", std::move(rows), false)), fmt::format("Affected {}", c.rows));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(db.rows("T"), static_cast<std::size_t>(c.rows));
    EXPECT_FALSE(db.ex->bulk_mode);
    expect_sound_now_and_after_reopen(db);
  }
}

// The second of three chunks holds a field name the record format cannot
// hold: its refusal ends the load, the first chunk stays, the third is
// never written, and bulk_mode is what it was, with or without a deferral.
void failing_chunk_ends_the_load(bool defer, bool bulk_before) {
  BulkDb db;
  ASSERT_EQ(db.run(kT), kTAnswers);
  std::vector<Row> rows = t_rows(0, 2 * 16384 + 10);
  const std::string long_name(70000, 'f');
  rows[16384 + 5].emplace(long_name, Value::int64(1));
  db.ex->bulk_mode = bulk_before;
  EXPECT_EQ(describe(insert_rows(*db.ex, "T", std::move(rows), defer)),
            "Error \"" + unencodable_value_message(long_name) + "\"");
  EXPECT_EQ(db.ex->bulk_mode, bulk_before);
  db.ex->bulk_mode = false;
  EXPECT_EQ(db.rows("T"), 16384u);
  EXPECT_EQ(db.found("T", "idx_t_id", Value::int64(16383)), 1u);
  EXPECT_EQ(db.found("T", "idx_t_id", Value::int64(16384)), 0u);
  EXPECT_EQ(db.found("T", "idx_t_id", Value::int64(2 * 16384 + 1)), 0u);
  expect_t_indexes_find(db, 16384);
  expect_no_deferral_left(*db.ex);
  EXPECT_EQ(stored_version(db.path), kFormatVersion);
  expect_sound_now_and_after_reopen(db);
  expect_t_indexes_find(db, 16384);
}

TEST(BulkChunks, AFailingChunkEndsTheLoadWithItsAnswer) { failing_chunk_ends_the_load(false, false); }

TEST(BulkChunks, AFailingChunkEndsADeferredLoadInBulkModeWithItsAnswer) { failing_chunk_ends_the_load(true, true); }

// A chunk whose commit fails after its rows and pending entries were made
// (the log refuses its first index image): its rows and its entries go, the
// deferred trees end with exactly the first chunk's rows.
TEST(BulkChunks, AChunkFailingAtItsCommitTakesItsDeferredEntriesBack) {
  BulkDb db;
  ASSERT_EQ(db.run(kT), kTAnswers);
  // Sync mode 0 persists at every own commit, so chunk 1's commit writes
  // index images and its first one can be refused.
  db.ex->tx_manager->sync_mode.store(static_cast<uint8_t>(SyncMode::FlushAndSync));
  const std::string wal = db.ex->tx_manager->wal_path();
  ObserverReset reset;
  set_bulk_chunk_observer([&](std::size_t chunk, std::size_t) {
    if (chunk == 1) {
      set_thread_crash_pause(std::string(kFaultPersistIndexPage), 1,
                             [wal] { arm_file_faults(wal, FileFaultPlan{.fail_write_at = 1}); });
    }
  });
  const StatementResult r = insert_rows(*db.ex, "T", t_rows(0, 16384 + 100), true);
  clear_thread_crash_pause();
  disarm_file_faults(wal);
  EXPECT_NE(error_of(r).find("os error 5"), std::string::npos) << error_of(r);
  EXPECT_EQ(db.rows("T"), 16384u);
  expect_no_deferral_left(*db.ex);
  expect_t_indexes_find(db, 16384);
  EXPECT_EQ(db.found("T", "idx_t_a", Value::text("a16390")), 0u);
  expect_sound_now_and_after_reopen(db);
  expect_t_indexes_find(db, 16384);
}

// Outside a transaction the load marks the file for a rebuild before its
// first chunk commits and clears the mark once the rebuilt trees are
// durable; rows written before the load stay in every index.
TEST(DeferredLoad, OutsideATransactionEveryIndexHoldsOldAndNewRows) {
  BulkDb db;
  ASSERT_EQ(db.run(kT), kTAnswers);
  ASSERT_EQ(describe(insert_rows(*db.ex, "T", t_rows(0, 1000), false)), "Affected 1000");
  ASSERT_EQ(db.run("insert T =\n    id = 1000\n    a = a1000\n    c = 6\n    body = w1 all"), (Answers{"Affected 1"}));
  std::vector<uint16_t> versions;
  ObserverReset reset;
  set_bulk_chunk_observer([&](std::size_t, std::size_t) { versions.push_back(stored_version(db.path)); });
  EXPECT_EQ(describe(insert_rows(*db.ex, "T", t_rows(1001, 16384 + 99), true)), "Affected 16483");
  EXPECT_EQ(versions, (std::vector<uint16_t>{kOldestFormatVersion, kOldestFormatVersion}));
  EXPECT_EQ(stored_version(db.path), kFormatVersion);
  expect_no_deferral_left(*db.ex);
  EXPECT_TRUE(db.ex->index_logs.empty());
  expect_t_indexes_find(db, 1001 + 16384 + 99);
  EXPECT_EQ(db.ex->covering_cache.at("T").at("idx_t_c").size(), 1001u + 16384u + 99u);
  expect_sound_now_and_after_reopen(db);
  expect_t_indexes_find(db, 1001 + 16384 + 99);
}

// An empty load with a deferral rebuilds the secondaries from the rows.
TEST(DeferredLoad, AnEmptyLoadKeepsEveryRowIndexed) {
  BulkDb db;
  ASSERT_EQ(db.run(kT), kTAnswers);
  ASSERT_EQ(describe(insert_rows(*db.ex, "T", t_rows(0, 300), false)), "Affected 300");
  EXPECT_EQ(describe(insert_rows(*db.ex, "T", {}, true)), "Affected 0");
  expect_no_deferral_left(*db.ex);
  expect_t_indexes_find(db, 300);
  expect_sound_now_and_after_reopen(db);
}

TEST(DeferredLoad, InsideATransactionTheSecondariesWaitForCommit) {
  BulkDb db;
  ASSERT_EQ(db.run(kT), kTAnswers);
  ASSERT_EQ(describe(insert_rows(*db.ex, "T", t_rows(0, 100), false)), "Affected 100");
  ASSERT_EQ(db.run("begin"), (Answers{"Ok \"begin\""}));
  ObserverReset reset;
  set_bulk_chunk_observer([&](std::size_t, std::size_t) { EXPECT_EQ(stored_version(db.path), kFormatVersion); });
  EXPECT_EQ(describe(insert_rows(*db.ex, "T", t_rows(100, 200), true)), "Affected 200");
  // The key index finds the new rows, the deferred ones do not yet.
  EXPECT_EQ(db.found("T", "idx_t_id", Value::int64(150)), 1u);
  EXPECT_EQ(db.found("T", "idx_t_a", Value::text("a150")), 0u);
  EXPECT_EQ(db.found("T", "idx_t_a", Value::text("a50")), 1u);
  EXPECT_TRUE(db.ex->deferred_schemas.empty());
  const IndexLog* log = index_log_of(*db.ex, *db.ex->session.current_tx);
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->deferred_schemas.contains("T"));
  EXPECT_TRUE(log->rebuild_at_commit.contains("T"));
  EXPECT_EQ(log->pending_keys.at("T").at("idx_t_a").size(), 200u);
  EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
  expect_no_deferral_left(*db.ex);
  expect_t_indexes_find(db, 300);
  expect_sound_now_and_after_reopen(db);
  expect_t_indexes_find(db, 300);
}

// The deferral is the deferring transaction's: another session's rows are
// indexed at once, and the deferring session's ABORT drops only its own.
TEST(DeferredLoad, AnAbortDropsOnlyTheDeferringTransactionsRows) {
  BulkDb db;
  ASSERT_EQ(db.run(kT), kTAnswers);
  ASSERT_EQ(describe(insert_rows(*db.ex, "T", t_rows(0, 50), false)), "Affected 50");
  ASSERT_EQ(db.run("begin"), (Answers{"Ok \"begin\""}));
  EXPECT_EQ(describe(insert_rows(*db.ex, "T", t_rows(1000, 80), true)), "Affected 80");
  SessionState b;
  as_session(*db.ex, b, [&] {
    EXPECT_EQ(db.run("insert T =\n    id = 60\n    a = a60\n    c = 4\n    body = w0 all"), (Answers{"Affected 1"}));
    EXPECT_EQ(db.run("begin"), (Answers{"Ok \"begin\""}));
    EXPECT_EQ(describe(insert_rows(*db.ex, "T", t_rows(61, 20), false)), "Affected 20");
    EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
  });
  EXPECT_EQ(db.found("T", "idx_t_a", Value::text("a60")), 1u);
  EXPECT_EQ(db.found("T", "idx_t_a", Value::text("a70")), 1u);
  EXPECT_EQ(db.run("abort"), (Answers{"Ok \"abort\""}));
  expect_no_deferral_left(*db.ex);
  EXPECT_EQ(db.rows("T"), 71u);
  EXPECT_EQ(db.found("T", "idx_t_a", Value::text("a1000")), 0u);
  EXPECT_EQ(db.found("T", "idx_t_id", Value::int64(1000)), 0u);
  EXPECT_EQ(db.entries("T", "idx_t_a"), 71u);
  EXPECT_EQ(db.found("T", "idx_t_a", Value::text("a60")), 1u);
  EXPECT_EQ(db.found("T", "idx_t_c", Value::int64(4)), 10u);  // ids 4, 11, ..., 46, 60, 67, 74
  expect_sound_now_and_after_reopen(db);
  EXPECT_EQ(db.rows("T"), 71u);
}

// A later write of the deferring transaction to the schema first ends the
// deferral: its unique check sees the deferred rows.
TEST(DeferredLoad, AnotherWriteOfTheDeferringTransactionSeesEveryEntry) {
  BulkDb db;
  ASSERT_EQ(db.run("create schema U =\n    id int64\n    a text\nindex by id\ncreate unique index U by a"),
            (Answers{"Affected 1", "Affected 1"}));
  ASSERT_EQ(db.run("begin"), (Answers{"Ok \"begin\""}));
  std::vector<Row> rows;
  for (int64_t i = 0; i < 40; ++i) {
    rows.push_back(row_of({{"id", Value::int64(i)}, {"a", Value::text(fmt::format("a{}", i))}}));
  }
  EXPECT_EQ(describe(insert_rows(*db.ex, "U", std::move(rows), true)), "Affected 40");
  EXPECT_EQ(db.found("U", "idx_u_a", Value::text("a7")), 0u);
  EXPECT_EQ(db.run("insert U =\n    id = 100\n    a = a7"), (Answers{"Error \"нарушено unique-ограничение поля 'a'\""}));
  const IndexLog* log = index_log_of(*db.ex, *db.ex->session.current_tx);
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->deferred_schemas.contains("U"));
  EXPECT_FALSE(log->rebuild_at_commit.contains("U"));
  EXPECT_EQ(db.found("U", "idx_u_a", Value::text("a7")), 1u);
  EXPECT_EQ(db.run("insert U =\n    id = 101\n    a = b1"), (Answers{"Affected 1"}));
  EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
  expect_no_deferral_left(*db.ex);
  EXPECT_EQ(db.entries("U", "idx_u_a"), 41u);
  expect_sound_now_and_after_reopen(db);
}

// The rebuild at COMMIT is part of the transaction: a COMMIT whose
// persistence fails takes the rebuilt entries back with the rows.
TEST(DeferredLoad, ACommitFailingAfterTheRebuildLeavesNothingOfTheLoad) {
  BulkDb db;
  ASSERT_EQ(db.run(kT), kTAnswers);
  ASSERT_EQ(describe(insert_rows(*db.ex, "T", t_rows(0, 40), false)), "Affected 40");
  ASSERT_EQ(db.run("begin"), (Answers{"Ok \"begin\""}));
  EXPECT_EQ(describe(insert_rows(*db.ex, "T", t_rows(40, 60), true)), "Affected 60");
  const std::string wal = db.ex->tx_manager->wal_path();
  set_thread_crash_pause(std::string(kFaultPersistIndexPage), 1,
                         [wal] { arm_file_faults(wal, FileFaultPlan{.fail_write_at = 1}); });
  const auto answer = db.run("commit");
  clear_thread_crash_pause();
  disarm_file_faults(wal);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_NE(answer[0].find("os error 5"), std::string::npos) << answer[0];
  EXPECT_FALSE(db.ex->session.current_tx);
  expect_no_deferral_left(*db.ex);
  EXPECT_EQ(db.rows("T"), 40u);
  expect_t_indexes_find(db, 40);
  EXPECT_EQ(db.found("T", "idx_t_a", Value::text("a50")), 0u);
  expect_sound_now_and_after_reopen(db);
  expect_t_indexes_find(db, 40);
}

// A deferral ended inside the transaction puts its entries into the shared
// trees; another session's persistence meanwhile writes none of them, and
// the ABORT takes them out again.
TEST(DeferredLoad, AnotherSessionsPersistenceWritesNoEntryOfAnEndedDeferral) {
  BulkDb db;
  ASSERT_EQ(db.run(kT), kTAnswers);
  ASSERT_EQ(db.run("begin"), (Answers{"Ok \"begin\""}));
  EXPECT_EQ(describe(insert_rows(*db.ex, "T", t_rows(0, 50), true)), "Affected 50");
  ASSERT_EQ(db.run("insert T =\n    id = 50\n    a = a50\n    c = 1\n    body = w2 all"), (Answers{"Affected 1"}));
  EXPECT_EQ(db.found("T", "idx_t_a", Value::text("a10")), 1u);
  SessionState b;
  as_session(*db.ex, b, [&] {
    EXPECT_EQ(db.run("begin\ninsert T =\n    id = 100\n    a = a100\n    c = 2\n    body = w1 all\ncommit"),
              (Answers{"Ok \"begin\"", "Affected 1", "Ok \"commit\""}));
  });
  // What the pages hold for the deferred index: only the committed row.
  {
    const TableSchema& t = db.ex->committed_catalog.at("T");
    uint32_t root = 0;
    for (const IndexDef& d : t.indexes) {
      if (d.name == "idx_t_a") root = d.root_page;
    }
    ASSERT_NE(root, 0u);
    BTree loaded;
    {
      auto pool = db.ex->tx_manager->lock_pool();
      loaded = load_btree(*pool, root);
    }
    std::vector<std::string> problems;
    const auto entries = oracle_detail::tree_entries(*db.ex, loaded, "idx_t_a", problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(entries.size(), 1u);
  }
  EXPECT_EQ(db.run("abort"), (Answers{"Ok \"abort\""}));
  EXPECT_EQ(db.rows("T"), 1u);
  EXPECT_EQ(db.entries("T", "idx_t_a"), 1u);
  EXPECT_EQ(db.entries("T", "idx_t_id"), 1u);
  expect_sound_now_and_after_reopen(db);
  EXPECT_EQ(db.entries("T", "idx_t_a"), 1u);
}

std::vector<float> spread(int64_t i) {
  return {static_cast<float>(i), static_cast<float>(i % 5), 1.0f, static_cast<float>(i * i % 11)};
}

// The key index is the first definition even over two fields: it is kept
// row by row and every other index is rebuilt; a vector index takes each
// row as it is written. Outside and inside a transaction.
TEST(DeferredLoad, ACompositeFirstIndexAndAVectorIndexEndWithEveryRow) {
  for (const bool in_tx : {false, true}) {
    SCOPED_TRACE(in_tx ? "inside begin" : "no transaction");
    BulkDb db;
    ASSERT_EQ(db.run("create schema V =\n    a int64\n    b int64\n    c int64\n    emb vector\n"
                     "create index V by a, b\ncreate index V by c\ncreate index V by emb vector [4] metric l2"),
              (Answers{"Affected 1", "Affected 1", "Affected 1", "Affected 1"}));
    ASSERT_EQ(db.ex->committed_catalog.at("V").indexes.at(0).fields, (std::vector<std::string>{"a", "b"}));
    const std::string key_index = db.ex->committed_catalog.at("V").indexes.at(0).name;
    const std::string by_c = db.ex->committed_catalog.at("V").indexes.at(1).name;
    auto v_rows = [](int64_t from, int64_t n) {
      std::vector<Row> out;
      for (int64_t i = from; i < from + n; ++i) {
        out.push_back(row_of({{"a", Value::int64(i / 10)},
                              {"b", Value::int64(i % 10)},
                              {"c", Value::int64(i)},
                              {"emb", Value::vector(spread(i))}}));
      }
      return out;
    };
    ASSERT_EQ(describe(insert_rows(*db.ex, "V", v_rows(0, 30), false)), "Affected 30");
    if (in_tx) {
      ASSERT_EQ(db.run("begin"), (Answers{"Ok \"begin\""}));
    }
    EXPECT_EQ(describe(insert_rows(*db.ex, "V", v_rows(30, 70), true)), "Affected 70");
    EXPECT_EQ(describe(insert_rows(*db.ex, "V", {}, true)), "Affected 0");
    EXPECT_EQ(db.entries("V", key_index), 100u);
    EXPECT_EQ(db.ex->vector_indexes.at("V").at("emb").vectors.size(), 100u);
    if (in_tx) {
      EXPECT_EQ(db.entries("V", by_c), 30u);
      EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
    }
    expect_no_deferral_left(*db.ex);
    EXPECT_EQ(db.entries("V", by_c), 100u);
    EXPECT_EQ(db.found("V", by_c, Value::int64(77)), 1u);
    const auto query = spread(77);
    const auto nearest = search_vector_index(db.ex->vector_indexes.at("V").at("emb"), query, 1);
    ASSERT_EQ(nearest.size(), 1u);
    EXPECT_EQ(lookup_row_ids(db.tree("V", by_c), encode_key(Value::int64(77))).front(), nearest.front().row);
    expect_sound_now_and_after_reopen(db);
    EXPECT_EQ(db.entries("V", by_c), 100u);
    EXPECT_EQ(db.ex->vector_indexes.at("V").at("emb").vectors.size(), 100u);
  }
}

// SIGKILL while a deferred load is between chunks (chunks 1 and 2
// committed, the deferred trees on disk as before the load), and after the
// load returned: the reopen finds every committed row through every index.
void sigkill_deferred_load(bool after_return, int64_t load_rows, int64_t rows_kept) {
  BulkDb db;
  ASSERT_EQ(db.run(kT), kTAnswers);
  ASSERT_EQ(describe(insert_rows(*db.ex, "T", t_rows(0, 200), false)), "Affected 200");
  db.close();
  const std::string path = db.path;
  const KillOutcome out = kill_where_paused([&] {
    auto ex = open_executor(path, std::nullopt);
    if (!ex) std::_Exit(3);
    set_bulk_chunk_observer([&](std::size_t chunk, std::size_t) {
      if (!after_return && chunk == 2) {
        pause_for_kill();
      }
    });
    (void)insert_rows(**ex, "T", t_rows(200, load_rows), true);
    if (after_return) pause_for_kill();
    std::_Exit(4);
  });
  ASSERT_TRUE(out.killed_at_pause) << out.ended.exit_code;
  db.open();
  EXPECT_EQ(db.rows("T"), static_cast<std::size_t>(200 + rows_kept));
  expect_t_indexes_find(db, 200 + rows_kept);
  expect_sound_now_and_after_reopen(db);
  EXPECT_EQ(stored_version(db.path), kFormatVersion);
}

TEST(DeferredLoad, ASigkillBeforeChunk3LosesNoIndexEntry) { sigkill_deferred_load(false, 2 * 16384 + 50, 2 * 16384); }

TEST(DeferredLoad, ASigkillAfterTheLoadReturnedLosesNoIndexEntry) { sigkill_deferred_load(true, 500, 500); }

// A load that keeps its indexes commits each chunk without writing its
// trees and writes them once at its end. A crash at any step leaves whole
// committed chunks, and the open rebuilds what the trees on disk lack.
enum class LoadEnding { KillBeforeChunk3, CrashInChunk2Log, CrashAtTheFinalIndexWrite, KillAfterReturn };

constexpr int64_t kRowsBeforeLoad = 200;
constexpr int64_t kLoadRows = 2 * 16384 + 50;

void crash_kept_index_load(LoadEnding ending, int64_t rows_after) {
  BulkDb db;
  ASSERT_EQ(db.run(kT), kTAnswers);
  ASSERT_EQ(describe(insert_rows(*db.ex, "T", t_rows(0, kRowsBeforeLoad), false)), "Affected 200");
  db.close();
  const std::string path = db.path;
  auto load = [&] {
    auto ex = open_executor(path, std::nullopt);
    if (!ex) std::_Exit(3);
    set_bulk_chunk_observer([&](std::size_t chunk, std::size_t) {
      if (chunk == 2 && ending == LoadEnding::KillBeforeChunk3) pause_for_kill();
      if (chunk == 1 && ending == LoadEnding::CrashInChunk2Log) {
        set_thread_crash_override(std::string(kFaultWalAppend), 3);
      }
    });
    if (ending == LoadEnding::CrashAtTheFinalIndexWrite) {
      set_thread_crash_override(std::string(kFaultPersistIndexPage), 1);
    }
    const StatementResult r = insert_rows(**ex, "T", t_rows(kRowsBeforeLoad, kLoadRows), false);
    if (describe(r) != fmt::format("Affected {}", kLoadRows)) std::_Exit(4);
    if (ending == LoadEnding::KillAfterReturn) pause_for_kill();
    std::_Exit(5);
  };
  if (ending == LoadEnding::KillBeforeChunk3 || ending == LoadEnding::KillAfterReturn) {
    const KillOutcome out = kill_where_paused(load);
    ASSERT_TRUE(out.killed_at_pause) << out.ended.exit_code;
  } else {
    const ChildOutcome out = run_in_child(load);
    EXPECT_TRUE(out.signaled) << out.exit_code << " " << out.stderr_text;
    EXPECT_NE(out.stderr_text.find("ZOK_CRASH:"), std::string::npos) << out.stderr_text;
  }
  db.open();
  EXPECT_EQ(db.rows("T"), static_cast<std::size_t>(rows_after));
  expect_t_indexes_find(db, rows_after);
  expect_sound_now_and_after_reopen(db);
  expect_t_indexes_find(db, rows_after);
  EXPECT_EQ(stored_version(db.path), kFormatVersion);
}

// One test per ending, so that they run side by side.
TEST(KeptIndexLoad, ASigkillBeforeChunk3LeavesTheTwoCommittedChunksIndexed) {
  crash_kept_index_load(LoadEnding::KillBeforeChunk3, kRowsBeforeLoad + 2 * 16384);
}

TEST(KeptIndexLoad, ACrashAmidChunk2sLogRecordsLeavesChunk1Indexed) {
  crash_kept_index_load(LoadEnding::CrashInChunk2Log, kRowsBeforeLoad + 16384);
}

TEST(KeptIndexLoad, ACrashAtTheLoadsIndexWriteLeavesEveryRowIndexed) {
  crash_kept_index_load(LoadEnding::CrashAtTheFinalIndexWrite, kRowsBeforeLoad + kLoadRows);
}

TEST(KeptIndexLoad, ASigkillAfterTheLoadReturnedLeavesEveryRowIndexed) {
  crash_kept_index_load(LoadEnding::KillAfterReturn, kRowsBeforeLoad + kLoadRows);
}

// The chunks' own commits write no tree: the load's index images go to the
// log once, at its end.
TEST(KeptIndexLoad, TheTreesAreWrittenOnceAfterTheLastChunk) {
  BulkDb db;
  ASSERT_EQ(db.run(kT), kTAnswers);
  // Counted, never reached.
  set_thread_crash_override(std::string(kFaultPersistIndexPage), uint64_t{1} << 40);
  const uint64_t before = thread_crash_hits(kFaultPersistIndexPage);
  std::vector<uint64_t> at_chunk_start;
  ObserverReset reset;
  set_bulk_chunk_observer(
      [&](std::size_t, std::size_t) { at_chunk_start.push_back(thread_crash_hits(kFaultPersistIndexPage) - before); });
  EXPECT_EQ(describe(insert_rows(*db.ex, "T", t_rows(0, 3 * 16384), false)), "Affected 49152");
  const uint64_t written = thread_crash_hits(kFaultPersistIndexPage) - before;
  clear_thread_crash_override();
  EXPECT_EQ(at_chunk_start, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_GT(written, 0u);
  EXPECT_TRUE(db.ex->dirty_indexes.empty());
  expect_t_indexes_find(db, 3 * 16384);
  expect_sound_now_and_after_reopen(db);
  expect_t_indexes_find(db, 3 * 16384);
}

}  // namespace
}  // namespace zok::test
