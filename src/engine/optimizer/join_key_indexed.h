// Whether a joined table can be probed by the value of the field a join
// compares: the test by which the select executor and EXPLAIN choose an
// index nested loop (true) or a hash join (false), so EXPLAIN shows the
// method that runs.
//
// A probe needs a tree whose keys are encode_key of that one field: the
// first one-field B-tree index on it (neither full-text, whose keys are
// terms, nor vector), or the key index when it is such an index. The first
// field of a composite or full-text first index does not qualify: its keys
// are composite keys or terms, and a probe by the plain value finds nothing.
#pragma once

#include "engine/state/executor.h"

#include <string_view>

namespace zok {

// Over the catalog in effect: the registered tree of that definition; null
// for an unknown schema, when no definition qualifies, or when its tree is
// not registered (then the hash join answers).
const IndexTree* join_probe_tree(const Executor& ex, std::string_view schema, std::string_view field);

// Whether such a definition exists (EXPLAIN reads definitions only).
bool join_key_indexed(const Executor& ex, std::string_view schema, std::string_view field);

}  // namespace zok
