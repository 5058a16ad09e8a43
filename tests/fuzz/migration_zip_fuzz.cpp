// The zip body of a migration archive, as it comes out of decryption: the zip reader
// with its entry checks, then, for an archive that passes them, the write into a data
// folder that already holds files. The read must decide before anything is written;
// the write must land inside the data folder only, give every entry its bytes
// (protected entries sealed under this PC's key), and lose nothing: a file it replaces
// is in the backup folder as it was, whether the write succeeds or fails.

#include "store/envelope.h"
#include "store/migration_import.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace halvane;
namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 32> kKey = {0x6b, 0x65, 0x79, 0x2d, 0x66, 0x6f, 0x72, 0x2d, 0x66, 0x75, 0x7a,
                                               0x7a, 0x2d, 0x63, 0x6f, 0x72, 0x70, 0x75, 0x73, 0x2d, 0x6f, 0x6e,
                                               0x6c, 0x79, 0x2d, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36};

// Small limits keep every run quick; the checks are the same at any size.
constexpr store::MigrationLimits kLimits{.archive = 1 << 22, .entry = 1 << 20, .manifest = 1 << 16, .unpacked = 1 << 21};

// What the data folder holds before each write: store files at the top, a portable
// file and a nested one.
const std::map<std::string, std::string> kExisting = {
    {"projects_v2.enc", "existing sealed projects"},
    {"aliases.json", "{\"a\":\"b\"}"},
    {"results/old.enc", "old result"},
};

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant broken: %s %s\n", what, detail.c_str());
  std::abort();
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below `root`, by path relative to it.
std::map<std::string, std::string> snapshot(const fs::path& root, bool skip_backups) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (skip_backups && rel.starts_with(store::kBackupFolderName)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[rel] = read_all(it->path());
  }
  return files;
}

struct Scratch {
  fs::path root;
  Scratch() {
    char name[] = "/dev/shm/halvane-fuzz-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    root = name;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void check_write(store::MigrationArchive& archive) {
  static const store::StorageKeyOutcome key{store::StorageKey{std::span<const std::uint8_t, 32>(kKey)}};
  Scratch scratch;
  const fs::path data = scratch.root / "data";
  fs::create_directories(data / "results");
  for (const auto& [rel, text] : kExisting) std::ofstream(data / rel, std::ios::binary) << text;
  const auto before = snapshot(data, false);

  // What each target path must hold afterwards: the last entry naming it wins.
  struct Expected {
    std::string bytes;
    bool is_protected;
  };
  std::map<std::string, Expected> expected;
  for (const auto& e : archive.entries) {
    if (store::is_storage_key_file(e.components.back())) continue;
    std::string rel;
    for (const auto& c : e.components) rel += (rel.empty() ? "" : "/") + c;
    auto d = e.data.get();
    expected[rel] = Expected{std::string(d.begin(), d.end()), e.is_protected};
  }

  store::MigrationEnvironment env{data, [&]() -> const store::StorageKeyOutcome& { return key; }, kLimits};
  auto result = store::write_migration_import(archive, env);

  // Nothing outside the data folder.
  for (const auto& entry : fs::directory_iterator(scratch.root))
    if (entry.path() != data) fail("the import wrote outside the data folder:", entry.path().string());

  // Nothing lost: every file that was there is unchanged or kept in the backup.
  const auto after = snapshot(data, false);
  for (const auto& [rel, text] : before) {
    auto now = after.find(rel);
    if (now != after.end() && now->second == text) continue;
    bool kept = false;
    for (const auto& [arel, atext] : after)
      if (arel.starts_with(store::kBackupFolderName) && arel.ends_with("/" + rel) && atext == text) kept = true;
    if (!kept) fail("a replaced file is not in the backup:", rel);
  }
  if (!result) return;

  // Every entry holds its bytes, unless the import said it could not write it.
  for (const auto& [rel, want] : expected) {
    bool warned = false;
    for (const auto& w : result->warnings)
      if (w.find(store::kRestoreFailedSuffix) != std::string::npos) warned = true;
    auto now = after.find(rel);
    if (now == after.end()) {
      if (!warned) fail("an entry was not written:", rel);
      continue;
    }
    if (!want.is_protected) {
      if (now->second != want.bytes && !warned) fail("a portable entry holds other bytes:", rel);
      continue;
    }
    auto opened = store::decrypt_envelope(*key, store::as_bytes(now->second));
    if ((!opened || std::string(opened->begin(), opened->end()) != want.bytes) && !warned)
      fail("a protected entry does not open to its bytes:", rel);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = store::read_migration_archive(std::span<const std::uint8_t>(data, size), kLimits);
  if (!archive) return 0;
  for (const auto& e : archive->entries)
    if (e.components.empty()) fail("an accepted entry has no path");
  check_write(*archive);
  return 0;
}
