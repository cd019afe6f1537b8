// Definitions beside other sessions' transactions, and definitions whose own
// commit fails: names stay taken while anyone holds them, index builds see
// what others committed, and a failed definition leaves nothing behind.
#include "engine/executor/index_log.h"
#include "engine/executor/ddl.h"

#include "engine/executor/script.h"
#include "index/vann.h"
#include "platform/file.h"
#include "session_util.h"
#include "support/executor_db.h"
#include "support/index_oracle.h"
#include "support/row_of.h"
#include "types/key.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zok {
namespace {

using test::affected_one;
using test::as_session;
using test::begin_session_tx;
using test::error_of;
using test::ExecutorDb;
using test::row_of;
using test::run_one;
using test::write_rows;
using test::write_rows_in;

constexpr std::string_view kOtherTx =
    "create index: нельзя при открытой транзакции другой сессии (сначала commit или abort)";

// B commits S after A's transaction has begun, so A's own catalog never shows the schema, yet the
// name is taken. A single marker entry is put into the key tree of S as a witness: had the refused
// create registered a new tree under the same name, the entry would be gone.
TEST(TakenNames, ASchemaAnotherSessionCommittedAfterBeginCannotBeCreatedAgain) {
  ExecutorDb db;
  Executor& ex = db.ex();
  SessionState b;
  begin_session_tx(ex);  // A
  as_session(ex, b, [&] {
    ASSERT_TRUE(affected_one(run_one(ex, "create schema S =\n    id int64\nindex by id")));
    ASSERT_TRUE(btree_insert(ex.index_map["S"]["idx_s_id"].tree, encode_key(Value::int64(1)), 9, 0, ""));
  });
  EXPECT_FALSE(find_schema(ex, "S"));  // A's catalog predates it
  // The line above shows that A's catalog has no S, so this refusal has to come from state outside
  // the catalog A reads. A check made through find_schema alone would let the second create
  // through.
  EXPECT_EQ(error_of(run_one(ex, "create schema S")), "схема 'S' уже существует");
  EXPECT_EQ(all_entries(ex.index_map["S"]["idx_s_id"].tree).size(), 1u);
  // The marker entry names no row: take it out before the rows are checked.
  ASSERT_TRUE(btree_delete(ex.index_map["S"]["idx_s_id"].tree, encode_key(Value::int64(1)), 9, 0));
  test::expect_indexes_match_rows(ex);
}

// The mirror case: S exists only in A's uncommitted catalog, and B, with no transaction of its
// own, asks for the same name. Trees in index_map are shared by the sessions even while the
// definition is not, so a second create could overwrite the tree A is working on.
TEST(TakenNames, ASchemaAnOpenTransactionMadeCannotBeCreatedOutsideIt) {
  ExecutorDb db;
  Executor& ex = db.ex();
  SessionState b;
  begin_session_tx(ex);  // A
  ASSERT_TRUE(affected_one(run_one(ex, "create schema S =\n    id int64\nindex by id")));
  ASSERT_TRUE(btree_insert(ex.index_map["S"]["idx_s_id"].tree, encode_key(Value::int64(1)), 9, 0, ""));
  as_session(ex, b, [&] {
    EXPECT_FALSE(find_schema(ex, "S"));
    EXPECT_EQ(error_of(run_one(ex, "create schema S")), "схема 'S' уже существует");
  });
  EXPECT_EQ(all_entries(ex.index_map["S"]["idx_s_id"].tree).size(), 1u);
  // The create that B tried declares no fields, so a count of one shows that A still has its own
  // definition and not B's.
  EXPECT_EQ(find_schema(ex, "S")->fields.size(), 1u);
  test::expect_indexes_match_rows(ex);
}

// A's index is staged, so B's view of T lists no indexes, but the tree is already in the shared
// index_map. Building it again from B would disturb a tree that A may still commit or abort.
TEST(TakenNames, AnIndexAnOpenTransactionBuiltIsNotBuiltAgain) {
  ExecutorDb db;
  Executor& ex = db.ex();
  SessionState b;
  ASSERT_TRUE(affected_one(run_one(ex, "create schema T")));
  auto rids = write_rows(ex, "T", {row_of({{"a", Value::int64(1)}})});
  begin_session_tx(ex);  // A
  ASSERT_TRUE(affected_one(run_one(ex, "create index T by a")));
  as_session(ex, b, [&] {
    EXPECT_TRUE(find_schema(ex, "T")->indexes.empty());
    // A's transaction is open here, so kOtherTx would fit as well. The duplicate is reported
    // instead, which fixes the order of the two checks: first the taken index name, then other
    // sessions' transactions.
    EXPECT_EQ(error_of(run_one(ex, "create index T by a")), "индекс для этого набора полей уже существует");
  });
  // One row was written, so the tree must hold exactly that row id, once. A second build into the
  // same tree could double it or empty it.
  EXPECT_EQ(all_row_ids(ex.index_map["T"]["idx_t_a"].tree), rids);
  test::expect_indexes_match_rows(ex);
}

// A's catalog is older than B's drop and still shows T, so the definition has to be checked
// against what is committed now. Otherwise A would build an index for a schema that no longer
// exists.
TEST(TakenNames, AnIndexOnASchemaAnotherSessionDroppedSinceBeginIsRefused) {
  ExecutorDb db;
  Executor& ex = db.ex();
  SessionState b;
  ASSERT_TRUE(affected_one(run_one(ex, "create schema T")));
  begin_session_tx(ex);  // A
  as_session(ex, b, [&] { ASSERT_TRUE(affected_one(run_one(ex, "drop schema T"))); });
  EXPECT_TRUE(find_schema(ex, "T"));
  EXPECT_EQ(error_of(run_one(ex, "create index T by a")), "схема 'T' не найдена");
  // Asked with contains, since operator[] on the map would itself create the bucket whose absence
  // is tested.
  EXPECT_FALSE(ex.index_map.contains("T"));
  test::expect_indexes_match_rows(ex);
}

// An index build has to read more than the transaction's own snapshot. Rows that others committed
// after begin would otherwise stay out of the tree for good, and later readers going through the
// index would miss them.
TEST(IndexBuildReaders, RowsCommittedSinceBeginAndTheTransactionsOwnAreIndexed) {
  ExecutorDb db;
  Executor& ex = db.ex();
  SessionState b;
  ASSERT_TRUE(affected_one(run_one(ex, "create schema T")));
  auto before = write_rows(ex, "T", {row_of({{"a", Value::int64(1)}})});
  begin_session_tx(ex);  // A
  auto own = write_rows_in(ex, *ex.session.current_tx, "T", {row_of({{"a", Value::int64(3)}})});
  std::vector<RowId> later;
  as_session(ex, b, [&] { later = write_rows(ex, "T", {row_of({{"a", Value::int64(2)}})}); });
  ASSERT_TRUE(affected_one(run_one(ex, "create index T by a")));
  // The tree is read in key order, not in the order of writing: a is 1 in the row from before
  // begin, 2 in B's later row and 3 in A's own uncommitted row. Written order would have been 1,
  // 3, 2.
  EXPECT_EQ(all_row_ids(ex.index_map["T"]["idx_t_a"].tree), (std::vector<RowId>{before[0], later[0], own[0]}));
  test::expect_indexes_match_rows(ex);
}

// The refusal is tried twice, first with no transaction in the asking session and then inside one,
// because the two take different ways into the statement. Both must give the same text and leave
// neither a tree nor a definition.
TEST(IndexBuildReaders, CreateIndexIsRefusedWhileAnotherTransactionRuns) {
  ExecutorDb db;
  Executor& ex = db.ex();
  SessionState b;
  ASSERT_TRUE(affected_one(run_one(ex, "create schema T")));
  // The transaction stays open in b after the sessions are swapped back, and that is what blocks
  // the builds below.
  as_session(ex, b, [&] { begin_session_tx(ex); });
  EXPECT_EQ(error_of(run_one(ex, "create index T by a")), kOtherTx);
  begin_session_tx(ex);
  EXPECT_EQ(error_of(run_one(ex, "create index T by a")), kOtherTx);
  EXPECT_FALSE(ex.index_map["T"].contains("idx_t_a"));
  EXPECT_TRUE(find_schema(ex, "T")->indexes.empty());
  // Once the other one ends, the index can be made.
  as_session(ex, b, [&] {
    // The commit goes straight to the manager and not through a statement, so the session does not
    // hear of it. Its state is reset by hand on the next line, or it would still name a finished
    // transaction.
    ASSERT_TRUE(ex.tx_manager->commit_transaction(*ex.session.current_tx));
    ex.session = SessionState{};
  });
  // The asking session is still inside the transaction it began above. Only the transactions of
  // others stand in the way of a build, not its own.
  EXPECT_TRUE(affected_one(run_one(ex, "create index T by a")));
  test::expect_indexes_match_rows(ex);
}

// Every store that keeps something by schema name is filled first: a vector index with its side
// file, covering values, statistics and trees. A leftover in one of them would be taken up by the
// next schema of that name.
TEST(DropSchema, DropThenCreateLeavesNoVectorsFilesOrCoveringValuesOfTheOldSchema) {
  ExecutorDb db;
  Executor& ex = db.ex();
  ASSERT_TRUE(affected_one(run_one(ex, "create schema V")));
  write_rows(ex, "V", {row_of({{"emb", Value::vector({1, 0})}, {"a", Value::int64(1)}, {"b", Value::int64(2)}})});
  ASSERT_TRUE(affected_one(run_one(ex, "create index V by emb vector")));
  ASSERT_TRUE(affected_one(run_one(ex, "create index V by a include b")));
  // Set by hand so that the drop has statistics to remove; without an entry the check below would
  // pass whatever the drop did.
  ex.stats["V"].row_count = 1;
  const std::string side = vann_path(ex.db_path, "V", "vec_v_emb");
  ASSERT_TRUE(std::filesystem::exists(side));

  ASSERT_TRUE(affected_one(run_one(ex, "drop schema V")));
  EXPECT_FALSE(std::filesystem::exists(side));
  EXPECT_FALSE(ex.vector_indexes.contains("V"));
  EXPECT_FALSE(ex.covering_cache.contains("V"));
  EXPECT_FALSE(ex.stats.contains("V"));
  EXPECT_FALSE(ex.index_map.contains("V"));
  // The drop ran as its own transaction, so once it has committed the session must not go on
  // listing the name as dropped.
  EXPECT_TRUE(ex.session.dropped_schemas.empty());

  ASSERT_TRUE(affected_one(run_one(ex, "create schema V")));
  auto fresh = write_rows(ex, "V", {row_of({{"emb", Value::vector({0, 1})}})});
  ASSERT_TRUE(affected_one(run_one(ex, "create index V by emb vector")));
  // The query equals the vector of the dropped schema's row, {1, 0}, and asks for up to 5 hits. If
  // that row had survived it would be the nearest one, and the count would be 2 instead of 1.
  const std::vector<float> query{1, 0};
  const auto found = search_vector_index(ex.vector_indexes.at("V").at("emb"), query, 5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].row, fresh[0]);
  test::expect_indexes_match_rows(ex);
}

