// Vector index side files: one file per vector index beside the database
// file, holding its graph. Not logged: the state of the index as of its
// last save.
//
// Layout (little-endian, floats IEEE-754 single, no padding):
//
//   header, 20 bytes
//     0   8  magic "ZOKVANN1"
//     8   4  dim u32: length of every stored vector (0 for an index that has
//            not fixed its dimension yet)
//     12  1  metric u8: 0 Cosine, 1 L2, 2 DotProduct (others read as Cosine)
//     13  2  m u16: M of the graph
//     15  4  count u32: number of node records
//     19  1  reserved, written 0, not read
//   then count node records in node order, each:
//     0        4      page u32 of the node's RowId
//     4        2      slot u16 of the node's RowId
//     6        2      reserved, written 0, not read
//     8        4*dim  the vector
//     8+4*dim  2      n u16: length of the neighbour list
//     10+4*dim 4*n    the neighbour list: node positions, u32 each
//   nothing after the last record.
//
// A reader trusts nothing: every count and length is checked against the
// bytes present (in 64-bit arithmetic) before anything is allocated, and a
// neighbour position must name a record of the file.
//
// Beside a database sealed with a page key the file holds those bytes as one
// sealed frame of the log's form (seal_wal_record): the stored vectors are
// the rows' data and must not lie in the clear next to sealed pages. With a
// key, a file that is not exactly one frame or does not open is damaged and
// the index is rebuilt from the rows.
//
// A side file on disk always matches the index it describes, or is absent:
// it is written whole to a temporary name, synced and renamed over the old
// one (then the directory is synced), and the first change to an index
// after its load or save removes the file (retire_side_file) before the
// change can commit. An absent file means a rebuild at open.
#pragma once

#include "index/nsw_graph.h"
#include "index/vector_index.h"
#include "storage/cipher.h"
#include "types/error.h"

#include <string>
#include <string_view>

namespace zok {

inline constexpr std::string_view kVannMagic = "ZOKVANN1";
inline constexpr std::size_t kVannHeaderSize = 20;
// page, slot and the reserved u16 before the vector.
inline constexpr std::size_t kVannRecordPrefix = 8;
inline constexpr std::string_view kVannExtension = "vann";
// The stem used when the database path has no usable file name.
inline constexpr std::string_view kVannFallbackStem = "db";

// "{stem}.{schema}.{index}.vann" in the database file's directory.
std::string vann_path(std::string_view database_path, std::string_view schema, std::string_view index_name);

// The file's bytes for a graph; fails when a dimension, M, count or list
// length does not fit its field.
Result<std::string> encode_vann(const SavedGraph& graph);
Result<SavedGraph> decode_vann(std::string_view bytes);

// Writes the whole file through a temporary name, synced and renamed over
// `path`, the directory synced; sealed as one frame with a key. On success
// the graph is marked file_synced.
Result<void> write_vann(SavedGraph& graph, const std::string& path, const PageKey* key = nullptr);
Result<SavedGraph> read_vann(const std::string& path, const PageKey* key = nullptr);

// Rebuilds the saved graph from the live one and writes it; on success the
// index remembers the path and is no longer dirty.
Result<void> save_vector_index(VectorIndex& index, const std::string& path, const PageKey* key = nullptr);
// Replaces the index's vectors and live graph by the file's; the index is
// left unchanged when the file cannot be read.
Result<void> load_vector_index(VectorIndex& index, const std::string& path, const PageKey* key = nullptr);

// Removes the index's side file (then syncs its directory) unless that was
// done since the index was last loaded or saved: called before the index
// changes. A missing file is no error; on an error the index stays marked
// as keeping its file, and the commit of the change tries again.
Result<void> retire_side_file(VectorIndex& index, const std::string& path);

}  // namespace zok
