#pragma once
// Counts every C++ allocation of the process: the replaced global operators new and
// delete. Include it in exactly one file of a benchmark executable.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace halvane::bench {

inline std::atomic<std::size_t> g_allocated{0};
inline std::atomic<std::size_t> g_allocations{0};

// Bytes asked for so far (never lowered by a free).
inline std::size_t allocated_bytes() { return g_allocated.load(); }

// Bytes allocated while `f` runs.
template <class F>
std::size_t allocated_by(F&& f) {
  const std::size_t before = allocated_bytes();
  f();
  return allocated_bytes() - before;
}

inline void* counted(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

inline void* counted_aligned(std::size_t n, std::align_val_t a) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

}  // namespace halvane::bench

void* operator new(std::size_t n) { return halvane::bench::counted(n); }
void* operator new[](std::size_t n) { return halvane::bench::counted(n); }
void* operator new(std::size_t n, std::align_val_t a) { return halvane::bench::counted_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return halvane::bench::counted_aligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
