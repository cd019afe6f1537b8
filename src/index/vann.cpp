#include "index/vann.h"

#include "platform/file.h"
#include "types/bytes.h"
#include "types/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_set>
#include <vector>

namespace zok {
namespace {

constexpr std::size_t kDimOffset = 8;
constexpr std::size_t kMetricOffset = 12;
constexpr std::size_t kMOffset = 13;
constexpr std::size_t kCountOffset = 15;
constexpr std::size_t kFloatSize = sizeof(float);
constexpr std::size_t kListLenSize = sizeof(uint16_t);
constexpr std::size_t kPositionSize = sizeof(uint32_t);

EngineError bad_data(std::string message) { return EngineError{ErrorKind::InvalidData, std::move(message)}; }

// Splits a path the way the host's path library does on this platform:
// trailing separators do not count, "." and ".." name no file.
struct PathParts {
  bool has_parent = false;
  std::string_view parent;
  bool has_name = false;
  std::string_view name;
};

PathParts split_path(std::string_view path) {
  PathParts parts;
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  path = path.substr(0, end);
  if (path.empty() || path == "/") return parts;  // no parent, no name
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  parts.has_parent = true;
  if (slash == std::string_view::npos) {
    parts.parent = {};
  } else {
    std::size_t cut = slash;
    while (cut > 0 && path[cut - 1] == '/') --cut;
    parts.parent = cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
  }
  if (last != "." && last != "..") {
    parts.has_name = true;
    parts.name = last;
  }
  return parts;
}

// The name without its final extension; a name whose only dot leads is
// taken whole.
std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::string vann_path(std::string_view database_path, std::string_view schema, std::string_view index_name) {
  const PathParts parts = split_path(database_path);
  std::string_view stem = kVannFallbackStem;
  if (parts.has_name && utf8_valid(parts.name)) stem = file_stem(parts.name);
  const std::string file = fmt::format("{}.{}.{}.{}", stem, schema, index_name, kVannExtension);
  if (!parts.has_parent) return fmt::format("./{}", file);
  if (parts.parent.empty()) return file;
  if (parts.parent.back() == '/') return fmt::format("{}{}", parts.parent, file);
  return fmt::format("{}/{}", parts.parent, file);
}

Result<std::string> encode_vann(const SavedGraph& graph) {
  if (graph.dim > std::numeric_limits<uint32_t>::max()) return std::unexpected(bad_data("vann dim too large"));
  if (graph.m > std::numeric_limits<uint16_t>::max()) return std::unexpected(bad_data("vann m too large"));
  if (graph.nodes.size() > std::numeric_limits<uint32_t>::max() || graph.neighbours.size() != graph.nodes.size()) {
    return std::unexpected(bad_data("vann node count too large"));
  }
  std::string out;
  std::size_t total = kVannHeaderSize;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    total += kVannRecordPrefix + graph.nodes[i].vector.size() * kFloatSize + kListLenSize +
             graph.neighbours[i].size() * kPositionSize;
  }
  out.reserve(total);
  out.append(kVannMagic);
  put_u32(out, static_cast<uint32_t>(graph.dim));
  put_u8(out, static_cast<uint8_t>(graph.metric));
  put_u16(out, static_cast<uint16_t>(graph.m));
  put_u32(out, static_cast<uint32_t>(graph.nodes.size()));
  put_u8(out, 0);
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const GraphNode& node = graph.nodes[i];
    const auto& list = graph.neighbours[i];
    // A record is read back with the header's dim: a node of another length
    // would shift every later record.
    if (node.vector.size() != graph.dim) return std::unexpected(bad_data("vann vector length differs from dim"));
    if (list.size() > std::numeric_limits<uint16_t>::max()) return std::unexpected(bad_data("vann neighbour list too long"));
    put_u32(out, node.row.page);
    put_u16(out, node.row.slot);
    put_u16(out, 0);
    for (float f : node.vector) put_u32(out, std::bit_cast<uint32_t>(f));
    put_u16(out, static_cast<uint16_t>(list.size()));
    for (uint32_t p : list) put_u32(out, p);
  }
  return out;
}

Result<SavedGraph> decode_vann(std::string_view bytes) {
  if (bytes.size() < kVannHeaderSize || bytes.substr(0, kVannMagic.size()) != kVannMagic) {
    return std::unexpected(bad_data("bad vann magic"));
  }
  const char* p = bytes.data();
  const uint64_t dim = load_u32(p + kDimOffset);
  const uint8_t metric_byte = load_u8(p + kMetricOffset);
  const uint64_t m = load_u16(p + kMOffset);
  const uint64_t count = load_u32(p + kCountOffset);
  const uint64_t rest = bytes.size() - kVannHeaderSize;
  // Every record holds at least its prefix, vector and list length.
  const uint64_t min_record = kVannRecordPrefix + dim * kFloatSize + kListLenSize;
  if (count != 0 && min_record > rest / count) return std::unexpected(bad_data("vann count exceeds file size"));

  SavedGraph g;
  g.dim = dim;
  g.m = m;
  g.metric = metric_from_code(metric_byte);
  g.nodes.reserve(count);
  g.neighbours.reserve(count);
  std::size_t pos = kVannHeaderSize;
  for (uint64_t i = 0; i < count; ++i) {
    if (bytes.size() - pos < min_record) return std::unexpected(bad_data("vann record past end of file"));
    GraphNode node;
    node.row = RowId{load_u32(p + pos), load_u16(p + pos + 4)};
    pos += kVannRecordPrefix;
    node.vector.resize(dim);
    for (uint64_t d = 0; d < dim; ++d) node.vector[d] = std::bit_cast<float>(load_u32(p + pos + d * kFloatSize));
    pos += dim * kFloatSize;
    const uint64_t n = load_u16(p + pos);
    pos += kListLenSize;
    if ((bytes.size() - pos) / kPositionSize < n) return std::unexpected(bad_data("vann record past end of file"));
    std::vector<uint32_t> list(n);
    for (uint64_t k = 0; k < n; ++k) {
      list[k] = load_u32(p + pos + k * kPositionSize);
      if (list[k] >= count) return std::unexpected(bad_data("vann neighbour out of range"));
    }
    pos += n * kPositionSize;
    g.nodes.push_back(std::move(node));
    g.neighbours.push_back(std::move(list));
  }
  g.file_synced = true;
  return g;
}

