// The bound of a walk over a tree's pages that a sound tree never meets
// twice: a descent from the root, or the leaf chain. Such a walk visits
// distinct pages, so it can take no more steps than the file has pages (or
// the tree has nodes); the limit is that count, never a fixed depth, so a
// sound tree of any shape is walked to its end.
//
// Within the limit a cycle is found early and without memory (Brent): the
// page met at each power-of-two step is kept, and meeting it again means
// the links loop. A walk entering a loop of L pages after S steps stops
// within S + 2L steps instead of running to the limit. The walk must be a
// function of the page alone (the links of unchanging pages, one key for a
// descent), which every caller's is.
#pragma once

#include <cstdint>

namespace zok {

class WalkGuard {
 public:
  explicit WalkGuard(uint64_t limit) : limit_(limit) {}

  // True when the walk may visit page `id` next; false when the walk has
  // taken `limit` steps or `id` comes round again. Either way, in a walk
  // over distinct pages, the links form a cycle.
  bool enter(uint32_t id) {
    if (steps_ >= limit_ || (steps_ > 0 && id == kept_)) return false;
    ++steps_;
    if (++since_kept_ == span_) {
      kept_ = id;
      span_ *= 2;
      since_kept_ = 0;
    }
    return true;
  }

  uint64_t steps() const { return steps_; }

 private:
  uint64_t limit_;
  uint64_t steps_ = 0;
  uint32_t kept_ = 0;
  uint64_t span_ = 1;
  uint64_t since_kept_ = 0;
};

}  // namespace zok
