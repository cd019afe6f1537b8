// The crash matrix at the executor level: a seeded workload of statements on
// three sessions runs in a child process over a real database, which ends
//   - at a crash point ("persist_index_page", "wal_append",
//     "checkpoint_mid_flush" with a count),
//   - by SIGKILL after a number of acknowledged steps,
//   - by a power loss after a number of steps (the file layer drops the
//     unsynced writes of the data file and the log, or keeps an in-order
//     prefix of them), or
//   - by a clean close after the whole plan (open transactions aborted first).
// The child reports every acknowledged step through a pipe; the parent
// replays the plan up to there, reopens twice and checks what the reopen
// holds:
//   - the rows, field for field, equal the model's state after some prefix
//     of the acknowledged commits, in commit order (the log is one sequence),
//     that holds every durable one (and possibly the commit in flight);
//   - the indexes equal the rows after the first reopen;
//   - the second reopen changes nothing.
// A commit is durable when a later sync covers it: a commit in mode 0, a
// checkpoint, the close; for a crash of the process also a commit in mode 1
// (its log is written to the file before it is acknowledged).
//
// Steps: inserts and bulk loads (insert_rows, deferred or not); UPDATE,
// DELETE and UPSERT of rows the session sees and no other open transaction
// wrote, by key or through the name; the sales procedure
// (commit_sales_batch: stock of Product rows, new Sale rows); DDL, sync
// modes, checkpoints, gc, VACUUM and background writes. Besides writes that
// succeed, the workload makes writes that must fail: on the unique index of
// Uniq (a name a committed row or the session's own transaction holds), by an
// I/O fault in the log write of the index images of an own insert that
// persists, and sales naming a product that does not exist (inside a session
// transaction the stock updates before it stay in the transaction).
//
// The CI form runs a dozen rounds. The soak:
//   ZOK_EXECUTOR_SOAK_ITERATIONS=n test_database --gtest_filter=ExecutorCrashMatrix.Soak
// from the seed ZOK_EXECUTOR_SOAK_SEED (default from the process id); a
// failure names its seed. ZOK_MATRIX_VERBOSE=1 prints each plan and what
// each round reached.
#include "engine/access/heap_walk.h"
#include "engine/database/database.h"
#include "engine/executor/executor_fixture.h"
#include "engine/executor/bulk_insert.h"
#include "engine/executor/persistence.h"
#include "engine/executor/sales.h"
#include "engine/executor/transactions.h"
#include "fault/fault.h"
#include "platform/file.h"
#include "support/child_process.h"
#include "support/index_oracle.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace zok::test {
namespace {

constexpr std::string_view kItems = "create schema Items =\n    id int64\n    name text\nindex by id";
constexpr std::string_view kUniq =
    "create schema Uniq =\n    id int64\n    name text\nindex by id\ncreate unique index Uniq by name";
// The covering index of Product carries the stock, which every stock update
// must keep current.
constexpr std::string_view kShop =
    "create schema Product =\n    id int64\n    name text\n    stock int64\nindex by id\n"
    "create index on Product by name include stock\n"
    "create schema Sale =\n    id int64\n    product int64\n    qty int64\nindex by id\n"
    "create index Sale by product";
constexpr int64_t kProducts = 6;      // Product ids 1..kProducts, stock 0, made before the plan
constexpr int64_t kMissing = 1000000;  // product ids from here on never exist
constexpr int kSessions = 3;
constexpr int kExitPowerLost = 41;

enum class Kind {
  Insert,
  Begin,
  Commit,
  Abort,
  CreateSchema,
  CreateIndex,
  DropSchema,
  SetSync,
  Checkpoint,
  BackgroundWrite,
  InsertDuplicate,  // into Uniq with the name of row `dup`: refused
  InsertFaulty,     // an own insert whose index images cannot be logged: refused
  BulkLoad,
  Update,
  Delete,
  Upsert,
  Sales,  // commit_sales_batch; refused when `missing` names a product
};
// A Checkpoint step may run one of these statements instead (VACUUM ends
// with a checkpoint of its own).
enum class Maintenance { None, Gc, Vacuum };

// A row's fields besides its id: Items, Uniq and S<n> hold a name, Product a
// name and a stock, Sale a product and a quantity.
struct Fields {
  std::string name;
  int64_t stock = 0;
  int64_t product = 0;
  int64_t qty = 0;
};

std::string row_text_of(const std::string& schema, int64_t id, const Fields& f) {
  Row row{{"id", Value::int64(id)}};
  if (schema == "Sale") {
    row.emplace("product", Value::int64(f.product));
    row.emplace("qty", Value::int64(f.qty));
  } else {
    row.emplace("name", Value::text(f.name));
    if (schema == "Product") row.emplace("stock", Value::int64(f.stock));
  }
  return oracle_detail::row_text(row);
}

// What an acknowledged step does to the committed state once its
// transaction commits.
struct Op {
  enum What { Put, Erase, Create, Drop } what;
  std::string schema;
  int64_t id = 0;
  std::string row;  // Put: the row's text
};

struct SaleRow {
  int64_t id, product, qty;
};

struct Step {
  Kind kind;
  int session = 0;
  std::string schema;
  int64_t id = 0;
  uint8_t mode = 0;
  Maintenance maintenance = Maintenance::None;
  int64_t dup = 0;
  int64_t count = 0;         // BulkLoad: ids id .. id + count - 1
  bool defer = false;        // BulkLoad: deferSecondary
  bool by_name = false;      // Update, Delete: the filter names the row's name, not its id
  std::string old_name;      // by_name: the row's name
  std::string name;          // Update, Upsert: the new name
  int64_t stock = 0;         // Update, Upsert of Product: the new stock
  std::vector<StockEntry> stock_entries;  // Sales
  std::vector<SaleRow> sales;             // Sales
  int64_t missing = 0;       // Sales: a product id that does not exist, or 0
  std::vector<Op> effect;
};

std::string filter_of(const Step& s) {
  return s.by_name ? fmt::format(".name = {}", s.old_name) : fmt::format(".id = {}", s.id);
}

std::string script_of(const Step& s) {
  switch (s.kind) {
    case Kind::Insert:
    case Kind::InsertFaulty:
      return fmt::format("insert {} =\n    id = {}\n    name = n{}", s.schema, s.id, s.id);
    case Kind::InsertDuplicate:
      return fmt::format("insert {} =\n    id = {}\n    name = n{}", s.schema, s.id, s.dup);
    case Kind::Begin:
      return "begin";
    case Kind::Commit:
      return "commit";
    case Kind::Abort:
      return "abort";
    case Kind::CreateSchema:
      return fmt::format("create schema {} =\n    id int64\n    name text\nindex by id", s.schema);
    case Kind::CreateIndex:
      return fmt::format("create index {} by name", s.schema);
    case Kind::DropSchema:
      return fmt::format("drop schema {}", s.schema);
    case Kind::Checkpoint:
      if (s.maintenance == Maintenance::Gc) return "gc";
      if (s.maintenance == Maintenance::Vacuum) return "vacuum";
      return "";
    case Kind::BulkLoad:
      return fmt::format("insert_rows {} ids {}..{}{}", s.schema, s.id, s.id + s.count - 1, s.defer ? " deferred" : "");
    case Kind::Update:
      if (s.schema == "Product") return fmt::format("update Product filter .id = {}\nset stock = {}", s.id, s.stock);
      return fmt::format("update {} filter {}\nset name = {}", s.schema, filter_of(s), s.name);
    case Kind::Delete:
      return fmt::format("delete {} filter {}", s.schema, filter_of(s));
    case Kind::Upsert:
      if (s.schema == "Product") {
        return fmt::format("insert or update Product = id = {}\n    name = {}\n    stock = {}", s.id, s.name, s.stock);
      }
      return fmt::format("insert or update {} = id = {}\n    name = {}", s.schema, s.id, s.name);
    case Kind::Sales: {
      std::string text = "commit_sales_batch stock";
      for (const auto& [id, v] : s.stock_entries) text += fmt::format(" [{}, {}]", id, v);
      text += " sales";
      for (const SaleRow& r : s.sales) text += fmt::format(" {}", r.id);
      return text;
    }
    default:
      return "";
  }
}

std::string expected_answer(const Step& s) {
  switch (s.kind) {
    case Kind::Begin:
      return "Ok \"begin\"";
    case Kind::Commit:
      return "Ok \"commit\"";
    case Kind::Abort:
      return "Ok \"abort\"";
    case Kind::Checkpoint:
      return s.maintenance == Maintenance::Gc ? "Ok \"gc\"" : "Ok \"vacuum\"";
    case Kind::InsertDuplicate:
      return "Error \"нарушено unique-ограничение поля 'name'\"";
    case Kind::InsertFaulty:
      return "Error \"os error 5\"";  // the write's error, by its code
    case Kind::BulkLoad:
      return fmt::format("Affected {}", s.count);
    case Kind::Sales:
      if (s.missing != 0) return fmt::format("Error \"Product id={} not found\"", s.missing);
      return fmt::format("Affected {}", s.stock_entries.size() + s.sales.size());
    default:
      return "Affected 1";
  }
}

bool answer_expected(const Step& s, const std::string& answer) {
  if (s.kind == Kind::InsertFaulty) return answer.starts_with("Error \"") && answer.find("os error 5") != std::string::npos;
  return answer == expected_answer(s);
}

// A step that is refused: outside a session transaction it leaves nothing;
// inside one, what it wrote before the refusal (sales: the stock entries
// before the missing product) stays in the transaction.
bool refused(const Step& s) {
  return s.kind == Kind::InsertDuplicate || s.kind == Kind::InsertFaulty || (s.kind == Kind::Sales && s.missing != 0);
}

using Key = std::pair<std::string, int64_t>;

// The plan's view of one row: the committed version, when a commit last
// wrote it (a plan position + 1), and the session whose open transaction
// has written it since.
struct PlanRow {
  std::optional<Fields> committed;
  std::size_t changed_at = 0;
  int locked_by = -1;
};

// Builds a plan every step of which must succeed or be refused as planned:
// names are fresh, ids are unique, a schema is dropped only while no open
// transaction uses it, and a row is rewritten only by a session that sees
// it (the snapshot of its BEGIN, and its own writes) while no other open
// transaction has written it and, inside a transaction, no commit since its
// BEGIN has.
std::vector<Step> make_plan(uint64_t seed, std::size_t steps) {
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  struct Sess {
    bool in_tx = false;
    std::size_t begin_at = 0;
    std::set<std::string> created, touched, dropped;
    std::set<std::string> snapshot;  // the committed schemas at its BEGIN
    std::vector<int64_t> uniq;       // names its open transaction put in Uniq
    std::map<Key, std::optional<Fields>> pending;
  };
  Sess sess[kSessions];
  std::set<std::string> committed = {"Items", "Uniq", "Product", "Sale"};
  std::set<std::string> indexed = {"Items", "Uniq", "Product", "Sale"};
  std::map<Key, PlanRow> rows;
  for (int64_t p = 1; p <= kProducts; ++p) rows[{"Product", p}].committed = Fields{.name = fmt::format("p{}", p)};
  std::vector<int64_t> uniq_committed;  // names committed rows hold in Uniq
  int64_t next_id = 1;
  int next_schema = 1;
  int next_name = 1;
  uint8_t mode = 1;
  std::vector<Step> plan;
  auto stamp = [&] { return plan.size() + 1; };
  auto busy = [&](const std::string& name) {
    for (const Sess& s : sess) {
      if (s.touched.contains(name) || s.dropped.contains(name)) return true;
    }
    return false;
  };
  auto usable = [&](int who) {
    std::vector<std::string> out;
    for (const std::string& n : committed) {
      bool dropped = std::any_of(std::begin(sess), std::end(sess), [&](const Sess& s) { return s.dropped.contains(n); });
      if (!dropped && (!sess[who].in_tx || sess[who].snapshot.contains(n))) out.push_back(n);
    }
    for (const std::string& n : sess[who].created) out.push_back(n);
    return out;
  };
  auto view = [&](int who, const Key& k) -> std::optional<Fields> {
    const Sess& me = sess[who];
    if (auto p = me.pending.find(k); p != me.pending.end()) return p->second;
    auto r = rows.find(k);
    if (r == rows.end() || !r->second.committed) return std::nullopt;
    if (me.in_tx && r->second.changed_at >= me.begin_at) return std::nullopt;
    return r->second.committed;
  };
  auto writable = [&](int who, const Key& k) {
    auto r = rows.find(k);
    if (r == rows.end()) return true;
    if (r->second.locked_by != -1) return r->second.locked_by == who;
    return !sess[who].in_tx || r->second.changed_at < sess[who].begin_at;
  };
  auto write = [&](int who, Step& s, const Key& k, std::optional<Fields> f) {
    Sess& me = sess[who];
    PlanRow& r = rows[k];
    s.effect.push_back(f ? Op{Op::Put, k.first, k.second, row_text_of(k.first, k.second, *f)}
                         : Op{Op::Erase, k.first, k.second, ""});
    if (me.in_tx) {
      me.pending[k] = std::move(f);
      r.locked_by = who;
      me.touched.insert(k.first);
    } else {
      r.committed = std::move(f);
      r.changed_at = stamp();
    }
  };
  auto drop_rows = [&](const std::string& schema) {
    std::erase_if(rows, [&](const auto& kv) { return kv.first.first == schema; });
  };
  // Rows of schemas the session may use that it can write, and for which
  // `want` holds.
  auto targets = [&](int who, auto&& want) {
    const std::vector<std::string> names = usable(who);
    const std::set<std::string> allowed(names.begin(), names.end());
    std::vector<Key> out;
    for (const auto& [k, r] : rows) {
      if (allowed.contains(k.first) && writable(who, k) && want(k)) out.push_back(k);
    }
    return out;
  };
  auto fresh_name = [&] { return fmt::format("u{}", next_name++); };
  while (plan.size() < steps) {
    const int who = static_cast<int>(pick(kSessions));
    Sess& me = sess[who];
    const uint64_t r = pick(130);
    Step s{.kind = Kind::Insert, .session = who};
    if (r < 37) {
      std::vector<std::string> names = usable(who);
      std::erase_if(names, [](const std::string& n) { return n == "Product" || n == "Sale"; });
      s.schema = pick(3) == 0 ? names[pick(names.size())] : "Items";
      s.id = next_id++;
      if (pick(4) == 0) {
        s.kind = Kind::BulkLoad;
        s.count = 1 + static_cast<int64_t>(pick(40));
        s.defer = pick(2) == 0;
        next_id += s.count - 1;
      }
      for (int64_t id = s.id; id < s.id + std::max<int64_t>(s.count, 1); ++id) {
        write(who, s, {s.schema, id}, Fields{.name = fmt::format("n{}", id)});
      }
      if (me.in_tx) me.touched.insert(s.schema);
      if (s.schema == "Uniq") (me.in_tx ? me.uniq : uniq_committed).push_back(s.id);
    } else if (r < 41) {
      // A name the reader surely sees held: committed, or its own.
      std::vector<int64_t> held = uniq_committed;
      held.insert(held.end(), me.uniq.begin(), me.uniq.end());
      if (held.empty()) continue;
      s.kind = Kind::InsertDuplicate;
      s.schema = "Uniq";
      s.id = next_id++;
      s.dup = held[pick(held.size())];
    } else if (r < 45) {
      if (me.in_tx) continue;
      s.kind = Kind::InsertFaulty;
      s.schema = "Items";
      s.id = next_id++;
    } else if (r < 55) {
      if (me.in_tx) continue;
      s.kind = Kind::Begin;
      me.in_tx = true;
      me.begin_at = stamp();
      me.snapshot = committed;
    } else if (r < 65) {
      if (!me.in_tx) continue;
      s.kind = pick(3) == 0 ? Kind::Abort : Kind::Commit;
      if (s.kind == Kind::Commit) {
        committed.insert(me.created.begin(), me.created.end());
        for (const std::string& d : me.dropped) committed.erase(d);
        uniq_committed.insert(uniq_committed.end(), me.uniq.begin(), me.uniq.end());
        for (auto& [k, f] : me.pending) {
          PlanRow& row = rows[k];
          row.committed = std::move(f);
          row.changed_at = stamp();
          row.locked_by = -1;
        }
        for (const std::string& d : me.dropped) drop_rows(d);
      } else {
        for (const std::string& c : me.created) indexed.erase(c);
        for (const auto& [k, f] : me.pending) rows[k].locked_by = -1;
        for (const std::string& c : me.created) drop_rows(c);
      }
      me = Sess{};
    } else if (r < 73) {
      s.kind = Kind::CreateSchema;
      s.schema = fmt::format("S{}", next_schema++);
      s.effect.push_back(Op{Op::Create, s.schema});
      if (me.in_tx) {
        me.created.insert(s.schema);
      } else {
        committed.insert(s.schema);
      }
    } else if (r < 79) {
      std::vector<std::string> candidates;
      // CREATE INDEX waits for no other session's transaction: it is refused.
      bool others_open = false;
      for (int o = 0; o < kSessions; ++o) others_open = others_open || (o != who && sess[o].in_tx);
      if (others_open) continue;
      for (const std::string& n : usable(who)) {
        if (!indexed.contains(n)) candidates.push_back(n);
      }
      if (candidates.empty()) continue;
      s.kind = Kind::CreateIndex;
      s.schema = candidates[pick(candidates.size())];
      // Taken back with the transaction that made it; kept out of later
      // plans only while it may still exist.
      indexed.insert(s.schema);
      if (me.in_tx) me.touched.insert(s.schema);
    } else if (r < 85) {
      std::vector<std::string> candidates;
      for (const std::string& n : usable(who)) {
        if (n != "Items" && n != "Uniq" && n != "Product" && n != "Sale" && committed.contains(n) && !busy(n)) {
          candidates.push_back(n);
        }
      }
      if (candidates.empty()) continue;
      s.kind = Kind::DropSchema;
      s.schema = candidates[pick(candidates.size())];
      s.effect.push_back(Op{Op::Drop, s.schema});
      if (me.in_tx) {
        me.dropped.insert(s.schema);
      } else {
        committed.erase(s.schema);
        drop_rows(s.schema);
      }
    } else if (r < 93) {
      s.kind = Kind::SetSync;
      s.mode = static_cast<uint8_t>(pick(3));
      if (s.mode == mode) continue;
      mode = s.mode;
    } else if (r < 95) {
      s.kind = Kind::Checkpoint;
    } else if (r < 97) {
      // gc runs beside open transactions; VACUUM is refused beside them.
      s.kind = Kind::Checkpoint;
      s.maintenance = r == 95 ? Maintenance::Gc : Maintenance::Vacuum;
      bool any_open = false;
      for (const Sess& o : sess) any_open = any_open || o.in_tx;
      if (me.in_tx || (s.maintenance == Maintenance::Vacuum && any_open)) continue;
    } else if (r < 100) {
      s.kind = Kind::BackgroundWrite;
    } else if (r < 110) {
      const auto keys =
          targets(who, [&](const Key& k) { return k.first != "Uniq" && k.first != "Sale" && view(who, k).has_value(); });
      if (keys.empty()) continue;
      const Key k = keys[pick(keys.size())];
      Fields f = *view(who, k);
      s.kind = Kind::Update;
      s.schema = k.first;
      s.id = k.second;
      if (k.first == "Product") {
        s.stock = f.stock = static_cast<int64_t>(pick(1000));
      } else {
        s.by_name = pick(2) == 0;
        s.old_name = f.name;
        s.name = f.name = fresh_name();
      }
      write(who, s, k, std::move(f));
    } else if (r < 117) {
      const auto keys = targets(who, [&](const Key& k) { return k.first != "Uniq" && view(who, k).has_value(); });
      if (keys.empty()) continue;
      const Key k = keys[pick(keys.size())];
      s.kind = Kind::Delete;
      s.schema = k.first;
      s.id = k.second;
      s.by_name = k.first != "Product" && k.first != "Sale" && pick(2) == 0;
      if (s.by_name) s.old_name = view(who, k)->name;
      write(who, s, k, std::nullopt);
    } else if (r < 124) {
      // An existing row, a row gone (deleted, aborted) whose id comes back,
      // or a new id.
      const bool existing = pick(2) == 0;
      auto keys = targets(
          who, [&](const Key& k) { return k.first != "Uniq" && k.first != "Sale" && view(who, k).has_value() == existing; });
      s.kind = Kind::Upsert;
      Key k;
      if (keys.empty() || pick(4) == 0) {
        std::vector<std::string> names = usable(who);
        std::erase_if(names, [](const std::string& n) { return n == "Uniq" || n == "Product" || n == "Sale"; });
        k = {names[pick(names.size())], next_id++};
      } else {
        k = keys[pick(keys.size())];
      }
      Fields f = view(who, k).value_or(Fields{.name = k.first == "Product" ? fmt::format("p{}", k.second) : ""});
      s.schema = k.first;
      s.id = k.second;
      if (k.first == "Product") {
        s.stock = f.stock = static_cast<int64_t>(pick(1000));
        s.name = f.name;
      } else {
        s.name = f.name = fresh_name();
      }
      write(who, s, k, std::move(f));
    } else {
      s.kind = Kind::Sales;
      const auto products = targets(who, [&](const Key& k) { return k.first == "Product" && view(who, k).has_value(); });
      const uint64_t entries = products.empty() ? 0 : pick(4);
      for (uint64_t e = 0; e < entries; ++e) {
        s.stock_entries.emplace_back(products[pick(products.size())].second, static_cast<int64_t>(pick(1000)));
      }
      for (uint64_t n = pick(5); n > 0; --n) {
        s.sales.push_back(SaleRow{next_id++, 1 + static_cast<int64_t>(pick(8)), 1 + static_cast<int64_t>(pick(5))});
      }
      std::size_t applied = s.stock_entries.size();
      if (pick(4) == 0) {
        s.missing = kMissing + static_cast<int64_t>(plan.size());
        applied = pick(s.stock_entries.size() + 1);
        s.stock_entries.insert(s.stock_entries.begin() + static_cast<std::ptrdiff_t>(applied), StockEntry{s.missing, 1});
      }
      // Refused outside a transaction: its own transaction takes everything
      // back. Inside one the entries before the refusal stay.
      if (s.missing == 0 || me.in_tx) {
        for (std::size_t e = 0; e < applied; ++e) {
          const Key k{"Product", s.stock_entries[e].first};
          Fields f = *view(who, k);
          f.stock = s.stock_entries[e].second;
          write(who, s, k, std::move(f));
        }
      }
      if (s.missing == 0) {
        for (const SaleRow& sale : s.sales) write(who, s, {"Sale", sale.id}, Fields{.product = sale.product, .qty = sale.qty});
      } else if (!me.in_tx) {
        s.effect.clear();
      }
    }
    plan.push_back(std::move(s));
  }
  return plan;
}

enum class Ending { CrashPoint, Kill, PowerLoss, Close };

struct Round {
  uint64_t seed;
  Ending ending;
  std::string crash;       // CrashPoint: "name:count"
  std::size_t after = 0;   // Kill, PowerLoss: after this many acknowledged steps
  bool keep_prefix = false;  // PowerLoss: an in-order prefix of each file's unsynced writes survives
};

std::string round_text(const Round& r) {
  switch (r.ending) {
    case Ending::CrashPoint:
      return r.crash;
    case Ending::Kill:
      return fmt::format("SIGKILL after {}", r.after);
    case Ending::PowerLoss:
      return fmt::format("power loss after {}{}", r.after, r.keep_prefix ? " keeping a prefix" : "");
    default:
      return "clean close";
  }
}

// What the disks hold after a power loss now; the process ends with it.
[[noreturn]] void lose_power(const std::vector<std::string>& paths, const Round& round) {
  std::mt19937_64 rng(round.seed * 31 + 7);
  for (const std::string& path : paths) {
    const uint64_t n = unsynced_change_count(path);
    const uint64_t kept = round.keep_prefix ? rng() % (n + 1) : 0;
    if (!keep_unsynced_prefix(path, kept)) std::_Exit(4);
  }
  std::_Exit(kExitPowerLost);
}

// The child: runs the plan, writing one line per acknowledged step,
// "<index> ok" or "<index> err <message>", and "<index> sync" after a
// checkpoint that succeeded, then ends as the round says.
void run_plan(const std::string& path, const std::vector<Step>& plan, int fd, const Round& round) {
  auto opened = open_executor(path, std::nullopt);
  if (!opened) std::_Exit(3);
  Executor& ex = **opened;
  ex.tx_manager->sync_mode = 1;
  const std::string wal = ex.tx_manager->wal_path();
  const bool power = round.ending == Ending::PowerLoss;
  if (power) {
    arm_file_faults(path, FileFaultPlan{.track_unsynced = true});
    arm_file_faults(wal, FileFaultPlan{.track_unsynced = true});
  }
  SessionState parked[kSessions];  // every session but the one swapped in
  int current = 0;
  auto switch_to = [&](int who) {
    if (who == current) return;
    swap_session(ex, parked[current]);
    swap_session(ex, parked[who]);
    current = who;
  };
  auto report = [&](const std::string& line) {
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(5);
  };
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Step& s = plan[i];
    switch_to(s.session);
    std::string line = fmt::format("{} ok", i);
    if (s.kind == Kind::SetSync) {
      ex.tx_manager->sync_mode = s.mode;
    } else if (s.maintenance != Maintenance::None) {
      const auto results = run_script(ex, script_of(s));
      const std::string answer = results.size() == 1 ? describe(results[0]) : "no single answer";
      if (answer != expected_answer(s)) {
        line = fmt::format("{} err {}", i, answer.substr(0, 200));
      } else if (s.maintenance == Maintenance::Vacuum) {
        // VACUUM ends with a checkpoint.
        line = fmt::format("{} sync", i);
      }
    } else if (s.kind == Kind::Checkpoint || s.kind == Kind::BackgroundWrite) {
      // As the engine checkpoints: on the resting state, with no session
      // swapped in, the dirty indexes first (a checkpoint trims the log that
      // would otherwise be their only record).
      swap_session(ex, parked[current]);
      const bool written = (s.kind == Kind::Checkpoint || ex.tx_manager->background_write(64)) &&
                           static_cast<bool>(flush_dirty_indexes(ex));
      if (written && ex.tx_manager->write_checkpoint()) line = fmt::format("{} sync", i);
      swap_session(ex, parked[current]);
    } else if (s.kind == Kind::BulkLoad) {
      std::vector<Row> rows;
      for (int64_t id = s.id; id < s.id + s.count; ++id) {
        rows.push_back(Row{{"id", Value::int64(id)}, {"name", Value::text(fmt::format("n{}", id))}});
      }
      const std::string answer = describe(insert_rows(ex, s.schema, std::move(rows), s.defer));
      if (answer != expected_answer(s)) line = fmt::format("{} err {}", i, answer.substr(0, 200));
    } else if (s.kind == Kind::Sales) {
      std::vector<Row> rows;
      for (const SaleRow& r : s.sales) {
        rows.push_back(
            Row{{"id", Value::int64(r.id)}, {"product", Value::int64(r.product)}, {"qty", Value::int64(r.qty)}});
      }
      const std::string answer = describe(commit_sales_batch(ex, s.stock_entries, std::move(rows)));
      if (answer != expected_answer(s)) line = fmt::format("{} err {}", i, answer.substr(0, 200));
    } else {
      if (s.kind == Kind::InsertFaulty) {
        // This insert persists, and the log write of its first index image
        // fails. Under a power loss the log stays tracked (what it wrote
        // before counts as on the disk).
        ex.commits_since_index_persist = index_persist_threshold(ex) - 1;
        set_thread_crash_pause(std::string(kFaultPersistIndexPage), 1, [wal, power] {
          arm_file_faults(wal, FileFaultPlan{.fail_write_at = 1, .track_unsynced = power});
        });
      }
      const auto results = run_script(ex, script_of(s));
      if (s.kind == Kind::InsertFaulty) {
        clear_thread_crash_pause();
        if (power) {
          arm_file_faults(wal, FileFaultPlan{.track_unsynced = true});
        } else {
          disarm_file_faults(wal);
        }
      }
      const std::string answer = results.size() == 1 ? describe(results[0]) : "no single answer";
      if (!answer_expected(s, answer)) line = fmt::format("{} err {}", i, answer.substr(0, 200));
    }
    report(line);
    if (round.ending == Ending::Kill && i + 1 == round.after) pause_for_kill();
    if (power && i + 1 == round.after) lose_power({path, wal}, round);
  }
  if (power) lose_power({path, wal}, round);
  if (round.ending == Ending::Close) {
    // As the last close does: every session's open transaction is rolled
    // back first.
    for (int who = 0; who < kSessions; ++who) {
      switch_to(who);
      if (ex.session.current_tx && describe_all(run_script(ex, "abort")) != std::vector<std::string>{"Ok \"abort\""}) {
        std::_Exit(6);
      }
    }
    switch_to(0);
    close_executor(ex);
  }
}

