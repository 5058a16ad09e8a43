#pragma once
// Files the operator chose, read and written at their own paths (outside the data
// folder), and the host name. Writes go to the path itself — no temporary file, no
// folder created — so a symlink, the file's mode and its owner stay as they are.
// Only regular files are read or written: a FIFO, socket or device at the path is
// refused without being opened (its detail: "a FIFO is not a regular file", "a
// socket …", "a character device …", "a block device …"), since these paths come from
// pages and outside agents and such a file can hold a thread for ever or never end.
// Blocking file I/O (the commands run it on the blocking pool); no state; thread-safe.

#include "core/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace halvane::store {

// The most read_text_from_path reads; the whole text is held in memory and answered.
inline constexpr std::uint64_t kReadTextLimit = std::uint64_t{64} << 20;

// "the file is larger than 64 MiB (67108864 bytes), the most that is read".
std::string read_limit_text();

// Refuses network and device paths; "Failed to read file: {}" (the system's text, the
// refusal of a file that is not regular, read_limit_text() for a file over
// kReadTextLimit, or "stream did not contain valid UTF-8").
core::Result<std::string> read_text_from_path(std::string_view path);
// "Failed to write file: {}" (the system's text or the refusal of a file that is not
// regular; nothing is written then).
core::Result<void> write_text_to_path(std::string_view path, std::string_view content);
// "Failed to decode base64 data: {}" (nothing written), "Failed to write binary file: {}".
core::Result<void> write_binary_to_path(std::string_view path, std::string_view base64_data);
// The machine's host name without a domain part; "unknown" when it cannot be had.
std::string get_hostname();

}  // namespace halvane::store
