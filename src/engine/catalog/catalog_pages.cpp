/*
 * Turns the schemas and their statistics into one byte blob, spreads it over a chain of catalog
 * pages, and reads it back. The save and the storability checks run the same write functions
 * through a BlobWriter, so their order of calls is the stored format, and the read functions must
 * follow it field by field. Saving is strict: a name, list or value that does not fit fails the
 * whole save, and the finished page images are handed to the caller, not written here. Loading is
 * lenient: page chunks are joined until the chain ends or breaks, and the parser keeps the entries
 * it could read before the first bad one.
 */
#include "engine/catalog/catalog_pages.h"

#include "storage/page.h"
#include "types/utf8.h"
#include "types/value.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

namespace zok {
namespace {

constexpr uint8_t kCatalogPageType = static_cast<uint8_t>(PageType::Catalog);
// Continuation pages come from the allocator as data pages; their image
// turns them into catalog pages.
constexpr uint8_t kContinuationAllocType = static_cast<uint8_t>(PageType::Data);
// Allocations that may hand out a page already in the chain (a damaged free
// list) before the save gives up.
constexpr int kAllocationAttempts = 3;

// These bits are stored in the index entry's flag byte, so renumbering them would change how saved
// catalogs read. A unique full-text index without included fields stores 1 | 4 = 5.
constexpr uint8_t kFlagUnique = 1 << 0;
constexpr uint8_t kFlagInclude = 1 << 1;
constexpr uint8_t kFlagFts = 1 << 2;
constexpr uint8_t kFlagVector = 1 << 3;
// The largest type byte field_type_of accepts as it is. A type numbered above Vector would be
// saved correctly but come back as Text until this bound moves.
constexpr uint8_t kMaxFieldType = static_cast<uint8_t>(FieldTypeTag::Vector);
// The same bound for check operators: read_checks turns a larger byte into Eq.
constexpr uint8_t kMaxCheckOp = static_cast<uint8_t>(CheckOp::GtEq);

// --- Writing ------------------------------------------------------------------

// Writes the blob, or with no output only checks that everything fits: the
// save and the executor's checks are the same code.
class BlobWriter {
 public:
  explicit BlobWriter(Bytes* out) : out_(out) {}

  void u8(uint8_t v) {
    if (out_) put_u8(*out_, v);
  }
  void u16(uint16_t v) {
    if (out_) put_u16(*out_, v);
  }
  void u32(uint32_t v) {
    if (out_) put_u32(*out_, v);
  }
  void u64(uint64_t v) {
    if (out_) put_u64(*out_, v);
  }
  void raw(BytesView b) {
    if (out_) out_->append(b);
  }
  // Writes a u16 length and the bytes. The size is tested before anything is put out, so a refused
  // string adds nothing itself, though fields written earlier stay in the output. The cast relies
  // on kCatalogFieldMax fitting in 16 bits. `what` only names the item in the error.
  Result<void> str16(BytesView s, std::string_view what) {
    if (s.size() > kCatalogFieldMax) {
      return make_error(ErrorKind::InvalidInput,
                        fmt::format("каталог не может сохранить {}: {} байт, допустимо не более {}",
                                    what, s.size(), kCatalogFieldMax));
    }
    u16(static_cast<uint16_t>(s.size()));
    raw(s);
    return {};
  }
  // Writes just the element count, under the same limit as a string length; the caller must then
  // write exactly that many elements, as the reader loops on this number.
  Result<void> count16(std::size_t n, std::string_view what) {
    if (n > kCatalogFieldMax) {
      return make_error(ErrorKind::InvalidInput,
                        fmt::format("каталог не может сохранить {}: {}, допустимо не более {}", what,
                                    n, kCatalogFieldMax));
    }
    u16(static_cast<uint16_t>(n));
    return {};
  }

