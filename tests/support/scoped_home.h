/*
 * The constructor makes a temporary folder, saves two environment variables and redirects them
 * into it; the destructor puts them back, undoing use_data_home too, and deletes the folder.
 */
#pragma once
// A fresh HOME and XDG_DATA_HOME for one test, removed afterwards, so nothing touches
// the real home.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvane::testing {

class ScopedHome {
 public:
  ScopedHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvane-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    home = root / "home";
    data_home = root / "data";
    // Only home is created; data_home does not exist yet at this point.
    std::filesystem::create_directories(home);
    // Both saves must precede the setenv calls, or the destructor would restore the temporary
    // paths.
    save("HOME");
    save("XDG_DATA_HOME");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  }
  ~ScopedHome() {
    restore("HOME", old_home_);
    restore("XDG_DATA_HOME", old_xdg_);
    // With an error code, a failed removal does not throw from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  // Points XDG_DATA_HOME somewhere else: another account's data-protection key.
  void use_data_home(const std::filesystem::path& dir) { ::setenv("XDG_DATA_HOME", dir.c_str(), 1); }

  std::filesystem::path root, home, data_home;

 private:
  void save(const char* name) {
    // Null means unset and is kept as nullopt, so restore removes the variable instead of leaving
    // it empty.
    const char* v = ::getenv(name);
    (std::string_view(name) == "HOME" ? old_home_ : old_xdg_) =
        v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> old_home_, old_xdg_;
};

}  // namespace halvane::testing
