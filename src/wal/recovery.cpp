// Crash recovery: read, analysis, redo, undo, finish (see recovery.h).
//
// Analysis works from the last checkpoint whose payload decodes: its active
// pairs (id, LSN of the newest change, or where an abort's undo stopped) and
// every record after it decide which transactions are losers and where each
// loser's undo starts (undo_from). Without a checkpoint the whole log is
// looked at. A compensation record moves its transaction's undo start to its
// undo-next LSN, so a transaction that was aborting when the crash came
// resumes where its abort stopped and no change is undone twice.
//
// Redo replays, in file order, every record from the checkpoint's redo LSN
// whose page does not carry its LSN yet. Undo then walks the changes of all
// losers together, newest LSN first, writes one CLR per undone change, and
// appends an Abort record for each loser that had begun and not aborted.
#include <algorithm>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wal/reader.h"
#include "wal/recovery.h"

namespace zok {
namespace {

constexpr std::size_t kUndoNextSize = 8;

uint64_t saturating_inc(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

uint64_t undo_next_of(const WalRecord& clr) {
  return clr.blob_a.size() >= kUndoNextSize ? load_u64(clr.blob_a.data()) : 0;
}

WalRecord marker(uint64_t txid, WalKind kind) {
  return WalRecord{.txid = txid, .page = 0, .slot = 0, .kind = kind, .blob_a = {}, .blob_b = {}};
}

struct Analysis {
  std::unordered_set<uint64_t> committed;
  std::unordered_set<uint64_t> aborted;
  std::unordered_set<uint64_t> seen;
  std::unordered_map<uint64_t, uint64_t> undo_from;
  std::vector<uint64_t> losers;  // ascending
  uint64_t redo_lsn = 0;
};

// Per transaction over the whole log: the LSNs of its change records
// (ascending), and the newest of its compensation records.
struct TxHistory {
  std::vector<uint64_t> change_lsns;
  std::optional<std::size_t> newest_clr;  // index into the records
};

using Histories = std::unordered_map<uint64_t, TxHistory>;

Histories build_histories(const std::vector<WalRecord>& records) {
  Histories h;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const WalRecord& r = records[i];
    if (is_change_kind(r.kind)) {
      h[r.txid].change_lsns.push_back(r.lsn);
    } else if (r.kind == WalKind::Clr) {
      TxHistory& t = h[r.txid];
      if (!t.newest_clr || records[*t.newest_clr].lsn <= r.lsn) t.newest_clr = i;
    }
  }
  for (auto& [id, t] : h) {
    // File order is LSN order in every log this engine writes; sorted so
    // the previous-change search below never depends on it.
    if (!std::is_sorted(t.change_lsns.begin(), t.change_lsns.end())) {
      std::sort(t.change_lsns.begin(), t.change_lsns.end());
    }
  }
  return h;
}

// The largest LSN of a change record of the transaction below `lsn` (0 when none).
uint64_t previous_change(const TxHistory& t, uint64_t lsn) {
  auto it = std::lower_bound(t.change_lsns.begin(), t.change_lsns.end(), lsn);
  return it == t.change_lsns.begin() ? 0 : *std::prev(it);
}

Analysis analyse(const std::vector<WalRecord>& records, const Histories& histories) {
  Analysis a;
  uint64_t ckpt_lsn = 0;
  std::optional<CheckpointPayload> ckpt;
  for (const WalRecord& r : records) {
    if (r.kind != WalKind::Checkpoint) continue;
    if (auto payload = decode_checkpoint(r.blob_b)) {
      ckpt_lsn = r.lsn;
      ckpt = std::move(payload);
    }
  }
  if (ckpt) {
    a.redo_lsn = ckpt->redo_lsn;
    for (const CheckpointActiveTx& t : ckpt->active) {
      a.seen.insert(t.txid);
      a.undo_from[t.txid] = t.last_lsn;
    }
    for (const WalRecord& r : records) {
      if (r.lsn <= ckpt_lsn) continue;
      if (is_change_kind(r.kind)) {
        a.seen.insert(r.txid);
        auto [it, fresh] = a.undo_from.try_emplace(r.txid, r.lsn);
        if (!fresh) it->second = std::max(it->second, r.lsn);
        continue;
      }
      switch (r.kind) {
        case WalKind::Begin:
          a.seen.insert(r.txid);
          a.undo_from.try_emplace(r.txid, 0);
          break;
        case WalKind::Commit:
          a.committed.insert(r.txid);
          a.undo_from.erase(r.txid);
          break;
        case WalKind::Abort:
          a.aborted.insert(r.txid);
          a.undo_from.erase(r.txid);
          break;
        case WalKind::Clr:
          if (r.blob_a.size() >= kUndoNextSize) a.undo_from[r.txid] = undo_next_of(r);
          break;
        default:
          break;
      }
    }
  } else {
    a.redo_lsn = records.front().lsn;
    for (const WalRecord& r : records) {
      if (r.kind == WalKind::Commit) a.committed.insert(r.txid);
      if (r.kind == WalKind::Abort) a.aborted.insert(r.txid);
      if (r.kind == WalKind::Begin) a.seen.insert(r.txid);
    }
    // A transaction whose change records reached the log without its Begin
    // (a write torn ahead of the records before it) has begun all the same:
    // without a Commit it is a loser, never taken for committed.
    for (const auto& [id, t] : histories) {
      if (!t.change_lsns.empty()) a.seen.insert(id);
    }
    for (uint64_t id : a.seen) {
      if (a.committed.contains(id) || a.aborted.contains(id)) continue;
      uint64_t from = 0;
      auto h = histories.find(id);
      if (h != histories.end()) {
        const TxHistory& t = h->second;
        // A compensation record in the middle of a transaction (a write
        // taken back at once) is followed by further changes: those are
        // undone from the newest, as with a checkpoint above.
        const bool changes_after_clr =
            t.newest_clr && !t.change_lsns.empty() && t.change_lsns.back() > records[*t.newest_clr].lsn;
        if (t.newest_clr && !changes_after_clr && records[*t.newest_clr].blob_a.size() >= kUndoNextSize) {
          from = undo_next_of(records[*t.newest_clr]);
        } else if (!t.change_lsns.empty()) {
          from = t.change_lsns.back();
        }
      }
      a.undo_from[id] = from;
    }
  }
  for (uint64_t id : a.seen) {
    if (!a.committed.contains(id) && !a.aborted.contains(id)) a.losers.push_back(id);
  }
  // An abort whose compensation records never reached the log is undone
  // again (no aborted transaction is among the losers above).
  for (uint64_t id : a.aborted) {
    auto h = histories.find(id);
    if (h == histories.end() || h->second.change_lsns.empty() || h->second.newest_clr) continue;
    a.losers.push_back(id);
    a.undo_from.try_emplace(id, h->second.change_lsns.back());
  }
  std::sort(a.losers.begin(), a.losers.end());
  return a;
}

// After a committed index persistence whose newest image has LSN L, the
// index pages hold the entries of every row committed before L. A row is
// committed at its Commit record (an autocommit insert at itself), so a row
// change counts by its transaction's commit LSN, not by its own: a session
// transaction that wrote before L and committed after it is not in the
// pages. The persisting transaction's own rows precede its images and are
// in them. Whether redo re-applied a change does not matter: the pages may
// already have held it while the index pages did not. Changes of losers and
// of aborted transactions are undone and never need an index entry; an
// index image of a loser is undone as well and vouches for nothing.
bool committed_rows_above_index_pages(const std::vector<WalRecord>& records) {
  std::unordered_map<uint64_t, uint64_t> commit_lsn;
  for (const WalRecord& r : records) {
    if (r.kind == WalKind::Commit) commit_lsn.insert_or_assign(r.txid, r.lsn);
  }
  uint64_t index_lsn = 0;
  uint64_t index_tx = 0;
  for (const WalRecord& r : records) {
    if (r.kind == WalKind::IndexPage && commit_lsn.contains(r.txid) && r.lsn >= index_lsn) {
      index_lsn = r.lsn;
      index_tx = r.txid;
    }
  }
  for (const WalRecord& r : records) {
    uint64_t committed_at = 0;
    switch (r.kind) {
      case WalKind::AutocommitInsert:
        committed_at = r.lsn;
        break;
      case WalKind::Insert:
      case WalKind::Update:
      case WalKind::Delete:
      case WalKind::GcPurge:
      case WalKind::DataPageImage: {
        auto it = commit_lsn.find(r.txid);
        if (it == commit_lsn.end()) continue;
        committed_at = r.txid == index_tx ? r.lsn : it->second;
        break;
      }
      default:
        continue;
    }
    if (committed_at > index_lsn) return true;
  }
  return false;
}

Result<uint64_t> redo(BufferPool& pool, const std::vector<WalRecord>& records, uint64_t redo_lsn) {
  uint64_t redone = 0;
  for (const WalRecord& r : records) {
    if (r.lsn < redo_lsn) continue;
    bool applied = false;
    switch (r.kind) {
      case WalKind::Insert:
      case WalKind::Update:
      case WalKind::AutocommitInsert: {
        ZOK_TRY(applied, redo_row_insert(pool, r));
        break;
      }
      case WalKind::Delete: {
        ZOK_TRY(applied, redo_row_delete(pool, r));
        break;
      }
      case WalKind::GcPurge: {
        ZOK_TRY(applied, redo_gc_purge(pool, r));
        break;
      }
      case WalKind::IndexPage:
      case WalKind::CatalogPage:
      case WalKind::DataPageImage: {
        ZOK_TRY(applied, apply_page_image(pool, r, ImageDirection::Redo));
        break;
      }
      case WalKind::Clr: {
        ZOK_TRY(applied, redo_clr(pool, r));
        break;
      }
      default:
        break;
    }
    if (applied) ++redone;
  }
  return redone;
}

// Undoes one loser change and appends its compensation: one CLR per change,
// one kind-1 CLR per added slot for a bulk group's page image.
Result<void> undo_change(BufferPool& pool, WalWriter& wal, const WalRecord& m, uint64_t prev) {
  if (m.kind == WalKind::DataPageImage) {
    ZOK_TRY(std::vector<uint16_t> added, bulk_group_added_slots(m));
    if (m.page >= pool.file().page_count()) return {};
    ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, m.page));
    for (std::size_t k = added.size(); k-- > 0;) {
      const uint16_t slot = added[k];
      // Only the loser's own row: a slot emptied already, or taken since by
      // another transaction, is left alone.
      SlottedPage& page = pin.page();
      empty_slot_written_by(page, slot, m.txid);
      // The group's own record while slots remain, so a crash midway undoes
      // the whole group again.
      const uint64_t next = k == 0 ? prev : m.lsn;
      ZOK_TRY(const uint64_t clr_lsn,
              wal.wal_append(make_clr(m.txid, m.page, slot, next, static_cast<uint8_t>(WalKind::Insert), {})));
      page.lsn = std::max(page.lsn, clr_lsn);
      pool.mark_frame_dirty(pin.index(), clr_lsn);
    }
    return {};
  }
  if (m.kind == WalKind::IndexPage || m.kind == WalKind::CatalogPage) {
    ZOK_TRY_VOID(apply_page_image(pool, m, ImageDirection::Undo));
  } else {
    ZOK_TRY_VOID(undo_row_record(pool, m));
  }
  const uint16_t slot = m.kind == WalKind::IndexPage || m.kind == WalKind::CatalogPage ? 0 : m.slot;
  ZOK_TRY(const uint64_t clr_lsn,
          wal.wal_append(make_clr(m.txid, m.page, slot, prev, static_cast<uint8_t>(m.kind), clr_image(m))));
  return stamp_clr_lsn(pool, m.page, clr_lsn);
}

}  // namespace

