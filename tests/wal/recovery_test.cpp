// Crash recovery over logs written by hand: what redo applies and skips,
// which transactions are undone, in which order, with which compensation
// records, and that a crash inside recovery recovers to the same state.
#include <gtest/gtest.h>

#include <algorithm>

#include "fault/fault.h"
#include "platform/env.h"
#include "recovery_test_util.h"
#include "support/child_process.h"
#include "wal_test_util.h"

namespace zok {
namespace {

using namespace zok::test;

constexpr uint32_t kP = 1;  // the data page most tests use

TEST(Recovery, EmptyOrMissingLogGivesTheEmptyOutcome) {
  RecoveryFiles f;
  EXPECT_EQ(f.recover_ok(), (RecoveryOutcome{.redone = 0, .undone_txs = 0, .next_lsn = 0,
                                             .next_txid = 1, .rebuild_pending = false}));
  write_file_bytes(f.log(), "");
  EXPECT_EQ(f.recover_ok().next_lsn, 0u);
}

// Begin + Insert of one transaction, with or without its Commit, over a page
// that lacks the row.
TEST(Recovery, InsertIsRedoneAndUndoneUnlessCommitted) {
  struct Case {
    bool committed;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.committed);
    RecoveryFiles f;
    f.put_page(kP, data_image(kP, {}));
    std::vector<WalRecord> log = {begin(5), insert(5, kP, 0, "row")};
    if (c.committed) log.push_back(commit(5));
    f.append(log);
    const std::size_t before = f.records().size();
    const RecoveryOutcome out = f.recover_ok();
    EXPECT_EQ(out.redone, 1u);
    EXPECT_EQ(out.next_txid, 6u);
    // A committed row and no index image at all; a loser's row is undone.
    EXPECT_EQ(out.rebuild_pending, c.committed);
    const auto after = f.records();
    if (c.committed) {
      EXPECT_EQ(out.undone_txs, 0u);
      EXPECT_EQ(after.size(), before);
      EXPECT_EQ(slot_bytes(f.page(kP), 0), version(5, 0, "row"));
      EXPECT_EQ(out.next_lsn, before + 1);
      continue;
    }
    EXPECT_EQ(out.undone_txs, 1u);
    ASSERT_EQ(after.size(), before + 2);
    const WalRecord& clr = after[before];
    EXPECT_EQ(clr.kind, WalKind::Clr);
    EXPECT_EQ(clr.txid, 5u);
    EXPECT_EQ(clr.lsn, before + 1);  // the recovery writer starts at max_lsn + 1
    EXPECT_EQ(undo_next(clr), 0u);
    EXPECT_EQ(undone_kind(clr), 1);
    EXPECT_EQ(after[before + 1].kind, WalKind::Abort);
    EXPECT_EQ(out.next_lsn, before + 3);
    const SlottedPage p = f.page(kP);
    EXPECT_TRUE(slot_bytes(p, 0).empty());
    EXPECT_EQ(p.lsn, clr.lsn);
  }
}

TEST(Recovery, RecordAlreadyOnThePageIsNotApplied) {
  RecoveryFiles f;
  // The page already carries LSN 2, the insert's own.
  f.put_page(kP, data_image(kP, {version(5, 0, "row")}, 2));
  f.append({begin(5), insert(5, kP, 0, "row"), commit(5)});
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.redone, 0u);
  // Not redone, but committed after every index image (there is none): the
  // page held the row before the crash, the index pages never did.
  EXPECT_TRUE(out.rebuild_pending);
  EXPECT_EQ(f.page(kP).slot_count, 1);
}

