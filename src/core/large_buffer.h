#pragma once
// Room for a text of many MB, written once from start to end (a whole-scan reply, a
// saved file held whole).
//
// Writing hundreds of MB into fresh memory pays a page fault and a TLB miss every
// 4 KiB; on a virtual machine with shadowed page tables that costs several times the
// writing itself (600 MB: 2.6 s against 0.08 s with the pages present and huge). So a
// large reservation also asks the kernel for huge pages over it and makes its pages
// present in one call. Both are advice: a kernel that refuses either leaves a plain
// reservation, which is still correct, only slower.

#include <cstddef>
#include <string>

namespace halvane::core {

// Reservations below this size are plain: they come from the allocator's heap, whose
// pages are shared with other allocations.
inline constexpr std::size_t kLargeBuffer = std::size_t{16} << 20;

// s.reserve(n), and for n >= kLargeBuffer the advice above over the whole pages of the
// new storage. The contents and size of `s` are unchanged.
void reserve_large(std::string& s, std::size_t n);

}  // namespace halvane::core
