/*
 * Serves large requests from aligned_alloc and small ones from operator new; free_large repeats
 * the size test to pick the matching release, so it needs the original byte count.
 */
#include "platform/large_alloc.h"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zok {
namespace {

std::size_t rounded_to_block(std::size_t bytes) {
  return (bytes + kLargeBlockBytes - 1) / kLargeBlockBytes * kLargeBlockBytes;
}

}  // namespace

void* allocate_large(std::size_t bytes) {
  if (bytes < kLargeBlockBytes) return ::operator new(bytes == 0 ? 1 : bytes);
  const std::size_t size = rounded_to_block(bytes);
  // Close to the top of size_t the rounding wraps round to a small number, which this comparison
  // catches.
  if (size < bytes) throw std::bad_alloc();
  void* p = std::aligned_alloc(kLargeBlockBytes, size);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only advice: without huge pages the block works as well, only slower.
  (void)madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

void free_large(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kLargeBlockBytes) {
    ::operator delete(p);
    return;
  }
  std::free(p);
}

}  // namespace zok