// Redo of every row kind, and that redo puts exactly the logged bytes back.
TEST(Recovery, RowRecordsAreRedoneFromTheLogAlone) {
  RecoveryFiles f;
  const Bytes a = version(1, 0, "a-old");
  const Bytes b = version(1, 0, "b");
  const Bytes c = version(1, 2, "c-dead");
  f.put_page(kP, data_image(kP, {a, b, c}));
  const Bytes a_new = version(2, 0, "a-new");
  f.append({begin(2), update(2, kP, 0, a, 3, a_new), remove(2, kP, 1, b), commit(2),
            begin(3), rec(WalKind::GcPurge, 3, kP, 2, c, {}), commit(3),
            rec(WalKind::AutocommitInsert, 4, kP, 4, {}, version(4, 0, "auto"))});
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.redone, 4u);
  const SlottedPage p = f.page(kP);
  Bytes a_closed = a;
  store_u64(a_closed.data() + 8, 2);
  Bytes b_deleted = b;
  store_u64(b_deleted.data() + 8, 2);
  EXPECT_EQ(slot_bytes(p, 0), a_closed);
  EXPECT_EQ(slot_bytes(p, 1), b_deleted);
  EXPECT_TRUE(slot_bytes(p, 2).empty());
  EXPECT_EQ(slot_bytes(p, 3), a_new);
  EXPECT_EQ(slot_bytes(p, 4), version(4, 0, "auto"));
  EXPECT_EQ(out.undone_txs, 0u);
}

// A transaction that was aborting when the crash came: its newest CLR says
// where its undo goes on, so the change it compensated is not undone again.
TEST(Recovery, CrashDuringAbortIsNotUndoneTwice) {
  for (bool with_checkpoint : {false, true}) {
    SCOPED_TRACE(with_checkpoint);
    RecoveryFiles f;
    f.put_page(kP, data_image(kP, {}));
    // 1 Begin, 2 Insert s0, 3 Insert s1, 4 CLR of 3 (undo-next 2).
    std::vector<WalRecord> log = {begin(7), insert(7, kP, 0, "r0"), insert(7, kP, 1, "r1"),
                                  make_clr(7, kP, 1, 2, 1, {})};
    if (with_checkpoint) {
      // The abort's entry as a checkpoint lists it: where its undo stopped.
      log.push_back(rec(WalKind::Checkpoint, 0, 0, 0, {},
                        encode_checkpoint({.redo_lsn = 1, .active = {{7, 2}}, .dirty_pages = {}})));
    }
    f.append(log);
    const std::size_t before = f.records().size();
    const RecoveryOutcome out = f.recover_ok();
    const auto after = f.records();
    ASSERT_EQ(after.size(), before + 2);
    const WalRecord& clr = after[before];
    EXPECT_EQ(clr.kind, WalKind::Clr);
    EXPECT_EQ(clr.slot, 0);  // only the insert of LSN 2 is compensated now
    EXPECT_EQ(undo_next(clr), 0u);
    EXPECT_EQ(after[before + 1].kind, WalKind::Abort);
    EXPECT_EQ(out.undone_txs, 1u);
    const SlottedPage p = f.page(kP);
    EXPECT_TRUE(slot_bytes(p, 0).empty());
    EXPECT_TRUE(slot_bytes(p, 1).empty());
  }
}

TEST(Recovery, LoserWithOnlyABeginGetsAnAbort) {
  RecoveryFiles f;
  f.append({begin(3), commit(3), begin(9)});
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.redone, 0u);
  EXPECT_EQ(out.undone_txs, 0u);
  EXPECT_EQ(out.next_txid, 10u);
  const auto after = f.records();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3].kind, WalKind::Abort);
  EXPECT_EQ(after[3].txid, 9u);
  // A second recovery finds nothing to do and appends nothing.
  f.recover_ok();
  EXPECT_EQ(f.records().size(), 4u);
}

