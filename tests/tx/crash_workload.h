// The crash matrix's workload and its driver.
//
// A round forks a child that opens the database, arms its crash point and
// runs a randomised workload of interleaved transactions (inserts, updates
// that may move a row to a new page, deletes, bulk inserts in every sync
// mode, large values stored out of line, autocommit inserts, logged index
// and catalog page images, checkpoints, garbage collection, log syncs and
// page writes), reporting every finished step to the parent through a pipe
// (crash_model.h). The child ends at its crash point, by SIGKILL from the
// parent after a chosen number of reports (a child that runs out of steps
// first waits for the kill, so whether a round is killed never depends on
// timing; where the kill lands between reports does), or when its steps run
// out. The parent then reopens the database twice and checks it against the
// model.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fault/fault.h"
#include "storage/cipher.h"
#include "storage/data_file.h"
#include "tx/crash_model.h"
#include "tx/manager.h"
#include "tx/open.h"
#include "tx/toast.h"
#include "wal/reader.h"

namespace zok::crashtest {

// A small pool, so that pages are evicted (and the write-ahead rule tested).
inline constexpr std::size_t kMatrixFrames = 12;
inline constexpr uint32_t kMatrixSyncEvery = 3;
inline constexpr int kExitWorkloadError = 3;
inline constexpr int kExitOpenFailed = 4;
// The child simulated a power loss and ended.
inline constexpr int kExitPowerLost = 5;
// A child that reports nothing for this long is taken to hang. A busy
// machine's disk can stall every fsync for minutes (a whole-suite repeat
// beside parallel builds saw 60 s pass in one step), so the bound stays just
// under the test's own time limit: only a real hang reaches it.
inline constexpr int kChildSilenceMs = 280000;

struct Paths {
  std::string db;
  std::string log;
  std::optional<PageKey> key;
};

inline std::optional<PageKey> matrix_key() { return parse_key_hex(std::string(64, 'c')); }
inline std::optional<PageKey> other_key() { return parse_key_hex(std::string(64, 'd')); }

inline Result<std::unique_ptr<TransactionManager>> open_db(
    const Paths& p, std::size_t frames = kMatrixFrames,
    std::optional<RecoveryOutcome>* recovery = nullptr) {
  return open_transaction_manager(p.db, p.log, frames, p.key, recovery);
}

inline bool is_no_space(const EngineError& e) {
  return e.message == PageError::not_enough_space().display();
}

// ---------------------------------------------------------------------------
// The child's side

class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  void send(const Event& e) {
    const Bytes bytes = encode_event(e);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(kExitWorkloadError);  // the parent went away
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

struct WorkloadPlan {
  uint64_t seed = 1;
  int steps = 150;
  // Weights of the large-value and bulk steps are raised for some seeds.
  bool heavy = false;
  // After this step (0: never) the child loses power: of each file's writes
  // since its last sync, none survive, or (keep_prefix) a random in-order
  // prefix does. Both files are tracked from the open on.
  int power_loss_step = 0;
  bool keep_prefix = false;
};

class Workload {
 public:
  Workload(TransactionManager& tm, Model& model, Reporter& out, const WorkloadPlan& plan)
      : tm_(tm), m_(model), out_(out), rng_(plan.seed), plan_(plan) {
    next_key_ = static_cast<Key>(model.round) * 1000000 + 1;
    for (std::size_t c = 0; c < m_.chains.size(); ++c) {
      for (uint32_t p : m_.chains[c]) chain_of_[p] = c;
    }
  }

  void run() {
    for (int step = 1; step <= plan_.steps; ++step) {
      one_step(step);
      report_log();
      if (step == plan_.power_loss_step) lose_power();
    }
  }

  // What the disks hold after a power loss now; the process ends with it.
  [[noreturn]] void lose_power() {
    const std::string db = tm_.lock_pool()->file().path();
    for (const std::string& path : {db, tm_.wal_path()}) {
      const uint64_t n = unsynced_change_count(path);
      const uint64_t kept = plan_.keep_prefix ? rng_() % (n + 1) : 0;
      if (!keep_unsynced_prefix(path, kept)) ::_exit(kExitWorkloadError);
    }
    ::_exit(kExitPowerLost);
  }

