/*
 * Checks the paged data file: page 0 holds the header, pages are addressed by number, freed pages
 * form a list for reuse, and with a key the other pages are sealed. The tests look at it from two
 * sides, through the data file's own calls and through raw_file and write_raw, which read and
 * patch the bytes on disk behind its back. Further tests kill a process or inject write faults to
 * see what remains on disk. Errors are often compared whole, kind and text, so changed wording
 * breaks them.
 */
#include "storage/data_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace zok {
namespace {

// Reads the stored bytes without any decryption, which is how the tests see whether a page is
// sealed at rest.
Bytes raw_file(const std::string& path) {
  auto f = File::open(path, OpenMode::ReadOnly);
  EXPECT_TRUE(f);
  if (!f) return {};
  Bytes out(static_cast<size_t>(*f->size()), '\0');
  EXPECT_TRUE(f->read_at(0, out.data(), out.size()));
  return out;
}

// CreateOrOpen keeps existing contents, so this patches bytes in place, also while a data file is
// open on the same path, and creates the file if it is absent.
void write_raw(const std::string& path, uint64_t off, BytesView bytes) {
  auto f = File::open(path, OpenMode::CreateOrOpen);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_at(off, bytes.data(), bytes.size()));
}

PageKey key_of(uint8_t seed) {
  std::array<uint8_t, kPageKeySize> b{};
  b.fill(seed);
  return PageKey(b);
}

// The result depends only on id and text, so calling it again with the same arguments gives the
// expected value for a page read back.
Bytes data_page_with(uint32_t id, const std::string& text) {
  SlottedPage p = new_slotted_page(id, static_cast<uint8_t>(PageType::Data));
  EXPECT_TRUE(page_insert(p, text));
  return serialize_page(p);
}

TEST(DataFile, NewFileHoldsExactlyTheNewHeaderPage) {
  test::TempDir dir;
  const std::string path = dir.file("db.zok");
  auto df = create_data_file(path, std::nullopt);
  ASSERT_TRUE(df) << df.error().message;
  EXPECT_EQ(df->page_count(), 1u);

  // The fields take 38 bytes; everything after them in the page must be zero.
  Bytes want(kPageSize, '\0');
  const unsigned char fields[] = {
      'Z', 'O', 'K', '_', 'D', 'A', 'T', 'A', 'B', 'A', 'S', 'E',  // magic
      0x02, 0x00,                                                  // version 2
      0x00, 0x10, 0x00, 0x00,                                      // page size 4096
      0xFF, 0xFF, 0xFF, 0xFF,                                      // no free page
      0x01, 0, 0, 0, 0, 0, 0, 0,                                   // next txid 1
      0, 0, 0, 0, 0, 0, 0, 0,                                      // checkpoint lsn 0
  };
  std::memcpy(want.data(), fields, sizeof fields);
  EXPECT_EQ(raw_file(path), want);

  auto h = df->read_header();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, FileHeader{});
  // Valid page numbers lie below the page count, so with one page only page 0 can be read.
  auto missing = df->read_page(1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (EngineError{ErrorKind::InvalidInput, "страница 1 не существует (всего 1)"}));

  // Creation refuses an existing path, so it cannot wipe a database that is already there.
  auto again = create_data_file(path, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "File exists (os error 17)");
  EXPECT_EQ(open_data_file(dir.file("none.zok"), std::nullopt).error().kind, ErrorKind::NotFound);
}

TEST(DataFile, OpenChecksLengthMagicAndVersion) {
  test::TempDir dir;
  const Bytes good = encode_header(FileHeader{});
  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  Bytes v3 = good, v1 = good, v0 = good;
  // The version is a 16-bit field right after the 12-byte magic.
  store_u16(v3.data() + 12, 3);
  store_u16(v1.data() + 12, 1);
  store_u16(v0.data() + 12, 0);
  struct Case {
    const char* what;
    Bytes content;
    const char* error;  // nullptr: opens
    uint32_t page_count;
  };
  // The count takes whole pages only: 10000 bytes hold two pages of 4096, and the remaining 1808
  // bytes are not counted. Versions 1 and 2 open, while 0 and 3 are refused.
  const Case kCases[] = {
      {"4095 bytes", good.substr(0, 4095), "файл .zok слишком короткий (нет page 0)", 0},
      {"empty", "", "файл .zok слишком короткий (нет page 0)", 0},
      {"4096 bytes", good, nullptr, 1},
      {"10000 bytes", good + Bytes(10000 - 4096, 'p'), nullptr, 2},
      {"bad magic", bad_magic, "заголовок .zok: неверная магическая сигнатура — не ZOK файл", 0},
      {"version 3", v3, "заголовок .zok: неподдерживаемая версия формата: 3", 0},
      {"version 0", v0, "заголовок .zok: неподдерживаемая версия формата: 0", 0},
      {"version 1", v1, nullptr, 1},
  };
  int i = 0;
  for (const auto& c : kCases) {
    const std::string path = dir.file("f" + std::to_string(i++));
    write_raw(path, 0, c.content);
    auto df = open_data_file(path, std::nullopt);
    if (c.error == nullptr) {
      ASSERT_TRUE(df) << c.what << ": " << df.error().message;
      EXPECT_EQ(df->page_count(), c.page_count) << c.what;
      continue;
    }
    ASSERT_FALSE(df) << c.what;
    EXPECT_EQ(df.error(), (EngineError{ErrorKind::InvalidData, c.error})) << c.what;
  }
}

