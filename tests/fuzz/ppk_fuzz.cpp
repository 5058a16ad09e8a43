// The PuTTY key-file reader on its own: header, line counts, base64 and hex, the key
// derivation's parameters and the MAC, then the conversion to an OpenSSH key with no
// passphrase and with a fixed one. A file that converts must give an OpenSSH key that
// loads to the public key the file itself states.

#include "keys/ppk.h"
#include "keys/private_key.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using namespace halvane;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check_conversion(std::string_view text, const keys::PpkFile& file, std::string_view passphrase) {
  auto openssh = keys::convert_ppk_to_openssh(text, passphrase);
  if (!openssh) return;
  auto key = keys::load_private_key(*openssh, std::nullopt);
  if (!key) fail("a converted PuTTY key does not load");
  auto blob = key->public_blob();
  if (!blob || *blob != file.public_blob) fail("a converted PuTTY key gives another public key than the file states");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = keys::parse_ppk(text);
  if (!file) return 0;
  if (file->version != 2 && file->version != 3) fail("a file of another version parsed");
  check_conversion(text, *file, "");
  check_conversion(text, *file, "fuzz passphrase");
  return 0;
}