// Inside a transaction a drop is only a promise: the name leaves this session's catalog and is
// noted in its sets, while the shared trees and the committed catalog stay whole. Other sessions
// still use them, and an abort must find them unchanged.
TEST(DropSchema, InsideATransactionOnlyTheStagedCatalogChanges) {
  ExecutorDb db;
  Executor& ex = db.ex();
  SessionState b;
  ASSERT_TRUE(affected_one(run_one(ex, "create schema T =\n    id int64\nindex by id")));
  begin_session_tx(ex);
  ASSERT_TRUE(affected_one(run_one(ex, "drop schema T")));
  EXPECT_FALSE(find_schema(ex, "T"));
  EXPECT_EQ(ex.session.dropped_schemas, (std::set<std::string>{"T"}));
  EXPECT_EQ(ex.session.ddl_schemas, (std::set<std::string>{"T"}));
  EXPECT_TRUE(ex.index_map.contains("T"));
  EXPECT_TRUE(ex.committed_catalog.contains("T"));
  as_session(ex, b, [&] { EXPECT_TRUE(find_schema(ex, "T")); });
  // A transaction cannot drop and create one name.
  EXPECT_EQ(error_of(run_one(ex, "create schema T")), "схема 'T' уже существует");
  test::expect_indexes_match_rows(ex);
}

