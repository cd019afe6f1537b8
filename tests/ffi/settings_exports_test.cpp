// The maintenance and settings exports through the public header: exact
// answers, the values they store, and NULL handles.
#include "engine/database/database.h"
#include "support/temp_dir.h"
#include "zok_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zok::test {
namespace {

// Takes the answer and frees it.
std::string take(char* answer) {
  // A null answer fails the test but comes back as "", so no string is built from a null pointer.
  EXPECT_NE(answer, nullptr);
  if (!answer) return "";
  std::string text(answer);
  zok_free_str(answer);
  return text;
}

// Adds up both result caches. Aggregate results are nested under their schema name, so the inner
// maps are summed; an empty bucket adds nothing.
std::size_t cached_entries(const Executor& ex) {
  std::size_t n = 0;
  n += ex.select_cache.lock()->size();
  for (const auto& [schema, bucket] : *ex.aggregate_cache.lock()) n += bucket.size();
  return n;
}

// Opens a fresh database with one connection for each test. The helpers read the engine's own
// fields, so a setter's JSON answer can be compared with the value it really stored.
class SettingsExports : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = zok_open(dir_.file("db.zok").c_str());
    ASSERT_NE(db_, nullptr);
    conn_ = zok_connect(db_);
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override {
    // The connection goes first, as it was opened on the database that is closed next.
    zok_disconnect(conn_);
    zok_close(db_);
  }
  // Reads the engine under its lock.
  template <typename Read>
  auto with_ex(Read read) {
    // The lock lasts until the return value has been made. The auto return type drops references,
    // so callers get a copy that stays valid after the unlock.
    auto executor = db_->shared->executor_lock.lock();
    return read(**executor);
  }
  std::size_t cached() {
    return with_ex([](Executor& ex) { return cached_entries(ex); });
  }
  // One entry in each result cache, as a select and an aggregate leave them.
  void seed_caches() {
    with_ex([](Executor& ex) {
      // Writes the entries straight into the caches, so the count of 2 does not depend on which
      // queries the engine chooses to cache.
      ex.select_cache.lock()->store("Docs", "select Docs = id", StatementResult::ok("rows"));
      (*ex.aggregate_cache.lock())["Docs"].insert_or_assign("count", Row{});
      return 0;
    });
  }
  bool cache_enabled() {
    return with_ex([](Executor& ex) { return ex.result_cache_enabled; });
  }
  uint32_t sync_every() {
    return with_ex([](Executor& ex) { return ex.tx_manager->sync_every.load(); });
  }
  uint8_t sync_mode() {
    return with_ex([](Executor& ex) { return ex.tx_manager->sync_mode.load(); });
  }

  TempDir dir_;
  ZokDatabase* db_ = nullptr;
  ZokConnection* conn_ = nullptr;
};

TEST(SettingsExportsNull, ANullHandleAnswersNullPointerEverywhere) {
  // The other arguments are ordinary values, which leaves the null handle as the reason for each
  // refusal.
  const std::function<char*()> calls[] = {
      [] { return zok_background_write(nullptr, 5); },
      [] { return zok_clear_query_caches(nullptr); },
      [] { return zok_set_result_cache(nullptr, 1); },
      [] { return zok_set_sync_every(nullptr, 3); },
      [] { return zok_conn_set_sync_every(nullptr, 3); },
      [] { return zok_conn_set_sync_mode(nullptr, 1); },
      [] { return zok_conn_sync_wal(nullptr); },
      [] { return zok_set_bgwriter_interval_ms(nullptr, 0); },
      [] { return zok_set_checkpointer_interval_secs(nullptr, 0); },
  };
  for (const auto& call : calls) EXPECT_EQ(take(call()), R"([{"error":"null pointer"}])");
}

