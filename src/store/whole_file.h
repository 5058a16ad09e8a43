#pragma once
// Whole-file reads for the store, internal to the area. Blocking.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvane::store::detail {

struct FileRead {
  std::vector<std::uint8_t> bytes;
  int error = 0;  // errno of the failed step, 0 on success
  std::string error_text() const;
};

// Reads a whole file. With follow_links false a link at the path is refused (ELOOP),
// and anything but a regular file is refused without being read (a FIFO or a device
// would block or never end). A folder fails with EISDIR.
FileRead read_whole_file(const std::filesystem::path& path, bool follow_links = true);

}  // namespace halvane::store::detail