// Bytes torn off a write at the log's end are cut before recovery appends its
// compensation and Abort records, which would otherwise be unreadable.
TEST(Recovery, TornLogTailIsCutBeforeTheUndoRecords) {
  RecoveryFiles f;
  f.put_page(kP, data_image(kP, {}));
  f.append({begin(3), commit(3), begin(9), insert(9, kP, 0, "lost")});
  const uint64_t readable = file_size_of(f.log());
  Bytes bytes = read_file_bytes(f.log());
  bytes.append(Bytes(23, '\x7f'));  // a partial record: no valid kind byte
  write_file_bytes(f.log(), bytes);
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.undone_txs, 1u);
  const auto after = f.records();
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[4].kind, WalKind::Clr);
  EXPECT_EQ(after[5].kind, WalKind::Abort);
  EXPECT_EQ(after[5].txid, 9u);
  const Bytes now = read_file_bytes(f.log());
  ASSERT_GT(now.size(), readable);
  EXPECT_EQ(now.substr(0, readable), bytes.substr(0, readable));
  EXPECT_EQ(scan_wal_bytes(now, nullptr).value().end, now.size());
  EXPECT_TRUE(slot_bytes(f.page(kP), 0).empty());
}

// An aborted transaction whose log has changes but no CLR (the abort record
// reached the log, its compensations did not) is undone again, without a
// second Abort record.
TEST(Recovery, AbortWithoutCompensationsIsUndoneAgain) {
  RecoveryFiles f;
  f.put_page(kP, data_image(kP, {}));
  f.append({begin(4), insert(4, kP, 0, "x"), abort_rec(4)});
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.undone_txs, 1u);
  const auto after = f.records();
  EXPECT_EQ(of_kind(after, WalKind::Abort).size(), 1u);
  EXPECT_EQ(of_kind(after, WalKind::Clr).size(), 1u);
  EXPECT_TRUE(slot_bytes(f.page(kP), 0).empty());
}

// Two losers writing whole-page images of one page: undone in one pass,
// newest first, the page ends as it was before the older loser.
TEST(Recovery, TwoLosersWithIndexImagesOnOnePage) {
  RecoveryFiles f;
  constexpr uint32_t kI = 2;
  const Bytes a = index_image(kI, 'A', 0);
  f.put_page(kP, data_image(kP, {}));
  f.put_page(kI, a);
  Bytes b = index_image(kI, 'B', 2);
  Bytes c = index_image(kI, 'C', 4);
  // 1 Begin T1, 2 T1 A->B, 3 Begin T2, 4 T2 B->C
  f.append({begin(1), image(WalKind::IndexPage, 1, kI, a, b), begin(2),
            image(WalKind::IndexPage, 2, kI, b, c)});
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.undone_txs, 2u);
  const Bytes now = f.raw(kI);
  EXPECT_EQ(now.substr(kPageHeaderSize), a.substr(kPageHeaderSize));
  const auto clrs = of_kind(f.records(), WalKind::Clr);
  ASSERT_EQ(clrs.size(), 2u);
  EXPECT_EQ(clrs[0].txid, 2u);  // the younger change first
  EXPECT_EQ(clrs[1].txid, 1u);
  EXPECT_EQ(load_u64(now.data() + kLsnOffset), clrs[1].lsn);
  EXPECT_FALSE(out.rebuild_pending);
}

