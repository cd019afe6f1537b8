// An Executor over a fresh database in a temp dir, for executor tests.
#pragma once

#include "engine/state/executor.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zok::test {

struct TempExecutor {
  TempDir dir;
  std::unique_ptr<Executor> ex;

  explicit TempExecutor(Catalog catalog = {}) {
    const std::string path = dir.file("db.zok");
    auto manager = TransactionManager::create_for_tests(path, std::nullopt);
    if (!manager) {
      ADD_FAILURE() << manager.error().message;
      return;
    }
    ex = std::make_unique<Executor>(std::move(*manager), path, std::move(catalog));
  }
};

}  // namespace zok::test
