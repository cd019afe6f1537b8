// Heap compaction in three steps, so that a crash at any point leaves at
// most empty pages that are unlinked but not freed, never a chain that
// reaches a freed page:
//   1. plan: walk every chain and decide the pages to free and the new
//      chain ends (nothing changes);
//   2. the new last pages go into the committed catalog, which the caller
//      writes logged in its transaction and commits with the log synced
//      (a last page behind the real end is harmless: linking follows the
//      chain to its end);
//   3. finish: every predecessor's new link written durably, then the pages
//      freed.
// A failed commit in step 2 puts the old ends back and frees nothing.
#pragma once

#include "engine/state/executor.h"
#include "types/error.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zok {

struct HeapCompaction {
  struct ChainEnd {
    std::string schema;
    uint32_t old_last = 0;
    uint32_t new_last = 0;
  };
  std::vector<ChainEnd> ends;                          // schemas whose last page moves
  std::vector<std::pair<uint32_t, uint32_t>> relinks;  // page -> its new link
  std::vector<uint32_t> freed;                         // in chain order
};

// The walk of every chain of the committed catalog: a chain's first page
// stays, every other page without a slot in use goes. A page that cannot be
// read is the error, before anything changes.
Result<HeapCompaction> plan_heap_compaction(Executor& ex);
void apply_chain_ends(Executor& ex, const HeapCompaction& plan);
void restore_chain_ends(Executor& ex, const HeapCompaction& plan);
// Step 3, after the chain ends are committed. Returns the pages freed; the
// insert hint is cleared when any was.
Result<uint64_t> finish_heap_compaction(Executor& ex, const HeapCompaction& plan);

}  // namespace zok