// Two losers bulk inserting into one page (one DataPageImage per group),
// with a committed row written between them: only the losers' slots go.
TEST(Recovery, TwoLosersWithDataImagesOnOnePageKeepTheCommittedRow) {
  RecoveryFiles f;
  const Bytes base = version(1, 0, "committed-before");
  const Bytes before = data_image(kP, {base});
  f.put_page(kP, before);
  const Bytes t2a = version(2, 0, "t2-a"), t2b = version(2, 0, "t2-b");
  const Bytes u = version(3, 0, "u-committed");
  const Bytes t4 = version(4, 0, "t4");
  // LSNs: 1 B2, 2 image T2, 3 B3, 4 insert U s3, 5 C3, 6 B4, 7 image T4.
  const Bytes img_t2 = data_image(kP, {base, t2a, t2b}, 2);
  const Bytes img_t4 = data_image(kP, {base, t2a, t2b, u, t4}, 7);
  f.append({begin(2), image(WalKind::DataPageImage, 2, kP, before, img_t2), begin(3),
            insert(3, kP, 3, "u-committed"), commit(3), begin(4),
            image(WalKind::DataPageImage, 4, kP, data_image(kP, {base, t2a, t2b, u}, 4), img_t4)});
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.undone_txs, 2u);
  const SlottedPage p = f.page(kP);
  EXPECT_EQ(slot_bytes(p, 0), base);
  EXPECT_TRUE(slot_bytes(p, 1).empty());
  EXPECT_TRUE(slot_bytes(p, 2).empty());
  EXPECT_EQ(slot_bytes(p, 3), u);
  EXPECT_TRUE(slot_bytes(p, 4).empty());
  // One kind-1 CLR per added slot: T4's slot 4, then T2's slots 2 and 1.
  const auto clrs = of_kind(f.records(), WalKind::Clr);
  ASSERT_EQ(clrs.size(), 3u);
  struct Want {
    uint64_t tx;
    uint16_t slot;
    uint64_t undo_next;
  };
  const Want kWant[] = {{4, 4, 0}, {2, 2, 2}, {2, 1, 0}};
  for (std::size_t i = 0; i < clrs.size(); ++i) {
    EXPECT_EQ(clrs[i].txid, kWant[i].tx) << i;
    EXPECT_EQ(clrs[i].slot, kWant[i].slot) << i;
    EXPECT_EQ(undo_next(clrs[i]), kWant[i].undo_next) << i;
    EXPECT_EQ(undone_kind(clrs[i]), 1) << i;
    EXPECT_EQ(clrs[i].blob_b.size(), 1u) << i;
  }
  EXPECT_EQ(p.lsn, clrs.back().lsn);
}

// A bulk group whose undo was cut short by a crash (one per-slot CLR in the
// log, pointing back at the group), after which another transaction reused
// the emptied slot and committed: the group is undone again and the other
// row stays.
TEST(Recovery, BulkGroupUndoneAgainLeavesAReusedSlotAlone) {
  RecoveryFiles f;
  const Bytes before = data_image(kP, {});
  f.put_page(kP, before);
  const Bytes g0 = version(2, 0, "g0"), g1 = version(2, 0, "g1");
  // 1 B2, 2 image (s0, s1), 3 CLR of s1 -> 2, 4 B3, 5 insert U s1, 6 C3.
  f.append({begin(2), image(WalKind::DataPageImage, 2, kP, before, data_image(kP, {g0, g1}, 2)),
            make_clr(2, kP, 1, 2, 1, {}), begin(3), insert(3, kP, 1, "u"), commit(3)});
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.undone_txs, 1u);
  const SlottedPage p = f.page(kP);
  EXPECT_TRUE(slot_bytes(p, 0).empty());
  EXPECT_EQ(slot_bytes(p, 1), version(3, 0, "u"));
  // Kind-1 CLRs do not count as row images for the index horizon.
  const auto clrs = of_kind(f.records(), WalKind::Clr);
  ASSERT_EQ(clrs.size(), 3u);
  EXPECT_EQ(undo_next(clrs[1]), 2u);  // s1 again, back at the group
  EXPECT_EQ(undo_next(clrs[2]), 0u);  // s0, the group's last
}

// A data page image older than the page in the file is not redone over it:
// the newer link and rows stay.
TEST(Recovery, OlderDataImageIsNotRedoneOverANewerPage) {
  RecoveryFiles f;
  const Bytes row = version(1, 0, "kept");
  const Bytes newer = version(3, 0, "newer");
  f.put_page(kP, data_image(kP, {row, newer}, 5, /*link=*/7));
  f.put_page(7, data_image(7, {}));
  // LSN 2: an image of page 1 from before its link to 7 was set.
  f.append({begin(1), image(WalKind::DataPageImage, 1, kP, data_image(kP, {}), data_image(kP, {row}, 2)),
            commit(1), begin(3), insert(3, kP, 1, "newer"), commit(3)});
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.redone, 0u);
  const SlottedPage p = f.page(kP);
  EXPECT_EQ(p.link, 7u);
  EXPECT_EQ(slot_bytes(p, 1), newer);
}

