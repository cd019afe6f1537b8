/*
 * Tests how the schema catalog is laid out in bytes, split over a chain of pages and read back.
 * Small builders give two schemas with statistics; the blob tests compare serialized bytes with a
 * layout written by hand, or feed handmade and damaged bytes to parse_catalog_blob. The page tests
 * mostly go through CatalogFile, which turns a catalog into page images, installs them in a buffer
 * pool and loads from that pool, often after reopening the file. The rest checks that a new
 * database is told from an unreadable one, and that what cannot be stored is refused.
 */
#include "engine/catalog/catalog_pages.h"

#include "storage/cipher.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace zok {
namespace {

constexpr uint8_t kCatalogType = static_cast<uint8_t>(PageType::Catalog);

// A database file whose page 1 is the empty catalog page a new database has.
class CatalogFile {
 public:
  // Page 1 is allocated but no catalog is saved to it, so a load right after construction must see
  // a new database. The key serves this first open; later calls of reopen name their key
  // themselves.
  explicit CatalogFile(std::optional<PageKey> key = std::nullopt) : key_(key) {
    reopen(key_);
    auto first = pool_->file().allocate_page(kCatalogType);
    EXPECT_TRUE(first && *first == kFirstCatalogPage);
  }
  void reopen(std::optional<PageKey> key) {
    // The old pool goes first, so two pools never hold the same file open. Its cached frames go
    // with it, and a load after a reopen has to get the pages from the file.
    pool_.reset();
    auto pool = BufferPool::open_buffer_pool(dir_.file("c.zok"), 16, key);
    EXPECT_TRUE(pool) << pool.error().message;
    pool_.emplace(std::move(*pool));
  }
  BufferPool& pool() { return *pool_; }

  // save_catalog hands back the pages as pairs of id and image, and write installs them in the
  // pool. The images are returned as well so that a test can look at headers and chain links.
  std::vector<CatalogPageImage> save(const Catalog& c) {
    std::vector<CatalogPageImage> images;
    auto r = save_catalog(*pool_, c.schemas, c.statistics, images);
    EXPECT_TRUE(r) << r.error().message;
    write(images);
    return images;
  }
  void write(const std::vector<CatalogPageImage>& images) {
    for (const auto& [id, image] : images) EXPECT_TRUE(pool_->install_index_page(id, image)) << id;
  }
  // A failed load is reported as a test failure and gives an empty catalog, so the caller's own
  // checks still have a value to look at.
  Catalog load() {
    auto c = load_catalog(*pool_);
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : Catalog{};
  }

