#include "engine/database/database.h"

#include "engine/catalog/catalog_pages.h"
#include "engine/executor/bulk_insert.h"
#include "engine/executor/persistence.h"
#include "engine/executor/rebuild.h"
#include "engine/executor/sales.h"
#include "engine/executor/script.h"
#include "engine/executor/side_files.h"
#include "engine/executor/transactions.h"
#include "engine/access/covering.h"
#include "engine/executor/vector_context.h"
#include "index/persist.h"
#include "index/vector_indexes.h"
#include "storage/data_file.h"
#include "tx/open.h"
#include "wal/reader.h"

namespace zok {

namespace {

thread_local OpenReport last_open;

// Every tree the catalog names, from its pages. A definition never
// persisted (root 0) starts empty. Answers how many trees came back
// partial (a root past the end of the file, a page that does not read or
// holds no node): such a tree hides rows, so the caller rebuilds them all.
std::size_t load_index_trees(Executor& ex) {
  std::size_t partial = 0;
  auto pool = ex.tx_manager->lock_pool();
  auto load = [&](uint32_t root) {
    LoadedBTree loaded = load_btree_checked(*pool, root);
    if (!loaded.whole) ++partial;
    return std::move(loaded.tree);
  };
  for (const auto& [name, schema] : ex.committed_catalog) {
    SchemaIndexes trees;
    for (const IndexDef& def : schema.indexes) {
      if (def.vector) continue;
      trees.emplace(def.name, IndexTree{def, load(def.root_page)});
    }
    // A key field without definitions has its key index under the name the
    // key index rule gives, rooted at key_root.
    if (schema.indexes.empty() && schema.key_field) {
      IndexDef def;
      def.fields = {*schema.key_field};
      def.name = btree_index_name(schema.name, def.fields);
      def.root_page = schema.key_root;
      trees.emplace(def.name, IndexTree{def, load(schema.key_root)});
    }
    if (!trees.empty()) ex.index_map.emplace(name, std::move(trees));
  }
  return partial;
}

// The format version in page 0; an unreadable header counts as current.
uint16_t stored_format_version(Executor& ex) {
  auto pool = ex.tx_manager->lock_pool();
  auto page0 = pool->file().read_page(0);
  if (!page0 || page0->size() < kHeaderVersionOffset + 2) return kFormatVersion;
  return load_u16(page0->data() + kHeaderVersionOffset);
}


thread_local ScriptRoad last_road = ScriptRoad::None;
std::atomic<std::thread::id> last_close_thread{};

// The test hook of the read-only road: one relaxed load when unset.
std::atomic<bool> readonly_hook_set{false};
std::mutex readonly_hook_mutex;
std::shared_ptr<const std::function<void()>> readonly_hook;  // guarded by readonly_hook_mutex

void run_readonly_hook() {
  if (!readonly_hook_set.load(std::memory_order_acquire)) return;
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard guard(readonly_hook_mutex);
    hook = readonly_hook;
  }
  if (hook && *hook) (*hook)();
}

// The session swapped in for one exclusive call, and out again whatever
// the call does.
template <typename Run>
auto swapped(Executor& ex, Session& session, Run&& run) -> decltype(run(ex)) {
  swap_session(ex, session);
  struct SwapBack {
    Executor& ex;
    Session& session;
    ~SwapBack() { swap_session(ex, session); }
  } back{ex, session};
  return run(ex);
}

template <typename Run>
auto exclusive_on(DatabaseShared& db, Session& session, Run&& run) -> decltype(run(std::declval<Executor&>())) {
  auto executor = db.executor_lock.lock();
  return swapped(**executor, session, std::forward<Run>(run));
}

}  // namespace

