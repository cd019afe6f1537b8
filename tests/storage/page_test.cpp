/*
 * Exercises slotted pages from the bottom up: inserting, updating and compacting records, then
 * parsing and serialising whole images, then versioned records, and last the error texts. The
 * record tests build a page with new_slotted_page or page_with, change it, and compare slots,
 * upper and record bytes with values worked out by hand; the parsing tests mostly start from
 * images that raw_page writes byte by byte. The sums rest on one layout: a 21-byte header, a
 * directory of 4-byte entries growing up behind it, and records growing down from 4068. Tests
 * share only constants and helpers, so their order does not matter.
 */
#include "storage/page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace zok {
namespace {

// The page functions take the type as a raw byte, which lets the parsing tests also pass values
// that parse_page rejects, such as 7 and 0xAB.
constexpr uint8_t kData = static_cast<uint8_t>(PageType::Data);
constexpr uint8_t kIndex = static_cast<uint8_t>(PageType::Index);

Bytes rec(size_t len, char fill) { return Bytes(len, fill); }

// Record n is filled with the letter 'a' + n, so page_with({10, 20}) holds ten 'a' in slot 0 and
// twenty 'b' in slot 1, and a record in the wrong slot shows. A failed insert is an EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
SlottedPage page_with(std::initializer_list<size_t> lens) {
  SlottedPage p = new_slotted_page(9, kData);
  char fill = 'a';
  for (size_t len : lens) {
    auto s = page_insert(p, rec(len, fill++));
    EXPECT_TRUE(s.has_value());
  }
  return p;
}

// Every non-empty slot still holds the bytes it was given.
void expect_records(const SlottedPage& p, const std::vector<Bytes>& want) {
  // A count mismatch returns here, before the loop could index slots that do not exist. The return
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(p.slot_count, want.size());
  for (uint16_t s = 0; s < want.size(); ++s) {
    EXPECT_EQ(p.slots[s].length, want[s].size()) << "slot " << s;
    if (!want[s].empty()) {
      EXPECT_EQ(p.record(s), want[s]) << "slot " << s;
    }
  }
}

// An empty page has 4068 - 21 = 4047 bytes behind its header, and the first record also needs a
// 4-byte directory entry, which leaves 4043.
TEST(SlottedPage, FreshPageTakes4043BytesButNot4044) {
  SlottedPage p = new_slotted_page(1, kData);
  EXPECT_EQ(page_insert(p, rec(4044, 'x')).error(), PageError::not_enough_space());
  auto s = page_insert(p, rec(4043, 'x'));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, 0);
  EXPECT_EQ(p.upper, 25);
  EXPECT_EQ(p.free_space_start, 25);
  // Directory and records now meet at 25, so even a zero-length record fails: it still needs a
  // directory entry of its own.
  EXPECT_EQ(page_insert(p, rec(0, 'x')).error(), PageError::not_enough_space());
  SlottedPage fresh = new_slotted_page(1, kData);
  // 70000 does not fit in the 16 bits a slot has for its length, and must be refused with the same
  // error as any other record that is too long.
  EXPECT_EQ(page_insert(fresh, rec(70000, 'x')).error(), PageError::not_enough_space());
}

TEST(SlottedPage, InsertReusesTheFirstEmptySlotAndCompactsOnlyThere) {
  SlottedPage p = page_with({100, 100, 100, 100, 100});
  ASSERT_TRUE(page_update(p, 2, ""));
  ASSERT_TRUE(page_update(p, 4, ""));
  auto s = page_insert(p, rec(50, 'N'));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, 2);  // slot 4 is empty too, but 2 comes first

  // An append may not use bytes a shrink gave up; reusing an empty slot
  // compacts and gets them.
  SlottedPage q = page_with({1000, 1000, 1000, 900});
  // upper = 168, directory ends at 37: 131 bytes free for an append (minus 4).
  ASSERT_TRUE(page_update(q, 0, rec(10, 'a')));  // 990 bytes of garbage
  // The whole image is compared, so a refused append may not move a record, clear garbage or touch
  // a header field.
  const Bytes before = serialize_page(q);
  EXPECT_EQ(page_insert(q, rec(500, 'Z')).error(), PageError::not_enough_space());
  EXPECT_EQ(serialize_page(q), before) << "append must not compact";
  ASSERT_TRUE(page_update(q, 3, ""));  // slot 3 empty now
  // Slots 0 to 2 keep 2010 live bytes, so compaction can offer 4068 - 37 - 2010 = 2021 bytes, and
  // 1500 fit. Slot 3 already has its directory entry, so no further 4 bytes are needed.
  auto reused = page_insert(q, rec(1500, 'Z'));
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, 3);
  expect_records(q, {rec(10, 'a'), rec(1000, 'b'), rec(1000, 'c'), rec(1500, 'Z')});

  // When the first empty slot does not fit even after compaction the insert
  // fails; it does not fall back to appending.
  SlottedPage r = page_with({2000, 1000, 900});
  ASSERT_TRUE(page_update(r, 1, ""));
  // Slots 0 and 2 keep 2900 bytes and the directory ends at 33, so slot 1 can get at most 4068 -
  // 33 - 2900 = 1135 bytes.
  EXPECT_EQ(page_insert(r, rec(1200, 'Q')).error(), PageError::not_enough_space());
  EXPECT_EQ(r.slot_count, 3);
  expect_records(r, {rec(2000, 'a'), "", rec(900, 'c')});
}