  // The events a scenario reports by hand go through here too.
  void emit(Event e) {
    m_.apply(e);
    out_.send(e);
  }

  [[noreturn]] void fail(const std::string& what) {
    emit(Event(EventType::Failed).with_blob(what));
    ::_exit(kExitWorkloadError);
  }

  template <typename T>
  T need(Result<T> r, const char* what) {
    if (!r) fail(fmt::format("{}: {}", what, r.error().message));
    return std::move(*r);
  }
  void need(Result<void> r, const char* what) {
    if (!r) fail(fmt::format("{}: {}", what, r.error().message));
  }

  void report_log() {
    auto st = tm_.lock_state();
    const uint64_t w = st->wal->written_lsn();
    const uint64_t s = st->wal->synced_lsn();
    st.release();
    if (w != last_written_ || s != last_synced_) {
      last_written_ = w;
      last_synced_ = s;
      emit(Event(EventType::Log, w, s));
    }
  }

  uint64_t next_lsn() { return tm_.lock_state()->wal->next_lsn(); }
  TransactionManager& tm() { return tm_; }
  Model& model() { return m_; }

  // ---- Building blocks, also used by the scenario tests ----

  uint64_t begin() {
    const uint64_t id = need(tm_.begin_transaction(), "begin");
    emit(Event(EventType::Begin, id, next_lsn()));
    Tx t;
    t.id = id;
    txs_.push_back(std::move(t));
    return id;
  }

  void set_mode(SyncMode mode) { tm_.sync_mode.store(static_cast<uint8_t>(mode)); }

  void commit(uint64_t id, SyncMode mode) {
    set_mode(mode);
    emit(Event(EventType::CommitStart, id));
    need(tm_.commit_transaction(id), "commit");
    emit(Event(EventType::CommitDone, id, next_lsn()).with_key(static_cast<Key>(mode)));
    drop_tx(id);
  }

  void abort(uint64_t id) {
    need(tm_.abort_transaction(id), "abort");
    emit(Event(EventType::Abort, id));
    drop_tx(id);
  }

  Row make_row(Key key, int64_t gen, int kind) {
    Row row;
    row["k"] = Value::int64(key);
    row["g"] = Value::int64(gen);
    switch (kind) {
      case 0:
        row["b"] = Value::text(text(8, 120));
        break;
      case 1:
        row["b"] = Value::text(text(400, 1300));
        break;
      case 2:
        row["b"] = Value::text(text(kToastMaxInlineBytes + 1, 12000));
        break;
      case 3: {
        std::string bytes(pick(kToastMaxInlineBytes + 1, 9000), '\0');
        for (char& c : bytes) c = static_cast<char>(rng_());
        row["b"] = Value::blob(std::move(bytes));
        break;
      }
      default: {
        Value::Vector v(pick(kToastMaxInlineElements + 1, 1600));
        for (float& f : v) f = static_cast<float>(rng_() % 20000) / 7.0f;
        row["b"] = Value::vector(std::move(v));
        row["t"] = Value::text(text(1, 40));
        break;
      }
    }
    return row;
  }

  // The row as stored: large values out of line (their chains synced).
  Bytes stored(const Row& row) {
    auto pool = tm_.lock_pool();
    auto toasted = toast_row(*pool, row);
    pool.release();
    return encode_row(need(std::move(toasted), "toast_row"));
  }

  // A fresh page linked behind chain c.
  uint32_t grow_chain(std::size_t c, HeapLinkRoad road, uint64_t txid) {
    const uint32_t page = need(tm_.new_data_page(), "new_data_page");
    need(tm_.link_heap_page(m_.chains[c].front(), page, road, txid), "link_heap_page");
    add_chain_page(c, page);
    return page;
  }

