// UPDATE, DELETE and UPSERT over a real file, through the script runner:
// the answers, every access path to the rows afterwards (B-tree, full-text,
// covering values, vectors), and the index oracle after each case, in
// memory and after a clean reopen.
#include "engine/database/write_db.h"
#include "engine/access/access_path.h"
#include "engine/access/scan.h"
#include "index/vector_index.h"

namespace zok::test {
namespace {

// Each test builds its own Db, loads a schema and rows with setup, runs scripts and compares their
// answers as text, then looks up the rows through by_key, by_term, covering_of and plain selects.
// expect_sound comes after the writes, and a check repeated after it reads the reopened file, so
// it shows that the state was persisted and not just held in memory. A second session is played by
// a SessionState passed to as_session on the same executor, which lets one test interleave two
// transactions without threads. Most tests start from the three rows below, where row i has the
// name "n" plus i, so loops can derive the expected key from the id.
constexpr std::string_view kUsers =
    "create schema Users =\n    id int64\n    name text\n    email text unique\nindex by id\n"
    "create index on Users by name include email\n"
    "create fts index Users by name\n"
    "insert Users =\n    id = 1\n    name = n1\n    email = a\n"
    "insert Users =\n    id = 2\n    name = n2\n    email = b\n"
    "insert Users =\n    id = 3\n    name = n3\n    email = c";


// ---- The statements' answers and what they leave ----

TEST(UpdateDelete, UpdateMatchingNothingAnswersZeroAndEndsItsTransaction) {
  // The script has no begin, so the UPDATE runs in a transaction of its own. That transaction has
  // to end even though no row was written: neither a current transaction nor an index log may
  // outlive the statement.
  Db db;
  db.setup(kUsers);
  EXPECT_EQ(db.run("update Users filter .id = 99\nset name = x"), (Answers{"Affected 0"}));
  EXPECT_FALSE(db.ex->session.current_tx);
  EXPECT_TRUE(db.ex->index_logs.empty());
  db.expect_sound();
}

TEST(UpdateDelete, UnknownSchemaIsNamed) {
  Db db;
  db.setup(kUsers);
  // UPDATE and DELETE must give the same answer. The message is compared word for word with the
  // schema name inside it, so rewording it in the engine breaks this test.
  for (std::string_view script : {"update Nope filter .id = 1\nset name = x", "delete Nope filter .id = 1"}) {
    EXPECT_EQ(db.run(script), (Answers{"Error \"схема 'Nope' не найдена\""})) << script;
  }
  db.expect_sound();
}

// The schema declares id, name and email, and nick is none of them. The assignment still succeeds,
// and the value is read again after the reopen because the added field has to reach the stored
// record.
TEST(UpdateDelete, AnAssignmentToAnAbsentFieldAddsIt) {
  Db db;
  db.setup(kUsers);
  EXPECT_EQ(db.run("update Users filter .id = 1\nset nick = z"), (Answers{"Affected 1"}));
  EXPECT_EQ(db.column("select Users = nick\nfilter .id = 1", "nick"), (std::vector<std::string>{"Text(\"z\")"}));
  db.expect_sound();
  EXPECT_EQ(db.column("select Users = nick\nfilter .id = 1", "nick"), (std::vector<std::string>{"Text(\"z\")"}));
}

TEST(UpdateDelete, AUniqueViolationLeavesEveryRowAndLookupAsBefore) {
  Db db;
  db.setup(kUsers);
  // The filter matches all three rows, and at most one of them could hold the value "same" in a
  // unique field. The statement therefore cannot finish, and whatever it had already rewritten
  // must be gone from both the rows and the indexes.
  EXPECT_EQ(db.run("update Users filter .id > 0\nset email = same"),
            (Answers{"Error \"нарушено unique-ограничение поля 'email'\""}));
  auto check = [&] {
    for (int64_t id : {1, 2, 3}) {
      EXPECT_EQ(db.by_key("Users", "idx_users_id", Value::int64(id)), (Ids{id}));
      EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text("n" + std::to_string(id))), (Ids{id}));
      EXPECT_EQ(db.by_term("Users", "fts_users_name", "n" + std::to_string(id)), (Ids{id}));
    }
    // An empty result here rules out a partial update in which the first row kept the new email
    // while a later one was refused.
    EXPECT_EQ(db.column("select Users = id\nfilter .email = same", "id"), std::vector<std::string>{});
    EXPECT_EQ(db.column("select Users = email\nfilter .id = 2", "email"), (std::vector<std::string>{"Text(\"b\")"}));
    EXPECT_EQ(db.visible_rows("Users"), 3u);
  };
  check();
  db.expect_sound();
  check();
}