struct Acks {
  std::size_t count = 0;          // steps acknowledged, a prefix of the plan
  std::set<std::size_t> synced;   // checkpoints that succeeded
  std::vector<std::string> errors;
};

Acks read_acks(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  Acks acks;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::size_t index = 0;
    std::string what;
    words >> index >> what;
    acks.count = index + 1;
    if (what == "sync") acks.synced.insert(index);
    if (what == "err") acks.errors.push_back(line);
  }
  return acks;
}

// One transaction of the model: a statement's own or a session's.
struct Unit {
  enum Status { Open, Aborted, Committed, InFlight } status = Open;
  std::size_t commit_step = 0;
  uint8_t mode = 1;
  std::vector<Op> ops;
};

std::vector<Unit> replay(const std::vector<Step>& plan, const Acks& acks) {
  std::vector<Unit> units;
  std::optional<std::size_t> open[kSessions];
  uint8_t mode = 1;
  const std::size_t last = std::min(plan.size(), acks.count + 1);  // the step in flight too
  for (std::size_t i = 0; i < last; ++i) {
    const Step& s = plan[i];
    const bool acked = i < acks.count;
    auto& tx = open[s.session];
    switch (s.kind) {
      case Kind::Begin:
        if (acked) {
          units.push_back(Unit{});
          tx = units.size() - 1;
        }
        break;
      case Kind::Commit:
      case Kind::Abort:
        if (s.kind == Kind::Abort && acked) units[*tx].status = Unit::Aborted;
        if (s.kind == Kind::Commit) {
          units[*tx].status = acked ? Unit::Committed : Unit::InFlight;
          units[*tx].commit_step = i;
          units[*tx].mode = mode;
        }
        tx.reset();
        break;
      case Kind::SetSync:
        mode = s.mode;
        break;
      case Kind::Checkpoint:
      case Kind::BackgroundWrite:
        break;
      default:
        if (tx) {
          if (acked) units[*tx].ops.insert(units[*tx].ops.end(), s.effect.begin(), s.effect.end());
        } else if (!refused(s) || !acked) {
          // Refused and in flight: only the faulty insert may have got as
          // far as its commit.
          Unit own{.status = acked ? Unit::Committed : Unit::InFlight, .commit_step = i, .mode = mode, .ops = s.effect};
          if (s.kind == Kind::InsertFaulty) {
            own.ops = {Op{Op::Put, s.schema, s.id, row_text_of(s.schema, s.id, Fields{.name = fmt::format("n{}", s.id)})}};
          }
          units.push_back(std::move(own));
        }
        break;
    }
  }
  return units;
}