 private:
  // Not owned. When it is null every append is skipped, but the limits in str16 and count16 are
  // still tested, which is all a check needs.
  Bytes* out_;
};

Result<void> write_index(BlobWriter& w, const IndexDef& index) {
  ZOK_TRY_VOID(w.str16(index.name, "имя индекса"));
  ZOK_TRY_VOID(w.count16(index.fields.size(), "число полей индекса"));
  for (const auto& f : index.fields) ZOK_TRY_VOID(w.str16(f, "поле индекса"));
  w.u32(index.root_page);
  uint8_t flags = 0;
  if (index.unique) flags |= kFlagUnique;
  // The flag follows from the list itself, so an index with no included fields stores neither a
  // count nor names, and read_index_current knows not to look for them.
  if (!index.include.empty()) flags |= kFlagInclude;
  if (index.fts) flags |= kFlagFts;
  if (index.vector) flags |= kFlagVector;
  w.u8(flags);
  if (flags & kFlagInclude) {
    ZOK_TRY_VOID(w.count16(index.include.size(), "число включаемых полей"));
    for (const auto& f : index.include) ZOK_TRY_VOID(w.str16(f, "включаемое поле"));
  }
  // Comes after the included fields, as in read_index_current; swapping the two optional parts on
  // one side only would misread an index that has both.
  if (flags & kFlagVector) {
    w.u32(index.dim);
    ZOK_TRY_VOID(w.str16(index.metric, "метрику индекса"));
  }
  return {};
}

Result<void> write_field(BlobWriter& w, const FieldDef& field) {
  ZOK_TRY_VOID(w.str16(field.name, "имя поля"));
  // Of the type only the tag byte is stored; read_field sets the type's second member to 0.
  w.u8(static_cast<uint8_t>(field.type.tag));
  w.u8(field.required ? 1 : 0);
  w.u8(field.unique ? 1 : 0);
  w.u8(field.references ? 1 : 0);
  if (field.references) ZOK_TRY_VOID(w.str16(*field.references, "ссылку поля"));
  return {};
}

Result<void> write_checks(BlobWriter& w, const std::vector<CheckDef>& checks) {
  // A schema without checks stores no trace of the section. read_checks therefore decides by
  // whether kCheckMagic comes next, not by a count.
  if (checks.empty()) return {};
  w.raw(kCheckMagic);
  ZOK_TRY_VOID(w.count16(checks.size(), "число проверок схемы"));
  Bytes value;
  for (const auto& c : checks) {
    ZOK_TRY_VOID(w.str16(c.field, "поле проверки"));
    w.u8(static_cast<uint8_t>(c.op));
    // Asked before encoding because encode_value_into is called here without a result to test.
    if (!value_fits_encoding(c.value)) {
      return make_error(ErrorKind::InvalidInput, "каталог не может сохранить значение проверки: оно не кодируется");
    }
    value.clear();
    encode_value_into(c.value, value);
    // The encoded value is binary, so it shares only the length limit with names. read_checks
    // reads it as plain bytes, since Reader::str16 would reject anything that is not UTF-8.
    ZOK_TRY_VOID(w.str16(value, "значение проверки"));
  }
  return {};
}

// The name, mode and three page numbers come first because both entry forms share them;
// read_schema reads that part once and then tries each form on what follows.
Result<void> write_schema(BlobWriter& w, const TableSchema& s) {
  ZOK_TRY_VOID(w.str16(s.name, "имя схемы"));
  w.u8(static_cast<uint8_t>(s.mode));
  w.u32(s.first_data_page);
  w.u32(s.last_data_page);
  w.u32(s.key_root);
  w.u8(s.key_field ? 1 : 0);
  if (s.key_field) ZOK_TRY_VOID(w.str16(*s.key_field, "ключевое поле"));
  ZOK_TRY_VOID(w.count16(s.indexes.size(), "число индексов схемы"));
  for (const auto& index : s.indexes) ZOK_TRY_VOID(write_index(w, index));
  ZOK_TRY_VOID(w.count16(s.fields.size(), "число полей схемы"));
  for (const auto& field : s.fields) ZOK_TRY_VOID(write_field(w, field));
  return write_checks(w, s.checks);
}

Result<void> write_statistics(BlobWriter& w, std::string_view name, const Statistics& st) {
  ZOK_TRY_VOID(w.str16(name, "имя схемы статистики"));
  w.u64(st.row_count);
  ZOK_TRY_VOID(w.count16(st.distinct.size(), "число полей статистики"));
  for (const auto& [field, count] : st.distinct) {
    ZOK_TRY_VOID(w.str16(field, "поле статистики"));
    w.u64(count);
  }
  ZOK_TRY_VOID(w.count16(st.histogram.size(), "число гистограмм"));
  for (const auto& [field, bounds] : st.histogram) {
    ZOK_TRY_VOID(w.str16(field, "поле гистограммы"));
    ZOK_TRY_VOID(w.count16(bounds.size(), "число границ гистограммы"));
    // Bounds are raw bytes rather than text, and read_stats takes them back without a UTF-8 check.
    for (const auto& b : bounds) ZOK_TRY_VOID(w.str16(b, "границу гистограммы"));
  }
  return {};
}

Result<void> write_stats(BlobWriter& w, const NameMap<Statistics>& statistics) {
  // Without statistics the blob simply ends after the last schema, and parse_catalog_blob then
  // leaves the statistics empty.
  if (statistics.empty()) return {};
  w.raw(kStatMagic);
  w.u16(kStatVersion);
  ZOK_TRY_VOID(w.count16(statistics.size(), "число записей статистики"));
  for (const auto& [name, st] : statistics) ZOK_TRY_VOID(write_statistics(w, name, st));
  return {};
}

Result<void> write_schemas(BlobWriter& w, const SchemaMap& schemas) {
  ZOK_TRY_VOID(w.count16(schemas.size(), "число схем"));
  // The map key is not stored: on loading, the key is rebuilt from the schema's own name, so the
  // two have to agree.
  for (const auto& [name, schema] : schemas) ZOK_TRY_VOID(write_schema(w, schema));
  return {};
}

// --- Reading --------------------------------------------------------------------

// Bounds-checked reads over the blob; a failed read leaves the position
// where it was.
class Reader {
 public:
  explicit Reader(BytesView b, std::size_t pos = 0) : b_(b), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  // The comparison keeps the subtraction from wrapping to a huge count when the reader was started
  // past the end.
  std::size_t remaining() const { return pos_ <= b_.size() ? b_.size() - pos_ : 0; }
  BytesView rest() const { return b_.substr(std::min(pos_, b_.size())); }

