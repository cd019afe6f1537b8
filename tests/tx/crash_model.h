// The model the crash matrix checks a reopened database against.
//
// A workload child reports every step it completes as an Event over a pipe
// (crash_workload.h); the parent folds the same events into its Model. The
// model knows the committed state at the start of a round (`base`), the
// commits of the round in log order with the LSN after each, and how far
// the log had reached the file (written_lsn) and stable storage
// (synced_lsn) by the child's last report.
//
// After a crash the surviving commits must be a prefix of the commit order
// (the log is read up to its first damaged record), at least every commit
// the file held, and possibly commits still in flight. So the check looks
// for a k >= required such that base + the first k commits is exactly what
// a heap walk of the reopened database finds: every row, byte for byte
// after its large values are read back, nothing more, and every logged
// index and catalog page image.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/page.h"
#include "types/bytes.h"
#include "types/row_id.h"
#include "types/value.h"

namespace zok::crashtest {

using Key = int64_t;

// SyncMode::FlushAndSync as the events carry it.
inline constexpr uint8_t kModeFlushAndSync = 0;

inline bool rows_equal(const Row& a, const Row& b) {
  return value_eq(Value::document(a), Value::document(b));
}

inline std::string row_text(const Row& row) {
  std::string text = value_debug_text(Value::document(row));
  if (text.size() > 160) text = text.substr(0, 160) + "...(" + std::to_string(text.size()) + ")";
  return text;
}

inline std::string rowid_text(RowId r) { return fmt::format("({},{})", r.page, r.slot); }

// Bytes of a logged page image that the model compares: the whole page but
// its LSN (set from the record) and the seal reserve.
inline bool page_content_equal(BytesView a, BytesView b) {
  if (a.size() != kPageSize || b.size() != kPageSize) return false;
  return a.substr(0, kLsnOffset) == b.substr(0, kLsnOffset) &&
         a.substr(kPageHeaderSize, kPageUsableEnd - kPageHeaderSize) ==
             b.substr(kPageHeaderSize, kPageUsableEnd - kPageHeaderSize);
}

// ---------------------------------------------------------------------------
// Events, as the child writes them: u32 length of what follows, u8 type,
// then the fields of the type (u64/u32/u16 little-endian, byte strings as a
// u32 length and the bytes). A message cut short by the crash is dropped.

enum class EventType : uint8_t {
  Begin = 1,        // a: txid, b: LSN after the Begin record
  Insert = 2,       // a: txid, key, at, row
  Update = 3,       // a: txid, key, at (the new version), row
  Delete = 4,       // a: txid, key
  RawWrite = 5,     // a: txid, page, image
  CommitStart = 6,  // a: txid
  CommitDone = 7,   // a: txid, b: LSN after the commit record, key: sync mode
  Abort = 8,        // a: txid (abort returned)
  AutoStart = 9,    // key, at.page, row
  AutoDone = 10,    // a: txid, key, at, b: LSN after the record, page: sync mode
  Log = 11,         // a: written_lsn, b: synced_lsn
  Step = 12,        // a: step number, text: what the step is about to do
  Failed = 13,      // text: an unexpected error of the workload
  AutoCancel = 14,  // the autocommit insert just announced did not happen
  Opened = 15,      // a: next_txid, b: next LSN of the child's open
};

struct Event {
  EventType type = EventType::Step;
  uint64_t a = 0;
  uint64_t b = 0;
  Key key = 0;
  RowId at{};
  uint32_t page = 0;
  Bytes blob;  // encoded row, page image or text

  Event() = default;
  explicit Event(EventType t, uint64_t a_ = 0, uint64_t b_ = 0) : type(t), a(a_), b(b_) {}
  Event& with_key(Key k) { key = k; return *this; }
  Event& with_at(RowId r) { at = r; return *this; }
  Event& with_page(uint32_t p) { page = p; return *this; }
  Event& with_blob(Bytes x) { blob = std::move(x); return *this; }
};

inline Bytes encode_event(const Event& e) {
  Bytes body;
  put_u8(body, static_cast<uint8_t>(e.type));
  put_u64(body, e.a);
  put_u64(body, e.b);
  put_u64(body, static_cast<uint64_t>(e.key));
  put_u32(body, e.at.page);
  put_u16(body, e.at.slot);
  put_u32(body, e.page);
  put_u32(body, static_cast<uint32_t>(e.blob.size()));
  body.append(e.blob);
  Bytes out;
  put_u32(out, static_cast<uint32_t>(body.size()));
  out.append(body);
  return out;
}

// Fixed part of an event body.
inline constexpr std::size_t kEventFixed = 1 + 8 + 8 + 8 + 4 + 2 + 4 + 4;

// Decodes the complete events at the front of `buf` and removes them.
inline std::vector<Event> take_events(Bytes& buf) {
  std::vector<Event> out;
  std::size_t pos = 0;
  while (buf.size() - pos >= 4) {
    const uint32_t len = load_u32(buf.data() + pos);
    if (buf.size() - pos - 4 < len) break;
    const char* p = buf.data() + pos + 4;
    Event e;
    e.type = static_cast<EventType>(load_u8(p));
    e.a = load_u64(p + 1);
    e.b = load_u64(p + 9);
    e.key = static_cast<Key>(load_u64(p + 17));
    e.at.page = load_u32(p + 25);
    e.at.slot = load_u16(p + 29);
    e.page = load_u32(p + 31);
    const uint32_t blen = load_u32(p + 35);
    e.blob.assign(p + kEventFixed, blen);
    out.push_back(std::move(e));
    pos += 4 + len;
  }
  buf.erase(0, pos);
  return out;
}

// ---------------------------------------------------------------------------
// The model

struct LiveRow {
  RowId at{};
  Row row;
};

struct Op {
  EventType type = EventType::Insert;  // Insert, Update, Delete or RawWrite
  Key key = 0;
  RowId at{};
  Row row;
  uint32_t page = 0;
  Bytes image;