  RowId insert(uint64_t txid, std::size_t c, Key key, const Row& row) {
    const Bytes payload = stored(row);
    uint32_t page = m_.chains[c].back();
    auto slot = tm_.insert_record(txid, page, payload);
    if (!slot && is_no_space(slot.error())) {
      page = grow_chain(c, HeapLinkRoad::InTransaction, txid);
      slot = tm_.insert_record(txid, page, payload);
    }
    const RowId at{page, need(std::move(slot), "insert_record")};
    emit(Event(EventType::Insert, txid).with_key(key).with_at(at).with_blob(encode_row(row)));
    tx(txid).own[key] = LiveRow{at, row};
    return at;
  }

  RowId update(uint64_t txid, Key key, RowId at, const Row& row) {
    const std::size_t c = chain_of_.at(at.page);
    const Bytes payload = stored(row);
    UpdateOutcome moved =
        need(tm_.update_record(txid, at.page, at.slot, payload, m_.chains[c].back()), "update_record");
    if (moved.new_last_page) add_chain_page(c, *moved.new_last_page);
    emit(Event(EventType::Update, txid).with_key(key).with_at(moved.row).with_blob(encode_row(row)));
    tx(txid).own[key] = LiveRow{moved.row, row};
    return moved.row;
  }

  void remove(uint64_t txid, Key key, RowId at) {
    need(tm_.delete_record(txid, at.page, at.slot), "delete_record");
    emit(Event(EventType::Delete, txid).with_key(key));
    tx(txid).own[key] = std::nullopt;
  }

  std::vector<RowId> bulk(uint64_t txid, std::size_t c, int n, SyncMode mode) {
    set_mode(mode);
    std::vector<Row> rows;
    std::vector<std::pair<uint32_t, Bytes>> batch;
    for (int i = 0; i < n; ++i) {
      rows.push_back(make_row(next_key_ + i, 0, 0));
      batch.emplace_back(m_.chains[c].back(), encode_row(rows.back()));
    }
    auto slots = tm_.bulk_insert(txid, batch);
    if (!slots && is_no_space(slots.error())) {
      const uint32_t page = grow_chain(c, HeapLinkRoad::InTransaction, txid);
      for (auto& [p, bytes] : batch) p = page;
      slots = tm_.bulk_insert(txid, batch);
    }
    const std::vector<uint16_t> got = need(std::move(slots), "bulk_insert");
    std::vector<RowId> ids;
    for (int i = 0; i < n; ++i) {
      const Key key = next_key_++;
      const RowId at{batch[i].first, got[i]};
      emit(Event(EventType::Insert, txid).with_key(key).with_at(at).with_blob(batch[i].second));
      tx(txid).own[key] = LiveRow{at, rows[i]};
      ids.push_back(at);
    }
    return ids;
  }

  RowId autocommit(std::size_t c, Key key, const Row& row, SyncMode mode) {
    set_mode(mode);
    const Bytes payload = stored(row);
    uint32_t page = m_.chains[c].back();
    if (!room_for(page, payload.size())) page = grow_chain(c, HeapLinkRoad::OwnTransaction, 0);
    emit(Event(EventType::AutoStart).with_key(key).with_at(RowId{page, 0}).with_blob(encode_row(row)));
    auto done = tm_.autocommit_insert(page, payload);
    if (!done && is_no_space(done.error())) {
      emit(Event(EventType::AutoCancel));
      page = grow_chain(c, HeapLinkRoad::OwnTransaction, 0);
      emit(Event(EventType::AutoStart).with_key(key).with_at(RowId{page, 0}).with_blob(encode_row(row)));
      done = tm_.autocommit_insert(page, payload);
    }
    auto [id, slot] = need(std::move(done), "autocommit_insert");
    const RowId at{page, slot};
    emit(Event(EventType::AutoDone, id, next_lsn()).with_key(key).with_at(at).with_page(static_cast<uint32_t>(mode)));
    return at;
  }

