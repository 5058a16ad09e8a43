#pragma once
// The process's peak resident memory, for tests that bound what a hostile input can make
// the code hold: reset the peak to the present use, run, read how far it rose. The peak
// is the kernel's (VmHWM), so every allocation counts, also inside libraries.

#include <cstdint>
#include <fstream>
#include <string>

namespace halvane::testing {

// Sets the peak to the resident memory of now (Linux: "5" to /proc/self/clear_refs).
// False when the kernel refuses.
inline bool reset_peak_memory() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); 0 when not found.
inline std::uint64_t status_kib(const std::string& field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// How far the peak rose over the resident memory at the reset, in MiB.
class PeakMemoryGrowth {
 public:
  PeakMemoryGrowth() : ok_(reset_peak_memory()), start_kib_(status_kib("VmRSS")) {}
  bool ok() const { return ok_; }
  std::uint64_t mib() const {
    const std::uint64_t peak = status_kib("VmHWM");
    return peak > start_kib_ ? (peak - start_kib_) / 1024 : 0;
  }

 private:
  bool ok_;
  std::uint64_t start_kib_;
};

}  // namespace halvane::testing