TEST(DataFile, ReadHeaderReportsDamageWithoutPrefixAndRaisesZeroTxid) {
  test::TempDir dir;
  const std::string path = dir.file("db.zok");
  auto df = create_data_file(path, std::nullopt);
  ASSERT_TRUE(df);
  // Written behind the open data file, so read_header has to read from disk again. The page size
  // 512 and version 1 come back as stored; only next_txid 0 is raised to 1.
  FileHeader h{.version = 1, .page_size = 512, .free_list_head = 9, .next_txid = 0, .checkpoint_lsn = 77};
  write_raw(path, 0, encode_header(h));
  auto got = df->read_header();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (FileHeader{.version = 1, .page_size = 512, .free_list_head = 9, .next_txid = 1,
                              .checkpoint_lsn = 77}));
  write_raw(path, 12, "\x05\x00");
  EXPECT_EQ(df->read_header().error(), (EngineError{ErrorKind::InvalidData, "неподдерживаемая версия формата: 5"}));
  // Version 5 is still in place, so this also shows that the magic is checked before the version.
  write_raw(path, 0, "NOT");
  EXPECT_EQ(df->read_header().error(),
            (EngineError{ErrorKind::InvalidData, "неверная магическая сигнатура — не ZOK файл"}));
}

TEST(DataFile, WritesAppendAtTheEndAndNeverLeaveAGap) {
  test::TempDir dir;
  auto df = create_data_file(dir.file("db.zok"), std::nullopt);
  ASSERT_TRUE(df);
  // A write may target an existing page or the number equal to the page count, which appends. With
  // one page, page 2 would leave page 1 undefined.
  auto gap = df->write_page(2, data_page_with(2, "x"));
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), (EngineError{ErrorKind::InvalidInput, "нельзя записать страницу 2 — пропуск (всего 1)"}));
  EXPECT_EQ(df->page_count(), 1u);
  ASSERT_TRUE(df->write_page(1, data_page_with(1, "one")));
  ASSERT_TRUE(df->write_page(2, data_page_with(2, "two")));
  ASSERT_TRUE(df->write_page(1, data_page_with(1, "uno")));  // overwrite keeps the count
  EXPECT_EQ(df->page_count(), 3u);
  EXPECT_EQ(*df->read_page(1), data_page_with(1, "uno"));
  EXPECT_EQ(*df->read_page(2), data_page_with(2, "two"));
  EXPECT_EQ(file_metadata(df->path())->size, 3 * kPageSize);
}

TEST(DataFile, FreedPagesFormALifoListThatAllocationConsumes) {
  test::TempDir dir;
  auto df = create_data_file(dir.file("db.zok"), std::nullopt);
  ASSERT_TRUE(df);
  // With an empty free list, allocation appends, so each id equals the page count before the call.
  for (uint32_t id = 1; id <= 7; ++id) {
    auto a = df->allocate_page(static_cast<uint8_t>(PageType::Data));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, id);
  }
  // Each freed page becomes the new head and links to the old one: the header points to 7, 7 links
  // to 5, and 5 ends the list with link 0. Zero can mark the end because page 0 is never freed; an
  // empty list is marked in the header by kNoFreePage instead.
  ASSERT_TRUE(df->free_page(5));
  ASSERT_TRUE(df->free_page(7));
  EXPECT_EQ(df->read_header()->free_list_head, 7u);
  auto p7 = parse_page(*df->read_page(7));
  auto p5 = parse_page(*df->read_page(5));
  ASSERT_TRUE(p7 && p5);
  EXPECT_EQ(p7->page_type, static_cast<uint8_t>(PageType::Free));
  EXPECT_EQ(p7->link, 5u);
  EXPECT_EQ(p7->page_id, 7u);
  EXPECT_EQ(p5->link, 0u);

  // Freeing page 0, a page past the end or a free page changes nothing.
  const Bytes before = raw_file(df->path());
  // Ignoring pages that are already free matters: linking 5 in again behind 7 would turn the list
  // into a loop.
  for (uint32_t n : {0u, 8u, 100u, 5u, 7u}) ASSERT_TRUE(df->free_page(n)) << n;
  EXPECT_EQ(raw_file(df->path()), before);

  struct Step {
    uint8_t type;
    uint32_t id;
    uint32_t head_after;
  };
  // The first two steps take 7 and then 5 from the list. The third finds it empty and appends page
  // 8, as pages 0 to 7 already exist.
  const Step kSteps[] = {{4, 7, 5}, {3, 5, kNoFreePage}, {2, 8, kNoFreePage}};
  for (const auto& s : kSteps) {
    auto a = df->allocate_page(s.type);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, s.id);
    EXPECT_EQ(df->read_header()->free_list_head, s.head_after);
    // A reused page must look like a new one of the requested type, with nothing left of its link
    // or old contents.
    EXPECT_EQ(*df->read_page(s.id), serialize_page(new_slotted_page(s.id, s.type)));
  }
  EXPECT_EQ(df->page_count(), 9u);
}

