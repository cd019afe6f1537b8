// Which road answered a select, for tests and for reading a slow query: the
// stages note the road they took and how often an Exists sub-select ran.
// Per thread, since selects run concurrently under the shared lock; each
// select clears it when it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zok {

enum class SelectRoad : uint8_t { KeyOnly, IndexOnly, RecordPath, IndexLoop, HashJoin, CteRows, VectorSearch };

enum class SelectShape;  // select_paths.h

struct SelectTrace {
  std::vector<SelectRoad> roads;  // in the order taken, repeats kept
  uint64_t exists_runs = 0;       // sub-selects actually run (not memo hits)
  std::vector<std::string> join_order;  // the joined tables in the order joined
  // The stage that shaped the general path's rows; none when a fast path,
  // the key-only answer or an error before the rows answered.
  std::optional<SelectShape> shape;

  bool took(SelectRoad road) const {
    for (SelectRoad r : roads) {
      if (r == road) return true;
    }
    return false;
  }
};

SelectTrace& select_trace();
void note_road(SelectRoad road);

}  // namespace zok