TEST(Recovery, NewerDataImageIsRedoneAndRaisesTheRowHorizon) {
  RecoveryFiles f;
  f.put_page(kP, data_image(kP, {}));
  const Bytes row = version(2, 0, "r");
  f.append({begin(2), image(WalKind::DataPageImage, 2, kP, data_image(kP, {}), data_image(kP, {row}, 2, 9)),
            commit(2)});
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.redone, 1u);
  EXPECT_TRUE(out.rebuild_pending);
  const SlottedPage p = f.page(kP);
  EXPECT_EQ(p.link, 9u);
  EXPECT_EQ(p.lsn, 2u);
  EXPECT_EQ(slot_bytes(p, 0), row);
}

TEST(Recovery, PageImageRedoDependsOnThePageItMeets) {
  struct Case {
    const char* what;
    WalKind kind;
    Bytes current;
    bool applied;
  };
  constexpr uint32_t kI = 2;
  const Bytes free_page = serialize_page(new_slotted_page(kI, static_cast<uint8_t>(PageType::Free)));
  const Bytes data_page = serialize_page(new_slotted_page(kI, kData));
  const Case kCases[] = {
      {"index over an index page with a higher LSN", WalKind::IndexPage, index_image(kI, 'N', 9), false},
      {"index over an index page with a lower LSN", WalKind::IndexPage, index_image(kI, 'O', 1), true},
      // Freed after the image was logged (an abort of a write to a new page,
      // a vacuum): the image would overwrite the free list's link.
      {"index over a free page", WalKind::IndexPage, free_page, false},
      {"catalog over a free page", WalKind::CatalogPage, free_page, false},
      // Reused as a data page since: the pool refuses the install, and the
      // open must not fail over it.
      {"index over a data page", WalKind::IndexPage, data_page, false},
      // Catalog continuation pages are allocated as data pages.
      {"catalog over a data page", WalKind::CatalogPage, data_page, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RecoveryFiles f;
    f.put_page(kI, c.current);
    Bytes img = index_image(kI, 'L');
    if (c.kind == WalKind::CatalogPage) {
      img[kPageTypeOffset] = static_cast<char>(PageType::Catalog);
      img.replace(kPageHeaderSize, 4, "CTLG");
    }
    f.append({begin(1), image(c.kind, 1, kI, {}, img), commit(1)});
    const RecoveryOutcome out = f.recover_ok();
    EXPECT_EQ(out.redone, c.applied ? 1u : 0u);
    const Bytes now = f.raw(kI);
    EXPECT_EQ(now[kPageHeaderSize + 4], c.applied ? 'L' : c.current[kPageHeaderSize + 4]);
    if (c.applied) {
      EXPECT_EQ(load_u64(now.data() + kLsnOffset), 2u);
    }
  }
}

// Records naming pages past the end of the file make it grow: by empty data
// pages up to a row's page, and up to an index image's page, which the
// image itself then takes (an index image is never refused over the pages
// recovery added).
TEST(Recovery, LoggedPagesBeyondTheEndGrowTheFile) {
  RecoveryFiles f;
  f.append({begin(1), insert(1, 4, 0, "far"), image(WalKind::IndexPage, 1, 6, {}, index_image(6, 'I')),
            commit(1)});
  EXPECT_EQ(f.page_count(), 1u);
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.redone, 2u);
  EXPECT_FALSE(out.rebuild_pending);  // the index image is newer than the row
  EXPECT_EQ(f.page_count(), 7u);
  for (uint32_t id : {1u, 2u, 3u, 5u}) EXPECT_EQ(f.page(id).page_type, kData) << id;
  EXPECT_EQ(slot_bytes(f.page(4), 0), version(1, 0, "far"));
  EXPECT_EQ(f.raw(6).substr(kPageHeaderSize, 4), "INDX");
}