 private:
  test::TempDir dir_;
  std::optional<PageKey> key_;
  std::optional<BufferPool> pool_;
};

// --- Fixture ---------------------------------------------------------------------

TableSchema orders() {
  // Holds one of each thing the format treats apart: a plain, a referencing and a vector field, a
  // unique index with includes, a vector index, a full-text index, and checks on a number and a
  // text. The page numbers 7, 9, 11, 12 and 13 all differ, so two that change places are noticed.
  TableSchema s;
  s.name = "Orders";
  s.mode = SchemaMode::Relational;
  s.first_data_page = 7;
  s.last_data_page = 9;
  s.key_root = 11;
  s.key_field = "id";
  s.fields = {
      FieldDef{"id", std::nullopt, FieldType{FieldTypeTag::Int64, 0}, true, true},
      FieldDef{"cust", std::string("Customer"), FieldType{FieldTypeTag::Text, 0}, false, false},
      FieldDef{"emb", std::nullopt, FieldType::vector(384), false, false},
  };
  s.indexes = {
      IndexDef{"idx_orders_id", {"id"}, {"cust", "emb"}, "", 12, 0, true, false, false},
      IndexDef{"vec_orders_emb", {"emb"}, {}, "cosine", 0, 384, false, false, true},
      IndexDef{"fts_orders_cust", {"cust"}, {}, "", 13, 0, false, true, false},
  };
  s.checks = {CheckDef{"id", Value::int64(0), CheckOp::Gt}, CheckDef{"cust", Value::text("x"), CheckOp::NotEq}};
  return s;
}

// The bare counterpart of orders, without key field, indexes, fields or checks. The last page is
// set apart from the first so that mixing up the two shows.
TableSchema events() {
  TableSchema s = new_table_schema("Events", 20);
  s.last_data_page = 21;
  return s;
}

Statistics orders_stats() {
  Statistics st;
  st.row_count = 1000;
  st.distinct["id"] = 1000;
  // The explicit length 2 keeps the NUL byte of the second value; taken from the literal alone the
  // string would end before it.
  st.histogram["id"] = {"\x01", Bytes("\x02\x00", 2)};
  return st;
}

Catalog fixture() {
  Catalog c;
  insert_schema(c.schemas, orders());
  insert_schema(c.schemas, events());
  c.statistics["Orders"] = orders_stats();
  Statistics ev;
  ev.row_count = 3;
  c.statistics["Events"] = ev;
  return c;
}

// The blob of one schema as the format lays it out, written out field by field.
void str16(Bytes& b, std::string_view s) {
  // The cast keeps the low 16 bits, so the prefix is right only for strings of at most 65535
  // bytes, which the names and values used here are.
  put_u16(b, static_cast<uint16_t>(s.size()));
  b.append(s);
}

Bytes orders_entry_by_hand() {
  Bytes b;
  str16(b, "Orders");
  put_u8(b, 0);
  put_u32(b, 7);
  put_u32(b, 9);
  put_u32(b, 11);
  // This byte says that a key field name follows. A schema without a key field has only the byte.
  put_u8(b, 1);
  str16(b, "id");
  put_u16(b, 3);
  // idx_orders_id: unique, include list
  str16(b, "idx_orders_id");
  put_u16(b, 1);
  str16(b, "id");
  put_u32(b, 12);
  // Bit 0 marks a unique index, bit 1 an include list, bit 2 full text and bit 3 a vector index.
  // The bits decide what comes next: 0b0011 is followed by the include count and names, 0b1000
  // below by dimension and metric, 0b0100 by nothing.
  put_u8(b, 0b0011);
  put_u16(b, 2);
  str16(b, "cust");
  str16(b, "emb");
  // vec_orders_emb: vector, dim and metric
  str16(b, "vec_orders_emb");
  put_u16(b, 1);
  str16(b, "emb");
  put_u32(b, 0);
  put_u8(b, 0b1000);
  put_u32(b, 384);
  str16(b, "cosine");
  // fts_orders_cust
  str16(b, "fts_orders_cust");
  put_u16(b, 1);
  str16(b, "cust");
  put_u32(b, 13);
  put_u8(b, 0b0100);
  // fields
  put_u16(b, 3);
  str16(b, "id");
  // Type tag, one byte for each of the field's two booleans, then whether a reference name
  // follows; for cust that last byte is 1 and "Customer" comes next. The length is passed because
  // the literal holds NUL bytes.
  b.append("\x00\x01\x01\x00", 4);
  str16(b, "cust");
  b.append("\x02\x00\x00\x01", 4);
  str16(b, "Customer");
  str16(b, "emb");
  // Only the tag 5 is stored for the vector type, not its 384 dimensions.
  b.append("\x05\x00\x00\x00", 4);
  // checks
  b.append("CHK1");
  put_u16(b, 2);
  str16(b, "id");
  // The comparison is one byte, 3 for Gt here and 1 for NotEq below. The value follows in its
  // encode_value form behind its own length.
  put_u8(b, 3);
  str16(b, encode_value(Value::int64(0)));
  str16(b, "cust");
  put_u8(b, 1);
  str16(b, encode_value(Value::text("x")));
  return b;
}

Bytes one_schema_blob(const TableSchema& s) {
  // With a single schema in the map the bytes cannot depend on the order in which the map is
  // walked, so they can be compared exactly.
  SchemaMap m;
  insert_schema(m, clone_table_schema(s));
  auto blob = serialize_schemas(m);
  EXPECT_TRUE(blob);
  return blob.value_or("");
}

// The entry alone, without the schema count.
Bytes entry_of(const TableSchema& s) { return one_schema_blob(s).substr(2); }

::testing::AssertionResult same_schema(const TableSchema& a, const TableSchema& b) {
  // The comparison stops at the first difference and names it, so a failure says which part of the
  // schema changed. The size check before the loop keeps b.checks[i] in range.
  auto fail = [&](const char* what) { return ::testing::AssertionFailure() << a.name << ": " << what; };
  if (a.name != b.name) return fail("name");
  if (a.mode != b.mode) return fail("mode");
  if (a.fields != b.fields) return fail("fields");
  if (a.indexes != b.indexes) return fail("indexes");
  if (a.key_field != b.key_field) return fail("key_field");
  if (a.first_data_page != b.first_data_page || a.last_data_page != b.last_data_page) return fail("pages");
  if (a.key_root != b.key_root) return fail("key_root");
  if (a.checks.size() != b.checks.size()) return fail("check count");
  for (std::size_t i = 0; i < a.checks.size(); ++i) {
    if (a.checks[i].field != b.checks[i].field || a.checks[i].op != b.checks[i].op ||
        !value_eq(a.checks[i].value, b.checks[i].value)) {
      return fail("checks");
    }
  }
  return ::testing::AssertionSuccess();
}

// What a reload gives back: vector fields lose their dimension.
TableSchema as_reloaded(TableSchema s) {
  for (auto& f : s.fields) {
    if (f.type.tag == FieldTypeTag::Vector) f.type.dim = 0;
  }
  return s;
}

// --- Layout and round trip -----------------------------------------------------------

TEST(CatalogBlob, SchemaEntryAndStatisticsFollowTheLayout) {
  Bytes expected;
  put_u16(expected, 1);
  expected += orders_entry_by_hand();
  EXPECT_EQ(one_schema_blob(orders()), expected);

  NameMap<Statistics> stats;
  stats["Orders"] = orders_stats();
  Bytes blob;
  ASSERT_TRUE(write_stat_section(blob, stats));
  Bytes want = "STAT";
  // The first 1 is the version of the section, the second the number of schemas in it. Each list
  // further down is led by its own count in the same way.
  put_u16(want, 1);
  put_u16(want, 1);
  str16(want, "Orders");
  put_u64(want, 1000);
  put_u16(want, 1);
  str16(want, "id");
  put_u64(want, 1000);
  put_u16(want, 1);
  str16(want, "id");
  put_u16(want, 2);
  str16(want, "\x01");
  str16(want, Bytes("\x02\x00", 2));
  EXPECT_EQ(blob, want);

  // Without statistics or checks nothing of their sections is written.
  Bytes none = "x";
  ASSERT_TRUE(write_stat_section(none, {}));
  EXPECT_EQ(none, "x");
  EXPECT_EQ(entry_of(events()).find("CHK1"), Bytes::npos);
  // The name has 6 bytes. The other 20 are its length (2), the mode (1), three page numbers (12),
  // the key field byte (1), the index count (2) and the field count (2).
  EXPECT_EQ(entry_of(events()).size(), 6u + 20u);
}

TEST(CatalogPages, FixtureSavesAndReloadsEqual) {
  CatalogFile f;
  const Catalog c = fixture();
  const auto images = f.save(c);
  ASSERT_EQ(images.size(), 1u);
  f.reopen(std::nullopt);
  const Catalog back = f.load();
  ASSERT_EQ(back.schemas.size(), 2u);
  EXPECT_TRUE(same_schema(back.schemas.at("Orders"), as_reloaded(orders())));
  // The field comes back without its dimension, while the vector index on it stores its own, so
  // 384 survives there.
  EXPECT_EQ(back.schemas.at("Orders").fields[2].type, FieldType::vector(0));
  EXPECT_EQ(back.schemas.at("Orders").indexes[1].dim, 384u);
  EXPECT_TRUE(same_schema(back.schemas.at("Events"), events()));
  EXPECT_EQ(back.statistics, c.statistics);
}

TEST(CatalogPages, EmptyCatalogIsTwoBytesOnPageOne) {
  CatalogFile f;
  const auto images = f.save(Catalog{});
  ASSERT_EQ(images.size(), 1u);
  const auto& [id, image] = images[0];
  EXPECT_EQ(id, kFirstCatalogPage);
  EXPECT_EQ(load_u8(image.data()), kCatalogType);
  EXPECT_EQ(load_u32(image.data() + kPageIdOffset), 1u);
  EXPECT_EQ(load_u32(image.data() + kLinkOffset), 0u);
  EXPECT_EQ(image.substr(kCatalogMagicOffset, 4), "CTLG");
  EXPECT_EQ(load_u32(image.data() + kCatalogNextOffset), 0u);
  // The two bytes are the schema count, 0. No statistics section follows, so the rest of the page
  // must stay zero.
  EXPECT_EQ(load_u32(image.data() + kCatalogLengthOffset), 2u);
  EXPECT_EQ(image.substr(kCatalogDataOffset, 2), Bytes(2, '\0'));
  EXPECT_EQ(image.find_first_not_of('\0', kCatalogDataOffset), Bytes::npos);
  const Catalog back = f.load();
  EXPECT_TRUE(back.schemas.empty());
  EXPECT_TRUE(back.statistics.empty());
}

TEST(CatalogPages, ChunksOf4035BytesPerPage) {
  struct Case {
    std::size_t name_len;  // blob = name + 22 bytes for a bare dynamic schema
    std::size_t pages;
  };
  // The sizes sit on both sides of a page boundary: 4013 + 22 = 4035 fills one page exactly and
  // one byte more needs a second; 2 * 4035 = 8070 fills two, and 8071 needs a third.
  for (const Case c : {Case{4013, 1}, Case{4014, 2}, Case{2 * 4035 - 22, 2}, Case{2 * 4035 - 21, 3}}) {
    CatalogFile f;
    Catalog cat;
    insert_schema(cat.schemas, new_table_schema(Bytes(c.name_len, 'n'), 5));
    const auto images = f.save(cat);
    ASSERT_EQ(images.size(), c.pages) << c.name_len;
    std::size_t total = 0;
    for (std::size_t j = 0; j < images.size(); ++j) {
      const Bytes& image = images[j].second;
      // Each header names the next page twice, in the general link and in the catalog's own field.
      // A 0 in them ends the chain.
      const uint32_t next = j + 1 < images.size() ? images[j + 1].first : 0;
      EXPECT_EQ(load_u32(image.data() + kLinkOffset), next);
      EXPECT_EQ(load_u32(image.data() + kCatalogNextOffset), next);
      total += load_u32(image.data() + kCatalogLengthOffset);
      if (j > 0) {
        // Page 1 already holds the first chunk, and an id of 0 would read as the end of the chain.
        EXPECT_GE(images[j].first, 2u);
      }
    }
    EXPECT_EQ(total, c.name_len + 22);
    // Subtracting 1 before the remainder and adding it after makes a full last page count as 4035
    // and not 0: 4035 bytes give 4034 + 1 = 4035, while 4036 bytes give 0 + 1 = 1.
    EXPECT_EQ(load_u32(images.back().second.data() + kCatalogLengthOffset),
              (c.name_len + 22 - 1) % kCatalogChunkSize + 1);
    const Catalog back = f.load();
    ASSERT_EQ(back.schemas.size(), 1u) << c.name_len;
    EXPECT_EQ(back.schemas.begin()->first.size(), c.name_len);
  }
}

// --- Reading older forms and damage -----------------------------------------------------

TEST(CatalogBlob, OlderEntryAndIndexFormsLoad) {
  // Older schema form: a relational entry whose field list has names and
  // type bytes only.
  Bytes old_entry;
  str16(old_entry, "Legacy");
  put_u8(old_entry, 0);
  put_u32(old_entry, 3);
  put_u32(old_entry, 4);
  put_u32(old_entry, 0);
  // The older form goes from the key root straight to the field count; it has neither the key
  // field byte nor an index count.
  put_u16(old_entry, 2);
  str16(old_entry, "a");
  put_u8(old_entry, 0);
  str16(old_entry, "b");
  put_u8(old_entry, 9);  // 6 or more reads as Text

  // Current schema form holding an index of the older one-field form.
  Bytes with_old_index;
  str16(with_old_index, "Keyed");
  put_u8(with_old_index, 1);
  put_u32(with_old_index, 5);
  put_u32(with_old_index, 5);
  put_u32(with_old_index, 0);
  put_u8(with_old_index, 0);
  put_u16(with_old_index, 1);
  str16(with_old_index, "idx_keyed_k");
  // The older index form has a single field name with no count before it, then the root page and
  // one byte for unique. The current form would have the field count here.
  str16(with_old_index, "k");
  put_u32(with_old_index, 44);
  put_u8(with_old_index, 1);
  put_u16(with_old_index, 0);

  Bytes blob;
  put_u16(blob, 2);
  blob += old_entry + with_old_index;
  const Catalog c = parse_catalog_blob(blob);
  ASSERT_EQ(c.schemas.size(), 2u);
  const TableSchema& legacy = c.schemas.at("Legacy");
  ASSERT_EQ(legacy.fields.size(), 2u);
  EXPECT_EQ(legacy.fields[0], (FieldDef{"a", std::nullopt, FieldType{FieldTypeTag::Int64, 0}, false, false}));
  EXPECT_EQ(legacy.fields[1].type.tag, FieldTypeTag::Text);
  EXPECT_TRUE(legacy.indexes.empty());
  EXPECT_EQ(legacy.first_data_page, 3u);
  const TableSchema& keyed = c.schemas.at("Keyed");
  ASSERT_EQ(keyed.indexes.size(), 1u);
  EXPECT_EQ(keyed.indexes[0], (IndexDef{"idx_keyed_k", {"k"}, {}, "", 44, 0, true, false, false}));
}

TEST(CatalogPages, OlderPageHeaderContributesFromOffset25) {
  CatalogFile f;
  const Bytes blob = one_schema_blob(orders());
  Bytes image(kPageSize, '\0');
  image[0] = static_cast<char>(kCatalogType);
  store_u32(image.data() + kPageIdOffset, 1);
  // This header keeps magic, next page and length in 4 bytes each from offset 13, so the data
  // start at 25. The load has to recognise the magic here as well as at kCatalogMagicOffset.
  std::memcpy(image.data() + 13, "CTLG", 4);
  store_u32(image.data() + 17, 0);
  store_u32(image.data() + 21, static_cast<uint32_t>(blob.size()));
  std::memcpy(image.data() + 25, blob.data(), blob.size());
  f.write({{1, image}});
  const Catalog c = f.load();
  ASSERT_EQ(c.schemas.size(), 1u);
  EXPECT_TRUE(same_schema(c.schemas.at("Orders"), as_reloaded(orders())));
}

TEST(CatalogBlob, DamageEndsTheListKeepingWhatCameBefore) {
  const Bytes a = entry_of(orders());
  const Bytes b = entry_of(events());
  Bytes stats;
  NameMap<Statistics> st;
  st["Orders"] = orders_stats();
  ASSERT_TRUE(write_stat_section(stats, st));

  struct Case {
    const char* name;
    Bytes blob;
    std::size_t schemas;
    bool statistics;
  };
  auto with_count = [](uint16_t n, const Bytes& rest) {
    Bytes out;
    put_u16(out, n);
    return out + rest;
  };
  Bytes bad_check = a;
  // The last check's value gets an unknown tag and no longer decodes.
  bad_check[bad_check.size() - encode_value(Value::text("x")).size()] = '\x7f';
  // Parsing stops at the damage and drops what stands behind it: a bad check in Orders also loses
  // the intact Events, which leaves 0 schemas. A cut statistics section, or one of version 2,
  // costs the statistics but no schema. A single byte is too short even for the schema count.
  const Case kCases[] = {
      {"whole", with_count(2, a + b + stats), 2, true},
      {"statistics cut in the last histogram", with_count(2, a + b + stats.substr(0, stats.size() - 1)), 2, false},
      {"second entry cut", with_count(2, a + b.substr(0, 10)), 1, false},
      {"count above the entries", with_count(3, a + b), 2, false},
      {"bad check value ends at the entry", with_count(2, bad_check + b), 0, false},
      {"one byte", Bytes(1, '\x01'), 0, false},
      {"STAT of another version", with_count(1, a + "STAT" + Bytes("\x02\x00\x00\x00", 4)), 1, false},
  };
  for (const auto& c : kCases) {
    const Catalog cat = parse_catalog_blob(c.blob);
    EXPECT_EQ(cat.schemas.size(), c.schemas) << c.name;
    EXPECT_EQ(!cat.statistics.empty(), c.statistics) << c.name;
  }
}

TEST(CatalogBlob, LaterEntryOfTheSameNameWins) {
  TableSchema first = events();
  TableSchema second = events();
  second.first_data_page = 99;
  Bytes blob;
  put_u16(blob, 2);
  blob += entry_of(first) + entry_of(second);
  const Catalog c = parse_catalog_blob(blob);
  ASSERT_EQ(c.schemas.size(), 1u);
  // The count of 2 is honoured and both entries parse, but the map holds one schema per name; 99
  // shows that the second replaced the first.
  EXPECT_EQ(c.schemas.at("Events").first_data_page, 99u);
}

TEST(CatalogPages, ChainEndsAtAnotherPageTypeAndAtACycle) {
  // Two schemas on two pages: page 1 holds the first entry whole.
  const Bytes a = entry_of(new_table_schema(Bytes(4000, 'a'), 5));
  const Bytes b = entry_of(new_table_schema("B", 6));
  Bytes blob;
  put_u16(blob, 2);
  // The blob has 2 + 4020 + 21 = 4043 bytes. Page 1 takes 4035 of them, the whole first entry and
  // 13 bytes of B's, which leaves 8 for the second page.
  blob += a + b;
  ASSERT_GT(blob.size(), kCatalogChunkSize);

  for (bool cycle : {false, true}) {
    CatalogFile f;
    auto second = f.pool().file().allocate_page(static_cast<uint8_t>(PageType::Data));
    ASSERT_TRUE(second);
    std::vector<CatalogPageImage> images;
    images.emplace_back(1, build_catalog_page(1, *second, BytesView(blob).substr(0, kCatalogChunkSize)));
    if (cycle) {
      // The second page links back to page 1.
      images.emplace_back(*second, build_catalog_page(*second, 1, BytesView(blob).substr(kCatalogChunkSize)));
    } else {
      images.emplace_back(*second, serialize_page(new_slotted_page(*second, static_cast<uint8_t>(PageType::Free))));
    }
    f.write(images);
    const Catalog c = f.load();
    // A free page adds nothing, so B's entry stays cut and only the first schema loads. In the
    // cycle the last 8 bytes are read before the link leads back to page 1, so both load, and the
    // load must end there and not go round again.
    EXPECT_EQ(c.schemas.size(), cycle ? 2u : 1u) << cycle;
    EXPECT_TRUE(c.schemas.contains(Bytes(4000, 'a'))) << cycle;
  }
}

// --- No catalog versus an unreadable one ----------------------------------------------------------

TEST(CatalogPages, UntouchedPageOneIsNoCatalogAnythingElseFailsTheLoad) {
  {
    CatalogFile f;
    auto c = load_catalog(f.pool());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->schemas.empty());
  }
  {
    // Page 1 made in the pool and still cached: its header is in the frame.
    test::TempDir dir;
    auto pool = BufferPool::open_buffer_pool(dir.file("n.zok"), 8, std::nullopt);
    ASSERT_TRUE(pool);
    auto made = pool->pool_new_page(kCatalogType);
    ASSERT_TRUE(made);
    pool->unpin_frame(made->second);
    auto c = load_catalog(*pool);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_TRUE(c->schemas.empty());
  }
  struct Case {
    const char* name;
    Bytes image;
  };
  // This image and the next are the page of a new database but for one change each. Taking either
  // for untouched would report an empty catalog where something had been written.
  Bytes lsn_set = serialize_page(new_slotted_page(1, kCatalogType));
  store_u64(lsn_set.data() + kLsnOffset, 5);
  Bytes stray = serialize_page(new_slotted_page(1, kCatalogType));
  stray[100] = 1;
  const Case kCases[] = {
      {"data page", serialize_page(new_slotted_page(1, static_cast<uint8_t>(PageType::Data)))},
      {"empty catalog page with an LSN", lsn_set},
      {"empty catalog page with a stray byte", stray},
  };
  for (const auto& c : kCases) {
    CatalogFile f;
    f.write({{1, c.image}});
    f.reopen(std::nullopt);
    auto r = load_catalog(f.pool());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.name;
  }
  {
    CatalogFile f;
    // The bytes go straight to the file, past the pool; the reopen then drops any frame the pool
    // still holds for page 1.
    ASSERT_TRUE(f.pool().file().write_page(1, Bytes(kPageSize, '\x7f')));
    f.reopen(std::nullopt);
    EXPECT_FALSE(load_catalog(f.pool()));
  }
  {
    // A file of the header alone has no catalog yet.
    test::TempDir dir;
    auto pool = BufferPool::open_buffer_pool(dir.file("h.zok"), 8, std::nullopt);
    ASSERT_TRUE(pool);
    auto c = load_catalog(*pool);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->schemas.empty());
  }
}