  static Op row_op(EventType t, Key k, RowId at, Row row) {
    Op op;
    op.type = t;
    op.key = k;
    op.at = at;
    op.row = std::move(row);
    return op;
  }
  static Op raw_op(uint32_t page, Bytes image) {
    Op op;
    op.type = EventType::RawWrite;
    op.page = page;
    op.image = std::move(image);
    return op;
  }
};

struct Commit {
  uint64_t txid = 0;
  std::vector<Op> ops;
  // LSN after the commit record; none while the commit is in flight.
  std::optional<uint64_t> lsn_after;
  // An autocommit insert whose slot was never reported: it may be any slot
  // of `wild_page` holding `wild_row`.
  bool wild = false;
  uint32_t wild_page = 0;
  Row wild_row;
};

struct DbState {
  std::map<Key, LiveRow> rows;
  std::map<uint32_t, Bytes> raw;  // logged index / catalog page images

  void apply(const Op& op) {
    switch (op.type) {
      case EventType::Insert:
      case EventType::Update:
        rows[op.key] = LiveRow{op.at, op.row};
        break;
      case EventType::Delete:
        rows.erase(op.key);
        break;
      case EventType::RawWrite:
        raw[op.page] = op.image;
        break;
      default:
        break;
    }
  }
};

// What a heap walk of a reopened database found.
struct Observed {
  std::map<RowId, Row> rows;  // visible versions on the heap chains
  std::map<uint32_t, Bytes> raw;
  std::vector<std::string> problems;  // walk failures (cycles, unreadable pages)
};

// What the workload reached, summed over a run, so that a test can tell
// that it exercised what it claims to.
struct Stats {
  uint64_t rounds = 0;
  uint64_t required = 0;         // commits the reopen had to keep
  uint64_t redone = 0;
  uint64_t undone_txs = 0;
  uint64_t moved = 0;            // updates that moved the row to another page
  uint64_t large = 0;            // rows with a value out of line
  uint64_t autocommits = 0;
  uint64_t images = 0;           // logged index / catalog page images
  uint64_t aborts = 0;
};

class Model {
 public:
  Stats stats;
  // ---- Fixed over a whole run ----
  std::vector<uint32_t> chain_heads;  // one heap chain per entry
  std::vector<uint32_t> raw_pages;    // pages written only as logged images

  std::vector<std::vector<uint32_t>> chains;  // pages of each chain, as last walked
  uint64_t round = 1;
  uint64_t last_open_lsn = 0;  // next LSN of the parent's last open

  // ---- The round ----
  DbState base;     // committed state at the round's start
  DbState current;  // base + every commit reported so far
  std::map<uint64_t, std::vector<Op>> open;  // running transactions
  std::vector<Commit> commits;               // in log order
  uint64_t written_lsn = 0;
  uint64_t synced_lsn = 0;
  // The round ended in a power loss: only what the log had synced is owed.
  bool power_loss = false;
  // Set by a commit in sync mode 0: the next log report must show the log
  // synced that far.
  uint64_t must_be_synced = 0;
  uint64_t max_txid = 0;
  // Reported ids with the LSN after their first record.
  std::map<uint64_t, uint64_t> id_lsn;
  uint64_t steps = 0;
  std::string last_step;
  std::optional<std::string> failure;  // the child's own error
  std::vector<std::string> order_problems;  // ids or LSNs that went back

  // Rows of the current state by chain page: the child picks from them.
  void start_round() {
    current = base;
    open.clear();
    commits.clear();
    failure.reset();
    order_problems.clear();
    id_lsn.clear();
    must_be_synced = 0;
    power_loss = false;
    steps = 0;
    last_step.clear();
  }

