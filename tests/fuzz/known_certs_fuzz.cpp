// The known-certificates file as it may be found on disk: the reader takes any text
// (a file it cannot use counts as empty), and what it takes must survive a save:
// reading the saved file gives the same pins, and saving a malformed file first moves
// it aside instead of losing it.

#include "rdp/known_certs.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace halvane;
namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

const fs::path& folder() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "halvane-fuzz-certs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = folder() / "rdp_known_certs.json";
  std::error_code ec;
  const fs::path aside = file.string() + ".corrupt";
  fs::remove(aside, ec);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto pins = rdp::load_known_certs(file);
  auto more = pins;
  more["fuzz.example:3389"] = std::string(64, 'a');
  if (rdp::save_known_certs(file, more)) {
    if (rdp::load_known_certs(file) != more) fail("a saved file reads back otherwise");
    // A file that was moved aside is the original, byte for byte; one that read as
    // pins had nothing to keep aside.
    if (fs::exists(aside)) {
      std::ifstream in(aside, std::ios::binary);
      const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (kept != std::string(reinterpret_cast<const char*>(data), size)) fail("the file moved aside is not the original");
      if (!pins.empty()) fail("a file that read as pins was moved aside");
    }
  }
  for (const auto& [key, fingerprint] : pins) {
    const auto shown = rdp::display_fingerprint(fingerprint);
    if (!fingerprint.empty() && shown.rfind("SHA256:", 0) != 0) fail("a display form without its prefix");
  }
  return 0;
}