TEST(DataFile, BadFreeListHeadFailsAllocation) {
  test::TempDir dir;
  auto df = create_data_file(dir.file("db.zok"), std::nullopt);
  ASSERT_TRUE(df);
  ASSERT_TRUE(df->allocate_page(3));
  ASSERT_TRUE(df->free_page(1));
  // Page 1 starts at offset kPageSize and its first byte is the type. Allocation has to parse the
  // head page to find the next link, so an unknown type stops it.
  write_raw(df->path(), kPageSize, Bytes(1, '\0'));  // type byte 0
  auto a = df->allocate_page(3);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), (EngineError{ErrorKind::InvalidData, "неизвестный тип страницы: 0x00"}));

  // A head beyond the end fails as a read of that page.
  FileHeader h = *df->read_header();
  h.free_list_head = 40;
  write_raw(df->path(), 0, encode_header(h));
  EXPECT_EQ(df->allocate_page(3).error(),
            (EngineError{ErrorKind::InvalidInput, "страница 40 не существует (всего 2)"}));
}

TEST(DataFile, SetFormatVersionRewritesOnlyTheVersionField) {
  test::TempDir dir;
  auto df = create_data_file(dir.file("db.zok"), std::nullopt);
  ASSERT_TRUE(df);
  Bytes page0 = encode_header(FileHeader{.version = 1, .next_txid = 12, .checkpoint_lsn = 99});
  page0[100] = 'k';  // bytes the header does not define are kept as well
  // Page 0 goes through write_page like the others, and the whole image is stored, not just the
  // header fields.
  ASSERT_TRUE(df->write_page(0, page0));
  ASSERT_TRUE(df->set_format_version(2));
  Bytes want = page0;
  store_u16(want.data() + 12, 2);
  EXPECT_EQ(raw_file(df->path()), want);
}

// With a key, page 0 is plain and every other page is sealed at rest for
// its own position.
TEST(DataFile, SealedFileKeepsOnlyPageZeroPlain) {
  test::TempDir dir;
  const std::string path = dir.file("db.zok");
  {
    auto df = create_data_file(path, key_of(1));
    ASSERT_TRUE(df);
    ASSERT_TRUE(df->write_page(1, data_page_with(1, "MARKER-ONE")));
    ASSERT_TRUE(df->write_page(2, data_page_with(2, "MARKER-TWO")));
    // The comparison holds only because the test page leaves the reserve at the end empty; sealing
    // does not preserve bytes there.
    EXPECT_EQ(*df->read_page(1), data_page_with(1, "MARKER-ONE"));
  }
  const Bytes raw = raw_file(path);
  EXPECT_EQ(raw.substr(0, kPageSize), encode_header(FileHeader{}));
  // The page text must not appear anywhere in the stored file, while the header page above is byte
  // for byte the plain one.
  EXPECT_EQ(raw.find("MARKER"), std::string::npos);

  auto reopened = open_data_file(path, key_of(1));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened->read_page(2), data_page_with(2, "MARKER-TWO"));
  EXPECT_TRUE(reopened->read_header());

  const EngineError kOpenFailed{ErrorKind::InvalidData, "aes-gcm open failed (wrong key or tampered page)"};
  auto wrong = open_data_file(path, key_of(2));
  ASSERT_TRUE(wrong);  // the header needs no key
  EXPECT_EQ(wrong->read_page(1).error(), kOpenFailed);

  // Page 2's sealed bytes copied over page 1 do not open there.
  write_raw(path, kPageSize, raw.substr(2 * kPageSize, kPageSize));
  // The key is right and the bytes are intact, so only the page number can make this fail.
  EXPECT_EQ(reopened->read_page(1).error(), kOpenFailed);
  // One flipped byte.
  Bytes flipped = raw.substr(2 * kPageSize, kPageSize);
  // Taken from the copy made before any damage, so exactly one bit differs from a page that opened
  // a moment ago.
  flipped[2000] ^= 0x10;
  write_raw(path, 2 * kPageSize, flipped);
  EXPECT_EQ(reopened->read_page(2).error(), kOpenFailed);

  // A file written without a key does not open its pages with one.
  const std::string plain_path = dir.file("plain.zok");
  {
    auto plain = create_data_file(plain_path, std::nullopt);
    ASSERT_TRUE(plain->write_page(1, data_page_with(1, "MARKER")));
  }
  EXPECT_NE(raw_file(plain_path).find("MARKER"), std::string::npos);
  EXPECT_EQ(open_data_file(plain_path, key_of(1))->read_page(1).error(), kOpenFailed);
}