// The last checkpoint that decodes decides the analysis and the redo start.
// The rebuild trigger: a row committed after the newest index image of a
// committed transaction, judged by its commit, whether redo re-applied it or
// the page already held it. Losers' rows and losers' images count for
// nothing: undo takes both back. LSNs are the record positions from 1.
TEST(Recovery, RebuildIsDueForRowsCommittedAfterTheNewestCommittedIndexImage) {
  constexpr uint32_t kI = 2;
  const auto idx = [&](uint64_t tx) { return image(WalKind::IndexPage, tx, kI, {}, index_image(kI, 'X')); };
  const auto autocommit = [](uint64_t tx, uint16_t slot) {
    return rec(WalKind::AutocommitInsert, tx, kP, slot, {}, version(tx, 0, "a"));
  };
  struct Case {
    const char* name;
    uint64_t page_lsn;  // the data page's LSN: high means nothing is redone
    std::vector<WalRecord> log;
    bool rebuild;
  };
  const std::vector<Case> cases = {
      {"autocommit rows on the page, then a loser's index images", 100,
       {autocommit(1, 0), autocommit(2, 1), begin(3), insert(3, kP, 2, "lost"), idx(3)}, true},
      {"a committed persistence after the rows", 0,
       {autocommit(1, 0), begin(2), insert(2, kP, 1, "r"), idx(2), commit(2)}, false},
      {"a row written before the persistence, committed after it", 0,
       {begin(1), insert(1, kP, 0, "r"), begin(2), idx(2), commit(2), commit(1)}, true},
      {"a loser's row after the persistence", 0,
       {begin(1), idx(1), commit(1), begin(2), insert(2, kP, 0, "r")}, false},
      {"an aborted row after the persistence", 0,
       {begin(1), idx(1), commit(1), begin(2), insert(2, kP, 0, "r"), abort_rec(2)}, false},
      {"a committed row on the page after the persistence", 100,
       {begin(1), idx(1), commit(1), begin(2), insert(2, kP, 0, "r"), commit(2)}, true},
      {"a committed data image after the persistence", 0,
       {begin(1), idx(1), commit(1), begin(2),
        image(WalKind::DataPageImage, 2, kP, data_image(kP, {}), data_image(kP, {version(2, 0, "b")})),
        commit(2)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryFiles f;
    f.put_page(kP, data_image(kP, {}, c.page_lsn));
    f.put_page(kI, index_image(kI, 'O'));
    f.append(c.log);
    EXPECT_EQ(f.recover_ok().rebuild_pending, c.rebuild);
  }
}

TEST(Recovery, UndecodableCheckpointIsIgnored) {
  RecoveryFiles f;
  f.put_page(kP, data_image(kP, {}));
  // 1 B5, 2 ins s0, 3 checkpoint (T5 active, redo from 1), 4 C5, 5 B6,
  // 6 ins s1 by T6, 7 a checkpoint payload cut short.
  const Bytes good = encode_checkpoint({.redo_lsn = 1, .active = {{5, 2}}, .dirty_pages = {}});
  f.append({begin(5), insert(5, kP, 0, "five"), rec(WalKind::Checkpoint, 0, 0, 0, {}, good), commit(5),
            begin(6), insert(6, kP, 1, "six"), rec(WalKind::Checkpoint, 0, 0, 0, {}, good.substr(0, 11))});
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.redone, 2u);
  EXPECT_EQ(out.undone_txs, 1u);
  const SlottedPage p = f.page(kP);
  EXPECT_EQ(slot_bytes(p, 0), version(5, 0, "five"));
  EXPECT_TRUE(slot_bytes(p, 1).empty());
  const auto aborts = of_kind(f.records(), WalKind::Abort);
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].txid, 6u);
}