  void raw_write(uint64_t txid, uint32_t page) {
    const bool catalog = page == 1;
    Bytes image(kPageSize, '\0');
    image[kPageTypeOffset] = static_cast<char>(catalog ? PageType::Catalog : PageType::Index);
    store_u32(image.data() + kPageIdOffset, page);
    std::memcpy(image.data() + kPageHeaderSize, catalog ? "CTLG" : "INDX", 4);
    const std::size_t len = pick(1, 3000);
    store_u32(image.data() + kPageHeaderSize + 8, static_cast<uint32_t>(len));
    for (std::size_t i = 0; i < len; ++i) image[kPageHeaderSize + 12 + i] = static_cast<char>(rng_());
    if (!catalog) crash_point(kFaultPersistIndexPage);
    need(tm_.durable_write_raw_page(txid, catalog ? 33 : 32, page, image), "durable_write_raw_page");
    emit(Event(EventType::RawWrite, txid).with_page(page).with_blob(image));
    tx(txid).raw.insert(page);
  }

  // ---- Choices ----

  std::size_t pick(std::size_t lo, std::size_t hi) {
    return lo + static_cast<std::size_t>(rng_() % (hi - lo + 1));
  }
  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  SyncMode any_mode() {
    const int r = static_cast<int>(rng_() % 100);
    return r < 35 ? SyncMode::FlushAndSync : r < 75 ? SyncMode::FlushSyncEvery : SyncMode::NoFlush;
  }
  std::string text(std::size_t lo, std::size_t hi) {
    std::string s(pick(lo, hi), 'a');
    for (char& c : s) c = static_cast<char>('a' + rng_() % 26);
    return s;
  }
  Key fresh_key() { return next_key_++; }

  // A live row no other transaction holds, as transaction txid sees it.
  std::optional<std::pair<Key, RowId>> writable_row(uint64_t txid) {
    std::set<Key> held;
    for (const Tx& t : txs_) {
      if (t.id == txid) continue;
      for (const auto& [k, v] : t.own) held.insert(k);
    }
    std::vector<std::pair<Key, RowId>> choice;
    const Tx& mine = tx(txid);
    for (const auto& [k, live] : m_.current.rows) {
      if (held.contains(k) || mine.own.contains(k)) continue;
      choice.emplace_back(k, live.at);
    }
    for (const auto& [k, v] : mine.own) {
      if (v) choice.emplace_back(k, v->at);
    }
    if (choice.empty()) return std::nullopt;
    return choice[rng_() % choice.size()];
  }

  std::optional<uint32_t> free_raw_page() {
    std::vector<uint32_t> choice;
    for (uint32_t p : m_.raw_pages) {
      bool held = false;
      for (const Tx& t : txs_) held = held || t.raw.contains(p);
      if (!held) choice.push_back(p);
    }
    if (choice.empty()) return std::nullopt;
    return choice[rng_() % choice.size()];
  }

  // A page linked behind chain c by the caller.
  void add_chain_page(std::size_t c, uint32_t page) {
    if (chain_of_.contains(page)) return;
    m_.chains[c].push_back(page);
    chain_of_[page] = c;
  }

  std::size_t open_count() const { return txs_.size(); }
  uint64_t any_tx() { return txs_[rng_() % txs_.size()].id; }
  std::size_t any_chain() { return rng_() % m_.chains.size(); }

 private:
  struct Tx {
    uint64_t id = 0;
    std::map<Key, std::optional<LiveRow>> own;  // keys written (nullopt: deleted)
    std::set<uint32_t> raw;                     // raw pages written
  };

  Tx& tx(uint64_t id) {
    for (Tx& t : txs_) {
      if (t.id == id) return t;
    }
    fail(fmt::format("transaction {} unknown to the workload", id));
  }
  void drop_tx(uint64_t id) {
    std::erase_if(txs_, [&](const Tx& t) { return t.id == id; });
  }
  bool room_for(uint32_t page, std::size_t payload) {
    const std::size_t frame = need(tm_.fetch_page(page), "fetch_page");
    const uint64_t free = tm_.frame_free_space(frame);
    tm_.unpin_page(frame);
    return free >= payload + kVersionHeaderSize + kSlotEntrySize;
  }