TEST_F(SettingsExports, MaintenanceAndCacheCallsAnswerTheirObjects) {
  // A budget of 0 must write nothing, whatever is waiting.
  EXPECT_EQ(take(zok_background_write(db_, 0)), R"([{"flushed":0,"ok":"background_write"}])");
  take(zok_run(db_, "create schema Docs =\n    id int64\nindex by id"));
  take(zok_run(db_, "insert Docs =\n    id = 1"));
  const std::string wrote = take(zok_background_write(db_, 1000));
  // How many pages the create and the insert leave dirty is not fixed here, only that the answer
  // is not zero. The repeat call then has to find nothing left to flush.
  EXPECT_NE(wrote, R"([{"flushed":0,"ok":"background_write"}])") << wrote;
  EXPECT_EQ(take(zok_background_write(db_, 1000)), R"([{"flushed":0,"ok":"background_write"}])");
  EXPECT_EQ(take(zok_conn_sync_wal(conn_)), R"([{"ok":"sync_wal"}])");

  seed_caches();
  ASSERT_EQ(cached(), 2u);
  // Any non-zero argument counts as on, so 5 answers true. Switching on keeps the cached entries,
  // while switching off below drops them.
  EXPECT_EQ(take(zok_set_result_cache(db_, 5)), R"([{"enabled":true,"ok":"result_cache"}])");
  EXPECT_TRUE(cache_enabled());
  EXPECT_GT(cached(), 0u);
  EXPECT_EQ(take(zok_set_result_cache(db_, 0)), R"([{"enabled":false,"ok":"result_cache"}])");
  EXPECT_FALSE(cache_enabled());
  EXPECT_EQ(cached(), 0u);
  // The cache is switched on again before seeding, so the clear call is tested in the enabled
  // state and must empty the caches by itself.
  take(zok_set_result_cache(db_, 1));
  seed_caches();
  ASSERT_EQ(cached(), 2u);
  EXPECT_EQ(take(zok_clear_query_caches(db_)), R"([{"ok":"clear_query_caches"}])");
  EXPECT_EQ(cached(), 0u);
}

TEST_F(SettingsExports, SyncSettingsStoreTheMappedValues) {
  // 0 is raised to 1, and the answer reports the stored value rather than the one given. The
  // database call and the connection call set the same engine field.
  EXPECT_EQ(take(zok_set_sync_every(db_, 0)), R"([{"n":1,"ok":"sync_every"}])");
  EXPECT_EQ(sync_every(), 1u);
  EXPECT_EQ(take(zok_conn_set_sync_every(conn_, 7)), R"([{"n":7,"ok":"sync_every"}])");
  EXPECT_EQ(sync_every(), 7u);
  // The largest value must print unsigned, as 4294967295 and not -1.
  EXPECT_EQ(take(zok_set_sync_every(db_, UINT32_MAX)), R"([{"n":4294967295,"ok":"sync_every"}])");

  struct Case {
    int32_t given;
    uint8_t stored;
  };
  // The caller's numbers are not the stored ones: 1 is stored as 0, 2 stays 2, and the other
  // inputs tried, 0, 3 and -1, fall back to 1. The answer does not show the mapping, so the field
  // is read as well.
  for (const Case c : {Case{1, 0}, Case{2, 2}, Case{0, 1}, Case{3, 1}, Case{-1, 1}}) {
    EXPECT_EQ(take(zok_conn_set_sync_mode(conn_, c.given)), R"([{"ok":"sync_mode"}])");
    EXPECT_EQ(sync_mode(), c.stored) << c.given;
  }
}

TEST_F(SettingsExports, IntervalSettersStoreTheirValue) {
  // Unlike sync_every, an interval of 0 is kept as it is and not raised to 1.
  EXPECT_EQ(take(zok_set_bgwriter_interval_ms(db_, 0)), R"([{"ms":0,"ok":"bgwriter_interval_ms"}])");
  EXPECT_EQ(db_->shared->bgwriter_interval_ms.load(), 0u);
  EXPECT_EQ(take(zok_set_checkpointer_interval_secs(db_, 1)),
            R"([{"ok":"checkpointer_interval_secs","secs":1}])");
  EXPECT_EQ(db_->shared->checkpointer_interval_secs.load(), 1u);
  EXPECT_EQ(take(zok_set_bgwriter_interval_ms(db_, UINT32_MAX)),
            R"([{"ms":4294967295,"ok":"bgwriter_interval_ms"}])");
  EXPECT_EQ(db_->shared->bgwriter_interval_ms.load(), UINT32_MAX);
}

TEST(WasmUdfExport, ChecksItsArgumentsThenPassesOnTheRefusal) {
  const uint8_t bytes[4] = {0, 'a', 's', 'm'};
  // These arguments are all valid, so the refusal comes from the loader itself and expects a build
  // without the wasm-udf feature. The next three show that a zero length or a null pointer is
  // caught earlier, with a different message.
  EXPECT_EQ(take(zok_load_wasm_udf("f", bytes, 4)), R"([{"error":"WASM UDF: rebuild with --features wasm-udf"}])");
  EXPECT_EQ(take(zok_load_wasm_udf("f", bytes, 0)), R"([{"error":"null pointer or empty wasm"}])");
  EXPECT_EQ(take(zok_load_wasm_udf("f", nullptr, 4)), R"([{"error":"null pointer or empty wasm"}])");
  EXPECT_EQ(take(zok_load_wasm_udf(nullptr, bytes, 4)), R"([{"error":"null pointer or empty wasm"}])");
}

}  // namespace
}  // namespace zok::test