// Losers' updates and deletes go back to the versions before them; a
// committed transaction's later change on the same page stays.
TEST(Recovery, UpdatesAndDeletesOfLosersAreUndone) {
  RecoveryFiles f;
  const Bytes a = version(1, 0, "a");
  const Bytes b = version(1, 0, "b");
  const Bytes c = version(1, 0, "c");
  f.put_page(kP, data_image(kP, {a, b, c}));
  const Bytes a2 = version(5, 0, "a-by-5");
  const Bytes own1 = version(5, 0, "own-1");
  const Bytes own2 = version(5, 0, "own-2-longer");
  f.append({begin(5), update(5, kP, 0, a, 3, a2), remove(5, kP, 1, b), insert(5, kP, 4, "own-1"),
            update(5, kP, 4, own1, 4, own2), begin(6), remove(6, kP, 2, c), commit(6)});
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.undone_txs, 1u);
  const SlottedPage p = f.page(kP);
  Bytes c_deleted = c;
  store_u64(c_deleted.data() + 8, 6);
  EXPECT_EQ(slot_bytes(p, 0), a);
  EXPECT_EQ(slot_bytes(p, 1), b);
  EXPECT_EQ(slot_bytes(p, 2), c_deleted);
  EXPECT_TRUE(slot_bytes(p, 3).empty());
  EXPECT_TRUE(slot_bytes(p, 4).empty());
  // The CLR chain of the loser runs newest to oldest and ends at 0.
  const auto clrs = of_kind(f.records(), WalKind::Clr);
  ASSERT_EQ(clrs.size(), 4u);
  const uint64_t kNext[] = {4, 3, 2, 0};
  const uint8_t kKind[] = {2, 1, 3, 2};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(undo_next(clrs[i]), kNext[i]) << i;
    EXPECT_EQ(undone_kind(clrs[i]), kKind[i]) << i;
  }
}

// A before-image that no longer fits its page cannot be put back: the open
// fails rather than leave the loser's change readable as committed. A
// version the loser created itself is let go (an older change removes it).
TEST(Recovery, FailedPutBackFailsUnlessTheVersionIsTheLosers) {
  struct Case {
    uint64_t before_xmin;
    bool fails;
  };
  for (const Case c : {Case{1, true}, Case{5, false}}) {
    SCOPED_TRACE(c.before_xmin);
    RecoveryFiles f;
    // Slot 0 holds a short version the loser wrote over its own longer one
    // in place; slot 1 fills the rest of the page.
    const Bytes big_before = version(c.before_xmin, 0, std::string(3000, 'o'));
    const Bytes small_now = version(5, 0, "s");
    const Bytes filler = version(1, 0, std::string(3900, 'f'));
    f.put_page(kP, data_image(kP, {small_now, filler}, 10));
    // The loser's update of its own version (same slot); recovery must put
    // the 3016-byte before-image back into a full page.
    f.append({begin(5), update(5, kP, 0, big_before, 0, small_now)});
    auto out = f.recover_now();
    if (c.fails) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().message.find("не удалось вернуть версию записи"), std::string::npos)
          << out.error().message;
      continue;
    }
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(slot_bytes(f.page(kP), 0).empty());
  }
}

TEST(Recovery, SealedLogAndPagesRecover) {
  auto key = parse_key_hex(std::string(64, 'a'));
  ASSERT_TRUE(key);
  RecoveryFiles f(key);
  f.put_page(kP, data_image(kP, {}));
  f.append({begin(2), insert(2, kP, 0, "sealed"), commit(2), begin(3), insert(3, kP, 1, "gone")});
  const RecoveryOutcome out = f.recover_ok();
  EXPECT_EQ(out.redone, 2u);
  EXPECT_EQ(out.undone_txs, 1u);
  const SlottedPage p = f.page(kP);
  EXPECT_EQ(slot_bytes(p, 0), version(2, 0, "sealed"));
  EXPECT_TRUE(slot_bytes(p, 1).empty());
  EXPECT_EQ(of_kind(f.records(), WalKind::Abort).size(), 1u);
}