// The requests form a list that grows with each index. If the second create index replaced the
// first one's request, the commit would write just one of the two trees.
TEST(PersistList, TwoIndexesOfOneTransactionAreBothWritten) {
  ExecutorDb db;
  Executor& ex = db.ex();
  ASSERT_TRUE(affected_one(run_one(ex, "create schema T")));
  begin_session_tx(ex);
  ASSERT_TRUE(affected_one(run_one(ex, "create index T by a")));
  ASSERT_TRUE(affected_one(run_one(ex, "create index T by b")));
  const IndexLog* log = index_log_of(ex, *ex.session.current_tx);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->persist_requests,
            (std::vector<std::pair<std::string, std::string>>{{"T", "idx_t_a"}, {"T", "idx_t_b"}}));
  // One step of undoing for each index, so that an abort can take back both.
  EXPECT_EQ(ex.session.ddl_log->take_back.size(), 2u);
  test::expect_indexes_match_rows(ex);
}

// Both refusals have to come before anything is changed: no page allocated, no transaction id
// used, no catalog entry, no tree and no open index log.
TEST(Storable, AnOverLongNameAndAnOversizedCompositeEntryChangeNothing) {
  ExecutorDb db;
  Executor& ex = db.ex();
  uint64_t pages = 0;
  {
    // The braces give the pool back before the statement runs, since the statement needs the pool
    // itself.
    auto pool = ex.tx_manager->lock_pool();
    pages = pool->file().page_count();
  }
  const uint64_t next_tx = ex.tx_manager->peek_next_txid();
  StatementResult r = execute_statement(ex, Statement{Statement::CreateSchema{std::string(70000, 'n'), {}, {}, {}}});
  EXPECT_TRUE(error_of(r).starts_with("каталог не может сохранить")) << error_of(r);
  EXPECT_TRUE(ex.committed_catalog.empty());
  EXPECT_TRUE(ex.index_map.empty());
  EXPECT_FALSE(ex.session.catalog_dirty);
  // An unchanged next id shows that the name was refused before the statement began a transaction
  // of its own.
  EXPECT_EQ(ex.tx_manager->peek_next_txid(), next_tx);
  {
    auto pool = ex.tx_manager->lock_pool();
    EXPECT_EQ(pool->file().page_count(), pages);
  }

  ASSERT_TRUE(affected_one(run_one(ex, "create schema T")));
  // Each part fits an entry alone (the first is stored out of line); together
  // they do not.
  write_rows(ex, "T", {row_of({{"a", Value::text(std::string(3000, 'a'))}, {"b", Value::text(std::string(2000, 'b'))}})});
  // Cleared here so that the check after the failed create index speaks of that statement alone
  // and not of the schema or the row written before it.
  ex.session.catalog_dirty = false;
  r = run_one(ex, "create index T by a, b");
  EXPECT_TRUE(error_of(r).starts_with("запись индекса слишком велика")) << error_of(r);
  EXPECT_TRUE(find_schema(ex, "T")->indexes.empty());
  EXPECT_TRUE(ex.index_map["T"].empty());
  EXPECT_TRUE(ex.index_logs.empty());
  EXPECT_FALSE(ex.session.catalog_dirty);
  test::expect_indexes_match_rows(ex);
}

