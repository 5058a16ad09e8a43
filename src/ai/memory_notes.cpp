/*
 * Keeps one text file per host. The host is mapped to a file name, saving cuts the content to its
 * tail before writing, and loading reads the file back and drops it unless it is valid UTF-8. Both
 * directions build the path from the same folder and name mapping, so a note is found again under
 * the name it was saved with.
 */
#include "ai/memory_notes.h"

#include "core/atomic_file.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "store/store_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace halvane::ai {

namespace {

namespace fs = std::filesystem;

// Serialises the writes of notes in this process.
std::mutex& notes_mutex() {
  static std::mutex m;
  return m;
}

// The underscore needs no entry: memory_file_name turns every refused character into one anyway.
bool kept_in_file_name(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The whole text of a note; false when it cannot be read.
bool read_note(const fs::path& path, std::string& out) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal can interrupt the read before any byte arrives; the loop then tries again instead
    // of failing.
    if (n < 0 && errno == EINTR) continue;
    // `out` may already hold part of the note here, so a caller must drop it on false.
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

fs::path ai_memory_dir() { return store::app_data_dir() / kMemoryFolderName; }

std::string memory_file_name(std::string_view host) {
  std::string name;
  name.reserve(host.size());
  for (std::size_t i = 0; i < host.size();) {
    // next_code_point moves `i` past the character, so the loop header has no step. The host
    // "db_1/é" gives "db_1__".
    const char32_t c = core::next_code_point(host, i);
    name.push_back(kept_in_file_name(c) ? static_cast<char>(c) : '_');
  }
  return name;
}

std::string_view memory_note_tail(std::string_view content) {
  if (content.size() <= kMaxMemoryNoteBytes) return content;
  // For 5000 bytes the tail starts at 904; if bytes 904 and 905 are continuation bytes it moves to
  // 906 and 4094 bytes stay.
  std::size_t start = content.size() - kMaxMemoryNoteBytes;
  while (start < content.size() && (static_cast<unsigned char>(content[start]) & 0xC0) == 0x80) ++start;
  return content.substr(start);
}

std::string load_memory_note(std::string_view host) {
  const std::string name = memory_file_name(host);
  if (name.empty()) return {};
  std::string text;
  if (!read_note(ai_memory_dir() / (name + ".txt"), text) || !core::is_valid_utf8(text)) return {};
  return text;
}

core::Result<void> save_memory_note(std::string_view host, std::string_view content) {
  const std::string name = memory_file_name(host);
  if (name.empty()) return core::err(std::string(kEmptyHostText));
  const std::string_view kept = memory_note_tail(content);

  std::lock_guard lock(notes_mutex());
  const fs::path data_dir = store::app_data_dir();
  const fs::path dir = data_dir / kMemoryFolderName;
  // The data folder comes first because the notes folder lies inside it; either failure returns
  // before the note is touched.
  if (auto made = store::ensure_data_dir(data_dir); !made) return made;
  if (auto made = core::create_private_directories(dir); !made) return made;
  return core::write_file_atomic(dir / (name + ".txt"), kept);
}

}  // namespace halvane::ai