TEST(UpdateDelete, DeleteCountsItsRowsAndMarksTheIndexesDirtyOnlyWhenItClosedOne) {
  Db db;
  db.setup(kUsers);
  // The flag is cleared by hand so that nothing left over from setup can influence what the two
  // deletes below show.
  db.ex->all_indexes_dirty = false;
  EXPECT_EQ(db.run("delete Users filter .id > 1"), (Answers{"Affected 2"}));
  // The commit persisted them at once and cleared the flag again.
  EXPECT_FALSE(db.ex->all_indexes_dirty);
  // Just id 1 is left by now, so the next filter, .id > 5, matches nothing. A delete that closes
  // no row must leave the flag as it found it, hence the comparison with the value taken here.
  const auto flag_before = db.ex->all_indexes_dirty;
  EXPECT_EQ(db.run("delete Users filter .id > 5"), (Answers{"Affected 0"}));
  EXPECT_EQ(db.ex->all_indexes_dirty, flag_before);
  auto check = [&] {
    EXPECT_EQ(db.visible_rows("Users"), 1u);
    for (int64_t id : {2, 3}) {
      EXPECT_EQ(db.by_key("Users", "idx_users_id", Value::int64(id)), Ids{});
      EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text("n" + std::to_string(id))), Ids{});
      EXPECT_EQ(db.by_term("Users", "fts_users_name", "n" + std::to_string(id)), Ids{});
      EXPECT_EQ(db.column("select Users = id\nfilter .id = " + std::to_string(id), "id"), std::vector<std::string>{});
    }
    EXPECT_EQ(db.by_key("Users", "idx_users_id", Value::int64(1)), (Ids{1}));
  };
  check();
  db.expect_sound();
  check();
}

// This is the counterpart of the previous test. Between begin and commit the delete cannot persist
// the indexes yet, so the flag has to stay set until the commit, which relies on it to know that
// there is something to write.
TEST(UpdateDelete, DeleteInsideASessionTransactionSetsTheFlagForItsCommit) {
  Db db;
  db.setup(kUsers);
  db.ex->all_indexes_dirty = false;
  EXPECT_EQ(db.run("begin\ndelete Users filter .id > 1"), (Answers{"Ok \"begin\"", "Affected 2"}));
  EXPECT_TRUE(db.ex->all_indexes_dirty);
  EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
  db.expect_sound();
  EXPECT_EQ(db.visible_rows("Users"), 1u);
}

// With no assignments there is no key value to probe by and nothing to insert, so the statement is
// refused with an error instead of adding an empty row.
TEST(Upsert, WithoutAssignmentsIsRefused) {
  Db db;
  db.setup(kUsers);
  EXPECT_EQ(db.run("insert or update Users ="), (Answers{"Error \"upsert требует хотя бы одно поле\""}));
  db.expect_sound();
}

TEST(Upsert, ProbesByTheKeyFieldAndChangesTheOneRow) {
  Db db;
  db.setup(kUsers);
  // The key field stands second on purpose: the probe must use the field of the first index, id,
  // and not the first assignment. Probing by name would look for y, miss the row named x and
  // insert a second row with id 7.
  EXPECT_EQ(db.run("insert or update Users = name = x\n    id = 7"), (Answers{"Affected 1"}));
  EXPECT_EQ(db.run("insert or update Users = name = y\n    id = 7"), (Answers{"Affected 1"}));
  auto check = [&] {
    EXPECT_EQ(db.column("select Users = name\nfilter .id = 7", "name"), (std::vector<std::string>{"Text(\"y\")"}));
    EXPECT_EQ(db.by_key("Users", "idx_users_id", Value::int64(7)), (Ids{7}));
    EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text("x")), Ids{});
    EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text("y")), (Ids{7}));
    // Three rows come from setup and one from the first upsert. A count of 5 would mean that the
    // second upsert inserted instead of updating.
    EXPECT_EQ(db.visible_rows("Users"), 4u);
  };
  check();
  db.expect_sound();
  check();
}