Result<void> write_vann(SavedGraph& graph, const std::string& path, const PageKey* key) {
  ZOK_TRY(std::string bytes, encode_vann(graph));
  if (key != nullptr) {
    auto sealed = seal_wal_record(bytes, *key);
    if (!sealed) return std::unexpected(bad_data(sealed.error()));
    bytes = std::move(*sealed);
  }
  // Never a half-written file under the real name: a crash leaves the old
  // file or the new one.
  const std::string temporary = path + ".tmp";
  {
    ZOK_TRY(File file, File::open(temporary, OpenMode::CreateTruncate));
    ZOK_TRY_VOID(file.write_at(0, bytes.data(), bytes.size()));
    ZOK_TRY_VOID(file.sync());
    file.close();
  }
  ZOK_TRY_VOID(rename_file(temporary, path));
  ZOK_TRY_VOID(sync_directory(parent_directory(path)));
  graph.file_synced = true;
  return {};
}

Result<SavedGraph> read_vann(const std::string& path, const PageKey* key) {
  ZOK_TRY(const File file, File::open(path, OpenMode::ReadOnly));
  ZOK_TRY(const uint64_t size, file.size());
  if (size > std::numeric_limits<std::size_t>::max()) return std::unexpected(bad_data("vann file too large"));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ZOK_TRY(const std::size_t got, file.read_up_to(0, bytes.data(), bytes.size()));
  bytes.resize(got);
  if (key == nullptr) return decode_vann(bytes);
  // Exactly one frame: open_wal_frame would hand back plain bytes as they
  // are, and trailing bytes after the frame are no part of it.
  if (bytes.size() < kWalFrameHeaderSize || std::string_view(bytes).substr(0, kWalFrameMagic.size()) != kWalFrameMagic ||
      load_u32(bytes.data() + kWalFrameLengthOffset) + uint64_t{kWalFrameHeaderSize} != bytes.size()) {
    return std::unexpected(bad_data("vann file is not a sealed frame"));
  }
  auto plain = open_wal_frame(bytes, key);
  if (!plain) return std::unexpected(bad_data(plain.error()));
  return decode_vann(*plain);
}

Result<void> retire_side_file(VectorIndex& index, const std::string& path) {
  if (index.side_file_retired) return {};
  if (auto removed = remove_file(path); !removed && removed.error().kind != ErrorKind::NotFound) {
    return removed;
  }
  ZOK_TRY_VOID(sync_directory(parent_directory(path)));
  index.side_file_retired = true;
  return {};
}

Result<void> save_vector_index(VectorIndex& index, const std::string& path, const PageKey* key) {
  SavedGraph saved;
  // An index that has not fixed its dimension writes 0, so that a reload
  // still takes the dimension of its first vector.
  saved.dim = index.dim;
  saved.m = kIndexM;
  saved.metric = index.metric;
  saved.file_synced = false;
  // The live graph keeps the nodes of taken-back adds and of replaced
  // vectors (readers skip them); the file holds only what the index holds,
  // one node per row, or a reload would bring an aborted vector back.
  const NswGraph& live = index.live;
  constexpr uint32_t kDropped = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> position(live.size(), kDropped);
  std::unordered_set<RowId, RowIdHash> written;
  std::vector<uint32_t> links;
  for (std::size_t i = 0; i < live.size(); ++i) {
    const auto v = live.vector(i);
    const RowId row = live.row(i);
    const auto held = index.vectors.find(row);
    if (held == index.vectors.end() || !std::equal(v.begin(), v.end(), held->second.begin(), held->second.end()) ||
        !written.insert(row).second) {
      continue;
    }
    links.clear();
    for (uint32_t n : live.neighbours(i)) {
      if (n < position.size() && position[n] != kDropped) links.push_back(position[n]);
    }
    position[i] = static_cast<uint32_t>(saved.nodes.size());
    saved_graph_insert_linked(saved, std::vector<float>(v.begin(), v.end()), row, links);
  }
  index.saved = std::move(saved);
  ZOK_TRY_VOID(write_vann(index.saved, path, key));
  index.path = path;
  index.dirty = false;
  index.side_file_retired = false;
  return {};
}

Result<void> load_vector_index(VectorIndex& index, const std::string& path, const PageKey* key) {
  ZOK_TRY(SavedGraph g, read_vann(path, key));
  index.metric = g.metric;
  // A file without records keeps the dimension the index was created with.
  if (!g.nodes.empty()) index.dim = g.dim;
  // The live graph holds vectors of the file's dim; without records it waits
  // with dim max(dim, 1) like a new index.
  const uint64_t live_dim = g.nodes.empty() ? std::max<uint64_t>(index.dim, 1) : g.dim;
  index.live = NswGraph(live_dim, kIndexEf, kIndexM, g.metric);
  index.vectors.clear();
  for (const GraphNode& node : g.nodes) {
    index.vectors.insert_or_assign(node.row, node.vector);
    graph_insert(index.live, node.vector, node.row);
  }
  index.path = path;
  index.saved = std::move(g);
  index.dirty = false;
  index.side_file_retired = false;
  return {};
}

}  // namespace zok