TEST(SlottedPage, UpdateShrinksInPlaceAndMovesWhenGrowing) {
  SlottedPage p = page_with({100, 200, 300});
  const uint16_t off1 = p.slots[1].offset;
  ASSERT_TRUE(page_update(p, 1, rec(50, 'S')));
  // Slot 1 starts at 4068 - 100 - 200 = 3768 and stays there. Only its length drops, which makes
  // bytes 3818 to 3967 the freed tail.
  EXPECT_EQ(p.slots[1], (Slot{off1, 50}));
  EXPECT_EQ(p.image.substr(off1 + 50, 150), Bytes(150, '\0')) << "the freed tail is zeroed";

  ASSERT_TRUE(page_update(p, 1, rec(400, 'G')));
  expect_records(p, {rec(100, 'a'), rec(400, 'G'), rec(300, 'c')});
  // Before this update upper stood at 3468, with ample room for 400 more bytes; a plain move would
  // have ended at 3068. The expected 3268 is the 800 live bytes packed against the end, so growth
  // compacts even when the gap would do.
  EXPECT_EQ(p.upper, kPageUsableEnd - 800);  // compacted: no garbage left

  EXPECT_EQ(page_update(p, 3, "x").error(), PageError::slot_not_found(3));
  // Growing beyond what the page could give after compaction fails and keeps
  // the old record.
  const size_t max_for_1 = kPageUsableEnd - 400 - (21 + 12);
  EXPECT_EQ(page_update(p, 1, rec(max_for_1 + 1, 'X')).error(), PageError::not_enough_space());
  expect_records(p, {rec(100, 'a'), rec(400, 'G'), rec(300, 'c')});
  ASSERT_TRUE(page_update(p, 1, rec(max_for_1, 'X')));
  EXPECT_EQ(p.upper, p.free_space_start);
}

TEST(SlottedPage, CompactionKeepsSlotNumbersAndReclaimsGarbage) {
  SlottedPage p = page_with({10, 20, 30, 40});
  // Slot 1 gives up 20 bytes and slot 2 gives up 25, so 10 + 5 + 40 = 55 live bytes remain to be
  // packed.
  ASSERT_TRUE(page_update(p, 1, ""));
  ASSERT_TRUE(page_update(p, 2, rec(5, 'C')));
  compact_page(p);
  expect_records(p, {rec(10, 'a'), "", rec(5, 'C'), rec(40, 'd')});
  // The last slot's record ends at 4068, each earlier one just below.
  EXPECT_EQ(p.slots[3].offset, kPageUsableEnd - 40);
  EXPECT_EQ(p.slots[2].offset, kPageUsableEnd - 45);
  EXPECT_EQ(p.slots[0].offset, kPageUsableEnd - 55);
  EXPECT_EQ(p.upper, kPageUsableEnd - 55);
  EXPECT_TRUE(parse_page(serialize_page(p)));
}

