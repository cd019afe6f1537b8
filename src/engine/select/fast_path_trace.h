// Which fast path answered the running select, per thread (selects run
// concurrently under the shared lock): tests check that a path meant to
// answer did, and a reader of a slow query sees which road it took. Each
// select clears it when it starts its fast paths.
#pragma once

#include <cstdint>
#include <optional>

namespace zok {

enum class FastPath : uint8_t {
  AggregateCacheHit,
  KeyIndexCount,      // count(*) from the key index's visible entries
  EqualityCount,      // count(*) of an equality scan
  TsRange,            // count(*) or sum(total) over ts >= v
  CategoryTsRange,    // the same under category = c
  EqualityPrefixBounds,  // max/min after an equality prefix
  OneFieldBounds,     // max/min of a one-field index
  CoveringScan,       // counts and sums from index entries
  AggregateGeneral,   // the aggregate executor read the rows
  StreamedGroupBy,
  KeyOrderScan,
};

struct FastPathTrace {
  std::optional<FastPath> answered;
};

FastPathTrace& fast_path_trace();
void note_fast_path(FastPath path);

}  // namespace zok
