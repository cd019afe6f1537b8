/*
 * Turns one row or a batch of rows into heap records and index entries. Both inserts refuse what
 * cannot be encoded, create an absent schema, compute and check the tree entries, choose heap
 * pages, write the records, and only then index each row under the RowId its write gave. The
 * entries computed for the checks are handed on to the upkeep, which relies on them having passed.
 * The insert hint in the Executor (schema, page, free bytes) carries the page choice from one
 * insert to the next. A write joins the session's transaction when there is one; otherwise it runs
 * in its own, or, for a single row, may commit at once under txid 0.
 */
#include "engine/executor/insert.h"

#include "engine/access/filter_clause.h"
#include "engine/access/heap_walk.h"
#include "engine/executor/bulk_insert.h"
#include "engine/executor/cache_upkeep.h"
#include "engine/executor/index_entries.h"
#include "engine/executor/index_log.h"
#include "engine/executor/index_upkeep.h"
#include "engine/executor/side_files.h"
#include "engine/executor/statement_tx.h"
#include "engine/executor/transactions.h"
#include "engine/executor/validate.h"
#include "index/btree.h"
#include "index/paged_read.h"
#include "index/persist.h"
#include "tx/toast.h"
#include "types/fatal.h"
#include "types/key.h"

#include <fmt/format.h>

#include <algorithm>

namespace zok {

namespace {

constexpr uint64_t kRecordOverhead = 20;  // version header and slot entry

// For callers past the existence check: a miss here is a broken invariant and stops the process,
// so user input must be tested with find_schema first.
TableSchema& schema_or_die(Executor& ex, std::string_view name) {
  TableSchema* schema = find_schema(ex, name);
  if (!schema) fatal("schema must exist");
  return *schema;
}

// The committed definition too, when the schema is committed: the heap chain
// and the key field are physical and shared, so they change there at once.
template <typename F>
void change_schema(Executor& ex, std::string_view name, F&& change) {
  // With a staged catalog the callback runs twice, once on each copy of the definition, so it must
  // give the same result both times and must not move out of what it captures.
  change(schema_or_die(ex, name));
  if (ex.session.staged_catalog) {
    if (auto it = ex.committed_catalog.find(name); it != ex.committed_catalog.end()) change(it->second);
  }
}

// The schema made by a first insert: dynamic, one empty data page, no key.
std::optional<std::string> create_schema_on_the_fly(Executor& ex, const std::string& name) {
  if (schema_name_taken(ex, name)) return fmt::format("схема '{}' уже существует", name);
  auto page = ex.tx_manager->new_data_page();
  if (!page) return page.error().message;
  TableSchema schema = new_table_schema(name, *page);
  schema.mode = SchemaMode::Dynamic;
  // A chain of one page is both first and last. The page choice for the first record starts from
  // last_data_page, so it has to be set before any insert goes on.
  schema.first_data_page = *page;
  schema.last_data_page = *page;
  insert_schema(catalog_in_effect(ex), std::move(schema));
  ex.index_map.emplace(name, SchemaIndexes{});
  // Inside a session transaction ABORT takes it back; outside one it stays
  // even when the insert fails.
  if (ex.session.current_tx && ex.session.ddl_log) {
    ex.session.ddl_log->take_back.push_back(TakeBackCreatedSchema{name});
    ex.session.ddl_log->created_schema_names.push_back(name);
  }
  ex.session.ddl_schemas.insert(name);
  ex.session.catalog_dirty = true;
  clear_statement_caches(ex);
  return std::nullopt;
}

// Gives the schema its key field and the key index's tree. A schema that
// already holds rows (a batch whose first row was empty) gets the tree
// built from them, so that lookups by key find them too.
std::optional<std::string> give_key_field(Executor& ex, const std::string& schema, const std::string& field) {
  change_schema(ex, schema, [&](TableSchema& s) { set_key_field(s, field); });
  std::optional<std::string> key_name = key_index_name(ex, schema);
  if (!key_name) return std::nullopt;
  SchemaIndexes& trees = ex.index_map[schema];
  // A tree already registered under the name is kept as it is, and the call succeeds without
  // building anything.
  if (trees.contains(*key_name)) return std::nullopt;
  const TableSchema& found = schema_or_die(ex, schema);
  IndexDef def;
  if (auto it = std::find_if(found.indexes.begin(), found.indexes.end(),
                             [&](const IndexDef& d) { return d.name == *key_name; });
      it != found.indexes.end()) {
    // A definition already in the catalog is taken whole, so the tree is built from what the
    // catalog says; the plain one-field definition below serves only when there is none.
    def = *it;
  } else {
    def.name = *key_name;
    def.fields = {field};
  }
  std::vector<IndexEntry> entries;
  std::optional<std::string> refused;
  for_each_index_build_row(ex, schema, [&](RowId rid, const Row& row) {
    // The walk is not stopped by a refusal, so the rows after it are passed over here and the
    // first row's message is kept.
    if (refused) return;
    auto made = index_entries_for_row(def, row);
    if (!made) {
      refused = made.error().message;
      return;
    }
    for (RowEntry& e : *made) {
      // The entry is appended even when it does not fit; that is harmless because a set `refused`
      // returns below before the list is used.
      if (!entry_fits(e.key.size(), e.payload.size())) refused = entry_too_large_message(e.key.size(), e.payload.size());
      entries.push_back(IndexEntry{std::move(e.key), rid, std::move(e.payload)});
    }
  });
  if (refused) return refused;
  BTree tree = new_btree();
  if (!entries.empty()) {
    // The bulk build gets its entries in key order, equal keys by RowId. For example (5, row 2),
    // (3, row 9), (5, row 1) becomes (3, row 9), (5, row 1), (5, row 2).
    std::stable_sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
      if (a.key != b.key) return key_less(a.key, b.key);
      return a.row < b.row;
    });
    auto built = bulk_build(std::move(entries));
    if (!built) return built.error().message;
    tree = std::move(*built);
  }
  trees.emplace(*key_name, IndexTree{std::move(def), std::move(tree)});
  return std::nullopt;
}