TEST(SlottedPage, PutRecordAtSlotAddsFillersUpToTheSlot) {
  SlottedPage p = page_with({10, 20});
  // Slots 2, 3 and 4 do not exist yet, so they are created empty before the record goes into slot
  // 5.
  ASSERT_TRUE(put_record_at_slot(p, 5, rec(7, 'R')));
  ASSERT_EQ(p.slot_count, 6);
  for (uint16_t s = 2; s < 5; ++s) {
    EXPECT_EQ(p.slots[s].length, 0) << s;
    // A filler has length 0 but still takes one zero byte of the record area, so its offset points
    // at a byte of its own.
    EXPECT_EQ(p.image[p.slots[s].offset], '\0');
  }
  EXPECT_EQ(p.upper, kPageUsableEnd - 30 - 3 - 7);  // one byte per filler
  EXPECT_EQ(p.record(5), rec(7, 'R'));
  // Below the slot count it is an update.
  ASSERT_TRUE(put_record_at_slot(p, 3, rec(4, 'U')));
  EXPECT_EQ(p.record(3), rec(4, 'U'));
  EXPECT_TRUE(parse_page(serialize_page(p)));

  SlottedPage full = page_with({4000});
  // upper is at 68 and a directory of four entries would end at 37, which leaves 31 bytes for two
  // fillers and a 40-byte record. The refusal comes back as an EngineError of kind InvalidData,
  // not as a PageError.
  auto r = put_record_at_slot(full, 3, rec(40, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (EngineError{ErrorKind::InvalidData, "недостаточно места на странице"}));
  auto u = put_record_at_slot(full, 0, rec(4100, 'x'));
  EXPECT_EQ(u.error(), (EngineError{ErrorKind::InvalidData, "недостаточно места на странице"}));
}

// --- parse_page ------------------------------------------------------------

Bytes raw_page(uint8_t type, std::initializer_list<Slot> slots, int fss = -1) {
  // The header and directory are written directly and without checks, so images can be made that
  // the insert path would refuse to build.
  Bytes img(kPageSize, '\0');
  img[0] = static_cast<char>(type);
  store_u16(img.data() + 1, static_cast<uint16_t>(slots.size()));
  // Left at -1, fss becomes the end of the directory, for example 21 + 4 * 2 = 29 for two slots,
  // so a case fails only for the damage it sets up.
  store_u16(img.data() + 3, static_cast<uint16_t>(fss >= 0 ? fss : 21 + 4 * slots.size()));
  store_u32(img.data() + 5, 42);
  store_u32(img.data() + 9, 43);
  store_u64(img.data() + 13, 0x0102030405060708ull);
  size_t at = 21;
  for (const Slot& s : slots) {
    store_u16(img.data() + at, s.offset);
    store_u16(img.data() + at + 2, s.length);
    at += 4;
  }
  return img;
}

TEST(ParsePage, RejectsEachKindOfDamageWithItsMessage) {
  // The slot count is patched in afterwards, so every directory entry stays zero. 1012 entries
  // would end at 21 + 4048 = 4069, one byte past the usable end; 1011 end at 4065 and fit.
  Bytes too_many = raw_page(kData, {});
  store_u16(too_many.data() + 1, 1012);
  Bytes max_slots = raw_page(kData, {}, 21 + 4 * 1011);
  store_u16(max_slots.data() + 1, 1011);
  struct Case {
    const char* what;
    Bytes image;
    const char* message;  // nullptr: parses
  };
  // Several cases sit on both sides of a limit: a record at 4060 with length 8 ends at 4068 and
  // parses, with length 9 it does not. Overlaps and a bad free_space_start are errors on a data
  // page, while the index and catalog pages here parse with them.
  const Case kCases[] = {
      {"short", Bytes(4095, '\0'), "данные слишком короткие для страницы"},
      {"type 0", raw_page(0, {}), "неизвестный тип страницы: 0x00"},
      {"type 7", raw_page(7, {}), "неизвестный тип страницы: 0x07"},
      {"type AB", raw_page(0xAB, {}), "неизвестный тип страницы: 0xAB"},
      {"1012 slots", too_many, "повреждён массив слотов"},
      {"1011 slots", max_slots, nullptr},
      {"offset below header", raw_page(kData, {{20, 4}}), "повреждён массив слотов"},
      {"past 4068", raw_page(kData, {{4060, 9}}), "повреждён массив слотов"},
      {"ends at 4068", raw_page(kData, {{4060, 8}}), nullptr},
      {"over directory", raw_page(kData, {{21, 4}}),
       "семантическая ошибка страницы: payload overlaps slot directory"},
      {"fss 4069", raw_page(kData, {}, 4069), "семантическая ошибка страницы: free_space_start out of range"},
      {"fss 4069 on index page", raw_page(kIndex, {}, 4069), nullptr},
      {"fss below directory", raw_page(kData, {{4000, 10}}, 21),
       "семантическая ошибка страницы: free_space_start out of range"},
      {"fss past first payload", raw_page(kData, {{100, 10}}, 200),
       "семантическая ошибка страницы: free_space_start past first payload"},
      {"fss past first payload on catalog page",
       raw_page(static_cast<uint8_t>(PageType::Catalog), {{100, 10}}, 200), nullptr},
      {"duplicate offset", raw_page(kData, {{4000, 10}, {4000, 5}}),
       "семантическая ошибка страницы: duplicate slot offset"},
      {"overlap", raw_page(kData, {{4000, 10}, {4009, 5}}), "семантическая ошибка страницы: overlapping records"},
      {"overlap on index page", raw_page(kIndex, {{4000, 10}, {4000, 5}}), nullptr},
      {"adjacent", raw_page(kData, {{4010, 10}, {4000, 10}}), nullptr},
      {"empty slots keep any offset", raw_page(kData, {{0, 0}, {4000, 10}, {4000, 0}}), nullptr},
  };
  for (const auto& c : kCases) {
    auto p = parse_page(c.image);
    if (c.message == nullptr) {
      // gtest evaluates the streamed text only when the check fails, so p.error() is not called on
      // a page that parsed.
      EXPECT_TRUE(p.has_value()) << c.what << ": " << p.error().display();
      continue;
    }
    ASSERT_FALSE(p.has_value()) << c.what;
    EXPECT_EQ(p.error().display(), c.message) << c.what;
  }
}

// An older catalog or index page holds its magic where the LSN would be;
// the header is read as it stands and nothing else is checked.
TEST(ParsePage, ReadsHeaderFieldsOfAnyPageType) {
  Bytes img = raw_page(kIndex, {});
  // The magic covers the low four bytes of the lsn, so the check below masks off the high half.
  std::memcpy(img.data() + 13, "INDX", 4);
  std::memcpy(img.data() + 21, "node bytes", 10);
  auto p = parse_page(img);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->page_type, kIndex);
  EXPECT_EQ(p->page_id, 42u);
  EXPECT_EQ(p->link, 43u);
  EXPECT_EQ(p->lsn & 0xFFFFFFFFu, load_u32("INDX"));
  // With no slots there is no lowest record, and upper comes out at the usable end. The node bytes
  // at 21 do not affect it but must survive serialising.
  EXPECT_EQ(p->upper, kPageUsableEnd);
  EXPECT_EQ(serialize_page(*p), img);
}