  void one_step(int step) {
    const int heavy = plan_.heavy ? 3 : 1;
    struct Choice {
      const char* name;
      int weight;
    };
    const Choice choices[] = {
        {"begin", txs_.size() < 3 ? 10 : 0},
        {"insert", 20},
        {"insert large", 4 * heavy},
        {"update", 16},
        {"delete", 7},
        {"bulk insert", 5 * heavy},
        {"autocommit insert", 5},
        {"page image", 6},
        {"new page image", 2},
        {"commit", 12},
        {"abort", 4},
        {"checkpoint", 2},
        {"gc", 2},
        {"sync", 2},
        {"background write", 3},
        {"flush pages", 1},
    };
    int total = 0;
    for (const Choice& c : choices) total += c.weight;
    int r = static_cast<int>(rng_() % static_cast<uint64_t>(total));
    std::string_view name;
    for (const Choice& c : choices) {
      if (r < c.weight) {
        name = c.name;
        break;
      }
      r -= c.weight;
    }
    const bool needs_tx = name == "insert" || name == "insert large" || name == "update" ||
                          name == "delete" || name == "bulk insert" || name == "page image" ||
                          name == "new page image" ||
                          name == "commit" || name == "abort";
    if (needs_tx && txs_.empty()) name = "begin";
    emit(Event(EventType::Step, static_cast<uint64_t>(step)).with_blob(std::string(name)));

    if (name == "begin") {
      begin();
    } else if (name == "insert" || name == "insert large") {
      const Key key = fresh_key();
      const int kind = name == "insert" ? static_cast<int>(rng_() % 2) : static_cast<int>(pick(2, 4));
      insert(any_tx(), any_chain(), key, make_row(key, 0, kind));
    } else if (name == "update") {
      const uint64_t t = any_tx();
      if (auto target = writable_row(t)) {
        // Larger rows than most pages have room for: some move.
        update(t, target->first, target->second, make_row(target->first, step, chance(12) ? 2 : static_cast<int>(rng_() % 2)));
      }
    } else if (name == "delete") {
      const uint64_t t = any_tx();
      if (auto target = writable_row(t)) remove(t, target->first, target->second);
    } else if (name == "bulk insert") {
      bulk(any_tx(), any_chain(), static_cast<int>(pick(2, 9)), any_mode());
    } else if (name == "autocommit insert") {
      const Key key = fresh_key();
      autocommit(any_chain(), key, make_row(key, 0, chance(15) ? 2 : 0), any_mode());
    } else if (name == "page image") {
      if (auto page = free_raw_page()) raw_write(any_tx(), *page);
    } else if (name == "new page image") {
      // An index page at the end of the file: its abort frees the page,
      // which a heap page or a large value's chain takes up later.
      const uint32_t end = tm_.lock_pool()->file().page_count();
      raw_write(any_tx(), end);
    } else if (name == "commit") {
      commit(any_tx(), any_mode());
    } else if (name == "abort") {
      abort(any_tx());
    } else if (name == "checkpoint") {
      need(tm_.write_checkpoint(), "write_checkpoint");
    } else if (name == "gc") {
      need(tm_.collect_garbage(), "collect_garbage");
    } else if (name == "sync") {
      need(tm_.sync_wal(), "sync_wal");
    } else if (name == "background write") {
      need(tm_.background_write(pick(1, 8)), "background_write");
    } else if (name == "flush pages") {
      need(tm_.flush_pages(), "flush_pages");
    }
  }