TEST(CatalogPages, WrongKeyOrNoKeyNeverLooksEmpty) {
  const auto key = parse_key_hex(std::string(64, 'a'));
  const auto other = parse_key_hex(std::string(64, 'b'));
  ASSERT_TRUE(key && other);
  // A fresh file has only the allocated page 1, the other a saved catalog. Both must fail under a
  // wrong key, since an empty answer would make an existing database look new.
  for (bool fresh : {true, false}) {
    CatalogFile f(*key);
    if (!fresh) f.save(fixture());
    f.reopen(*key);
    auto right = load_catalog(f.pool());
    ASSERT_TRUE(right) << right.error().message;
    EXPECT_EQ(right->schemas.size(), fresh ? 0u : 2u);
    for (const auto& wrong : {std::optional<PageKey>(*other), std::optional<PageKey>()}) {
      f.reopen(wrong);
      // Opening the file with the wrong key or none succeeds, as reopen expects, so it is the load
      // that has to report the failure.
      EXPECT_FALSE(load_catalog(f.pool())) << fresh << wrong.has_value();
    }
  }
}

// --- What does not fit the format ----------------------------------------------------------

TEST(CatalogLimits, TooLongNamesListsAndValuesAreRefusedNotCut) {
  const Bytes long_name(kCatalogFieldMax + 1, 'x');
  // Each case changes one thing in a new copy of orders, which the check after the loop shows to
  // be storable as it is, so a refusal can only come from that change.
  auto with = [](auto change) {
    TableSchema s = orders();
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    TableSchema schema;
  };
  std::vector<Case> cases = {
      {"schema name", with([&](TableSchema& s) { s.name = long_name; })},
      {"key field", with([&](TableSchema& s) { s.key_field = long_name; })},
      {"field name", with([&](TableSchema& s) { s.fields[0].name = long_name; })},
      {"reference", with([&](TableSchema& s) { s.fields[1].references = long_name; })},
      {"index field", with([&](TableSchema& s) { s.indexes[0].fields[0] = long_name; })},
      {"metric", with([&](TableSchema& s) { s.indexes[1].metric = long_name; })},
      {"include count", with([&](TableSchema& s) { s.indexes[0].include.assign(kCatalogFieldMax + 1, "f"); })},
      {"check value", with([&](TableSchema& s) { s.checks[1].value = Value::text(long_name); })},
  };
  for (const auto& c : cases) {
    auto check = check_schema_storable(c.schema);
    ASSERT_FALSE(check) << c.name;
    EXPECT_EQ(check.error().kind, ErrorKind::InvalidInput) << c.name;

    CatalogFile f;
    SchemaMap m;
    insert_schema(m, clone_table_schema(c.schema));
    // The page count is taken before the save: a refused save must leave the file at its size and
    // hand out no images, so the check has to come before any page is allocated.
    const uint32_t pages = f.pool().file().page_count();
    std::vector<CatalogPageImage> out;
    auto saved = save_catalog(f.pool(), m, {}, out);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), check.error()) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_EQ(f.pool().file().page_count(), pages) << c.name;
  }
  EXPECT_TRUE(check_schema_storable(orders()));

  Statistics st = orders_stats();
  // One histogram value over the limit is enough to refuse the statistics of the whole schema.
  st.histogram["id"].push_back(long_name);
  EXPECT_FALSE(check_statistics_storable("Orders", st));
  NameMap<Statistics> stats;
  stats["Orders"] = st;
  // The text already in the blob shows that a refused section leaves nothing behind, not even its
  // magic.
  Bytes blob = "keep";
  EXPECT_FALSE(write_stat_section(blob, stats));
  EXPECT_EQ(blob, "keep");
  // The schema map is empty here, so the refusal comes from the statistics alone.
  EXPECT_FALSE(check_catalog_storable({}, stats));
  EXPECT_TRUE(check_statistics_storable("Orders", orders_stats()));
}

}  // namespace
}  // namespace zok