// Lifts next_id of every tree of the schema to at least the file's page count, because a tree's
// root is also used as a page number and a new node must not take the number of an existing page.
// With 40 pages, a next_id of 12 becomes 40 and one of 57 stays. The pool lock is held only while
// the count is read.
void raise_node_ids(Executor& ex, std::string_view schema) {
  uint32_t pages = 0;
  {
    auto pool = ex.tx_manager->lock_pool();
    pages = pool->file().page_count();
  }
  auto it = ex.index_map.find(schema);
  if (it == ex.index_map.end()) return;
  for (auto& [name, tree] : it->second) tree.tree.next_id = std::max(tree.tree.next_id, pages);
}

// How a single insert is committed: Session joins the open session transaction and leaves its end
// to the session, Fast commits the record in the write itself under txid 0 and so logs no index
// change, Own begins and finishes a transaction around the insert.
enum class Road { Session, Fast, Own };

// An own transaction that failed: its record undone by the manager (the
// abort's own failure dropped: the commit may have marked it finished), its
// index changes by its log.
void abort_own_insert(Executor& ex, uint64_t txid) {
  (void)ex.tx_manager->abort_transaction(txid);
  undo_index_log(ex, txid);
}

}  // namespace

std::string unencodable_value_message(std::string_view field) {
  return fmt::format("значение поля '{}' не может быть сохранено: слишком длинное или слишком глубоко вложенное",
                     field);
}

// Picks the smallest field name whose value can serve as a key: a Bool, Int64 or Float64, or a
// Text whose encoded key is within kMaxKeyBytes. Without such a field the smallest name of any
// kind is taken, and only an empty row gives nothing. A row with id = 7, name = "Ann" and a list
// in "codes" gets "id", although "codes" sorts first. Comparing names makes the result independent
// of the row's iteration order.
std::optional<std::string> choose_key_field(const Row& row) {
  const std::string* first = nullptr;
  const std::string* keyable = nullptr;
  for (const auto& [name, value] : row) {
    if (!first || name < *first) first = &name;
    bool fits = false;
    switch (value.tag()) {
      case ValueTag::Bool:
      case ValueTag::Int64:
      case ValueTag::Float64: fits = true; break;
      case ValueTag::Text: fits = encode_key(value).size() <= kMaxKeyBytes; break;
      default: break;
    }
    if (fits && (!keyable || name < *keyable)) keyable = &name;
  }
  if (keyable) return *keyable;
  if (first) return *first;
  return std::nullopt;
}

