// What every export does at its edge: nothing thrown inside reaches the
// host. A failure that escapes the engine is a broken invariant or exhausted
// memory, and ends the process.
#pragma once

#include "types/fatal.h"

#include <new>
#include <string_view>

namespace zok {

inline constexpr std::string_view kNullPointer = "null pointer";

template <typename Fn>
auto at_edge(Fn&& fn) noexcept -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    fatal("out of memory");
  } catch (...) {
    fatal("unexpected failure at the C interface");
  }
}

}  // namespace zok
