#pragma once
// The zip body of a migration archive: a writer that gives every entry exactly the
// attributes the format fixes, and a reader over libzip that never trusts a declared
// size. Internal to the store area. Blocking CPU work; no shared state, thread-safe.

#include "core/result.h"
#include "core/secret.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace halvane::store::detail {

struct ZipInput {
  std::string_view name;
  std::span<const std::uint8_t> data;
};

// A standard zip in memory: local headers, central directory, end record, in the
// given order. Every entry is raw Deflate at level 6, made by Unix (version 2.0) with
// mode 100600 in the upper external attributes, dated 1980-01-01 00:00:00 (DOS date
// 0x0021, time 0), without zip encryption; a name that is not plain ASCII carries the
// UTF-8 flag. More than 65,535 entries get the Zip64 end records. Failures: the
// deflater's text, or "the zip body would exceed {limit} bytes" once the output passes
// `max_size` (checked as it grows, so a huge input fails before it is all packed; then
// `*too_large` is set).
core::Result<core::WipedBytes> write_zip(std::span<const ZipInput> entries, std::uint64_t max_size,
                                    bool* too_large = nullptr);

// The same zip built one entry at a time, so a caller can hand each entry's bytes over
// and drop them before it reads the next: only the compressed body stays in memory.
// Failures as write_zip's; after a failure the writer must not be used again.
class ZipWriter {
 public:
  explicit ZipWriter(std::uint64_t max_size);
  core::Result<void> add(std::string_view name, std::span<const std::uint8_t> data);
  core::Result<core::WipedBytes> finish();
  // The last failure was "the zip body would exceed {limit} bytes".
  bool too_large() const { return too_large_; }

 private:
  struct Record {
    std::string name;
    std::uint16_t flags;
    std::uint32_t crc;
    std::uint32_t compressed;
    std::uint32_t size;
    std::uint32_t offset;
  };
  core::Result<void> too_big();

  core::WipedBytes body_;
  std::vector<Record> central_;
  std::uint64_t max_size_;
  bool too_large_ = false;
};

struct ZipEntryInfo {
  std::string name;            // UTF-8: the raw name when valid UTF-8, else decoded as CP437
  std::uint64_t declared = 0;  // uncompressed size as the central directory states it
};

struct ZipRead {
  core::WipedBytes data;
  bool over_cap = false;  // more than `cap` bytes came out; `data` holds cap + 1 of them
};

// Reads a zip held in memory (the bytes must outlive the reader). Error texts are
// libzip's own (damaged structure, zip encryption, unsupported method, bad CRC).
class ZipReader {
 public:
  static core::Result<ZipReader> open(std::span<const std::uint8_t> bytes);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::uint64_t entry_count() const;
  core::Result<ZipEntryInfo> info(std::uint64_t index) const;
  // Inflates the entry, stopping as soon as more than `cap` bytes came out. The first
  // buffer is min(declared, 16 MiB) and grows as the data needs, whatever was declared.
  core::Result<ZipRead> read(std::uint64_t index, std::uint64_t declared, std::uint64_t cap) const;

 private:
  explicit ZipReader(::zip* archive) : archive_(archive) {}
  ::zip* archive_ = nullptr;
};

}  // namespace halvane::store::detail
