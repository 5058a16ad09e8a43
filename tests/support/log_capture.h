#pragma once
// A log sink that keeps every line, for tests that look at what was logged. Safe to
// write from any thread; read `lines` directly only once the writers are done.

#include "core/log.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::testing {

struct LogLines : log::Sink {
  std::mutex m;
  std::vector<std::string> lines;

  void write_line(const std::string& line) override {
    std::lock_guard g(m);
    lines.push_back(line);
  }
  std::vector<std::string> all() {
    std::lock_guard g(m);
    return lines;
  }
  std::vector<std::string> matching(std::string_view needle) {
    std::lock_guard g(m);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  bool has(std::string_view needle) { return !matching(needle).empty(); }
};

}  // namespace halvane::testing
