// The direct operations that spare a host from writing ZEQ.
#include "engine/database/database.h"
#include "ffi/edge.h"
#include "ffi/json_forms.h"
#include "zok_engine.h"

#include <algorithm>
#include <vector>

using namespace zok;

extern "C" {

ZOK_API char* zok_schema_info(ZokDatabase* db) {
  if (!db) return error_json(kNullPointer);
  return at_edge([&] {
    std::vector<TableSchema> schemas;
    {
      auto executor = db->shared->executor_lock.lock();
      for (const auto& [name, schema] : (*executor)->committed_catalog) schemas.push_back(schema);
    }
    // The catalog map has no order of its own; by name, so that a host sees
    // the same text for the same catalog.
    std::sort(schemas.begin(), schemas.end(),
              [](const TableSchema& a, const TableSchema& b) { return a.name < b.name; });
    return json_to_c_string(schemas_to_json(schemas));
  });
}

}  // extern "C"
