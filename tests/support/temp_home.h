#pragma once
// A fresh HOME (and XDG folders) per test, removed afterwards, so no test touches the
// real user's files. Every test runs in its own process under ctest, so changing the
// environment here is safe.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace halvane::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvane-test-XXXXXX").string();
    char* d = mkdtemp(tmpl.data());
    if (!d) std::abort();
    root_ = d;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    std::filesystem::create_directories(root_ / "run");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / ".tidewell"; }

 private:
  std::filesystem::path root_;
};

// What could be read of `p`; empty when it cannot be opened. A read error ends the
// text where it happened rather than throwing: a /proc file of a process that ends
// while it is read fails with ESRCH, and callers read those from destructors.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  char buf[4096];
  try {
    while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<std::size_t>(in.gcount()));
  } catch (const std::ios_base::failure&) {
  }
  return out;
}

inline void write_file(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

}  // namespace halvane::testing