// ---------------------------------------------------------------------------
// A crash inside recovery: the child recovers with a crash point armed and
// dies there; the parent recovers the same files again and must reach the
// state a recovery without the crash reaches.

struct CrashScenario {
  RecoveryFiles files;
  void build() {
    const Bytes a = version(1, 0, "a");
    files.put_page(1, data_image(1, {a}));
    files.put_page(2, index_image(2, 'A'));
    files.put_page(3, data_image(3, {}));
    const Bytes g = version(8, 0, "g");
    files.append({begin(7), update(7, 1, 0, a, 1, version(7, 0, "a7")), insert(7, 3, 0, "t7"),
                  begin(8), image(WalKind::IndexPage, 8, 2, index_image(2, 'A'), index_image(2, 'B')),
                  image(WalKind::DataPageImage, 8, 3, data_image(3, {version(7, 0, "t7")}),
                        data_image(3, {version(7, 0, "t7"), g, version(8, 0, "h")}, 6)),
                  begin(9), insert(9, 1, 2, "committed"), commit(9), begin(10)});
  }
  // What each page holds, without the byte layout (redo after a crash may
  // place the same records at other offsets): type, link and the records of
  // a data page, the content of any other page.
  std::vector<std::string> state() {
    std::vector<std::string> out;
    for (uint32_t id = 1; id < files.page_count(); ++id) {
      const Bytes img = files.raw(id);
      std::string s = std::to_string(img[kPageTypeOffset]) + "/";
      if (img[kPageTypeOffset] != kData) {
        out.push_back(s + img.substr(kPageHeaderSize));
        continue;
      }
      const SlottedPage p = files.page(id);
      s += std::to_string(p.link);
      std::vector<Bytes> slots;
      for (uint16_t i = 0; i < p.slot_count; ++i) slots.push_back(slot_bytes(p, i));
      while (!slots.empty() && slots.back().empty()) slots.pop_back();
      for (const Bytes& b : slots) s += "|" + b;
      out.push_back(s);
    }
    return out;
  }
};

TEST(RecoveryCrash, CrashInsideRecoveryRecoversToTheSameState) {
  CrashScenario clean;
  clean.build();
  const RecoveryOutcome clean_out = clean.files.recover_ok();
  EXPECT_EQ(clean_out.undone_txs, 2u);
  const std::vector<std::string> want = clean.state();

  struct Case {
    const char* crash;
  };
  const Case kCases[] = {{"wal_append:1"}, {"wal_append:3"}, {"wal_append:6"},
                         {"checkpoint_mid_flush:1"}, {"checkpoint_mid_flush:2"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.crash);
    CrashScenario s;
    s.build();
    const auto child = test::run_in_child([&] {
      set_env("ZOK_CRASH", c.crash);
      auto pool = BufferPool::open_buffer_pool(s.files.db(), 2, std::nullopt);  // small: evictions
      ASSERT_TRUE(pool);
      (void)recover(s.files.log(), std::nullopt, *pool);
      _exit(3);  // reaching here means the crash point never fired
    });
    ASSERT_TRUE(child.signaled) << child.stderr_text;
    EXPECT_NE(child.stderr_text.find("ZOK_CRASH:"), std::string::npos);
    s.files.recover_ok();
    EXPECT_EQ(s.state(), want);
    // And once more: nothing changes.
    s.files.recover_ok();
    EXPECT_EQ(s.state(), want);
  }
}

}  // namespace
}  // namespace zok
