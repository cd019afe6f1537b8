/*
 * Keeps vector side files from outliving the index state they describe. At commit, the
 * transaction's index log tells which fields gained vectors, and their remaining files are removed
 * or the commit is refused. At close, no log is consulted: every dirty index with a file left is
 * tried, and a remaining failure lowers the stored format version. Both rely on the dirty and
 * side_file_retired flags of each index.
 */
#include "engine/executor/side_files.h"

#include "engine/executor/index_log.h"
#include "index/vann.h"
#include "storage/data_file.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>

namespace zok {

namespace {

// An index's own path takes precedence over the one derived from the database path, schema and
// index name.
std::string side_path(const Executor& ex, std::string_view schema, const VectorIndex& index) {
  return index.path ? *index.path : vann_path(ex.db_path, schema, index.index_name);
}

// A changed index whose file may still describe it as it was.
bool stale_file_possible(const VectorIndex& index) { return index.dirty && !index.side_file_retired; }

}  // namespace

Result<void> retire_changed_side_files(Executor& ex, uint64_t txid) {
  // This scan of the flags spares the common commit, with no stale file anywhere, the walk through
  // its log.
  bool any = false;
  for (const auto& [schema, fields] : ex.vector_indexes) {
    for (const auto& [field, index] : fields) any = any || stale_file_possible(index);
  }
  if (!any) return {};
  const IndexLog* log = index_log_of(ex, txid);
  if (!log) return {};
  // A set, so a thousand vectors added to one field lead to one removal. For VectorAdd changes the
  // log's `index` holds the field name, the key used in vector_indexes.
  std::set<std::pair<std::string, std::string>> changed;  // schema, field
  for (const IndexChange& c : log->changes) {
    if (c.kind == IndexChangeKind::VectorAdd) changed.emplace(c.schema, c.index);
  }
  for (const auto& [schema, field] : changed) {
    auto fields = ex.vector_indexes.find(schema);
    if (fields == ex.vector_indexes.end()) continue;
    auto it = fields->second.find(field);
    // Skips an index that no longer exists or whose file is already gone.
    if (it == fields->second.end() || it->second.side_file_retired) continue;
    const std::string path = side_path(ex, schema, it->second);
    if (auto retired = retire_side_file(it->second, path); !retired) {
      return make_error(retired.error().kind, fmt::format("cannot remove the outdated vector index file '{}': {}",
                                                          path, retired.error().message));
    }
  }
  return {};
}

bool side_files_retired(const Executor& ex, std::string_view schema, const Row& row) {
  if (ex.vector_indexes.empty()) return true;
  auto fields = ex.vector_indexes.find(std::string(schema));
  if (fields == ex.vector_indexes.end()) return true;
  for (const auto& [field, index] : fields->second) {
    // Only fields present in the row matter: a row holding just "a" is not held back by an
    // unretired file for "b".
    if (!index.side_file_retired && row.contains(field)) return false;
  }
  return true;
}

void settle_side_files_at_close(Executor& ex) {
  bool stale = false;
  for (auto& [schema, fields] : ex.vector_indexes) {
    for (auto& [field, index] : fields) {
      // The loop goes on after a failure so that as many files as possible are removed. Unchanged
      // indexes fail the first test and keep their files.
      if (stale_file_possible(index) && !retire_side_file(index, side_path(ex, schema, index))) stale = true;
    }
  }
  if (!stale) return;
  auto pool = ex.tx_manager->lock_pool();
  // The sync follows only a successful write, and makes the mark durable before the close goes on.
  if (pool->set_format_version(kOldestFormatVersion)) (void)pool->file().sync();
}

}  // namespace zok