Result<std::unique_ptr<Executor>> open_executor(const std::string& path, std::optional<PageKey> key) {
  ZOK_TRY(auto manager, open_transaction_manager(path, wal_path_for_database(path), kPoolFrames, key));
  Catalog catalog;
  {
    auto pool = manager->lock_pool();
    ZOK_TRY_VOID(reserve_first_catalog_page(*pool));
    ZOK_TRY(auto loaded, load_catalog(*pool));
    catalog = std::move(loaded);
  }
  auto ex = std::make_unique<Executor>(std::move(manager), path, std::move(catalog));
  last_open = OpenReport{};
  last_open.partial_trees = load_index_trees(*ex);
  if (last_open.partial_trees > 0) ex->tx_manager->rebuild_pending.store(true);
  // A file of the old format, or one whose indexes lag its rows (recovery
  // said so, or an earlier open marked it and did not finish), gets every
  // index rebuilt from the rows before anything reads them.
  if (stored_format_version(*ex) < kFormatVersion) ex->tx_manager->rebuild_pending.store(true);
  const bool rebuilt = ex->tx_manager->rebuild_pending.load();
  if (rebuilt) {
    // A failed rebuild fails the open, and the half-built engine is dropped
    // without a close: nothing it holds reaches the file, so the next open
    // still finds the partial tree and rebuilds again.
    last_open.indexes_rebuilt = true;
    ZOK_TRY_VOID(upgrade_index_format(*ex));
  } else {
    // The covering values live only in memory: read them back from the rows.
    rebuild_all_covering_caches(*ex);
  }
  // A side file on disk matches its index as last saved: the first change
  // after a load or save removes it, so a redo of committed changes cannot
  // make it stale (and a clean close, which leaves redo work, loads it
  // again). A save at a checkpoint may hold vectors of a transaction that
  // was open then: when recovery undid one, every index is rebuilt, as it is
  // when the trees lagged the rows.
  const auto& outcome = ex->tx_manager->recovery_outcome;
  const bool rebuild_vectors = rebuilt || (outcome && outcome->undone_txs > 0);
  ExecutorVectorContext vectors(*ex);
  load_vector_indexes(vectors, rebuild_vectors);
  last_open.vector_builds = vectors.builds();
  return ex;
}

void close_executor(Executor& ex) {
  // Through the committed view: whatever another session left open is not
  // written.
  (void)flush_dirty_indexes(ex);
  ExecutorVectorContext vectors(ex);
  (void)save_vector_indexes(vectors);
  settle_side_files_at_close(ex);
  (void)ex.tx_manager->sync_wal();
}

Session new_session() { return Session{}; }

DatabaseShared::DatabaseShared(std::unique_ptr<Executor> executor)
    : executor_lock(kDatabaseLockPoisoned, std::move(executor)), default_session(kDefaultSessionPoisoned) {}

bool DatabaseShared::start_worker(std::string name, std::chrono::milliseconds period,
                                  std::function<void(DatabaseShared&)> turn) {
  return start_worker(std::move(name), [period] { return period; }, std::move(turn));
}

bool DatabaseShared::start_worker(std::string name, std::function<std::chrono::milliseconds()> wait_for,
                                  std::function<void(DatabaseShared&)> turn) {
  std::lock_guard guard(stop_mutex_);
  if (closing.load()) return false;
  auto thread = Thread::spawn(std::move(name), [this, wait_for = std::move(wait_for), turn = std::move(turn)] {
    BackgroundThreadScope background;
    try {
      for (;;) {
        {
          const std::chrono::milliseconds period = wait_for();
          std::unique_lock wait(stop_mutex_);
          stop_signal_.wait_for(wait, period, [&] { return closing.load(); });
        }
        if (closing.load()) return;
        turn(*this);
      }
    } catch (const FatalThreadExit&) {
      // Only this thread ends; a lock it held is poisoned.
    }
  });
  if (!thread) return false;
  workers_.push_back(std::move(*thread));
  return true;
}