  bool u8(uint8_t& v) { return fixed(v, load_u8); }
  bool u16(uint16_t& v) { return fixed(v, load_u16); }
  bool u32(uint32_t& v) { return fixed(v, load_u32); }
  bool u64(uint64_t& v) { return fixed(v, load_u64); }
  bool bytes(std::size_t n, BytesView& out) {
    if (remaining() < n) return false;
    out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // u16 length and that many bytes, which must be UTF-8.
  bool str16(std::string& out) {
    // Both u16 and bytes move the position, so a good length followed by missing or non-UTF-8
    // bytes must be undone here. `out` is assigned only on success.
    const std::size_t start = pos_;
    uint16_t n = 0;
    BytesView s;
    if (!u16(n) || !bytes(n, s) || !utf8_valid(s)) {
      pos_ = start;
      return false;
    }
    out.assign(s);
    return true;
  }
  bool starts_with(std::string_view magic) const { return rest().starts_with(magic); }

 private:
  template <typename T>
  bool fixed(T& v, T (*load)(const void*)) {
    // On failure `v` keeps the value it had, so a caller that ignores the result still sees its
    // own initial value.
    if (remaining() < sizeof(T)) return false;
    v = load(b_.data() + pos_);
    pos_ += sizeof(T);
    return true;
  }

  // A view, so the blob must outlive the reader. Copying a Reader copies just this view and the
  // position, which lets read_index and read_schema try a form on a copy and drop it if it fails.
  BytesView b_;
  std::size_t pos_;
};

FieldTypeTag field_type_of(uint8_t tag) {
  // An unknown tag becomes Text instead of failing the entry, so one odd byte does not cost the
  // whole schema.
  return tag > kMaxFieldType ? FieldTypeTag::Text : static_cast<FieldTypeTag>(tag);
}

bool read_index_current(Reader& r, IndexDef& out) {
  IndexDef d;
  uint16_t count = 0;
  if (!r.str16(d.name) || !r.u16(count)) return false;
  d.fields.resize(count);
  for (auto& f : d.fields) {
    if (!r.str16(f)) return false;
  }
  uint8_t flags = 0;
  if (!r.u32(d.root_page) || !r.u8(flags)) return false;
  if (flags & kFlagInclude) {
    uint16_t n = 0;
    if (!r.u16(n)) return false;
    d.include.resize(n);
    for (auto& f : d.include) {
      if (!r.str16(f)) return false;
    }
  }
  d.unique = flags & kFlagUnique;
  d.fts = flags & kFlagFts;
  d.vector = flags & kFlagVector;
  if (d.vector && (!r.u32(d.dim) || !r.str16(d.metric))) return false;
  // Handed over only once everything has been read, so a failed attempt leaves nothing in `out`
  // for the older form to trip over.
  out = std::move(d);
  return true;
}

// The older one-field form: name, field, root_page, unique byte.
bool read_index_older(Reader& r, IndexDef& out) {
  IndexDef d;
  d.fields.resize(1);
  uint8_t unique = 0;
  if (!r.str16(d.name) || !r.str16(d.fields[0]) || !r.u32(d.root_page) || !r.u8(unique)) return false;
  d.unique = unique != 0;
  out = std::move(d);
  return true;
}

// No marker tells the two forms apart; the current one wins if it parses. For an older entry on
// field "id", the field's length 2 is taken as a count of two fields, and the letters "id" as a
// string length above 25,000 in either byte order. That read fails unless so many bytes follow,
// and the older form is tried from the same start. If both fail, `r` has not moved.
bool read_index(Reader& r, IndexDef& out) {
  Reader current = r;
  if (read_index_current(current, out)) {
    r = current;
    return true;
  }
  Reader older = r;
  if (read_index_older(older, out)) {
    r = older;
    return true;
  }
  return false;
}

bool read_field(Reader& r, FieldDef& out) {
  if (r.remaining() < 3) return false;
  FieldDef f;
  uint8_t type = 0, required = 0, unique = 0;
  if (!r.str16(f.name) || !r.u8(type) || !r.u8(required) || !r.u8(unique)) return false;
  f.type = FieldType{field_type_of(type), 0};
  f.required = required != 0;
  f.unique = unique != 0;
  // A blob that ends right after the unique byte still gives a valid field, one without a
  // reference. The byte read below cannot fail, as at least one byte remains.
  if (r.remaining() > 0) {
    uint8_t has_ref = 0;
    r.u8(has_ref);
    if (has_ref != 0) {
      std::string ref;
      if (!r.str16(ref)) return false;
      f.references = std::move(ref);
    }
  }
  out = std::move(f);
  return true;
}

bool read_checks(Reader& r, std::vector<CheckDef>& out) {
  // A missing section counts as success with no checks, and the position stays put so the next
  // entry is read from here. The 2 is the size of the count after the magic.
  if (r.remaining() < kCheckMagic.size() + 2 || !r.starts_with(kCheckMagic)) return true;
  BytesView magic;
  r.bytes(kCheckMagic.size(), magic);
  uint16_t count = 0;
  if (!r.u16(count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    CheckDef c;
    uint8_t op = 0;
    uint16_t len = 0;
    BytesView bytes;
    if (!r.str16(c.field) || !r.u8(op) || !r.u16(len) || !r.bytes(len, bytes)) return false;
    c.op = op > kMaxCheckOp ? CheckOp::Eq : static_cast<CheckOp>(op);
    auto decoded = decode_value(bytes);
    auto* value = std::get_if<DecodedValue>(&decoded);
    // The value must fill its stored length exactly; leftover bytes mean the entry is not what it
    // seems, and the whole current form is rejected.
    if (!value || value->used != len) return false;
    c.value = std::move(value->value);
    out.push_back(std::move(c));
  }
  return true;
}

// The current entry form after the fixed part: key field, indexes, fields,
// checks.
bool read_schema_current(Reader& r, TableSchema& s) {
  uint8_t has_key = 0;
  if (!r.u8(has_key)) return false;
  if (has_key != 0) {
    std::string key;
    if (!r.str16(key)) return false;
    s.key_field = std::move(key);
  }
  uint16_t indexes = 0;
  if (!r.u16(indexes)) return false;
  s.indexes.resize(indexes);
  for (auto& index : s.indexes) {
    if (!read_index(r, index)) return false;
  }
  uint16_t fields = 0;
  if (!r.u16(fields)) return false;
  s.fields.resize(fields);
  for (auto& field : s.fields) {
    if (!read_field(r, field)) return false;
  }
  // A dynamic schema never declares fields: such an entry is of the older form.
  if (s.mode != SchemaMode::Relational && !s.fields.empty()) return false;
  return read_checks(r, s.checks);
}

// The older form: a field list of names and type bytes only.
bool read_schema_older(Reader& r, TableSchema& s) {
  uint16_t fields = 0;
  if (!r.u16(fields)) return false;
  s.fields.resize(fields);
  for (auto& f : s.fields) {
    uint8_t type = 0;
    if (!r.str16(f.name) || !r.u8(type)) return false;
    f.type = FieldType{field_type_of(type), 0};
  }
  return true;
}

// Reads one entry and moves `r` past it, or gives none and leaves `r` at the entry's start.
std::optional<TableSchema> read_schema(Reader& r) {
  if (r.remaining() < 2) return std::nullopt;
  // Only peeks at the name's length, so the size of the fixed part can be tested before anything
  // is consumed.
  const std::size_t name_len = load_u16(r.rest().data());
  constexpr std::size_t kFixedAfterName = 18;  // length, mode, three pages, key flag, index count
  // For a name of 5 bytes, 5 + 18 = 23 bytes must remain. Once that holds, the mode and page reads
  // below cannot run out, which is why their results are ignored; the name can then fail only by
  // not being UTF-8.
  if (r.remaining() < name_len + kFixedAfterName) return std::nullopt;
  TableSchema base;
  uint8_t mode = 0;
  Reader fixed = r;
  if (!fixed.str16(base.name)) return std::nullopt;
  fixed.u8(mode);
  fixed.u32(base.first_data_page);
  fixed.u32(base.last_data_page);
  fixed.u32(base.key_root);
  // Any mode byte other than 0 reads as Dynamic.
  base.mode = mode == 0 ? SchemaMode::Relational : SchemaMode::Dynamic;

  // Each form fills its own copy of the fixed part, because a failed attempt leaves its schema
  // half filled.
  TableSchema current = base;
  Reader cr = fixed;
  if (read_schema_current(cr, current)) {
    r = cr;
    return current;
  }
  TableSchema older = base;
  Reader orr = fixed;
  if (read_schema_older(orr, older)) {
    r = orr;
    return older;
  }
  return std::nullopt;
}

// Fills `out` as it goes, so after a failure it may hold some entries; the caller passes a
// temporary map and keeps it only on success. A repeated name or field takes the later value.
bool read_stats(Reader& r, NameMap<Statistics>& out) {
  uint16_t entries = 0;
  if (!r.u16(entries)) return false;
  for (uint16_t i = 0; i < entries; ++i) {
    std::string name;
    Statistics st;
    uint16_t distinct = 0;
    if (!r.str16(name) || !r.u64(st.row_count) || !r.u16(distinct)) return false;
    for (uint16_t j = 0; j < distinct; ++j) {
      std::string field;
      uint64_t count = 0;
      if (!r.str16(field) || !r.u64(count)) return false;
      st.distinct.insert_or_assign(std::move(field), count);
    }
    uint16_t histograms = 0;
    if (!r.u16(histograms)) return false;
    for (uint16_t j = 0; j < histograms; ++j) {
      std::string field;
      uint16_t count = 0;
      if (!r.str16(field) || !r.u16(count)) return false;
      std::vector<Bytes> bounds(count);
      for (auto& b : bounds) {
        uint16_t len = 0;
        BytesView bytes;
        if (!r.u16(len) || !r.bytes(len, bytes)) return false;
        b.assign(bytes);
      }
      st.histogram.insert_or_assign(std::move(field), std::move(bounds));
    }
    out.insert_or_assign(std::move(name), std::move(st));
  }
  return true;
}

Result<Bytes> page_image(BufferPool& pool, uint32_t id) { return pool.read_page_image(id); }

// Where the magic of a catalog page stands (21, or 13 on older pages).
std::optional<std::size_t> catalog_magic_offset(BytesView image) {
  // The size is tested first because the type byte and both magic offsets are read straight from
  // the image.
  if (image.size() < kPageSize || load_u8(image.data()) != kCatalogPageType) return std::nullopt;
  for (std::size_t h : {kCatalogMagicOffset, kLegacyCatalogMagicOffset}) {
    if (image.substr(h, kCatalogMagic.size()) == kCatalogMagic) return h;
  }
  return std::nullopt;
}

}  // namespace

// --- Public ---------------------------------------------------------------------

Result<Bytes> serialize_schemas(const SchemaMap& schemas) {
  Bytes blob;
  BlobWriter w(&blob);
  ZOK_TRY_VOID(write_schemas(w, schemas));
  return blob;
}

// Appends to a blob that already holds the schemas. The section has to follow them directly, as
// parse_catalog_blob looks for its magic exactly where the last schema ended.
Result<void> write_stat_section(Bytes& blob, const NameMap<Statistics>& statistics) {
  // Checked first, so that a refused section leaves the blob as it was.
  BlobWriter check(nullptr);
  ZOK_TRY_VOID(write_stats(check, statistics));
  BlobWriter w(&blob);
  return write_stats(w, statistics);
}

// A dry run of what the save does for this schema, so a limit is met before the catalog is saved.
// How many schemas there are is a separate limit, tested by check_schema_count_storable.
Result<void> check_schema_storable(const TableSchema& schema) {
  BlobWriter w(nullptr);
  return write_schema(w, schema);
}

Result<void> check_schema_count_storable(std::size_t count) {
  BlobWriter w(nullptr);
  return w.count16(count, "число схем");
}

Result<void> check_statistics_storable(std::string_view schema, const Statistics& statistics) {
  BlobWriter w(nullptr);
  return write_statistics(w, schema, statistics);
}

Result<void> check_catalog_storable(const SchemaMap& schemas, const NameMap<Statistics>& statistics) {
  BlobWriter w(nullptr);
  ZOK_TRY_VOID(write_schemas(w, schemas));
  return write_stats(w, statistics);
}

Bytes build_catalog_page(uint32_t page_id, uint32_t next_page, BytesView chunk) {
  Bytes image(kPageSize, '\0');
  image[kPageTypeOffset] = static_cast<char>(kCatalogPageType);
  store_u32(image.data() + kPageIdOffset, page_id);
  store_u32(image.data() + kLinkOffset, next_page);
  std::memcpy(image.data() + kCatalogMagicOffset, kCatalogMagic.data(), kCatalogMagic.size());
  // The next page is stored twice, in the page's general link field and in the catalog header.
  // load_catalog follows this second one, found 4 bytes after the magic.
  store_u32(image.data() + kCatalogNextOffset, next_page);
  // Anything past one chunk would be dropped without an error, so the caller must cut the blob to
  // size, as save_catalog does.
  const std::size_t len = std::min(chunk.size(), kCatalogChunkSize);
  store_u32(image.data() + kCatalogLengthOffset, static_cast<uint32_t>(len));
  if (len > 0) std::memcpy(image.data() + kCatalogDataOffset, chunk.data(), len);
  return image;
}

// The first catalog page keeps its fixed number, while continuation pages are allocated anew on
// each call. `out` gets images only when all of them are built, so a failed save adds none to it.
Result<void> save_catalog(BufferPool& pool, const SchemaMap& schemas,
                          const NameMap<Statistics>& statistics,
                          std::vector<CatalogPageImage>& out) {
  ZOK_TRY(Bytes blob, serialize_schemas(schemas));
  ZOK_TRY_VOID(write_stat_section(blob, statistics));

  // Rounds up: a blob of exactly one chunk needs one page, one byte more needs two. The blob holds
  // at least the two-byte schema count, so there is always an image for the first page, even with
  // no schemas.
  const std::size_t chunks = (blob.size() + kCatalogChunkSize - 1) / kCatalogChunkSize;
  std::vector<uint32_t> ids{kFirstCatalogPage};
  ids.reserve(chunks);
  // Page 0 counts as taken because a next page of 0 marks the end of the chain; linking to it
  // would cut off the rest of the catalog.
  std::unordered_set<uint32_t> taken{0, kFirstCatalogPage};
  while (ids.size() < chunks) {
    uint32_t id = 0;
    for (int attempt = 0;; ++attempt) {
      if (attempt == kAllocationAttempts) {
        return make_error(ErrorKind::InvalidData, "распределитель страниц выдаёт страницы, уже занятые каталогом");
      }
      ZOK_TRY(id, pool.file().allocate_page(kContinuationAllocType));
      if (!taken.contains(id)) break;
    }
    taken.insert(id);
    ids.push_back(id);
  }

  std::vector<CatalogPageImage> images;
  images.reserve(chunks);
  for (std::size_t j = 0; j < chunks; ++j) {
    const uint32_t next = j + 1 < chunks ? ids[j + 1] : 0;
    // The last piece may be shorter than a chunk; its real length goes into the page header.
    const BytesView chunk = BytesView(blob).substr(j * kCatalogChunkSize, kCatalogChunkSize);
    images.emplace_back(ids[j], build_catalog_page(ids[j], next, chunk));
  }
  for (auto& image : images) out.push_back(std::move(image));
  return {};
}

Catalog parse_catalog_blob(BytesView blob) {
  Catalog catalog;
  // Too short to hold the two-byte schema count, so it reads as an empty catalog.
  if (blob.size() <= 1) return catalog;
  Reader r(blob);
  uint16_t count = 0;
  r.u16(count);
  for (uint16_t i = 0; i < count; ++i) {
    auto schema = read_schema(r);
    // Later entries cannot be found once one fails, since nothing stores an entry's total length.
    // Schemas already read are kept.
    if (!schema) break;
    // Copied out first, because the schema that owns the name is moved in the next call.
    std::string name = schema->name;
    catalog.schemas.insert_or_assign(std::move(name), std::move(*schema));
  }
  // The 4 covers the version and the entry count, two bytes each.
  if (r.remaining() >= kStatMagic.size() + 4 && r.starts_with(kStatMagic)) {
    Reader s = r;
    BytesView magic;
    uint16_t version = 0;
    s.bytes(kStatMagic.size(), magic);
    s.u16(version);
    NameMap<Statistics> statistics;
    // Statistics are taken whole or not at all; another version or a broken section leaves them
    // empty while the schemas still load.
    if (version == kStatVersion && read_stats(s, statistics)) catalog.statistics = std::move(statistics);
  }
  return catalog;
}

Result<Catalog> load_catalog(BufferPool& pool) {
  const uint32_t page_count = pool.file().page_count();
  if (page_count <= kFirstCatalogPage) return Catalog{};

  // Page 1 decides between no catalog, a catalog, and a file we cannot read.
  ZOK_TRY(Bytes first, page_image(pool, kFirstCatalogPage));
  if (!catalog_magic_offset(first)) {
    // A page without the magic is accepted only if it equals, byte for byte, a newly made empty
    // catalog page. Anything else is an error, so a damaged first page is not mistaken for a
    // database without schemas.
    if (first == serialize_page(new_slotted_page(kFirstCatalogPage, kCatalogPageType))) return Catalog{};
    return make_error(ErrorKind::InvalidData,
                      fmt::format("страница каталога {} не читается: тип {}, нет метки \"{}\"",
                                  kFirstCatalogPage, load_u8(first.data()), kCatalogMagic));
  }

  Bytes blob;
  std::unordered_set<uint32_t> visited;
  uint32_t id = kFirstCatalogPage;
  Bytes image = std::move(first);
  while (true) {
    visited.insert(id);
    const auto h = catalog_magic_offset(image);
    // The first page has already passed this test, so only a continuation page can stop here; what
    // was gathered before it is still parsed.
    if (!h) break;
    const uint32_t next = load_u32(image.data() + *h + 4);
    const std::size_t stored = load_u32(image.data() + *h + 8);
    // Caps a damaged length. The data starts at h + 12, so with either magic offset the read ends
    // at kCatalogReadEnd + 12 at the latest.
    const std::size_t len = std::min(stored, kCatalogReadEnd - *h);
    blob.append(image, *h + 12, len);
    if (next == 0 || visited.contains(next)) break;  // the end, or a cycle
    auto following = page_image(pool, next);
    if (!following) break;  // a damaged chain ends here
    id = next;
    image = std::move(*following);
  }
  // If the chain broke early the blob is cut short, and the parser returns the schemas that lie
  // whole before the cut.
  return parse_catalog_blob(blob);
}

}  // namespace zok