// A field absent from both rows counts as unchanged, one present in only one of them as changed;
// values are compared only when both have it.
bool field_changed(const Row& a, const Row& b, std::string_view field) {
  auto ia = a.find(field);
  auto ib = b.find(field);
  if (ia == a.end() && ib == b.end()) return false;
  if (ia == a.end() || ib == b.end()) return true;
  return !value_eq(ia->second, ib->second);
}

// Takes a written record off the hinted free space, and does nothing when the hint is for another
// schema or page. The subtraction stops at 0 because the counts are unsigned: with 500 free a
// record of 100 bytes leaves 380, with 90 free it leaves 0 and not a huge number.
void update_insert_hint(Executor& ex, std::string_view schema, uint32_t page, uint64_t length) {
  if (!ex.insert_hint) return;
  auto& [name, hinted, free] = *ex.insert_hint;
  if (name != schema || hinted != page) return;
  const uint64_t need = length + kRecordOverhead;
  free = free > need ? free - need : 0;
}

void set_last_data_page(Executor& ex, std::string_view schema, uint32_t page) {
  change_schema(ex, schema, [&](TableSchema& s) { s.last_data_page = page; });
}

// Tries the hinted page first, without fetching it, then the last page of the chain, then a fresh
// page linked behind it. A record of 100 bytes needs 120, so a page with 119 free is passed over.
// The hint stored here does not yet count the record; the caller does that with update_insert_hint
// once the write has succeeded.
Result<uint32_t> choose_heap_page(Executor& ex, std::string_view schema, uint64_t length, HeapLinkRoad road,
                                  uint64_t txid) {
  const uint64_t need = length + kRecordOverhead;
  if (ex.insert_hint) {
    const auto& [name, page, free] = *ex.insert_hint;
    if (name == schema && free >= need) return page;
  }
  TransactionManager& tm = *ex.tx_manager;
  const uint32_t last = schema_or_die(ex, schema).last_data_page;
  // The pin lasts only for the reading of the free space, so no frame stays pinned when the choice
  // returns.
  auto free_of = [&](uint32_t page) -> Result<uint64_t> {
    ZOK_TRY(std::size_t frame, tm.fetch_page(page));
    const uint64_t free = tm.frame_free_space(frame);
    tm.unpin_page(frame);
    return free;
  };
  ZOK_TRY(uint64_t free, free_of(last));
  if (free >= need) {
    ex.insert_hint.emplace(std::string(schema), last, free);
    return last;
  }
  ZOK_TRY(uint32_t fresh, tm.new_data_page());
  // The link comes before the catalog change: if it fails, last_data_page still names the old end
  // and not a page outside the chain.
  ZOK_TRY(uint32_t linked_behind, tm.link_heap_page(last, fresh, road, txid));
  (void)linked_behind;
  change_schema(ex, schema, [&](TableSchema& s) { s.last_data_page = fresh; });
  ZOK_TRY(uint64_t fresh_free, free_of(fresh));
  ex.insert_hint.emplace(std::string(schema), fresh, fresh_free);
  return fresh;
}

StatementResult execute_insert(Executor& ex, const std::string& schema, const std::vector<Assignment>& assignments) {
  Row row;
  // A field assigned twice keeps its last value: a = 1, a = 2 stores 2.
  for (const Assignment& a : assignments) row.insert_or_assign(a.field, operand_value(a.value, ex.session.params));
  return insert_row(ex, schema, std::move(row));
}