  // How far the log is owed after the round's end: what reached the file
  // survives a crash of the process, only what was synced a power loss.
  uint64_t durable_lsn() const { return power_loss ? synced_lsn : written_lsn; }

  void apply(const Event& e) {
    switch (e.type) {
      case EventType::Begin:
        open[e.a];
        grows("transaction id", e.a);
        id_lsn[e.a] = e.b;
        break;
      case EventType::Insert:
      case EventType::Update: {
        Row row = row_of(e.blob);
        if (row.contains("b") && (row["b"].tag() == ValueTag::Vector ||
                                  encoded_value_size(row["b"]) > 2800)) {
          ++stats.large;
        }
        if (e.type == EventType::Update) {
          for (const Op& op : open[e.a]) {
            if (op.key == e.key && op.at.page != e.at.page) ++stats.moved;
          }
          if (auto it = current.rows.find(e.key); it != current.rows.end() && it->second.at.page != e.at.page) {
            ++stats.moved;
          }
        }
        open[e.a].push_back(Op::row_op(e.type, e.key, e.at, std::move(row)));
        break;
      }
      case EventType::Delete:
        open[e.a].push_back(Op::row_op(e.type, e.key, {}, {}));
        break;
      case EventType::RawWrite:
        open[e.a].push_back(Op::raw_op(e.page, e.blob));
        ++stats.images;
        break;
      case EventType::CommitStart: {
        Commit c;
        c.txid = e.a;
        c.ops = std::move(open[e.a]);
        open.erase(e.a);
        commits.push_back(std::move(c));
        break;
      }
      case EventType::CommitDone:
        if (e.key == kModeFlushAndSync) must_be_synced = std::max(must_be_synced, e.b);
        for (auto it = commits.rbegin(); it != commits.rend(); ++it) {
          if (it->txid == e.a && !it->wild) {
            it->lsn_after = e.b;
            for (const Op& op : it->ops) current.apply(op);
            break;
          }
        }
        break;
      case EventType::Abort:
        open.erase(e.a);
        ++stats.aborts;
        break;
      case EventType::AutoStart: {
        Commit c;
        c.wild = true;
        c.wild_page = e.at.page;
        c.wild_row = row_of(e.blob);
        c.ops.push_back(Op::row_op(EventType::Insert, e.key, {}, c.wild_row));
        commits.push_back(std::move(c));
        break;
      }
      case EventType::AutoDone: {
        Commit& c = commits.back();
        c.wild = false;
        c.txid = e.a;
        c.ops.back().at = e.at;
        c.lsn_after = e.b;
        current.apply(c.ops.back());
        if (e.page == kModeFlushAndSync) must_be_synced = std::max(must_be_synced, e.b);
        grows("autocommit id", e.a);
        ++stats.autocommits;
        id_lsn[e.a] = e.b;
        break;
      }
      case EventType::AutoCancel:
        if (!commits.empty() && commits.back().wild) commits.pop_back();
        break;
      case EventType::Opened:
        if (e.a <= max_txid) {
          order_problems.push_back(fmt::format("open: next_txid {} after id {} was used", e.a, max_txid));
        }
        if (e.b < last_open_lsn) {
          order_problems.push_back(fmt::format("open: next LSN {} below the previous open's {}", e.b, last_open_lsn));
        }
        break;
      case EventType::Log:
        written_lsn = std::max(written_lsn, e.a);
        synced_lsn = std::max(synced_lsn, e.b);
        if (synced_lsn < must_be_synced) {
          order_problems.push_back(fmt::format("a commit in sync mode 0 returned with the log synced "
                                               "only below LSN {}, its record below {}",
                                               synced_lsn, must_be_synced));
        }
        must_be_synced = 0;
        break;
      case EventType::Step:
        steps = e.a;
        last_step = e.blob;
        break;
      case EventType::Failed:
        failure = e.blob;
        break;
    }
  }

