// Many host threads on one database through the exports, beside the
// background threads at their shortest periods: writers on connections,
// lookups under the shared lock beside read-only scripts, searches, schema
// descriptions and settings changes. Run under ThreadSanitizer; afterwards,
// and after a reopen, every committed row is found through every index and
// no aborted one is.
#include "engine/database/database.h"
#include "support/index_oracle.h"
#include "support/temp_dir.h"
#include "zok_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zok::test {
namespace {

// Copies the answer and gives the original back through zok_free_str. A null answer becomes
// "(null)", which matches no expected JSON, so the comparison fails with readable text.
std::string take(char* answer) {
  if (!answer) return "(null)";
  std::string text(answer);
  zok_free_str(answer);
  return text;
}

// Rows 1 to 50 are stored before the threads start and no thread changes them, so a lookup among
// them has one right answer at every moment.
constexpr int kPreloaded = 50;
constexpr int kWriters = 2;
constexpr int kRounds = 30;

std::string item(int id, const std::string& tag) {
  return "insert Items =\n    id = " + std::to_string(id) + "\n    tag = " + tag + "\n    emb = [" +
         std::to_string(id % 5) + ", 1, 0]";
}

// Holds only for preloaded rows, whose tag is "p" and the id: 7 gives
// {"emb":[2.0,1.0,0.0],"id":7,"tag":"p7"}.
std::string expected_row(int id) {
  return "{\"emb\":[" + std::to_string(id % 5) + ".0,1.0,0.0],\"id\":" + std::to_string(id) + ",\"tag\":\"p" +
         std::to_string(id) + "\"}";
}

TEST(ConcurrentDirect, LookupsSearchesAndSettingsBesideWritersAndTheBackgroundThreads) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  BackgroundOptions options;
  options.bgwriter_interval_ms = 1;
  options.checkpointer_interval_secs = 1;
  options.gc_period = std::chrono::milliseconds(1000);
  auto opened = open_database(path, std::nullopt, options);
  ASSERT_TRUE(opened);
  ZokDatabase* db = new ZokDatabase{*opened};
  // Drops the local reference that the handle was copied from. Left in place, it would keep the
  // database open past zok_close and the reopen at the end would get NULL.
  opened->reset();
  std::shared_ptr<DatabaseShared> shared = db->shared;

  ASSERT_EQ(take(zok_run(db, "create schema Items =\n    id int64\n    tag text\nindex by id\n"
                             "create unique index Items by tag")),
            R"([{"affected":1},{"affected":1}])");
  for (int id = 1; id <= kPreloaded; ++id) take(zok_run(db, item(id, "p" + std::to_string(id)).c_str()));

