// BACKUP: a consistent copy of the database file at a path of the caller's.
//
// Refused while any transaction is open: the checkpoint writes the pages of
// open transactions, and the copy has no log to undo them, so they would
// read as committed there. Refused also, before anything changes, for a
// destination that is this database's file, its log or one of its vector
// side files under any spelling (compared as canonical paths), or whose own
// log or side file names would be one of them or the destination itself:
// the stale-file deletion below would remove a live file.
//
// The copy goes to a temporary file beside the destination and is synced;
// then the destination's stale log and side files (a database opened there
// would replay or load them as its own) are deleted, the copy is renamed
// over the destination and the directory is synced. A failure at any step
// leaves the destination as it was and no temporary file behind.
#include "engine/executor/maintenance.h"

#include "index/vann.h"
#include "platform/file.h"
#include "wal/reader.h"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

namespace zok {

namespace {

constexpr std::string_view kBackupTempSuffix = ".zok-backup-tmp";

// The canonical form of a path that may not exist yet: of the path itself
// when it exists, else of its directory joined with its name.
Result<std::string> canonical(const std::string& path) {
  if (file_exists(path)) return full_path(path);
  const std::filesystem::path p(path);
  ZOK_TRY(std::string dir, full_path(parent_directory(path)));
  return (std::filesystem::path(dir) / p.filename()).string();
}

// Every vector side file a database at `db` keeps for the vector indexes of
// `catalog`.
std::vector<std::string> side_files(const SchemaMap& catalog, const std::string& db) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : catalog) {
    for (const IndexDef& def : schema.indexes) {
      if (def.vector) out.push_back(vann_path(db, name, def.name));
    }
  }
  return out;
}

Result<std::vector<std::string>> live_files(const Executor& ex) {
  std::vector<std::string> out;
  ZOK_TRY(std::string db, canonical(ex.db_path));
  out.push_back(db);
  ZOK_TRY(std::string wal, canonical(wal_path_for_database(ex.db_path)));
  out.push_back(wal);
  for (const std::string& side : side_files(ex.committed_catalog, ex.db_path)) {
    ZOK_TRY(std::string full, canonical(side));
    out.push_back(std::move(full));
  }
  return out;
}

bool names_one_of(const std::string& path, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (n == path) return true;
  }
  return false;
}

Result<void> refuse_live_destination(const Executor& ex, const std::string& given, const std::string& dest,
                                     const std::vector<std::string>& stale) {
  ZOK_TRY(const std::vector<std::string> live, live_files(ex));
  const auto live_message = [&] {
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("backup: путь '{}' указывает на файл этой базы данных, её журнал или файл "
                                  "векторного индекса",
                                  given));
  };
  if (names_one_of(dest, live)) return live_message();
  if (wal_path_for_database(dest) == dest) {
    return make_error(ErrorKind::InvalidInput, fmt::format("backup: путь '{}' является именем журнала", given));
  }
  for (const std::string& s : stale) {
    if (names_one_of(s, live)) return live_message();
  }
  return {};
}

Result<void> remove_stale(const std::string& path) {
  auto removed = remove_file(path);
  if (removed || removed.error().kind == ErrorKind::NotFound) return {};
  return make_error(removed.error().kind,
                    fmt::format("backup: не удалось удалить устаревший файл '{}': {}", path, removed.error().message));
}

Result<void> copy_synced(const std::string& from, const std::string& to) {
  ZOK_TRY_VOID(copy_file(from, to));
  ZOK_TRY(File copy, File::open(to, OpenMode::ReadWrite));
  return copy.sync();
}

}  // namespace

std::string backup_temp_path(const std::string& destination) {
  return destination + std::string(kBackupTempSuffix);
}

Result<void> backup(Executor& ex, std::string destination) {
  if (ex.tx_manager->has_other_active(0)) {
    return make_error(ErrorKind::InvalidInput, "backup: нельзя при открытой транзакции (сначала commit или abort)");
  }
  ZOK_TRY(const std::string dest, canonical(destination));
  std::vector<std::string> stale{wal_path_for_database(dest)};
  for (std::string& side : side_files(ex.committed_catalog, dest)) stale.push_back(std::move(side));
  ZOK_TRY_VOID(refuse_live_destination(ex, destination, dest, stale));

  ZOK_TRY_VOID(checkpoint(ex));
  const std::string temp = backup_temp_path(dest);
  const auto fail = [&](EngineError error) -> Result<void> {
    (void)remove_file(temp);
    return std::unexpected(std::move(error));
  };
  if (auto copied = copy_synced(ex.db_path, temp); !copied) return fail(std::move(copied).error());
  for (const std::string& s : stale) {
    if (auto removed = remove_stale(s); !removed) return fail(std::move(removed).error());
  }
  if (auto renamed = rename_file(temp, dest); !renamed) return fail(std::move(renamed).error());
  return sync_directory(parent_directory(dest));
}

}  // namespace zok
