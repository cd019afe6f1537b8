// An Executor over a fresh database file in a temporary directory, and small
// helpers to run scripts on it and read their answers.
#pragma once

#include "engine/executor/script.h"
#include "engine/state/executor.h"
#include "support/temp_dir.h"
#include "tx/open.h"
#include "wal/reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zok::test {

inline std::unique_ptr<Executor> open_test_executor(const std::string& path) {
  auto manager = open_transaction_manager(path, wal_path_for_database(path), 64, std::nullopt);
  EXPECT_TRUE(manager.has_value()) << (manager ? "" : manager.error().message);
  if (!manager) return nullptr;
  return std::make_unique<Executor>(std::move(*manager), path, Catalog{});
}

// Opens a session transaction as BEGIN does: its id, an empty record of
// definitions and a copy of the committed catalog.
inline void begin_session_tx(Executor& ex) {
  auto id = ex.tx_manager->begin_transaction();
  ASSERT_TRUE(id.has_value());
  ex.session.current_tx = *id;
  ex.session.ddl_log = DdlLog{};
  ex.session.staged_catalog = ex.committed_catalog;
}

// A result in a compact text, so tables of cases can compare whole answers:
// Affected 1, Ok "a", Error "…", Empty, Rows [cols] n.
inline std::string describe(const StatementResult& r) {
  struct V {
    std::string operator()(const StatementResult::Rows& rows) const {
      std::string cols;
      for (const auto& c : rows.columns) cols += (cols.empty() ? "" : ",") + c;
      return "Rows [" + cols + "] " + std::to_string(rows.rows.size());
    }
    std::string operator()(const StatementResult::Affected& a) const {
      return "Affected " + std::to_string(a.count);
    }
    std::string operator()(const StatementResult::Ok& ok) const { return "Ok \"" + ok.message + "\""; }
    std::string operator()(const StatementResult::Empty&) const { return "Empty"; }
    std::string operator()(const StatementResult::Error& e) const { return "Error \"" + e.message + "\""; }
  };
  return std::visit(V{}, r.v);
}

inline std::vector<std::string> describe_all(const std::vector<StatementResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(describe(r));
  return out;
}

struct ExecutorTest : ::testing::Test {
  TempDir dir;
  std::string path = dir.file("db.zok");
  std::unique_ptr<Executor> ex = open_test_executor(path);

  std::vector<std::string> run(std::string_view script) { return describe_all(run_script(*ex, script)); }
};

}  // namespace zok::test