  // Starts at the full count rather than rising as writers start, so a reader scheduled first does
  // not see zero and leave at once.
  std::atomic<int> writers_running{kWriters};
  std::atomic<int> failures{0};
  // Records a failure without leaving the calling thread. An ASSERT would return from the thread's
  // lambda, and a writer that left that way would never lower writers_running, so the reader loops
  // would not end.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      ++failures;
      ADD_FAILURE() << what;
    }
  };
  // A fixed number of rounds: the background turns may find the lock held
  // every time under this load, so the host's own checkpoints and gc passes
  // are what interleaves with the writers for certain.
  auto more_rounds = [&](int round) { return round < kRounds; };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      ZokConnection* conn = zok_connect(db);
      for (int round = 0; more_rounds(round); ++round) {
        // Each round owns ids base to base + 2: writer 0 in round 3 uses 10030, 10031 and 10032.
        // The writers' ranges stay apart while kRounds is below 1000, so the unique tag index sees
        // no clash.
        const int base = 10000 * (w + 1) + round * 10;
        check(take(zok_conn_run(conn, item(base, "c" + std::to_string(base)).c_str())) == R"([{"affected":1}])",
              "autocommit insert");
        take(zok_conn_begin(conn));
        take(zok_conn_run(conn, item(base + 1, "c" + std::to_string(base + 1)).c_str()));
        check(take(zok_conn_commit(conn)) == R"([{"ok":"commit"}])", "commit");
        take(zok_conn_begin(conn));
        take(zok_conn_run(conn, item(base + 2, "a" + std::to_string(base + 2)).c_str()));
        take(zok_conn_abort(conn));
      }
      zok_disconnect(conn);
      --writers_running;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      ZokConnection* conn = zok_connect(db);
      for (int round = 0; writers_running > 0; ++round) {
        // 7 and 50 share no factor, so 50 successive rounds visit every preloaded row. Round 8
        // with r = 1 gives 57 % 50 = 7, hence id 8.
        const int id = 1 + (round * 7 + r) % kPreloaded;
        const std::string found = take(zok_lookup_eq(db, "Items", "id", std::to_string(id).c_str()));
        check(found == expected_row(id), "lookup " + found);
        // The value is JSON text, so a tag needs its own quotes while an id is a bare number.
        const std::string by_tag =
            take(zok_lookup_eq(db, "Items", "tag", ("\"p" + std::to_string(id) + "\"").c_str()));
        check(by_tag == expected_row(id), "lookup by tag " + by_tag);
        const std::string read = take(zok_conn_run(conn, ("select Items = id\nfilter .id = " + std::to_string(id)).c_str()));
        check(read == "[{\"columns\":[\"id\"],\"data\":[[" + std::to_string(id) + "]],\"format\":\"columnar\"}]",
              "read " + read);
      }
      zok_disconnect(conn);
    });
  }
  threads.emplace_back([&] {
    const float v[3] = {4, 1, 0};
    while (writers_running > 0) {
      const std::string answer = take(zok_knn(db, "Items", "emb", v, 3, 3, nullptr));
      // Ten preloaded rows (4, 9, up to 49) have exactly this vector and compete for three places,
      // so only the start of the answer is checked.
      check(answer.rfind(R"([{"columns":)", 0) == 0, "knn " + answer);
      const std::string schemas = take(zok_schema_info(db));
      check(schemas.find("\"name\":\"Items\"") != std::string::npos, "schema_info " + schemas);
    }
  });
  threads.emplace_back([&] {
    for (uint32_t round = 0; writers_running > 0; ++round) {
      take(zok_set_result_cache(db, static_cast<int32_t>(round % 2)));
      take(zok_set_bgwriter_interval_ms(db, round % 3 == 0 ? 0 : 1));
      take(zok_set_checkpointer_interval_secs(db, 1));
      take(zok_background_write(db, 8));
      check(take(zok_checkpoint(db)) == R"([{"ok":"checkpoint"}])", "checkpoint");
      if (round % 4 == 0) check(take(zok_gc(db)) == R"([{"ok":"gc"}])", "gc");
      take(zok_clear_query_caches(db));
      std::this_thread::yield();
    }
    // The last round may have left the interval at 0. It goes back to 1 before the bgwriter's
    // turns are checked.
    take(zok_set_bgwriter_interval_ms(db, 1));
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Once the lock is free the threads' turns run again (bounded wait, no
  // timing claim).
  for (int i = 0; i < 600 && shared->background_counters.checkpointer.turns.load() < 2; ++i) {
    // At most 600 waits of 100 ms, about a minute.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(shared->background_counters.checkpointer.turns.load(), 2u);
  EXPECT_GT(shared->background_counters.bgwriter.turns.load(), 0u);

  auto consistent = [&](ZokDatabase* handle) {
    {
      // The guard ends with this block, because the lookups below take the lock themselves.
      auto ex = handle->shared->executor_lock.lock();
      expect_indexes_match_rows(**ex);
    }
    for (int id = 1; id <= kPreloaded; ++id) {
      EXPECT_EQ(take(zok_lookup_eq(handle, "Items", "id", std::to_string(id).c_str())), expected_row(id));
    }
    // Committed rows of the writers by key, aborted ones nowhere.
    EXPECT_NE(take(zok_lookup_eq(handle, "Items", "id", "10001")), "null");
    // Id 10002 is writer 0's aborted row of round 0; a20002 is the same row of writer 1.
    EXPECT_EQ(take(zok_lookup_eq(handle, "Items", "id", "10002")), "null");
    EXPECT_EQ(take(zok_lookup_eq(handle, "Items", "tag", "\"a20002\"")), "null");
  };
  consistent(db);
  // The test's own reference has to go before the close, or the database stays open and zok_open
  // answers NULL.
  shared.reset();
  zok_close(db);
  db = zok_open(path.c_str());
  ASSERT_NE(db, nullptr);
  consistent(db);
  zok_close(db);
}

}  // namespace
}  // namespace zok::test
