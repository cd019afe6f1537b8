#include "engine/executor/cache_upkeep.h"

#include <string>

namespace zok {

void invalidate_after_write(Executor& ex, std::string_view schema) {
  invalidate_aggregate_cache(ex, schema);
  invalidate_select_cache(ex, schema);
  if (!ex.session.current_tx) {
    if (auto it = ex.stats.find(schema); it != ex.stats.end()) {
      it->second.histogram.clear();
      return;
    }
  }
  ex.touched_schemas.emplace(schema);
}

}  // namespace zok
