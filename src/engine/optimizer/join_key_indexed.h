// Whether a joined table can be probed by key on the field a join compares:
// the test by which the select executor and EXPLAIN choose an index nested
// loop (true) or a hash join (false).
#pragma once

#include "engine/state/executor.h"

#include <string_view>

namespace zok {

// Over the catalog in effect: true when the schema has a non-full-text index
// whose one key field is `field` (a vector index counts), or `field` is the
// first field of its first index, or its key field; false for an unknown
// schema.
bool join_key_indexed(const Executor& ex, std::string_view schema, std::string_view field);

}  // namespace zok
