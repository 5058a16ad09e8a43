#include "core/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// Older C library headers lack the constant; kernels before 5.14 answer EINVAL.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace halvane::core {

void reserve_large(std::string& s, std::size_t n) {
  s.reserve(n);
  if (n < kLargeBuffer) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Only the pages wholly inside the storage: the allocator's bookkeeping before it,
  // and whatever follows it, are left alone.
  const auto begin = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + s.capacity()) & ~(page - 1);
  if (last <= first) return;
  void* at = reinterpret_cast<void*>(first);
  const std::size_t length = last - first;
  (void)::madvise(at, length, MADV_HUGEPAGE);
  // The pages are made present without writing to them: what the string holds (the
  // bytes before size()) stays as it was.
  (void)::madvise(at, length, MADV_POPULATE_WRITE);
}

}  // namespace halvane::core