// Schema -> id -> the row's text.
using State = std::map<std::string, std::map<int64_t, std::string>>;

State initial_state() {
  State st{{"Items", {}}, {"Uniq", {}}, {"Product", {}}, {"Sale", {}}};
  for (int64_t p = 1; p <= kProducts; ++p) st["Product"][p] = row_text_of("Product", p, Fields{.name = fmt::format("p{}", p)});
  return st;
}

void apply(State& st, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    auto it = st.find(op.schema);
    switch (op.what) {
      case Op::Put:
        if (it != st.end()) it->second[op.id] = op.row;
        break;
      case Op::Erase:
        if (it != st.end()) it->second.erase(op.id);
        break;
      case Op::Create:
        st[op.schema];
        break;
      case Op::Drop:
        st.erase(op.schema);
        break;
    }
  }
}

// The states the reopened database may hold: the acknowledged commits in
// commit order, cut anywhere at or after the last durable one, and all of
// them with the commit in flight.
std::vector<State> allowed_states(const std::vector<Unit>& units, const Acks& acks, Ending ending, std::size_t steps,
                                  std::size_t& durable) {
  std::vector<const Unit*> order;
  const Unit* in_flight = nullptr;
  for (const Unit& u : units) {
    if (u.status == Unit::Committed) order.push_back(&u);
    if (u.status == Unit::InFlight) in_flight = &u;
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Unit* a, const Unit* b) { return a->commit_step < b->commit_step; });
  // Every acknowledged commit up to here is durable.
  std::optional<std::size_t> sync_point;
  auto covers = [&](std::size_t step) { sync_point = std::max(sync_point.value_or(0), step); };
  const bool process_crash = ending == Ending::CrashPoint || ending == Ending::Kill;
  for (const Unit* u : order) {
    if (u->mode == 0 || (process_crash && u->mode == 1)) covers(u->commit_step);
  }
  for (std::size_t c : acks.synced) covers(c);
  if (ending == Ending::Close) covers(steps);
  State st = initial_state();
  std::size_t k = 0;
  for (; k < order.size() && sync_point && order[k]->commit_step <= *sync_point; ++k) apply(st, order[k]->ops);
  durable = k;
  std::vector<State> out{st};
  for (; k < order.size(); ++k) {
    apply(st, order[k]->ops);
    out.push_back(st);
  }
  if (in_flight) {
    apply(st, in_flight->ops);
    out.push_back(st);
  }
  return out;
}