Result<RecoveryOutcome> recover(const std::string& log_path, const std::optional<PageKey>& key,
                                BufferPool& pool) {
  ZOK_TRY(WalScan scan, scan_wal_file(log_path, key));
  const std::vector<WalRecord>& records = scan.records;
  RecoveryOutcome out;
  if (records.empty()) return out;

  uint64_t max_lsn = 0;
  uint64_t max_txid = 0;
  for (const WalRecord& r : records) {
    max_lsn = std::max(max_lsn, r.lsn);
    max_txid = std::max(max_txid, r.txid);
  }
  out.next_txid = saturating_inc(max_txid);

  const Histories histories = build_histories(records);
  Analysis a = analyse(records, histories);

  std::unordered_map<uint64_t, std::size_t> by_lsn;
  by_lsn.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) by_lsn[records[i].lsn] = i;

  ZOK_TRY(out.redone, redo(pool, records, a.redo_lsn));

  // The log was scanned above; the writer starts at its readable end.
  ZOK_TRY(std::unique_ptr<WalWriter> wal,
          WalWriter::open_scanned_wal_writer(log_path, saturating_inc(max_lsn), key, scan.end));
  // Redo may have grown the file; the compensation records name such pages.
  wal->set_sync_barrier(pool.file().allocation_barrier());

  // One pass over the changes of every loser, newest first.
  std::priority_queue<std::pair<uint64_t, uint64_t>> next_changes;  // (lsn, txid)
  for (uint64_t id : a.losers) {
    auto it = a.undo_from.find(id);
    if (it != a.undo_from.end() && it->second != 0) next_changes.emplace(it->second, id);
  }
  std::unordered_set<uint64_t> undone;
  while (!next_changes.empty()) {
    const auto [lsn, id] = next_changes.top();
    next_changes.pop();
    auto at = by_lsn.find(lsn);
    if (at == by_lsn.end()) continue;
    const WalRecord& m = records[at->second];
    if (m.txid != id || !is_change_kind(m.kind)) continue;
    const uint64_t prev = previous_change(histories.at(id), m.lsn);
    ZOK_TRY_VOID(undo_change(pool, *wal, m, prev));
    undone.insert(id);
    if (prev != 0) next_changes.emplace(prev, id);
  }
  for (uint64_t id : a.losers) {
    if (a.seen.contains(id) && !a.aborted.contains(id)) {
      ZOK_TRY_VOID(wal->wal_append(marker(id, WalKind::Abort)));
      a.aborted.insert(id);
    }
  }

  // The compensation records are synced only now, after the pages they
  // describe may already have been written: their LSNs lie above every
  // record read, so a crash before this point makes the next recovery skip
  // those pages in redo and undo the losers again, to the same result.
  ZOK_TRY_VOID(wal->wal_sync());
  ZOK_TRY_VOID(pool.flush_pool_and_sync());

  out.undone_txs = undone.size();
  out.next_lsn = wal->next_lsn();
  out.rebuild_pending = committed_rows_above_index_pages(records);
  return out;
}

}  // namespace zok