TEST(ParsePage, SerializeOfParseGivesTheSameBytes) {
  // The fixed seed gives the same pages on every run, so a failing round can be repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    SlottedPage p = new_slotted_page(round + 1, kData);
    p.lsn = rng();
    p.link = rng();
    for (int i = 0; i < 40; ++i) {
      // Lengths run from 0 to 119, so 40 operations can ask for more than a page holds. Their
      // results are ignored below because a refused operation is a valid step too.
      const size_t len = rng() % 120;
      Bytes r(len, '\0');
      for (auto& ch : r) ch = static_cast<char>(rng());
      // 0 inserts, 1 replaces the record of a random slot and 2 empties it. A page without slots
      // has nothing to update and takes the insert.
      const int op = rng() % 3;
      if (op == 0 || p.slot_count == 0) {
        (void)page_insert(p, r);
      } else {
        (void)page_update(p, static_cast<uint16_t>(rng() % p.slot_count), op == 1 ? r : Bytes());
      }
    }
    Bytes img = serialize_page(p);
    // Garbage between records and the sealing reserve are carried as they are.
    for (size_t i = kPageUsableEnd; i < kPageSize; ++i) img[i] = static_cast<char>(i);
    auto parsed = parse_page(img);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(serialize_page(*parsed), img);
    // Emptying a slot leaves the in-memory upper where it was; a parse finds
    // the lowest record that is left.
    EXPECT_LE(p.upper, parsed->upper);
    EXPECT_EQ(parsed->slots, p.slots);
  }
}

// --- versions --------------------------------------------------------------

TEST(Mvcc, UpdateOfOwnVersionRewritesItInPlace) {
  // The transaction that wrote a version replaces it in the same slot, shorter or longer, so no
  // second version appears and xmax stays 0.
  SlottedPage p = new_slotted_page(3, kData);
  auto s = mvcc_insert_version(p, 7, "payload-one");
  ASSERT_TRUE(s);
  auto shorter = mvcc_update(p, *s, 7, "p1");
  ASSERT_TRUE(shorter);
  EXPECT_EQ(*shorter, *s);
  auto longer = mvcc_update(p, *s, 7, Bytes(300, 'L'));
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, *s);
  EXPECT_EQ(p.slot_count, 1);
  EXPECT_EQ(p.record(*s), make_version_record(7, 0, Bytes(300, 'L')));
}

