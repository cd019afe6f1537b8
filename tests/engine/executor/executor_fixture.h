// A fixture over ExecutorDb, and a compact text of results so that tables of
// cases compare whole answers.
#pragma once

#include "engine/executor/session_util.h"
#include "support/executor_db.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zok::test {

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
  ExecutorDb db;
  Executor* ex = &db.ex();

  std::vector<std::string> run(std::string_view script) { return describe_all(run_script(*ex, script)); }
};

}  // namespace zok::test