// The rows every schema holds, as a fresh reader sees them, and the names
// of its indexes. An id seen twice or a row without an id is a fault.
State contents_of(Executor& ex, std::map<std::string, std::set<std::string>>& indexes,
                  std::vector<std::string>& faults) {
  State out;
  for (const auto& [name, schema] : ex.committed_catalog) {
    auto& ids = out[name];
    for (RowId rid : heap_row_ids(*ex.tx_manager, schema.first_data_page, kNoTransaction)) {
      auto row = oracle_detail::stored_version(ex, rid);
      if (!row) {
        faults.push_back(fmt::format("{}: visible version at {} does not read", name, oracle_detail::rid_text(rid)));
        continue;
      }
      auto id = row->find("id");
      if (id == row->end() || !id->second.get_if<int64_t>()) {
        faults.push_back(fmt::format("{}: row without an id: {}", name, oracle_detail::row_text(*row)));
        continue;
      }
      const int64_t key = *id->second.get_if<int64_t>();
      if (!ids.emplace(key, oracle_detail::row_text(*row)).second) {
        faults.push_back(fmt::format("{}: id {} visible twice", name, key));
      }
    }
    for (const IndexDef& d : schema.indexes) indexes[name].insert(d.name);
  }
  return out;
}

std::vector<std::string> differences(const State& want, const State& have) {
  std::vector<std::string> out;
  for (const auto& [schema, rows] : want) {
    auto h = have.find(schema);
    if (h == have.end()) {
      out.push_back(fmt::format("schema {} missing", schema));
      continue;
    }
    for (const auto& [id, text] : rows) {
      auto r = h->second.find(id);
      if (r == h->second.end()) {
        out.push_back(fmt::format("{}: lost {}", schema, text));
      } else if (r->second != text) {
        out.push_back(fmt::format("{}: holds {}, want {}", schema, r->second, text));
      }
    }
    for (const auto& [id, text] : h->second) {
      if (!rows.contains(id)) out.push_back(fmt::format("{}: holds {}, which should not exist", schema, text));
    }
  }
  for (const auto& [schema, rows] : have) {
    if (!want.contains(schema)) out.push_back(fmt::format("schema {} should not exist", schema));
  }
  return out;
}