// No setup runs here, so the database has no schema named Fresh. The upsert finds nothing to
// update, falls through to its insert, and that creates the schema in dynamic mode.
TEST(Upsert, AnUnknownSchemaIsCreatedDynamicByTheInsert) {
  Db db;
  EXPECT_EQ(db.run("insert or update Fresh = id = 1"), (Answers{"Affected 1"}));
  ASSERT_TRUE(find_schema(*db.ex, "Fresh"));
  EXPECT_EQ(find_schema(*db.ex, "Fresh")->mode, SchemaMode::Dynamic);
  db.expect_sound();
  EXPECT_EQ(db.visible_rows("Fresh"), 1u);
}

TEST(Upsert, AKeyDeletedByACommittedTransactionIsInsertedAgain) {
  Db db;
  db.setup(kUsers);
  // Without a begin the delete commits before the upsert starts. The probe for id 2 may still meet
  // the deleted version, and must treat it as absent and insert: two remaining rows plus the new
  // one give the 3 expected below.
  EXPECT_EQ(db.run("delete Users filter .id = 2\ninsert or update Users = id = 2\n    name = again\n    email = b2"),
            (Answers{"Affected 1", "Affected 1"}));
  EXPECT_EQ(db.column("select Users = name\nfilter .id = 2", "name"), (std::vector<std::string>{"Text(\"again\")"}));
  db.expect_sound();
  EXPECT_EQ(db.visible_rows("Users"), 3u);
}

// With a full-text first index the key index cannot be probed by value: the
// row is found on the heap, not inserted a second time.
TEST(Upsert, AnUnprobeableFirstIndexFindsTheRowByItsKeyValue) {
  Db db;
  db.setup("create schema Notes =\n    title text\n    n int64\ncreate fts index Notes by title\n"
           "insert Notes =\n    title = alpha\n    n = 1");
  // The title is the same and n goes from 1 to 2, so one visible row with n = 2 proves that the
  // existing row was changed.
  EXPECT_EQ(db.run("insert or update Notes = title = alpha\n    n = 2"), (Answers{"Affected 1"}));
  EXPECT_EQ(db.visible_rows("Notes"), 1u);
  EXPECT_EQ(db.column("select Notes = n", "n"), (std::vector<std::string>{"Int64(2)"}));
  db.expect_sound();
}

// ---- Old snapshots keep finding the version they see ----

TEST(UpdateDelete, AnOlderSnapshotFindsTheOldRowThroughEveryIndex) {
  Db db;
  db.setup(kUsers);
  // The location of the version that the first session will go on seeing, taken before the other
  // session changes the row. The covering lookup below needs this exact RowId, since the updates
  // give the row newer versions.
  const RowId old_rid = *db.rid_of("Users", 1);
  // The begin has to come before the other session's writes: it fixes the snapshot that must keep
  // showing the old row.
  ASSERT_EQ(db.run("begin"), (Answers{"Ok \"begin\""}));
  SessionState b;
  auto as_b = [&](std::string_view script) {
    Answers out;
    as_session(*db.ex, b, [&] { out = db.run(script); });
    return out;
  };
  auto a_sees_old = [&](std::string_view name) {
    EXPECT_EQ(db.by_key("Users", "idx_users_id", Value::int64(1)), (Ids{1}));
    EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text(std::string(name))), (Ids{1}));
    EXPECT_EQ(db.by_term("Users", "fts_users_name", name), (Ids{1}));
    EXPECT_EQ(db.covering_of("Users", "idx_users_name", old_rid, "email"), "Text(\"a\")");
    EXPECT_EQ(db.column("select Users = name\nfilter .id = 1", "name"),
              (std::vector<std::string>{"Text(\"" + std::string(name) + "\")"}));
  };
  // The note is in none of the indexes, so the old and new versions share the same keys. The old
  // snapshot must still reach its own version through them.
  EXPECT_EQ(as_b("update Users filter .id = 1\nset note = x"), (Answers{"Affected 1"}));
  a_sees_old("n1");
  // Now an indexed value changes from n1 to m1. The entry under n1 has to stay, because the open
  // snapshot can reach its version by name through no other key.
  EXPECT_EQ(as_b("update Users filter .id = 1\nset name = m1"), (Answers{"Affected 1"}));
  a_sees_old("n1");
  // A's UPSERT of id 1 finds the row it sees and meets B's open change
  // instead of inserting a second row with that key.
  EXPECT_EQ(db.run("insert or update Users = id = 1\n    name = dup"),
            (Answers{"Error \"не удалось выполнить upsert-update\""}));
  // The other session's own check of the key sees a holder too.
  EXPECT_EQ(as_b("insert Users =\n    id = 9\n    name = z\n    email = a"),
            (Answers{"Error \"нарушено unique-ограничение поля 'email'\""}));
  // The commit still answers Ok, so the failed upsert did not end the session's transaction. Later
  // lookups use a newer snapshot, in which n1 is gone and m1 is found.
  EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
  EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text("n1")), Ids{});
  EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text("m1")), (Ids{1}));
  EXPECT_EQ(db.by_term("Users", "fts_users_name", "m1"), (Ids{1}));
  EXPECT_EQ(db.column("select Users = name, note\nfilter .id = 1", "note"), (std::vector<std::string>{"Text(\"x\")"}));
  db.expect_sound();
  EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text("m1")), (Ids{1}));
}

