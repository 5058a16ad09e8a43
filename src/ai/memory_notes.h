#pragma once
// The assistant's memory notes: one short plain-text note per server host, written by
// the front end and read back when the operator works with that host again. A note is
// opaque UTF-8 text of at most 4096 bytes, without header or framing, in
// "<file name>.txt" in the folder "ai-memory" of the data folder.
//
// Files are written whole beside the note under core::write_file_atomic's temporary
// name, mode 0600, flushed and renamed over it; the folder is created 0700.
//
// Threads and locks: blocking file I/O, any thread. Saves hold one process-wide mutex
// for their write; loads take no lock (a note is replaced by a rename, so a load sees
// the old note or the new one whole).
//
// Failure texts: "Empty host", otherwise the operating system's error text (strerror).

#include "core/result.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvane::ai {

inline constexpr std::string_view kMemoryFolderName = "ai-memory";
inline constexpr std::string_view kEmptyHostText = "Empty host";
inline constexpr std::size_t kMaxMemoryNoteBytes = 4096;

// The memory folder: "ai-memory" in store::app_data_dir(). Touches no disk.
std::filesystem::path ai_memory_dir();

// The host mapped character by character: ASCII letters, ASCII digits, "-" and "."
// stay, every other character (any non-ASCII one too) becomes one "_", so the name
// has as many characters as the host and can hold no "/". Hosts that differ only in
// such characters share a note. Empty for an empty host.
std::string memory_file_name(std::string_view host);

// What a note keeps of `content`: all of it up to 4096 bytes, else the tail that
// starts at the first character boundary at or after byte length - 4096.
std::string_view memory_note_tail(std::string_view content);

// The host's note, or "" when the host is empty (the disk is not touched), the note is
// missing or unreadable, or its text is not UTF-8. Never creates anything.
std::string load_memory_note(std::string_view host);

// Stores memory_note_tail(content) as the host's note, creating the folder. Fails
// with "Empty host" (nothing touched) or the error text of the folder or the write; a
// failed write leaves the old note whole.
core::Result<void> save_memory_note(std::string_view host, std::string_view content);

}  // namespace halvane::ai