void DatabaseShared::stop_workers() {
  {
    std::lock_guard guard(stop_mutex_);
    closing.store(true);
  }
  stop_signal_.notify_all();
  // No lock held while joining: a running turn needs executor_lock, and
  // a waiting worker needs stop_mutex_ to see the flag.
  for (Thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

DatabaseShared::~DatabaseShared() {
  stop_workers();
  last_close_thread.store(std::this_thread::get_id());
  // A lock poisoned by a fatal failure means the state may be half changed:
  // the log alone settles it at the next open.
  if (executor_lock.is_poisoned() || default_session.is_poisoned()) return;
  auto session = default_session.lock();
  auto executor = executor_lock.lock();
  if (!*executor) return;
  Executor& ex = **executor;
  // A transaction left open on the default session is rolled back, index
  // undo included, before the dirty indexes are written: persisting entries
  // of rows the next recovery empties would make lookups return wrong rows.
  if (session->current_tx) (void)swapped(ex, *session, [](Executor& e) { return run_script(e, "abort"); });
  close_executor(ex);
}

Result<std::shared_ptr<DatabaseShared>> open_database(const std::string& path, std::optional<PageKey> key) {
  return open_database(path, std::move(key), BackgroundOptions{});
}

Result<std::shared_ptr<DatabaseShared>> open_database(const std::string& path, std::optional<PageKey> key,
                                                      const BackgroundOptions& background) {
  ZOK_TRY(auto ex, open_executor(path, std::move(key)));
  auto shared = std::make_shared<DatabaseShared>(std::move(ex));
  spawn_background_threads(*shared, background);
  return shared;
}

std::vector<StatementResult> execute_script(DatabaseShared& db, Session& session, std::string_view script) {
  // The session's current_tx cannot change between this test and the lock:
  // only calls holding the session's mutex change it, and the caller holds it.
  if (!session.current_tx) {
    if (auto statements = read_only_statements(script)) {
      if (auto reader = db.executor_lock.lock_shared()) {
        last_road = ScriptRoad::ReadOnly;
        // The resting state has no transaction, catalog copy or parameters,
        // which is all a session without a transaction would bring.
        const Executor& ex = ***reader;
        run_readonly_hook();
        return run_readonly_statements(ex, std::move(*statements));
      }
      // Poisoned: the exclusive road finds it so and ends the process.
    }
  }
  last_road = ScriptRoad::Exclusive;
  return exclusive_on(db, session, [&](Executor& ex) { return run_script(ex, script); });
}

uint64_t take_session_id(DatabaseShared& db) { return db.next_session_id.fetch_add(1); }

void drop_connection(Connection& conn) {
  auto session = conn.session.lock();
  if (!session->current_tx) return;
  (void)exclusive_on(*conn.shared, *session, [](Executor& ex) { return run_script(ex, "abort"); });
}

std::vector<StatementResult> run_on_default_session(DatabaseShared& db, std::string_view script) {
  auto session = db.default_session.lock();
  return execute_script(db, *session, script);
}

std::vector<StatementResult> run_with_params_on_default_session(DatabaseShared& db, std::string_view script,
                                                                NameMap<Value> params) {
  auto session = db.default_session.lock();
  return exclusive_on(db, *session,
                      [&](Executor& ex) { return run_script_with_params(ex, script, std::move(params)); });
}

std::vector<StatementResult> run_on_connection(Connection& conn, std::string_view script) {
  auto session = conn.session.lock();
  return execute_script(*conn.shared, *session, script);
}

std::vector<StatementResult> run_with_params_on_connection(Connection& conn, std::string_view script,
                                                           NameMap<Value> params) {
  auto session = conn.session.lock();
  return exclusive_on(*conn.shared, *session,
                      [&](Executor& ex) { return run_script_with_params(ex, script, std::move(params)); });
}

std::vector<StatementResult> run_batch_on_connection(Connection& conn, const std::vector<std::string>& scripts) {
  auto session = conn.session.lock();
  auto executor = conn.shared->executor_lock.lock();
  std::vector<StatementResult> all;
  for (const std::string& script : scripts) {
    auto results = swapped(**executor, *session, [&](Executor& ex) { return run_script(ex, script); });
    all.insert(all.end(), std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
  }
  return all;
}

StatementResult insert_rows_on_connection(Connection& conn, const std::string& schema, std::vector<Row> rows,
                                         bool defer_secondary) {
  auto session = conn.session.lock();
  return exclusive_on(*conn.shared, *session,
                      [&](Executor& ex) { return insert_rows(ex, schema, std::move(rows), defer_secondary); });
}

StatementResult commit_sales_on_connection(Connection& conn, std::vector<std::pair<int64_t, int64_t>> stock,
                                           std::vector<Row> sales) {
  auto session = conn.session.lock();
  return exclusive_on(*conn.shared, *session,
                      [&](Executor& ex) { return commit_sales_batch(ex, std::move(stock), std::move(sales)); });
}

ScriptRoad last_script_road_for_test() { return last_road; }
OpenReport last_open_report_for_test() { return last_open; }

void set_readonly_hook_for_test(std::function<void()> hook) {
  std::lock_guard guard(readonly_hook_mutex);
  readonly_hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  readonly_hook_set.store(readonly_hook != nullptr, std::memory_order_release);
}

std::thread::id last_close_thread_for_test() { return last_close_thread.load(); }

}  // namespace zok
