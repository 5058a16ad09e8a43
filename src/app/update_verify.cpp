/*
 * Finishes and checks a downloaded installer: verify_package flushes the open file, finishes its
 * running hash and tests the package's signature against both the digest and the mapped bytes. It
 * has to be called after the last byte has been written and hashed. The descriptor is closed only
 * once the signature has passed; an earlier error returns with file.fd still open and set.
 */
#include "app/updater.h"

#include "app/minisign.h"

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <span>

namespace halvane::app {

namespace {

// The read-only mapping of a whole file: the bytes a legacy signature covers, read
// from the page cache rather than copied onto the heap.
class MappedFile {
 public:
  MappedFile(int fd, std::size_t size) : size_(size) {
    if (size_ > 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      data_ = p == MAP_FAILED ? nullptr : p;
    }
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // mmap refuses a zero length, so an empty file has no mapping and still counts as readable;
  // bytes() is then an empty span.
  bool ok() const { return size_ == 0 || data_; }
  std::span<const std::uint8_t> bytes() const {
    return data_ ? std::span(static_cast<const std::uint8_t*>(data_), size_) : std::span<const std::uint8_t>();
  }

 private:
  void* data_ = nullptr;
  std::size_t size_;
};

}  // namespace

core::Result<void> verify_package(const UpdatePackage& package, PackageFile& file) {
  auto key = decode_minisign_public_key(package.settings.public_key);
  if (!key) return core::err("the update public key cannot be used: " + key.error());
  const std::string path = file.file.string();
  if (::fsync(file.fd) != 0)
    return core::err(fmt::format("cannot write the installer {}: {}", path, std::strerror(errno)));
  auto digest = file.hash.finish();
  if (!digest) return core::err(digest.error());
  {
    MappedFile mapped(file.fd, static_cast<std::size_t>(file.size));
    if (!mapped.ok()) return core::err(fmt::format("cannot read the installer {}: {}", path, std::strerror(errno)));
    if (auto ok = verify_minisign_signature(*key, package.signature, *digest, mapped.bytes()); !ok)
      return core::err(ok.error());
  }
  const int fd = file.fd;
  // Cleared before the close, so file no longer names a descriptor that close has released, even
  // when close reports an error.
  file.fd = -1;
  if (::close(fd) != 0)
    return core::err(fmt::format("cannot write the installer {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace halvane::app