// ---- A version rewritten in place ----

TEST(UpdateDelete, ARowRewrittenInPlaceLeavesNoEntryUnderItsOldValues) {
  // The insert and the update share one transaction, so the row is rewritten where it stands. Both
  // endings are tried because an abort must also remove the entries made for the new values, p2
  // and f10.
  for (std::string_view end : {"commit", "abort"}) {
    SCOPED_TRACE(end);
    Db db;
    db.setup(kUsers);
    ASSERT_EQ(db.run("begin\ninsert Users =\n    id = 10\n    name = p1\n    email = e10\n"
                     "update Users filter .id = 10\nset name = p2\n    email = f10"),
              (Answers{"Ok \"begin\"", "Affected 1", "Affected 1"}));
    // Read while the transaction is open: after an abort the row is no longer visible, yet the
    // covering check still needs its location to show that no entry is left.
    const RowId rid = *db.rid_of("Users", 10);
    auto check = [&](bool live) {
      EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text("p1")), Ids{});
      EXPECT_EQ(db.by_term("Users", "fts_users_name", "p1"), Ids{});
      EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text("p2")), live ? Ids{10} : Ids{});
      EXPECT_EQ(db.by_term("Users", "fts_users_name", "p2"), live ? Ids{10} : Ids{});
      EXPECT_EQ(db.by_key("Users", "idx_users_id", Value::int64(10)), live ? Ids{10} : Ids{});
      EXPECT_EQ(db.covering_of("Users", "idx_users_name", rid, "email"), live ? "Text(\"f10\")" : "-");
      // No entry of any tree is left for the old values, visible or not.
      const IndexTree& name_tree = db.ex->index_map.at("Users").at("idx_users_name");
      EXPECT_TRUE(lookup_row_ids(name_tree.tree, encode_key(Value::text("p1"))).empty());
    };
    check(true);
    ASSERT_EQ(db.run(std::string(end)), (Answers{"Ok \"" + std::string(end) + "\""}));
    check(end == "commit");
    db.expect_sound();
    EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text("p2")), end == "commit" ? Ids{10} : Ids{});
  }
}

// The upsert names id and name but not email. It finds the row inserted by its own open
// transaction and must replace the name entries while the id lookup, whose key did not change,
// still works.
TEST(Upsert, AnInPlaceUpsertReindexesEveryIndex) {
  Db db;
  db.setup(kUsers);
  ASSERT_EQ(db.run("begin\ninsert Users =\n    id = 11\n    name = q1\n    email = e11\n"
                   "insert or update Users = id = 11\n    name = q2\ncommit"),
            (Answers{"Ok \"begin\"", "Affected 1", "Affected 1", "Ok \"commit\""}));
  EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text("q1")), Ids{});
  EXPECT_EQ(db.by_term("Users", "fts_users_name", "q1"), Ids{});
  EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text("q2")), (Ids{11}));
  EXPECT_EQ(db.by_key("Users", "idx_users_id", Value::int64(11)), (Ids{11}));
  db.expect_sound();
}

// ---- Failed writes end the statement ----