StatementResult insert_row(Executor& ex, const std::string& schema, Row row) {
  if (auto allowed = writes_allowed(ex); !allowed) return StatementResult::error(allowed.error().message);
  // Its unique checks must see the rows a deferral of this transaction holds back.
  end_deferral_for_write(ex, schema);
  // The record format cannot hold every name or value a parameter can carry.
  if (const std::string* name = first_unencodable_field(row)) {
    return StatementResult::error(unencodable_value_message(*name));
  }
  if (!find_schema(ex, schema)) {
    if (auto failed = create_schema_on_the_fly(ex, schema)) return StatementResult::error(std::move(*failed));
  }
  TransactionManager& tm = *ex.tx_manager;
  // Outside a session transaction the checks read as the next transaction id without beginning
  // one, so a refusal up to the heap write has no transaction to abort.
  const uint64_t reader = ex.session.current_tx ? *ex.session.current_tx : tm.peek_next_txid();

  // Every entry from the row as given, computed once for checks and upkeep.
  auto entries = row_tree_entries(ex, schema, row);
  if (!entries) return StatementResult::error(entries.error().message);
  if (auto refused = validate_row(ex, schema, row, reader, std::nullopt, &*entries)) {
    return StatementResult::error(std::move(*refused));
  }

  // A first row with fields gives the schema its key field and key tree;
  // its key entry must fit like every other.
  if (!row.empty() && !schema_key_field(schema_or_die(ex, schema))) {
    // The dereference holds because the row is not empty, and choose_key_field finds a name in
    // every such row.
    const std::string field = *choose_key_field(row);
    const Bytes key = index_key_of_row(std::span<const std::string>(&field, 1), row);
    if (!entry_fits(key.size(), 0)) return StatementResult::error(entry_too_large_message(key.size(), 0));
    if (auto failed = give_key_field(ex, schema, field)) return StatementResult::error(std::move(*failed));
    // The first computation ran before the key tree existed. index_new_row visits only the trees
    // named in the entries, so without this second pass the row would be missing from its own key
    // index.
    auto again = row_tree_entries(ex, schema, row);
    if (!again) return StatementResult::error(again.error().message);
    entries = std::move(again);
  }

  // A deep copy, because toasting consumes its row and may move long values out of line, while the
  // side file check and the index upkeep below still need the values as given.
  Row stored = [&] {
    Row copy;
    copy.reserve(row.size());
    for (const auto& [name, value] : row) copy.emplace(name, value_clone(value));
    return copy;
  }();
  {
    auto pool = tm.lock_pool();
    auto toasted = toast_row(*pool, std::move(stored));
    if (!toasted) return StatementResult::error(toasted.error().message);
    stored = std::move(*toasted);
  }
  const std::string record = encode_row(stored);
  const uint64_t n = record.size();

  // The fast road commits before the index upkeep: a vector side file that
  // must go first sends the insert down the own road, whose commit waits
  // for its removal.
  const bool fast = insert_fast_path_allowed(ex) && side_files_retired(ex, schema, row);
  // An open session transaction wins even when the fast path would be allowed, since the row must
  // be undone if that transaction aborts.
  const Road road = ex.session.current_tx ? Road::Session : fast ? Road::Fast : Road::Own;
  uint64_t txid = 0;
  RowId rid;
  if (road == Road::Fast) {
    // There is no transaction for a page link to join on this road, hence OwnTransaction and txid
    // 0.
    auto page = choose_heap_page(ex, schema, n, HeapLinkRoad::OwnTransaction, 0);
    if (!page) return StatementResult::error(page.error().message);
    auto written = tm.autocommit_insert(*page, record);
    if (!written) return StatementResult::error(written.error().message);
    rid = RowId{*page, written->second};
    update_insert_hint(ex, schema, *page, n);
  } else {
    if (road == Road::Session) {
      txid = *ex.session.current_tx;
    } else {
      auto begun = tm.begin_transaction();
      if (!begun) return StatementResult::error(begun.error().message);
      txid = *begun;
    }
    // Only an own transaction is aborted here. Inside a session transaction the error is returned
    // and the transaction stays open for the session to end.
    auto fail = [&](std::string message) {
      if (road == Road::Own) abort_own_insert(ex, txid);
      return StatementResult::error(std::move(message));
    };
    auto page = choose_heap_page(ex, schema, n, HeapLinkRoad::InTransaction, txid);
    if (!page) return fail(page.error().message);
    auto slot = tm.insert_record(txid, *page, record);
    if (!slot) return fail(slot.error().message);
    rid = RowId{*page, *slot};
    update_insert_hint(ex, schema, *page, n);
    raise_node_ids(ex, schema);
  }

  // An empty row has a heap record but no index entries, so the key index does not lead to it.
  if (!row.empty()) index_new_row(ex, txid, schema, row, rid, &*entries);
  ex.dirty_indexes.insert(schema);

  if (road == Road::Fast) {
    // The fast road does not pass through finish_autocommit, so its commit is counted here for the
    // checkpoint and the index persistence.
    saturating_increment(ex.commits_since_checkpoint);
    saturating_increment(ex.commits_since_index_persist);
  } else if (auto ended = finish_autocommit(ex, txid, road == Road::Own); !ended) {
    abort_own_insert(ex, txid);
    return StatementResult::error(ended.error().message);
  }
  invalidate_after_write(ex, schema);
  return StatementResult::affected(1);
}

