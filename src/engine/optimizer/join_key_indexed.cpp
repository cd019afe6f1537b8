#include "engine/optimizer/join_key_indexed.h"

namespace zok {

bool join_key_indexed(const Executor& ex, std::string_view schema, std::string_view field) {
  const TableSchema* found = find_schema(ex, schema);
  if (!found) return false;
  for (const IndexDef& def : found->indexes) {
    if (!def.fts && def.fields.size() == 1 && def.fields.front() == field) return true;
  }
  if (!found->indexes.empty() && !found->indexes.front().fields.empty() &&
      found->indexes.front().fields.front() == field) {
    return true;
  }
  return found->key_field && *found->key_field == field;
}

}  // namespace zok