  // Commits whose record the log file held (written, so a crash of the
  // process cannot lose them; synced, after a power loss) form a prefix;
  // its length.
  std::size_t required_commits() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < commits.size(); ++i) {
      if (commits[i].lsn_after && *commits[i].lsn_after <= durable_lsn()) n = i + 1;
    }
    return n;
  }
  // The largest reported id whose first record reached the log file: the
  // next open must not hand it out again (an id lost with the log buffer
  // left no trace and may be).
  uint64_t largest_logged_id() const {
    uint64_t top = 0;
    for (const auto& [id, lsn] : id_lsn) {
      if (lsn <= durable_lsn()) top = std::max(top, id);
    }
    return top;
  }
  bool commit_synced(std::size_t i) const {
    return commits[i].lsn_after && *commits[i].lsn_after <= synced_lsn;
  }

  // Empty when `seen` equals base + the first k commits; else what differs.
  std::vector<std::string> differences(const Observed& seen, std::size_t k) const {
    DbState want = base;
    const Commit* wild = nullptr;
    for (std::size_t i = 0; i < k; ++i) {
      if (commits[i].wild) {
        wild = &commits[i];
        continue;
      }
      for (const Op& op : commits[i].ops) want.apply(op);
    }
    std::vector<std::string> out;
    std::map<RowId, const LiveRow*> by_id;
    std::map<RowId, Key> key_at;
    for (const auto& [key, live] : want.rows) {
      by_id[live.at] = &live;
      key_at[live.at] = key;
    }
    bool wild_used = false;
    for (const auto& [id, row] : seen.rows) {
      auto it = by_id.find(id);
      if (it == by_id.end()) {
        if (wild && !wild_used && id.page == wild->wild_page && rows_equal(row, wild->wild_row)) {
          wild_used = true;
          continue;
        }
        out.push_back(fmt::format("unexpected visible row at {}: {}", rowid_text(id), row_text(row)));
      } else if (!rows_equal(it->second->row, row)) {
        out.push_back(fmt::format("row of key {} at {} differs: found {}, want {}", key_at[id],
                                  rowid_text(id), row_text(row), row_text(it->second->row)));
      }
    }
    for (const auto& [id, live] : by_id) {
      if (!seen.rows.contains(id)) {
        out.push_back(fmt::format("key {} missing at {}: want {}", key_at[id], rowid_text(id),
                                  row_text(live->row)));
      }
    }
    if (wild && !wild_used) {
      // The in-flight autocommit is the last candidate commit: at k it must be there.
      out.push_back(fmt::format("in-flight autocommit row on page {} missing", wild->wild_page));
    }
    for (const auto& [page, image] : want.raw) {
      auto it = seen.raw.find(page);
      if (it == seen.raw.end()) {
        out.push_back(fmt::format("page image {} unreadable", page));
      } else if (!page_content_equal(it->second, image)) {
        out.push_back(fmt::format("page image {} differs from the last committed one", page));
      }
    }
    return out;
  }

  // The k that explains `seen`, or a report of why none does.
  std::optional<std::size_t> explain(const Observed& seen, std::string& report) const {
    const std::size_t required = required_commits();
    for (std::size_t k = required; k <= commits.size(); ++k) {
      if (differences(seen, k).empty() && seen.problems.empty()) return k;
    }
    report = fmt::format("no commit prefix explains the reopened database: {} commits, {} required "
                         "(written_lsn {}, synced_lsn {}), {} steps, last step: {}\n",
                         commits.size(), required, written_lsn, synced_lsn, steps, last_step);
    for (const std::string& p : seen.problems) report += "  walk: " + p + "\n";
    auto diffs = differences(seen, required);
    report += fmt::format("  against the required prefix ({}):\n", required);
    for (std::size_t i = 0; i < diffs.size() && i < 12; ++i) report += "    " + diffs[i] + "\n";
    if (commits.size() != required) {
      auto all = differences(seen, commits.size());
      report += fmt::format("  against all {} commits:\n", commits.size());
      for (std::size_t i = 0; i < all.size() && i < 12; ++i) report += "    " + all[i] + "\n";
    }
    for (std::size_t i = 0; i < commits.size(); ++i) {
      const Commit& c = commits[i];
      report += fmt::format("  commit {}: tx {}{} ops {} lsn_after {}{}\n", i, c.txid,
                            c.wild ? " (autocommit in flight)" : "", c.ops.size(),
                            c.lsn_after ? std::to_string(*c.lsn_after) : "in flight",
                            commit_synced(i) ? " synced" : "");
    }
    return std::nullopt;
  }

  // After a verified reopen: the state found becomes the next round's base.
  void settle(std::size_t k) {
    DbState next = base;
    for (std::size_t i = 0; i < k; ++i) {
      for (const Op& op : commits[i].ops) next.apply(op);
    }
    base = std::move(next);
    start_round();
  }

  // Resolves an in-flight autocommit row to the slot where it was found
  // (its row, key included, is unique).
  void resolve_wild(const Observed& seen, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) {
      Commit& c = commits[i];
      if (!c.wild) continue;
      for (const auto& [id, row] : seen.rows) {
        if (id.page == c.wild_page && rows_equal(row, c.wild_row)) {
          c.ops.back().at = id;
          break;
        }
      }
      c.wild = false;
    }
  }

 private:
  void grows(const char* what, uint64_t id) {
    if (id <= max_txid) {
      order_problems.push_back(fmt::format("{} {} handed out after {}", what, id, max_txid));
    }
    max_txid = std::max(max_txid, id);
  }

  static Row row_of(const Bytes& bytes) {
    auto row = decode_row(bytes);
    return row ? std::move(*row) : Row{};
  }
};

}  // namespace zok::crashtest