namespace {

std::optional<std::string> unencodable_in(const Row& row) {
  if (const std::string* name = first_unencodable_field(row)) return unencodable_value_message(*name);
  return std::nullopt;
}

}  // namespace

// Writes all rows in one transaction; a row that is refused fails the whole batch. When the
// transaction is the batch's own, the failure also undoes it; inside a session transaction that is
// left to the session. An empty batch returns 0 before even the check for allowed writes.
StatementResult insert_batch(Executor& ex, const std::string& schema, std::vector<Row> rows, BatchPersist persist) {
  if (rows.empty()) return StatementResult::affected(0);
  if (auto allowed = writes_allowed(ex); !allowed) return StatementResult::error(allowed.error().message);
  for (const Row& row : rows) {
    if (auto refused = unencodable_in(row)) return StatementResult::error(std::move(*refused));
  }
  if (!find_schema(ex, schema)) {
    if (auto failed = create_schema_on_the_fly(ex, schema)) return StatementResult::error(std::move(*failed));
  }
  TransactionManager& tm = *ex.tx_manager;
  const bool own = !ex.session.current_tx;
  uint64_t txid = 0;
  if (own) {
    auto begun = tm.begin_transaction();
    if (!begun) return StatementResult::error(begun.error().message);
    txid = *begun;
  } else {
    txid = *ex.session.current_tx;
  }
  auto fail = [&](std::string message) {
    if (own) abort_own_insert(ex, txid);
    return StatementResult::error(std::move(message));
  };

  // The key field the first row gives, with its tree, before the entries are
  // computed: the batch's rows then go into it like into every other tree.
  if (!rows.front().empty() && !schema_key_field(schema_or_die(ex, schema))) {
    // The first row alone decides the key field, but every row's key is measured before the tree
    // is made, because all of them will be inserted into it.
    const std::string field = *choose_key_field(rows.front());
    for (const Row& row : rows) {
      const Bytes key = index_key_of_row(std::span<const std::string>(&field, 1), row);
      if (!entry_fits(key.size(), 0)) return fail(entry_too_large_message(key.size(), 0));
    }
    if (auto failed = give_key_field(ex, schema, field)) return fail(std::move(*failed));
  }

  std::vector<RowTreeEntries> entries;
  entries.reserve(rows.size());
  for (const Row& row : rows) {
    auto made = row_tree_entries(ex, schema, row);
    if (!made) return fail(made.error().message);
    // This check runs in bulk mode too, where validate_row is skipped: an entry that a tree
    // refuses during the upkeep stops the process, so it has to be caught here as an ordinary
    // error.
    if (auto refused = entries_refusal(ex, schema, *made)) return fail(std::move(*refused));
    if (!ex.bulk_mode) {
      if (auto refused = validate_row(ex, schema, row, txid, std::nullopt, &*made)) return fail(std::move(*refused));
    }
    entries.push_back(std::move(*made));
  }

  std::vector<std::pair<uint32_t, Bytes>> records;
  records.reserve(rows.size());
  // Page 0 is only a placeholder until the loop below assigns the real page. Rows, entries,
  // records and slots are matched by position from here on, so none of the lists may be reordered.
  for (const Row& row : rows) records.emplace_back(0, encode_row(row));

  // Every page is chosen before any record is written; each fresh page is
  // linked behind the chain's real end inside the batch's transaction.
  ex.insert_hint.reset();
  // With the hint dropped, a failure on the way leaves no outdated free count behind; the next
  // insert measures the page again.
  uint32_t current = schema_or_die(ex, schema).last_data_page;
  auto free_of = [&](uint32_t page) -> Result<uint64_t> {
    ZOK_TRY(std::size_t frame, tm.fetch_page(page));
    const uint64_t free = tm.frame_free_space(frame);
    tm.unpin_page(frame);
    return free;
  };
  auto first_free = free_of(current);
  if (!first_free) return fail(first_free.error().message);
  uint64_t free = *first_free;
  // Fills pages in row order and does not return to an earlier one. With 300 bytes free, records
  // of 100, 150 and 80 bytes need 120, 170 and 100: the first two leave 180 and then 10, so the
  // third goes to a fresh page.
  for (auto& [page, record] : records) {
    const uint64_t need = record.size() + kRecordOverhead;
    if (free < need) {
      auto fresh = tm.new_data_page();
      if (!fresh) return fail(fresh.error().message);
      auto linked = tm.link_heap_page(current, *fresh, HeapLinkRoad::InTransaction, txid);
      if (!linked) return fail(linked.error().message);
      change_schema(ex, schema, [&](TableSchema& s) { s.last_data_page = *fresh; });
      auto fresh_free = free_of(*fresh);
      if (!fresh_free) return fail(fresh_free.error().message);
      current = *fresh;
      free = *fresh_free;
    }
    page = current;
    // A record larger than even a fresh page is not refused here; the count drops to 0, and the
    // write decides.
    free = free > need ? free - need : 0;
  }
  // The count already has the batch's records taken off, so update_insert_hint must not be called
  // for them as well.
  ex.insert_hint.emplace(schema, current, free);
  raise_node_ids(ex, schema);

  auto slots = tm.bulk_insert(txid, records);
  if (!slots) return fail(slots.error().message);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    index_new_row(ex, txid, schema, rows[i], RowId{records[i].first, (*slots)[i]}, &entries[i]);
  }
  ex.dirty_indexes.insert(schema);
  if (own) {
    // `persist` matters only for the batch's own transaction. The flag is set before
    // finish_autocommit so that it is in place when the commit runs.
    if (persist == BatchPersist::AtCommit) ex.all_indexes_dirty = true;
    if (auto ended = finish_autocommit(ex, txid, true); !ended) {
      abort_own_insert(ex, txid);
      return StatementResult::error(ended.error().message);
    }
  }
  invalidate_after_write(ex, schema, rows.size());
  return StatementResult::affected(rows.size());
}