// Writes that returned ok survive the process dying right after them.
TEST(DataFile, AcknowledgedWritesSurviveAProcessCrash) {
  test::TempDir dir;
  const std::string path = dir.file("db.zok");
  const auto out = test::run_in_child([&] {
    auto df = create_data_file(path, key_of(3));
    // Each step has its own exit code, so a failure before the abort shows which call went wrong.
    if (!df) std::_Exit(1);
    for (int i = 0; i < 5; ++i) {
      if (!df->allocate_page(static_cast<uint8_t>(PageType::Data))) std::_Exit(2);
    }
    if (!df->write_page(3, data_page_with(3, "kept"))) std::_Exit(3);
    if (!df->free_page(2)) std::_Exit(4);
    // Aborting skips destructors and buffer flushing, so only what was already handed to the
    // operating system remains. This models a process crash, not a power loss.
    std::abort();
  });
  ASSERT_TRUE(out.signaled) << out.exit_code;
  EXPECT_EQ(out.signal, SIGABRT);
  auto df = open_data_file(path, key_of(3));
  ASSERT_TRUE(df);
  // Five allocations on top of page 0 make six pages, and freeing page 2 does not shrink the file.
  EXPECT_EQ(df->page_count(), 6u);
  EXPECT_EQ(*df->read_page(3), data_page_with(3, "kept"));
  EXPECT_EQ(df->read_header()->free_list_head, 2u);
}

// A failed write leaves the page count as it was and the file as far as the
// write got; allocate_page keeps the steps it already made.
TEST(DataFile, FailedWritesKeepThePageCount) {
  test::TempDir dir;
  auto df = create_data_file(dir.file("db.zok"), std::nullopt);
  ASSERT_TRUE(df);
  // The first 100 bytes of the new page reach the disk before the error, so the file ends at 4096
  // + 100 bytes, while the count still says one page.
  arm_file_faults(df->path(), FileFaultPlan{.fail_write_at = 1, .torn_write_bytes = 100});
  auto w = df->write_page(1, data_page_with(1, "lost"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "Input/output error (os error 5)");
  EXPECT_EQ(df->page_count(), 1u);
  EXPECT_EQ(file_metadata(df->path())->size, kPageSize + 100);

  // Freeing: the free page is written, then page 0 fails to be rewritten.
  disarm_all_file_faults();
  // Succeeds over the torn remains: the count is still 1, so the new page again becomes page 1 and
  // starts at the same offset.
  ASSERT_TRUE(df->allocate_page(3));
  // free_page writes the page before the header, so failing the second write stops it in between.
  // In this order the header never points to a page that is not yet marked free.
  arm_file_faults(df->path(), FileFaultPlan{.fail_write_at = 2});
  ASSERT_FALSE(df->free_page(1));
  disarm_all_file_faults();
  // The page already carries the free type, but the header still says that the list is empty.
  EXPECT_EQ(df->read_page(1).value()[0], static_cast<char>(PageType::Free));
  EXPECT_EQ(df->read_header()->free_list_head, kNoFreePage);
}

TEST(DataFile, RemoveFileIfExists) {
  test::TempDir dir;
  const std::string path = dir.file("db.zok-wal");
  // An absent file counts as success here, unlike with remove_file, which reports NotFound.
  EXPECT_TRUE(remove_file_if_exists(path));
  write_raw(path, 0, "log");
  EXPECT_TRUE(remove_file_if_exists(path));
  EXPECT_FALSE(file_exists(path));
}

}  // namespace
}  // namespace zok