TEST(UpdateDelete, AWriteConflictIsTheAnswerAndLeavesNothingOfAnOwnTransaction) {
  Db db;
  db.setup(kUsers);
  ASSERT_EQ(db.run("begin\nupdate Users filter .id = 3\nset name = held"), (Answers{"Ok \"begin\"", "Affected 1"}));
  SessionState b;
  as_session(*db.ex, b, [&] {
    // The filter reaches rows 1 and 2 before row 3, which the first session holds. The conflict on
    // row 3 fails the statement, and since it runs in its own transaction, the notes already set
    // on rows 1 and 2 are rolled back with it.
    EXPECT_EQ(db.run("update Users filter .id > 0\nset note = b"),
              (Answers{"Error \"запись уже удалена другой транзакцией\""}));
    EXPECT_EQ(db.run("delete Users filter .id = 3"), (Answers{"Error \"запись уже удалена другой транзакцией\""}));
    EXPECT_EQ(db.column("select Users = id, note\nfilter .note = b", "id"), std::vector<std::string>{});
  });
  EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
  EXPECT_EQ(db.column("select Users = id\nfilter .note = b", "id"), std::vector<std::string>{});
  EXPECT_EQ(db.visible_rows("Users"), 3u);
  db.expect_sound();
  EXPECT_EQ(db.visible_rows("Users"), 3u);
}

// The same conflict as above, but inside a begin. The error ends the statement and not the
// transaction, so the notes on rows 1 and 2 stay and become durable with the session's own commit,
// while row 3 keeps the name held.
TEST(UpdateDelete, AWriteConflictInsideASessionTransactionKeepsTheRowsChangedBefore) {
  Db db;
  db.setup(kUsers);
  ASSERT_EQ(db.run("begin\nupdate Users filter .id = 3\nset name = held"), (Answers{"Ok \"begin\"", "Affected 1"}));
  SessionState b;
  as_session(*db.ex, b, [&] {
    EXPECT_EQ(db.run("begin\nupdate Users filter .id > 0\nset note = b"),
              (Answers{"Ok \"begin\"", "Error \"запись уже удалена другой транзакцией\""}));
  });
  EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""}));
  as_session(*db.ex, b, [&] { EXPECT_EQ(db.run("commit"), (Answers{"Ok \"commit\""})); });
  EXPECT_EQ(db.column("select Users = id\nfilter .note = b", "id"), (std::vector<std::string>{"Int64(1)", "Int64(2)"}));
  EXPECT_EQ(db.column("select Users = name\nfilter .id = 3", "name"), (std::vector<std::string>{"Text(\"held\")"}));
  db.expect_sound();
}

// ---- Long values ----

std::string words(std::size_t bytes, std::string_view stem) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += fmt::format("{}{} ", stem, i);
  out.resize(bytes);
  return out;
}

TEST(UpdateDelete, LongValuesAreReadBackForChecksAndEntriesAndKeptOutOfLine) {
  Db db;
  db.setup("create schema Docs =\n    id int64\n    title text\n    body text\n    note text\nindex by id\n"
           "create index on Docs by title include note\ncreate fts index Docs by note");
  const std::string body10k(10000, 'b');
  // The word needle lies beyond the first 3000 bytes, so finding it by term proves that the whole
  // value was indexed and not just its beginning.
  const std::string note3k = words(3000, "w") + " needle";
  ASSERT_EQ(describe_all(run_script_with_params(*db.ex, "insert Docs =\n    id = 1\n    title = t\n    body = $b\n    note = $n",
                                                {{"b", Value::text(body10k)}, {"n", Value::text(note3k)}})),
            (Answers{"Affected 1"}));
  // The update names neither body nor note, but the new title entry carries note as its covering
  // value. The engine must therefore read the long note back in full to build that entry.
  EXPECT_EQ(db.run("update Docs filter .id = 1\nset title = u"), (Answers{"Affected 1"}));
  const RowId rid = *db.rid_of("Docs", 1);
  EXPECT_EQ(db.by_term("Docs", "fts_docs_note", "needle"), (Ids{1}));
  EXPECT_EQ(db.covering_of("Docs", "idx_docs_title", rid, "note"), value_debug_text(Value::text(note3k)));

  const std::string body20k(20000, 'c');
  ASSERT_EQ(describe_all(run_script_with_params(*db.ex, "update Docs filter .id = 1\nset body = $b",
                                                {{"b", Value::text(body20k)}})),
            (Answers{"Affected 1"}));
  EXPECT_EQ(db.column("select Docs = body\nfilter .id = 1", "body"),
            (std::vector<std::string>{value_debug_text(Value::text(body20k))}));
  // The stored record keeps long values out of line.
  auto stored = db.ex->tx_manager->read_row(reader_id(*db.ex), db.rid_of("Docs", 1)->page, db.rid_of("Docs", 1)->slot);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored).at("body").tag(), ValueTag::Toast);
  EXPECT_EQ((**stored).at("note").tag(), ValueTag::Toast);

  // Three inline values too long together for any page: refused, unchanged.
  const std::string two_k(2000, 'x');
  EXPECT_EQ(describe_all(run_script_with_params(*db.ex, "update Docs filter .id = 1\nset a = $x\n    c = $x\n    d = $x",
                                                {{"x", Value::text(two_k)}})),
            (Answers{"Error \"недостаточно места на странице\""}));
  EXPECT_EQ(db.column("select Docs = title\nfilter .id = 1", "title"), (std::vector<std::string>{"Text(\"u\")"}));
  EXPECT_EQ(db.visible_rows("Docs"), 1u);
  db.expect_sound();
  EXPECT_EQ(db.by_term("Docs", "fts_docs_note", "needle"), (Ids{1}));
  EXPECT_EQ(db.column("select Docs = body\nfilter .id = 1", "body"),
            (std::vector<std::string>{value_debug_text(Value::text(body20k))}));
}

