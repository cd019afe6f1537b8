/*
 * Keeps one trace per thread, where each note replaces the last answer.
 */
#include "engine/select/fast_path_trace.h"

namespace zok {

FastPathTrace& fast_path_trace() {
  thread_local FastPathTrace trace;
  return trace;
}

void note_fast_path(FastPath path) { fast_path_trace().answered = path; }

}  // namespace zok