void print_plan(const std::vector<Step>& plan) {
  for (std::size_t i = 0; i < plan.size(); ++i) {
    std::string text = script_of(plan[i]);
    std::replace(text.begin(), text.end(), '\n', ' ');
    fmt::print(stderr, "{} s{} kind {} mode {} {}\n", i, plan[i].session, static_cast<int>(plan[i].kind), plan[i].mode,
               text);
  }
}

void check_round(const Round& round) {
  const std::size_t steps = 40 + round.seed % 41;
  const std::vector<Step> plan = make_plan(round.seed, steps);
  SCOPED_TRACE(fmt::format("seed {} {}", round.seed, round_text(round)));
  const bool verbose = std::getenv("ZOK_MATRIX_VERBOSE") != nullptr;
  TempDir dir;
  const std::string path = dir.file("db.zok");
  {
    auto ex = open_executor(path, std::nullopt);
    ASSERT_TRUE(ex) << ex.error().message;
    std::string setup = std::string(kItems) + "\ncreate index Items by name\n" + std::string(kUniq) + "\n" +
                        std::string(kShop);
    for (int64_t p = 1; p <= kProducts; ++p) {
      setup += fmt::format("\ninsert Product =\n    id = {}\n    name = p{}\n    stock = 0", p, p);
    }
    for (const std::string& answer : describe_all(run_script(**ex, setup))) ASSERT_TRUE(answer.starts_with("Affected"));
    close_executor(**ex);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  if (round.ending == Ending::Kill) {
    const KillOutcome out = kill_where_paused([&] {
      ::close(fds[0]);
      run_plan(path, plan, fds[1], round);
    });
    EXPECT_TRUE(out.killed_at_pause || (out.ended.exited && out.ended.exit_code == 0));
  } else {
    const ChildOutcome out = run_in_child([&] {
      ::close(fds[0]);
      if (round.ending == Ending::CrashPoint) ::setenv("ZOK_CRASH", round.crash.c_str(), 1);
      run_plan(path, plan, fds[1], round);
    });
    if (round.ending == Ending::CrashPoint) {
      // Either the crash point ended it, or the plan ran out first.
      const std::string point = "ZOK_CRASH:" + round.crash.substr(0, round.crash.find(':'));
      EXPECT_TRUE(out.stderr_text.find(point) != std::string::npos || (out.exited && out.exit_code == 0))
          << out.stderr_text;
    } else {
      const int want = round.ending == Ending::PowerLoss ? kExitPowerLost : 0;
      EXPECT_TRUE(out.exited && out.exit_code == want) << out.exit_code << " " << out.stderr_text;
    }
  }
  ::close(fds[1]);
  const Acks acks = read_acks(fds[0]);
  ::close(fds[0]);
  for (const std::string& e : acks.errors) ADD_FAILURE() << "step failed in the child: " << e;
  if (!acks.errors.empty() || verbose) print_plan(plan);
  if (!acks.errors.empty()) return;

  const std::vector<Unit> units = replay(plan, acks);
  std::size_t durable = 0;
  const std::vector<State> allowed = allowed_states(units, acks, round.ending, plan.size(), durable);

  auto ex = open_executor(path, std::nullopt);
  ASSERT_TRUE(ex) << ex.error().message;
  std::map<std::string, std::set<std::string>> indexes;
  std::vector<std::string> faults;
  const State first = contents_of(**ex, indexes, faults);
  for (const std::string& f : faults) ADD_FAILURE() << f;
  const auto match = std::find(allowed.begin(), allowed.end(), first);
  if (verbose) {
    std::size_t rows = 0;
    for (const auto& [name, ids] : first) rows += ids.size();
    fmt::print(stderr, "seed {} {}: {} of {} steps acknowledged, {} durable commits of {}, reopen at cut {}, {} rows\n",
               round.seed, round_text(round), acks.count, plan.size(), durable, durable + allowed.size() - 1,
               match == allowed.end() ? -1 : static_cast<long>(match - allowed.begin()) + static_cast<long>(durable),
               rows);
  }
  if (match == allowed.end()) {
    // Name the differences from the nearest state the model allows.
    std::vector<std::string> nearest = differences(allowed.front(), first);
    std::size_t at = 0;
    for (std::size_t c = 1; c < allowed.size(); ++c) {
      auto d = differences(allowed[c], first);
      if (d.size() < nearest.size()) {
        nearest = std::move(d);
        at = c;
      }
    }
    std::string text;
    for (std::size_t d = 0; d < nearest.size() && d < 20; ++d) text += "\n  " + nearest[d];
    ADD_FAILURE() << "the reopened rows are no prefix of the acknowledged commits (" << durable << " durable of "
                  << durable + allowed.size() - 1 << "); nearest is the cut after " << durable + at << " commits:"
                  << text;
    if (!verbose) print_plan(plan);
  }
  {
    SCOPED_TRACE("first reopen");
    expect_indexes_match_rows(**ex);
  }
  close_executor(**ex);
  ex->reset();

  auto again = open_executor(path, std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  std::map<std::string, std::set<std::string>> indexes_again;
  std::vector<std::string> faults_again;
  EXPECT_EQ(contents_of(**again, indexes_again, faults_again), first) << "the second reopen changed the rows";
  EXPECT_EQ(indexes_again, indexes) << "the second reopen changed the indexes";
  close_executor(**again);
}

constexpr int kShapes = 6;

Round round_for(uint64_t seed, int shape) {
  std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ull);
  switch (shape % kShapes) {
    case 0:
      return {seed, Ending::CrashPoint, fmt::format("persist_index_page:{}", 1 + rng() % 40)};
    case 1:
      return {seed, Ending::CrashPoint, fmt::format("wal_append:{}", 2 + rng() % 400)};
    case 2:
      return {seed, Ending::CrashPoint, fmt::format("checkpoint_mid_flush:{}", 1 + rng() % 40)};
    case 3:
      return {seed, Ending::Kill, "", 1 + rng() % 60};
    case 4: {
      const std::size_t after = 1 + rng() % 80;
      return {seed, Ending::PowerLoss, "", after, rng() % 2 == 0};
    }
    default:
      return {seed, Ending::Close};
  }
}

TEST(ExecutorCrashMatrix, EveryEndingKeepsTheDurableCommitsAndNothingUncommitted) {
  for (int r = 0; r < 12; ++r) {
    check_round(round_for(1000 + static_cast<uint64_t>(r), r));
    if (HasFailure()) break;
  }
}

TEST(ExecutorCrashMatrix, Soak) {
  const char* iterations = std::getenv("ZOK_EXECUTOR_SOAK_ITERATIONS");
  if (iterations == nullptr) GTEST_SKIP() << "set ZOK_EXECUTOR_SOAK_ITERATIONS to run the soak";
  const char* seed_text = std::getenv("ZOK_EXECUTOR_SOAK_SEED");
  const uint64_t base = seed_text ? std::strtoull(seed_text, nullptr, 10) : static_cast<uint64_t>(::getpid()) * 7919;
  const long n = std::strtol(iterations, nullptr, 10);
  for (long i = 0; i < n; ++i) {
    for (int shape = 0; shape < kShapes; ++shape) check_round(round_for(base + static_cast<uint64_t>(i), shape));
    if (HasFailure()) {
      ADD_FAILURE() << "failing seed " << base + static_cast<uint64_t>(i)
                    << ": ZOK_EXECUTOR_SOAK_SEED=" << base + static_cast<uint64_t>(i) << " ZOK_EXECUTOR_SOAK_ITERATIONS=1";
      break;
    }
  }
}

}  // namespace
}  // namespace zok::test
