// The outer migration archive file: header, iteration count, salt, nonce and the
// sealed zip body, opened with a fixed password; a body that opens goes on to the zip
// reader (which has a target of its own, migration_zip). Under the sanitizers one key
// derivation of 100,000 rounds takes about a second, so counts above the smallest one
// accepted are passed by: they take the same path, only slower.

#include "store/migration_archive.h"
#include "store/migration_import.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

using namespace halvane;

// The corpus's archives are sealed under this password.
constexpr std::string_view kPassword = "fuzz-corpus-password";

std::uint32_t count_field(const std::uint8_t* data) {
  return (std::uint32_t{data[8]} << 24) | (std::uint32_t{data[9]} << 16) | (std::uint32_t{data[10]} << 8) | data[11];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 12) {
    const std::uint32_t count = count_field(data);
    if (count > store::kMinImportIterations && count <= store::kMaxImportIterations) return 0;
  }
  auto body = store::open_migration_archive(std::span<const std::uint8_t>(data, size), kPassword);
  if (!body) return 0;
  (void)store::read_migration_archive(body->get(),
                                      {.archive = 1 << 22, .entry = 1 << 20, .manifest = 1 << 16, .unpacked = 1 << 21});
  return 0;
}