// Lists the RowIds held by the key index, from the tree in memory if it yields any, else from its
// pages. The list is empty when the schema has no key index, and also when the page fallback
// cannot get the pool lock or its scan fails, so an empty result does not prove an empty table.
std::vector<RowId> schema_row_ids(Executor& ex, std::string_view schema) {
  IndexTree* key = find_key_index(ex, schema);
  if (!key) return {};
  BTree& tree = key->tree;
  TransactionManager& tm = *ex.tx_manager;
  if (tree.page_backed) {
    // Called for its effect on the tree; the scan's own result is dropped. The lock is only tried,
    // so a busy pool skips this step instead of blocking.
    if (auto pool = tm.try_lock_pool()) (void)range_scan_loading(tree, **pool, BytesView{}, std::nullopt);
  }
  std::vector<RowId> ids = all_row_ids(tree);
  // The page scan is left for a page-backed tree that showed nothing in memory; a root below 2 is
  // not scanned.
  if (!ids.empty() || !tree.page_backed || tree.root < 2) return ids;
  auto pool = tm.try_lock_pool();
  if (!pool) return {};
  // The paged scan is given a concrete upper bound, so a run of 256 0xFF bytes plays the part of
  // the open end that the call above expresses with nullopt.
  const Bytes upper(256, static_cast<char>(0xFF));
  auto entries = scan_range_paged(**pool, tree.root, BytesView{}, upper);
  if (!entries) return {};
  ids.reserve(entries->size());
  for (const auto& [k, rid] : *entries) ids.push_back(rid);
  return ids;
}

}  // namespace zok
