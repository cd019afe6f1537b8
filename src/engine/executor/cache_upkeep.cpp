#include "engine/executor/cache_upkeep.h"

#include "engine/executor/index_log.h"

#include <string>

namespace zok {

void invalidate_after_write(Executor& ex, std::string_view schema, uint64_t rows) {
  invalidate_aggregate_cache(ex, schema);
  invalidate_select_cache(ex, schema);
  count_plan_write(ex, schema, rows);
  if (!ex.session.current_tx) {
    if (auto it = ex.stats.find(schema); it != ex.stats.end()) {
      it->second.histogram.clear();
      return;
    }
  }
  // Inside a session transaction the mark is the transaction's own: its
  // COMMIT consumes it, its ABORT drops it, and nobody else's does.
  if (ex.session.current_tx) {
    ensure_index_log(ex, *ex.session.current_tx).touched_schemas.emplace(schema);
    return;
  }
  ex.touched_schemas.emplace(schema);
}

}  // namespace zok