// A foreign version stays where it is with xmax set, and the new version is
// added on the same page. The free space demanded is the payload plus 24
// bytes beyond the directory grown by one entry.
TEST(Mvcc, UpdateOfAnotherTransactionsVersionNeedsLenPlus24) {
  for (int extra : {23, 24}) {
    SlottedPage p = new_slotted_page(3, kData);
    ASSERT_TRUE(mvcc_insert_version(p, 5, "old row"));
    ASSERT_TRUE(page_insert(p, rec(3000, 'f')));
    // The old version takes 16 header bytes and 7 of payload, and the directory is counted with
    // its third entry: 4068 - 23 - 3000 - 33 = 1012. The payload tried is then 989 bytes, refused,
    // and 988, accepted, although 989 + 16 = 1005 bytes would fit in the gap.
    const int free = static_cast<int>(kPageUsableEnd) - (16 + 7) - 3000 - (21 + 4 * 3);
    const size_t len = static_cast<size_t>(free - extra);
    const Bytes before = serialize_page(p);
    auto r = mvcc_update(p, 0, 9, Bytes(len, 'n'));
    if (extra == 23) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "ошибка страницы: недостаточно места на странице");
      // The room must be checked before xmax is set, or a refused update would leave the old
      // version marked as deleted with no successor.
      EXPECT_EQ(serialize_page(p), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, 2);
    EXPECT_EQ(p.record(0), make_version_record(5, 9, "old row"));
    EXPECT_EQ(p.record(2), make_version_record(9, 0, Bytes(len, 'n')));
  }
}

TEST(Mvcc, DeleteAndUpdateRefuseWhatIsNotALiveVersion) {
  SlottedPage p = new_slotted_page(3, kData);
  ASSERT_TRUE(mvcc_insert_version(p, 5, "row"));
  ASSERT_TRUE(page_insert(p, rec(10, 'x')));  // too short for a version
  ASSERT_TRUE(mvcc_insert_version(p, 5, "gone"));
  ASSERT_TRUE(page_update(p, 2, ""));

  ASSERT_TRUE(mvcc_delete(p, 0, 8));
  EXPECT_EQ(p.record(0), make_version_record(5, 8, "row"));
  struct Case {
    uint16_t slot;
    uint64_t txid;
    const char* display;
    const char* debug;
  };
  const Case kCases[] = {
      {0, 8, "запись уже удалена другой транзакцией", "AlreadyDeleted"},  // even its own deleter
      {0, 9, "запись уже удалена другой транзакцией", "AlreadyDeleted"},
      {1, 8, "повреждён MVCC-заголовок записи", "CorruptHeader"},
      {2, 8, "ошибка страницы: слот 2 помечен как удалённый", "Page(SlotDeleted(2))"},
      {3, 8, "ошибка страницы: слот 3 не найден", "Page(SlotNotFound(3))"},
  };
  for (const auto& c : kCases) {
    auto d = mvcc_delete(p, c.slot, c.txid);
    ASSERT_FALSE(d) << c.slot;
    EXPECT_EQ(d.error().display(), c.display);
    EXPECT_EQ(d.error().debug(), c.debug);
    auto u = mvcc_update(p, c.slot, c.txid, "new");
    ASSERT_FALSE(u) << c.slot;
    // An update has to end the old version just as a delete does, so it is expected to refuse with
    // the same error.
    EXPECT_EQ(u.error(), d.error());
  }
}

TEST(PageErrorText, DebugTextsNameTheVariantWithItsPayload) {
  struct Case {
    PageError e;
    const char* debug;
    const char* display;
  };
  // The debug text gives the variant with its raw values, the display text a sentence. An unknown
  // page type is decimal in the first and two-digit hex in the second.
  const Case kCases[] = {
      {PageError::too_short(), "TooShort", "данные слишком короткие для страницы"},
      {PageError::unknown_page_type(7), "UnknownPageType(7)", "неизвестный тип страницы: 0x07"},
      {PageError::corrupted_slot_array(), "CorruptedSlotArray", "повреждён массив слотов"},
      {PageError::semantic("overlapping records"), "SemanticCorruption(\"overlapping records\")",
       "семантическая ошибка страницы: overlapping records"},
      {PageError::page_id_mismatch(4, 9), "PageIdMismatch { expected: 4, got: 9 }",
       "page_id не совпадает: ожидали 4, в заголовке 9"},
      {PageError::not_enough_space(), "NotEnoughSpace", "недостаточно места на странице"},
      {PageError::slot_not_found(3), "SlotNotFound(3)", "слот 3 не найден"},
      {PageError::slot_deleted(3), "SlotDeleted(3)", "слот 3 помечен как удалённый"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(c.e.display(), c.display);
  }
}

}  // namespace
}  // namespace zok
