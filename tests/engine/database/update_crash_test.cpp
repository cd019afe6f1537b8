// UPDATE, DELETE and UPSERT across a crash: a child process writes in own
// transactions (sync mode 0, so each is durable and persists the indexes),
// leaves a session transaction open and dies, by SIGKILL or at the second
// index page write of one more own UPDATE. The reopen holds exactly the
// committed rows, found through every index, and the oracle holds after it
// and after a second reopen.
#include "engine/database/write_db.h"
#include "fault/fault.h"
#include "support/child_process.h"

#include <unistd.h>

namespace zok::test {
namespace {

constexpr std::string_view kUsers =
    "create schema Users =\n    id int64\n    name text\n    email text unique\nindex by id\n"
    "create index on Users by name include email\n"
    "create fts index Users by name\n"
    "insert Users =\n    id = 1\n    name = n1\n    email = a\n"
    "insert Users =\n    id = 2\n    name = n2\n    email = b\n"
    "insert Users =\n    id = 3\n    name = n3\n    email = c";

void run_or_exit(Executor& ex, std::string_view script) {
  for (const StatementResult& r : run_script(ex, script)) {
    if (std::holds_alternative<StatementResult::Error>(r.v)) {
      std::fprintf(stderr, "%s: %s\n", std::string(script).c_str(),
                   std::get<StatementResult::Error>(r.v).message.c_str());
      _exit(9);
    }
  }
}

// The committed part of the workload.
void committed_writes(Executor& ex) {
  ex.tx_manager->sync_mode = 0;
  run_or_exit(ex, kUsers);
  run_or_exit(ex, "update Users filter .id = 1\nset name = m1");
  run_or_exit(ex, "delete Users filter .id = 2");
  run_or_exit(ex, "insert or update Users = id = 3\n    name = m3");
  run_or_exit(ex, "insert or update Users = id = 4\n    name = n4\n    email = d");
  run_or_exit(ex, "update Users filter .id = 4\nset note = kept");
}

enum class Crash { KillWithOpenTransaction, AtIndexPersistence };

void expect_committed_state(Db& db) {
  EXPECT_EQ(db.visible_rows("Users"), 3u);
  EXPECT_EQ(db.column("select Users = name\nfilter .id = 1", "name"), (std::vector<std::string>{"Text(\"m1\")"}));
  EXPECT_EQ(db.column("select Users = name\nfilter .id = 2", "name"), std::vector<std::string>{});
  EXPECT_EQ(db.column("select Users = name\nfilter .id = 3", "name"), (std::vector<std::string>{"Text(\"m3\")"}));
  EXPECT_EQ(db.column("select Users = note\nfilter .id = 4", "note"), (std::vector<std::string>{"Text(\"kept\")"}));
  for (const auto& [name, id] : std::vector<std::pair<std::string, int64_t>>{{"m1", 1}, {"m3", 3}, {"n4", 4}}) {
    EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text(name)), (Ids{id})) << name;
    EXPECT_EQ(db.by_term("Users", "fts_users_name", name), (Ids{id})) << name;
    EXPECT_EQ(db.by_key("Users", "idx_users_id", Value::int64(id)), (Ids{id})) << name;
  }
  for (std::string_view gone : {"n1", "n2", "n3", "lost"}) {
    EXPECT_EQ(db.by_key("Users", "idx_users_name", Value::text(std::string(gone))), Ids{}) << gone;
  }
  EXPECT_EQ(db.by_key("Users", "idx_users_id", Value::int64(2)), Ids{});
}

TEST(UpdateCrash, OnlyCommittedRewritesSurviveAndEveryIndexFindsThem) {
  for (const Crash crash : {Crash::KillWithOpenTransaction, Crash::AtIndexPersistence}) {
    SCOPED_TRACE(crash == Crash::KillWithOpenTransaction ? "SIGKILL" : "persist_index_page");
    Db db;
    db.ex.reset();  // the child owns the file until it dies
    if (crash == Crash::KillWithOpenTransaction) {
      const KillOutcome out = kill_where_paused([&] {
        auto ex = open_executor(db.path, std::nullopt);
        if (!ex) _exit(8);
        committed_writes(**ex);
        run_or_exit(**ex, "begin\nupdate Users filter .id = 1\nset name = lost\ndelete Users filter .id = 3\n"
                          "insert or update Users = id = 4\n    name = lost");
        pause_for_kill();
      });
      EXPECT_TRUE(out.killed_at_pause);
    } else {
      const ChildOutcome out = run_in_child([&] {
        auto ex = open_executor(db.path, std::nullopt);
        if (!ex) _exit(8);
        committed_writes(**ex);
        set_thread_crash_override("persist_index_page", 2);
        run_or_exit(**ex, "update Users filter .id = 3\nset name = lost");
        _exit(6);
      });
      EXPECT_NE(out.stderr_text.find("ZOK_CRASH:persist_index_page"), std::string::npos) << out.stderr_text;
    }
    db.open();
    expect_committed_state(db);
    db.expect_sound();
    expect_committed_state(db);
  }
}

}  // namespace
}  // namespace zok::test