// The limit counts distinct names over key and include together, so a name that stands in both
// lists counts once. Key a with f0 to f65534 makes 65,536 names and is refused; key a with f1 to
// f65534 and a again makes 65,535 and passes.
TEST(Storable, MoreDistinctKeyAndIncludeNamesThanAPayloadCountsAreRefused) {
  ExecutorDb db;
  Executor& ex = db.ex();
  ASSERT_TRUE(affected_one(run_one(ex, "create schema T")));
  write_rows(ex, "T", {row_of({{"a", Value::int64(1)}, {"f1", Value::int64(2)}})});
  ex.session.catalog_dirty = false;
  // The range is half open: names(0, 3) gives f0, f1, f2.
  auto names = [](std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i) out.push_back("f" + std::to_string(i));
    return out;
  };
  constexpr std::string_view kRefused = "index: в ключе и include вместе не более 65535 различных полей";
  struct Case {
    const char* what;
    std::vector<std::string> fields, include;
    bool refused;
  };
  // The refused cases stand first because all of them share one database. An accepted case may
  // leave an index behind, and the checks for empty state would then fail for a later refused one.
  const Case kCases[] = {
      {"key a and 65,535 include names", {"a"}, names(0, 65535), true},
      {"65,536 key names", names(0, 65536), {}, true},
      {"65,535 key names, the same again as include", names(0, 65535), names(0, 65535), false},
      {"key a and include a with 65,534 more", {"a"}, [&] {
         auto list = names(1, 65535);
         list.push_back("a");
         return list;
       }(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Statement::CreateIndex create{"T", c.fields, c.include};
    const std::string error = error_of(execute_statement(ex, Statement{std::move(create)}));
    // For the accepted cases only this one message is ruled out. They may still end in a different
    // error, which is why nothing more is asked of them.
    EXPECT_EQ(error == kRefused, c.refused) << error;
    if (!c.refused) continue;
    EXPECT_TRUE(find_schema(ex, "T")->indexes.empty());
    EXPECT_TRUE(ex.index_map["T"].empty());
    EXPECT_TRUE(ex.covering_cache.empty());
    EXPECT_TRUE(ex.index_logs.empty());
  }
  test::expect_indexes_match_rows(ex);
}

// What a failed definition must leave as it was.
struct Shape {
  std::vector<std::string> schemas;  // "name:index,index"
  std::vector<std::string> trees;    // "schema.index:entries"
  std::vector<std::string> vectors;  // "schema.field"
  std::vector<std::string> covering; // "schema.index:rows"
  std::size_t open_logs = 0;
  bool side_file = false;
  bool catalog_dirty = false;
  // The defaulted comparison covers each member, so a member added later is compared without
  // further work.
  friend bool operator==(const Shape&, const Shape&) = default;
};

// Takes a picture of the shared state as text, so that a failed comparison prints what differs. It
// reads the committed catalog and not the session's own view, and it counts tree entries instead
// of copying them.
Shape shape_of(Executor& ex, const std::string& side) {
  Shape s;
  for (const auto& [name, schema] : ex.committed_catalog) {
    std::string text = name + ":";
    // Definitions keep their order inside the text, because the position matters: the first one
    // serves as the key index.
    for (const IndexDef& def : schema.indexes) text += def.name + ",";
    s.schemas.push_back(text);
  }
  for (const auto& [name, trees] : ex.index_map) {
    for (const auto& [index, tree] : trees) {
      s.trees.push_back(name + "." + index + ":" + std::to_string(all_entries(tree.tree).size()));
    }
  }
  for (const auto& [name, fields] : ex.vector_indexes) {
    for (const auto& [field, index] : fields) s.vectors.push_back(name + "." + field);
  }
  for (const auto& [name, indexes] : ex.covering_cache) {
    for (const auto& [index, rows] : indexes) s.covering.push_back(name + "." + index + ":" + std::to_string(rows.size()));
  }
  // The maps promise no order that the comparison could rest on, so the lists are sorted before
  // two pictures are compared.
  for (auto* list : {&s.schemas, &s.trees, &s.vectors, &s.covering}) std::sort(list->begin(), list->end());
  s.open_logs = ex.index_logs.size();
  s.side_file = std::filesystem::exists(side);
  s.catalog_dirty = ex.session.catalog_dirty;
  return s;
}

// Each script runs in a fresh database, because a failed sync is final and would spoil the scripts
// after it. The picture taken before the statement must equal the one taken after it, for creating
// and dropping alike.
TEST(FailedCommit, EachKindOfDefinitionIsTakenBackWhenItsLogWriteFails) {
  const char* kScripts[] = {
      "create schema N =\n    id int64\nindex by id",
      "create index V by a include b",
      "create index V by emb2 vector",
      "create fts index V by body",
      "drop schema V",
  };
  for (const char* script : kScripts) {
    ExecutorDb db;
    Executor& ex = db.ex();
    ASSERT_TRUE(affected_one(run_one(ex, "create schema V")));
    write_rows(ex, "V", {row_of({{"emb", Value::vector({1, 0})}, {"emb2", Value::vector({0, 1})}, {"a", Value::int64(1)},
                                 {"b", Value::int64(2)}, {"body", Value::text("some words")}})});
    // This vector index and the covering index after it give the drop something to put back: a
    // side file, vectors, trees and covering values.
    ASSERT_TRUE(affected_one(run_one(ex, "create index V by emb vector")));
    ASSERT_TRUE(affected_one(run_one(ex, "create index V by c include a")));
    ex.session.catalog_dirty = false;
    const std::string side = vann_path(ex.db_path, "V", "vec_v_emb");
    const Shape before = shape_of(ex, side);
    ASSERT_TRUE(before.side_file);

    ex.tx_manager->sync_mode = 0;
    const std::string wal = ex.tx_manager->wal_path();
    // The first sync of the log fails, wherever the statement's commit (or
    // the page flush before its persistence) asks for it: a failed sync is
    // final, so the commit cannot succeed.
    arm_file_faults(wal, FileFaultPlan{.fail_sync_at = 1});
    const StatementResult r = run_one(ex, script);
    // Read while the plan is still armed. At least one sync shows that the fault was really
    // reached and that the statement did not fail for an earlier reason.
    const uint64_t syncs = file_fault_counts(wal).syncs;
    disarm_file_faults(wal);
    EXPECT_GE(syncs, 1u) << script;
    EXPECT_FALSE(error_of(r).starts_with("<not an error")) << script;
    EXPECT_EQ(shape_of(ex, side), before) << script;
    // The picture follows only the side file of emb, so the file that the failed index on emb2
    // might leave is looked for separately.
    EXPECT_FALSE(std::filesystem::exists(vann_path(ex.db_path, "V", "vec_v_emb2"))) << script;
    EXPECT_TRUE(ex.session.ddl_schemas.empty()) << script;
    EXPECT_TRUE(ex.session.dropped_schemas.empty()) << script;
    test::expect_indexes_match_rows(ex);
  }
}

}  // namespace
}  // namespace zok
