// What the vector index code needs of the statement executor, and nothing
// more: the executor implements this over its own state, tests over a few
// rows in memory. Keeps the index component free of the catalog, the
// transaction manager and the record layer above it.
#pragma once

#include "index/vector_index.h"
#include "storage/cipher.h"
#include "types/row_id.h"
#include "types/value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zok {

// schema name -> name of the indexed field -> index; one map shared by all
// sessions. The side file is named after the index's own name.
using VectorIndexMap = std::unordered_map<std::string, std::unordered_map<std::string, VectorIndex>>;

// One row of an index build.
using IndexBuildVisit = std::function<void(RowId, const Row&)>;

// One vector index definition of the catalog in effect.
struct VectorIndexDefinition {
  std::string schema;
  std::string name;    // the definition's name ("vec_{schema}_{field}" from CREATE INDEX)
  std::string field;   // its first field, empty when it lists none
  uint32_t dim = 0;    // 0: the first vector fixes it
  std::string metric;  // as written in the definition
};

class VectorIndexContext {
 public:
  virtual ~VectorIndexContext() = default;

  // The database path as given at open.
  virtual const std::string& database_path() const = 0;
  // Every vector index definition of every schema of the catalog in effect
  // (the staged one while a session transaction has one), in definition
  // order within a schema.
  virtual std::vector<VectorIndexDefinition> vector_index_definitions() const = 0;
  // Hands every row an index build over the schema sees to `visit`, each
  // RowId once, decoded with its out-of-line values read back (rows that
  // cannot be read are skipped): the same rows a B-tree build indexes.
  // False, with nothing visited, when the catalog has no such schema.
  virtual bool for_each_index_build_row(std::string_view schema, const IndexBuildVisit& visit) = 0;
  virtual VectorIndexMap& vector_indexes() = 0;
  // The database's page key: side files are sealed with it. Null for a
  // plain database.
  virtual const PageKey* page_key() const { return nullptr; }
};

}  // namespace zok
