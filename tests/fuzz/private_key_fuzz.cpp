// The private-key reader on pasted key text: OpenSSH, PEM and PuTTY key files, with no
// passphrase and with a fixed one. A key that loads must give the same public key each
// time it is read, and a PuTTY key converted to the OpenSSH format must load to that
// same public key.

#include "keys/ppk.h"
#include "keys/private_key.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

using namespace halvane;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check(std::string_view text, std::optional<std::string_view> passphrase) {
  auto key = keys::load_private_key(text, passphrase);
  if (!key) return;
  auto blob = key->public_blob();
  if (!blob) fail("a loaded key has no public key");
  auto again = keys::load_private_key(text, passphrase);
  if (!again) fail("a key that loaded once fails the second time");
  auto blob_again = again->public_blob();
  if (!blob_again || *blob_again != *blob) fail("a key gives another public key when read again");
  if (keys::parse_ppk(text)) {
    auto openssh = keys::convert_ppk_to_openssh(text, passphrase.value_or(""));
    if (!openssh) fail("a PuTTY key that loads does not convert");
    auto converted = keys::load_private_key(*openssh, std::nullopt);
    if (!converted) fail("a converted PuTTY key does not load");
    auto blob_converted = converted->public_blob();
    if (!blob_converted || *blob_converted != *blob) fail("a converted PuTTY key gives another public key");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, std::nullopt);
  check(text, "fuzz passphrase");
  return 0;
}
