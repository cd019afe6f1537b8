// What the vector index code needs of the statement executor, and nothing
// more: the executor implements this over its own state, tests over a few
// rows in memory. Keeps the index component free of the catalog, the
// transaction manager and the record layer above it.
#pragma once

#include "index/vector_index.h"
#include "types/row_id.h"
#include "types/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zok {

// schema name -> name of the indexed field -> index; one map shared by all
// sessions. The side file is named after the index's own name.
using VectorIndexMap = std::unordered_map<std::string, std::unordered_map<std::string, VectorIndex>>;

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
  // The id every read of a build is made for: the session's open
  // transaction, else the transaction layer's reader outside any
  // transaction (reader_id() of the executor).
  virtual uint64_t reader_id() const = 0;
  // first_data_page of the schema in the catalog in effect (the staged one
  // while a session transaction has staged changes); none when absent.
  virtual std::optional<uint32_t> schema_first_data_page(std::string_view schema) const = 0;
  // Every vector index definition of every schema of that catalog, in
  // definition order within a schema.
  virtual std::vector<VectorIndexDefinition> vector_index_definitions() const = 0;
  // The RowIds of the schema's heap chain whose version the reader sees.
  virtual std::vector<RowId> heap_row_ids(uint32_t first_page, uint64_t reader) = 0;
  // The version at `row` visible to the reader, decoded as a Document with
  // its out-of-line values read back; none when unreadable, invisible or not
  // a document (such rows are skipped).
  virtual std::optional<Row> read_row(uint64_t reader, RowId row) = 0;
  virtual VectorIndexMap& vector_indexes() = 0;
};

}  // namespace zok
