#pragma once
// Files the operator chose, read and written at their own paths (outside the data
// folder), and the host name. Writes go to the path itself — no temporary file, no
// folder created — so a symlink, the file's mode and its owner stay as they are.
// Blocking file I/O; no state; thread-safe.

#include "core/result.h"

#include <string>
#include <string_view>

namespace halvane::store {

// Refuses network and device paths; "Failed to read file: {}" (the system's text, or
// "stream did not contain valid UTF-8").
core::Result<std::string> read_text_from_path(std::string_view path);
// "Failed to write file: {}".
core::Result<void> write_text_to_path(std::string_view path, std::string_view content);
// "Failed to decode base64 data: {}" (nothing written), "Failed to write binary file: {}".
core::Result<void> write_binary_to_path(std::string_view path, std::string_view base64_data);
// The machine's host name without a domain part; "unknown" when it cannot be had.
std::string get_hostname();

}  // namespace halvane::store
