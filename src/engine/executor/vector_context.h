// The vector index code's view of the executor: the catalog in effect, the
// rows an index build sees (the same walk B-tree builds use) and the shared
// vector_indexes map.
#pragma once

#include "engine/state/executor.h"
#include "index/vector_context.h"

namespace zok {

class ExecutorVectorContext final : public VectorIndexContext {
 public:
  explicit ExecutorVectorContext(Executor& ex) : ex_(ex) {}

  const std::string& database_path() const override { return ex_.db_path; }
  std::vector<VectorIndexDefinition> vector_index_definitions() const override;
  bool for_each_index_build_row(std::string_view schema, const IndexBuildVisit& visit) override;
  VectorIndexMap& vector_indexes() override { return ex_.vector_indexes; }
  const PageKey* page_key() const override;
  // Index builds run over this context (each a walk of the rows).
  std::size_t builds() const { return builds_; }

 private:
  Executor& ex_;
  std::size_t builds_ = 0;
};

}  // namespace zok