// ---- A hot key ----

TEST(Upsert, AHotKeyKeepsOneRowWithoutGarbageCollection) {
  Db db;
  db.setup(kUsers);
  // The first round inserts the row and the other 99 update it, each in its own transaction. The
  // probe has to pick the live version among the older ones: a single miss would insert a
  // duplicate and raise the count above 4.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(db.run("insert or update Users = id = 7\n    name = v" + std::to_string(i)), (Answers{"Affected 1"})) << i;
  }
  auto check = [&] {
    EXPECT_EQ(db.column("select Users = name\nfilter .id = 7", "name"), (std::vector<std::string>{"Text(\"v99\")"}));
    EXPECT_EQ(db.visible_rows("Users"), 4u);
  };
  check();
  db.expect_sound();
  check();
}

// ---- Vectors follow the record ----

TEST(UpdateDelete, VectorsFollowAMovedRowAndAnInPlaceChange) {
  Db db;
  db.setup("create schema Docs =\n    id int64\n    title text\nindex by id\n"
           "create index Docs by emb vector [3] metric l2\n"
           "insert Docs =\n    id = 1\n    title = a\n    emb = [1, 0, 0]\n"
           "insert Docs =\n    id = 2\n    title = b\n    emb = [0, 1, 0]");
  EXPECT_EQ(db.run("update Docs filter .id = 1\nset title = moved"), (Answers{"Affected 1"}));
  // The index may still hold entries for old row versions, so hits are filtered by visibility
  // after the search. The limit of 4 applies before that filter: it leaves room for the three rows
  // and the old version of row 1.
  auto nearest = [&](std::vector<float> q) {
    const VectorIndex& index = db.ex->vector_indexes.at("Docs").at("emb");
    std::vector<RowId> out;
    for (const ScoredRow& hit : search_vector_index(index, q, 4)) {
      if (db.ex->tx_manager->is_row_visible(reader_id(*db.ex), hit.row.page, hit.row.slot).value_or(false)) {
        out.push_back(hit.row);
      }
    }
    return out;
  };
  // Looked up after the update, because the new version has a new location. The vector was not
  // part of the update, yet it must be found under this RowId.
  const RowId moved = *db.rid_of("Docs", 1);
  ASSERT_FALSE(nearest({1, 0, 0}).empty());
  EXPECT_EQ(nearest({1, 0, 0}).front(), moved);

  ASSERT_EQ(db.run("begin\ninsert Docs =\n    id = 3\n    title = c\n    emb = [0, 0, 1]\n"
                   "update Docs filter .id = 3\nset emb = [5, 5, 5]\ncommit"),
            (Answers{"Ok \"begin\"", "Affected 1", "Affected 1", "Ok \"commit\""}));
  const RowId three = *db.rid_of("Docs", 3);
  const VectorIndex& index = db.ex->vector_indexes.at("Docs").at("emb");
  ASSERT_TRUE(index.vectors.contains(three));
  // Finding the row is not enough: an in-place change keeps the RowId, so a stale [0, 0, 1] could
  // remain under it. The stored vector itself is compared.
  EXPECT_EQ(index.vectors.at(three), (std::vector<float>{5, 5, 5}));
  ASSERT_FALSE(nearest({5, 5, 5}).empty());
  EXPECT_EQ(nearest({5, 5, 5}).front(), three);
  db.expect_sound();
}

}  // namespace
}  // namespace zok::test
