// An Executor over a fresh database file of a BenchDir, as the open makes
// one (page 1 reserved for the catalog), and a check that a script ran.
#pragma once

#include "bench_dir.h"
#include "engine/catalog/catalog_pages.h"
#include "engine/state/executor.h"
#include "tx/open.h"
#include "wal/reader.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace zok {

inline std::unique_ptr<Executor> open_bench_executor(const BenchDir& dir, std::size_t pool_frames) {
  const std::string path = dir.path + "/db.zok";
  auto tm = open_transaction_manager(path, wal_path_for_database(path), pool_frames, std::nullopt);
  if (!tm) std::abort();
  {
    auto pool = (*tm)->lock_pool();
    if (!reserve_first_catalog_page(*pool)) std::abort();
  }
  return std::make_unique<Executor>(std::move(*tm), path, Catalog{});
}

inline void expect_ok(const std::vector<StatementResult>& results) {
  for (const StatementResult& r : results) {
    if (std::holds_alternative<StatementResult::Error>(r.v)) {
      fmt::print(stderr, "{}\n", format_statement_result(r));
      std::abort();
    }
  }
}

}  // namespace zok
