// Opening store files: the current envelope under a fixed storage key, and the legacy
// format under a fixed password. Whatever opens must seal again into an envelope that
// opens to the same bytes.

#include "store/envelope.h"
#include "store/legacy_format.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

using namespace halvane;

// The corpus's envelopes are sealed under this key, its legacy files under this password.
constexpr std::array<std::uint8_t, 32> kKey = {0x6b, 0x65, 0x79, 0x2d, 0x66, 0x6f, 0x72, 0x2d, 0x66, 0x75, 0x7a,
                                               0x7a, 0x2d, 0x63, 0x6f, 0x72, 0x70, 0x75, 0x73, 0x2d, 0x6f, 0x6e,
                                               0x6c, 0x79, 0x2d, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36};
constexpr std::string_view kPassword = "fuzz-corpus-password";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void sealed_again_opens_the_same(const store::StorageKey& key, const store::Bytes& plain) {
  auto sealed = store::seal_envelope(key, plain);
  if (!sealed) fail("opened bytes do not seal");
  auto back = store::decrypt_envelope(key, *sealed);
  if (!back || *back != plain) fail("a sealed envelope does not open to its bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const store::StorageKey key{std::span<const std::uint8_t, 32>(kKey)};
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto opened = store::decrypt_envelope(key, bytes)) sealed_again_opens_the_same(key, *opened);
  // The legacy format derives its key with 100,000 rounds of PBKDF2: only inputs that
  // do not start as an envelope go there, as in the store's own reader.
  if (!store::has_envelope_magic(bytes)) {
    if (auto opened = store::decrypt_legacy_store_data(kPassword, bytes)) sealed_again_opens_the_same(key, *opened);
  }
  return 0;
}
