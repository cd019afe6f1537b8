// Memory for large arrays that are read at random (the vector index keeps
// every vector and link list in a few such arrays). Blocks of at least
// kLargeBlockBytes are aligned to it and asked to be backed by huge pages, so
// a walk over them does not pay a page-table walk per vector it touches.
#pragma once

#include <cstddef>
#include <new>

namespace zok {

// One huge page on x86-64 Linux; smaller requests use the ordinary heap.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{2} << 20;

// Never null: failure throws std::bad_alloc as operator new does.
void* allocate_large(std::size_t bytes);
// `bytes` is the size given to allocate_large.
void free_large(void* p, std::size_t bytes) noexcept;

// A std::allocator that routes large blocks through allocate_large.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_large(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_large(p, n * sizeof(T)); }

  template <typename U>
  friend bool operator==(const LargeAllocator&, const LargeAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace zok
