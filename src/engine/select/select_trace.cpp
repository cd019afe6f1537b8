#include "engine/select/select_trace.h"

namespace zok {

SelectTrace& select_trace() {
  thread_local SelectTrace trace;
  return trace;
}

void note_road(SelectRoad road) {
  SelectTrace& t = select_trace();
  // One note per road and select is enough to tell which ran.
  if (!t.took(road)) t.roads.push_back(road);
}

}  // namespace zok
