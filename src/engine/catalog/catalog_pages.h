// Catalog pages: the whole Catalog as one byte string (the catalog blob),
// cut into chunks on a chain of catalog pages that starts at page 1.
//
// Blob (integers little-endian; str16 = u16 byte length + UTF-8 bytes; every
// count a u16):
//   u16 schema count, then per schema (in map order):
//     str16 name, u8 mode (0 relational, 1 dynamic),
//     u32 first_data_page, u32 last_data_page, u32 key_root,
//     u8 has key field, [str16 key_field],
//     u16 index count, per index:
//       str16 name, u16 field count, str16 per field, u32 root_page,
//       u8 flags (bit 0 unique, bit 1 include list follows, bit 2 fts,
//                 bit 3 vector; bits 4..7 zero),
//       [u16 include count, str16 per include]  when bit 1,
//       [u32 dim, str16 metric]                 when bit 3,
//     u16 field count, per field:
//       str16 name, u8 type tag (0..5; a vector's dimension is not stored),
//       u8 required, u8 unique, u8 has reference, [str16 references],
//     only when the schema has checks:
//       "CHK1", u16 count, per check: str16 field, u8 op (0..5),
//       u16 value length, the value's binary encoding.
//   only when there are statistics:
//     "STAT", u16 version 1, u16 entry count, per entry:
//       str16 schema name, u64 row_count,
//       u16 distinct count, per distinct: str16 field, u64 count,
//       u16 histogram count, per histogram: str16 field, u16 bound count,
//         per bound: u16 length, the key bytes.
// Nothing longer than 65535 bytes or elements fits a u16 field: the writer
// refuses such a catalog with an error rather than cut it, and the executor
// calls the same checks when a schema, an index or statistics are defined.
//
// Catalog page (4096 bytes):
//   0 u8 type 2 | 1 u16 0 | 3 u16 0 | 5 u32 page id | 9 u32 next page (0 last)
//   13 u64 LSN, 0 in the image | 21 "CTLG" | 25 u32 next page again
//   29 u32 chunk length | 33 chunk, at most 4035 bytes | zeros to 4096
//   (4068..4096 stay free for the page seal).
// Older pages (13-byte header) carry "CTLG" at 13, the next id at 17, the
// length at 21 and up to 4043 bytes from 25; they are read, never written.
//
// Reading tolerates damage past page 1 (the chain, an entry or the
// statistics end where they stop making sense, keeping what came before)
// and follows no page twice. Page 1 itself must be a catalog page or the
// exact empty page a new database starts with: anything else (a page that
// fails to read or authenticate, a page of other bytes) is an error, so a
// database opened with the wrong key never looks empty.
#pragma once

#include "buffer/pool.h"
#include "engine/catalog/model.h"
#include "types/bytes.h"
#include "types/error.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace zok {

inline constexpr uint32_t kFirstCatalogPage = 1;
inline constexpr std::string_view kCatalogMagic = "CTLG";
inline constexpr std::string_view kCheckMagic = "CHK1";
inline constexpr std::string_view kStatMagic = "STAT";
inline constexpr uint16_t kStatVersion = 1;
// Longest string and largest count a u16 field holds.
inline constexpr std::size_t kCatalogFieldMax = 0xFFFF;

// Current page layout.
inline constexpr std::size_t kCatalogMagicOffset = 21;
inline constexpr std::size_t kCatalogNextOffset = 25;
inline constexpr std::size_t kCatalogLengthOffset = 29;
inline constexpr std::size_t kCatalogDataOffset = 33;
inline constexpr std::size_t kCatalogChunkSize = 4035;  // up to the page seal
static_assert(kCatalogDataOffset + kCatalogChunkSize == kPageUsableEnd);
// Older pages: the magic at 13, the rest shifted by the same 8 bytes.
inline constexpr std::size_t kLegacyCatalogMagicOffset = 13;
// Next id at magic + 4, length at magic + 8, data from magic + 12, at most
// up to this end.
inline constexpr std::size_t kCatalogReadEnd = 4056;

// One page image to write: (page id, 4096 bytes).
using CatalogPageImage = std::pair<uint32_t, Bytes>;

// The schema count and every schema entry.
Result<Bytes> serialize_schemas(const SchemaMap& schemas);
// Appends the statistics section; nothing when there are no statistics.
Result<void> write_stat_section(Bytes& blob, const NameMap<Statistics>& statistics);

// The checks the writer applies, for the executor to run before it commits
// a definition: every name, list, value and bound fits its u16 field.
Result<void> check_schema_storable(const TableSchema& schema);
// A catalog of `count` schemas fits the u16 schema count.
Result<void> check_schema_count_storable(std::size_t count);
Result<void> check_statistics_storable(std::string_view schema, const Statistics& statistics);
// Both of the above for every entry, and the schema and statistics counts.
Result<void> check_catalog_storable(const SchemaMap& schemas,
                                    const NameMap<Statistics>& statistics);

// The page image of one chunk of the chain.
Bytes build_catalog_page(uint32_t page_id, uint32_t next_page, BytesView chunk);

// Appends to `out` one image per 4035-byte chunk of the blob, in chunk
// order: the first on page 1, the others on newly allocated pages. On error
// (a catalog that does not fit the format, a failed allocation) nothing is
// appended. The caller holds the pool mutex and writes the images.
Result<void> save_catalog(BufferPool& pool, const SchemaMap& schemas,
                          const NameMap<Statistics>& statistics,
                          std::vector<CatalogPageImage>& out);

// The catalog of a blob, with the older entry forms and the tolerance rules.
Catalog parse_catalog_blob(BytesView blob);

// The catalog from the chain at page 1. An empty catalog for a file of
// fewer than two pages or an untouched page 1; an error when page 1 cannot
// be read or is neither a catalog page nor that untouched page. The caller
// holds the pool mutex.
Result<Catalog> load_catalog(BufferPool& pool);

}  // namespace zok