  TransactionManager& tm_;
  Model& m_;
  Reporter& out_;
  std::mt19937_64 rng_;
  WorkloadPlan plan_;
  Key next_key_ = 1;
  std::vector<Tx> txs_;
  std::map<uint32_t, std::size_t> chain_of_;
  uint64_t last_written_ = 0;
  uint64_t last_synced_ = 0;
};

// ---------------------------------------------------------------------------
// The parent's side

// How a round's child is to end.
struct Ending {
  std::optional<CrashSpec> crash;         // ZOK_CRASH armed after the open
  std::optional<uint64_t> kill_after;     // SIGKILL after this many events
};

struct RoundOutcome {
  bool ok = true;
  std::string how;  // "crash at wal_append:5", "killed after 120 events", "finished"
  std::string error;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Forks a child that opens the database, arms the ending and runs `body`
// with its Workload; folds the child's reports into `model`.
template <typename Body>
RoundOutcome run_round(Model& model, const Paths& paths, const WorkloadPlan& plan,
                       const Ending& ending, const std::string& stderr_path, Body body) {
  RoundOutcome out;
  model.start_round();
  int fds[2];
  if (::pipe(fds) != 0) return RoundOutcome{false, "", "pipe failed"};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return RoundOutcome{false, "", "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::unsetenv(kCrashEnvVar);
    // Only the environment arms the child (overrides left by earlier tests
    // on this thread would win over it).
    clear_thread_crash_override();
    clear_thread_io_fault_override();
    Reporter reporter(fds[1]);
    auto tm = open_db(paths);
    if (!tm) {
      std::fprintf(stderr, "open failed: %s\n", tm.error().message.c_str());
      ::_exit(kExitOpenFailed);
    }
    (*tm)->sync_every.store(kMatrixSyncEvery);
    if (plan.power_loss_step != 0) {
      arm_file_faults(paths.db, FileFaultPlan{.track_unsynced = true});
      arm_file_faults(paths.log, FileFaultPlan{.track_unsynced = true});
    }
    Workload w(**tm, model, reporter, plan);
    w.emit(Event(EventType::Opened, (*tm)->peek_next_txid(), w.next_lsn()));
    w.report_log();
    if (ending.crash) {
      ::setenv(kCrashEnvVar, fmt::format("{}:{}", ending.crash->name, ending.crash->count).c_str(), 1);
    }
    body(w);
    if (ending.kill_after) {
      // Steps ran out before the kill: wait for it rather than exit, so that
      // a round to be killed is killed whatever the timing (the parent
      // kills on end of file too).
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  Bytes buf;
  char chunk[65536];
  uint64_t events = 0;
  bool killed = false;
  bool finished_first = false;  // a child to be killed ran out of steps first
  bool hung = false;
  for (;;) {
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kChildSilenceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // Silent for that long: a deadlock or an endless loop in the child.
      ::kill(pid, SIGKILL);
      hung = true;
      break;
    }
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A child to be killed that ran out of steps first waits here.
      if (ending.kill_after && !killed) {
        ::kill(pid, SIGKILL);
        finished_first = true;
      }
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    for (Event& e : take_events(buf)) {
      model.apply(e);
      ++events;
      if (ending.kill_after && !killed && events >= *ending.kill_after) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string child_err = read_file(stderr_path);
  if (hung) {
    out.ok = false;
    out.error = fmt::format("child silent for {} ms (hung); last step {} '{}'", kChildSilenceMs,
                            model.steps, model.last_step);
  } else if (killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    out.how = fmt::format("killed after {} events", events);
  } else if (finished_first && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    out.how = "finished";
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && ending.crash &&
             child_err.find("ZOK_CRASH:" + ending.crash->name) != std::string::npos) {
    out.how = fmt::format("crash at {}:{}", ending.crash->name, ending.crash->count);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    out.how = "finished";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kExitPowerLost && plan.power_loss_step != 0) {
    out.how = fmt::format("power loss{} after step {}", plan.keep_prefix ? " (prefix kept)" : "",
                          plan.power_loss_step);
  } else {
    out.ok = false;
    out.error = fmt::format("child ended unexpectedly (status {:#x}){}; last step {} '{}'; stderr:\n{}",
                            status, model.failure ? ": " + *model.failure : "", model.steps,
                            model.last_step, child_err.substr(0, 4000));
  }
  return out;
}

// What a walk of the heap chains and the logged page images finds.
inline Observed observe(TransactionManager& tm, const Model& m,
                        std::vector<std::vector<uint32_t>>* chains) {
  Observed seen;
  const uint64_t reader = kNoTransaction;
  if (chains) chains->clear();
  for (uint32_t head : m.chain_heads) {
    std::vector<uint32_t> walked;
    std::set<uint32_t> visited;
    for (uint32_t page = head; page != 0;) {
      if (!visited.insert(page).second) {
        seen.problems.push_back(fmt::format("chain from {} revisits page {}", head, page));
        break;
      }
      walked.push_back(page);
      auto scan = tm.scan_page_visible(reader, page);
      if (!scan) {
        seen.problems.push_back(fmt::format("page {} of chain {}: {}", page, head, scan.error().message));
        break;
      }
      for (uint16_t slot : scan->first) {
        auto row = tm.read_row(reader, page, slot);
        if (!row || !*row) {
          seen.problems.push_back(fmt::format("row ({},{}) listed visible but not read: {}", page,
                                              slot, row ? "none" : row.error().message));
          continue;
        }
        seen.rows[RowId{page, slot}] = detoast_row_locked(tm, std::move(**row));
      }
      page = scan->second;
    }
    if (chains) chains->push_back(std::move(walked));
  }
  // The fixed image pages and every page an image was written to since.
  std::set<uint32_t> raw(m.raw_pages.begin(), m.raw_pages.end());
  for (const auto& [p, image] : m.base.raw) raw.insert(p);
  for (const Commit& c : m.commits) {
    for (const Op& op : c.ops) {
      if (op.type == EventType::RawWrite) raw.insert(op.page);
    }
  }
  auto pool = tm.lock_pool();
  for (uint32_t p : raw) {
    auto image = pool->read_page_image(p);
    if (image) seen.raw[p] = std::move(*image);
  }
  return seen;
}

inline bool same_observation(const Observed& a, const Observed& b) {
  if (a.rows.size() != b.rows.size() || a.raw.size() != b.raw.size()) return false;
  for (const auto& [id, row] : a.rows) {
    auto it = b.rows.find(id);
    if (it == b.rows.end() || !rows_equal(row, it->second)) return false;
  }
  for (const auto& [p, image] : a.raw) {
    auto it = b.raw.find(p);
    if (it == b.raw.end() || !page_content_equal(image, it->second)) return false;
  }
  return true;
}

// The largest page LSN in the file (pages that do not read are skipped).
inline uint64_t max_page_lsn(TransactionManager& tm) {
  auto pool = tm.lock_pool();
  uint64_t top = 0;
  for (uint32_t p = 1; p < pool->file().page_count(); ++p) {
    auto image = pool->file().read_page(p);
    if (image) top = std::max(top, load_u64(image->data() + kLsnOffset));
  }
  return top;
}

// Every page on the free list is a free page on no heap chain, and every
// chain page is a data page. Empty when so.
inline std::string free_list_problems(TransactionManager& tm, const std::vector<std::vector<uint32_t>>& chains) {
  std::string out;
  std::set<uint32_t> on_chain;
  auto pool = tm.lock_pool();
  for (const auto& chain : chains) {
    for (uint32_t p : chain) {
      on_chain.insert(p);
      auto image = pool->read_page_image(p);
      if (!image || load_u8(image->data() + kPageTypeOffset) != static_cast<uint8_t>(PageType::Data)) {
        out += fmt::format("chain page {} is not a data page\n", p);
      }
    }
  }
  auto header = pool->file().read_header();
  if (!header) return out + "page 0: " + header.error().message + "\n";
  uint32_t page = header->free_list_head;
  for (uint32_t steps = 0; page != kNoFreePage && page != 0; ++steps) {
    if (steps > pool->file().page_count()) return out + "the free list loops\n";
    auto image = pool->read_page_image(page);
    if (!image) return out + fmt::format("free-list page {}: {}\n", page, image.error().message);
    if (load_u8(image->data() + kPageTypeOffset) != static_cast<uint8_t>(PageType::Free)) {
      out += fmt::format("free-list page {} is not a free page\n", page);
    }
    if (on_chain.contains(page)) out += fmt::format("free-list page {} is on a heap chain\n", page);
    page = load_u32(image->data() + kLinkOffset);
  }
  return out;
}

// Reopens the database twice and checks it against the model; on success
// the state found becomes the model's next base. Empty on success.
inline std::string verify_reopen(Model& m, const Paths& paths) {
  ::unsetenv(kCrashEnvVar);
  std::optional<RecoveryOutcome> recovered;
  auto first = open_db(paths, kMatrixFrames, &recovered);
  if (!first) return "reopen failed: " + first.error().message;
  TransactionManager& tm = **first;
  const uint64_t txid1 = tm.peek_next_txid();
  const uint64_t lsn1 = tm.lock_state()->wal->next_lsn();
  std::string problems;
  if (const uint64_t logged = m.largest_logged_id(); txid1 <= logged) {
    problems += fmt::format("next_txid {} does not pass id {} of the log file\n", txid1, logged);
  }
  if (lsn1 < m.durable_lsn()) {
    problems += fmt::format("next LSN {} is below the log the file held (up to {})\n", lsn1, m.durable_lsn());
  }
  if (lsn1 < m.last_open_lsn) {
    problems += fmt::format("next LSN {} is below the one of the previous open, {}\n", lsn1, m.last_open_lsn);
  }
  if (const uint64_t top = max_page_lsn(tm); top >= lsn1) {
    problems += fmt::format("a page carries LSN {}, at or above the next LSN {}\n", top, lsn1);
  }
  std::vector<std::vector<uint32_t>> chains;
  const Observed seen = observe(tm, m, &chains);
  problems += free_list_problems(tm, chains);
  std::string report;
  const auto k = m.explain(seen, report);
  if (!k) problems += report;
  first->reset();

  const Bytes file1 = read_file(paths.db);
  std::optional<RecoveryOutcome> again_recovered;
  auto second = open_db(paths, kMatrixFrames, &again_recovered);
  if (!second) return problems + "second reopen failed: " + second.error().message;
  if (again_recovered && (again_recovered->redone != 0 || again_recovered->undone_txs != 0)) {
    problems += fmt::format("the second reopen recovered again: redone {}, undone {}\n",
                            again_recovered->redone, again_recovered->undone_txs);
  }
  const uint64_t txid2 = (*second)->peek_next_txid();
  const uint64_t lsn2 = (*second)->lock_state()->wal->next_lsn();
  if (txid2 < txid1 || lsn2 < lsn1) {
    problems += fmt::format("second reopen went back: next_txid {} -> {}, next LSN {} -> {}\n", txid1,
                            txid2, lsn1, lsn2);
  }
  const Observed again = observe(**second, m, nullptr);
  if (!same_observation(seen, again)) problems += "the second reopen sees another database\n";
  second->reset();
  if (read_file(paths.db) != file1) problems += "the second reopen changed the database file\n";
  if (!problems.empty()) return problems;

  if (std::getenv("ZOK_MATRIX_VERBOSE")) {
    std::size_t synced = 0;
    for (std::size_t i = 0; i < m.commits.size(); ++i) synced += m.commit_synced(i) ? 1 : 0;
    std::fprintf(stderr,
                 "round %llu: %zu commits, %zu required, %zu synced, %zu survived; %zu rows on %zu "
                 "pages; recovery %s redone %llu undone %llu; next_txid %llu next LSN %llu\n",
                 static_cast<unsigned long long>(m.round), m.commits.size(), m.required_commits(),
                 synced, *k, seen.rows.size(),
                 [&] {
                   std::size_t n = 0;
                   for (const auto& c : chains) n += c.size();
                   return n;
                 }(),
                 recovered ? "ran" : "none",
                 static_cast<unsigned long long>(recovered ? recovered->redone : 0),
                 static_cast<unsigned long long>(recovered ? recovered->undone_txs : 0),
                 static_cast<unsigned long long>(txid2), static_cast<unsigned long long>(lsn2));
  }
  m.stats.rounds += 1;
  m.stats.required += m.required_commits();
  if (recovered) {
    m.stats.redone += recovered->redone;
    m.stats.undone_txs += recovered->undone_txs;
  }

  m.max_txid = txid2 - 1;
  m.last_open_lsn = lsn2;
  m.resolve_wild(seen, *k);
  m.settle(*k);
  m.chains = std::move(chains);
  ++m.round;
  return "";
}

}  // namespace zok::crashtest
