/*
 * Reads and writes sealed JSON: a read goes from stat through whole-file read, decryption and
 * bounded parsing, and a save runs the opposite way through dump, encryption and atomic write. The
 * short overloads supply the current data folder and the process-wide storage key to the explicit
 * ones. Parse errors are reduced to kind and position before they leave, because they concern
 * decrypted text. The lock registry stands apart: nothing here takes a lock, so callers must hold
 * one across load, change and save.
 */
#include "store/store_files.h"

#include "core/atomic_file.h"
#include "core/json/bounded.h"
#include "core/secret.h"
#include "platform/known_folders.h"
#include "store/whole_file.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace halvane::store {

namespace fs = std::filesystem;

namespace {

// Keeps the joined path inside the data folder: no separator, no dot entries, and no NUL, at which
// the system calls would cut the name short.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// nlohmann's texts begin with "[json.exception.<kind>.<id>] "; the rest is the message.
std::string_view strip_exception_id(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) return what.substr(end + 2);
  }
  return what;
}

// Reads the decimal number that follows `label` in `text`, 0 when absent.
std::size_t number_after(std::string_view text, std::string_view label, std::size_t& end) {
  // `end` is written only when the label is found. Since 0 also means absent, callers rely on real
  // line numbers starting at 1.
  auto at = text.find(label);
  if (at == std::string_view::npos) return 0;
  std::size_t i = at + label.size(), n = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') n = n * 10 + static_cast<std::size_t>(text[i++] - '0');
  end = i;
  return n;
}

}  // namespace

fs::path app_data_dir() {
  auto profile = platform::profile_dir();
  return (profile && !profile->empty() ? *profile : fs::path(".")) / kDataFolderName;
}

core::Result<void> ensure_data_dir(const fs::path& dir) {
  if (auto made = core::create_private_directories(dir); !made) return made;
  struct stat st {};
  // Only group and other bits are dropped: 0755 becomes 0700, and 0550 becomes 0500 without
  // gaining owner write. A failed chmod is ignored, so it does not block the save.
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::chmod(dir.c_str(), st.st_mode & 0700);
  return {};
}

std::string json_parse_error_text(const nlohmann::json::parse_error& e) {
  // "parse error at line L, column C: <description>" — or without a position.
  std::string_view what = strip_exception_id(e.what());
  std::size_t end = 0;
  std::size_t line = number_after(what, "at line ", end);
  std::size_t column = number_after(what, ", column ", end);
  std::string_view description = what;
  if (auto colon = what.find(": "); colon != std::string_view::npos) description = what.substr(colon + 2);
  if (line == 0) {
    // No position in the text: count it from the byte offset (1-based, one line).
    line = 1;
    column = e.byte == 0 ? 1 : e.byte;
  }
  return fmt::format("{} at line {} column {}", description, line, column);
}

std::string json_parse_error_position_text(const nlohmann::json::parse_error& e) {
  std::string full = json_parse_error_text(e);
  // The position is the fixed tail; the text quoted after "last read" may hold anything,
  // the position phrase too, so the tail is found from the end.
  const auto at = full.rfind(" at line ");
  const std::string position = at == std::string::npos ? std::string() : full.substr(at);
  std::string_view description = std::string_view(full).substr(0, at == std::string::npos ? full.size() : at);
  // Everything from this marker on may hold decrypted text, so the kind is cut in front of it. The
  // first match is used because the reader's own marker precedes whatever it quotes.
  const auto quoted = description.find("; last read: '");
  if (quoted == std::string_view::npos) return std::string(description) + position;
  std::string kind(description.substr(0, quoted));
  // "; expected {token}" follows the quote; the token names are the reader's own.
  static constexpr std::string_view kExpected[] = {
      "'['", "'{'", "']'", "'}'", "':'", "','", "'[', '{', or a literal", "true literal", "false literal",
      "null literal", "string literal", "number literal", "end of input"};
  // The tail is rebuilt from this fixed list, never copied from the message. For "invalid literal;
  // last read: 'abc'; expected '}'" the result is "invalid literal; expected '}'" plus the
  // position; an unlisted token is left out.
  for (std::string_view token : kExpected) {
    const std::string tail = "; expected " + std::string(token);
    if (description.ends_with(tail)) {
      kind += tail;
      break;
    }
  }
  return kind + position;
}

StoreJsonRead read_store_json(const fs::path& data_dir, const StorageKeySource& key, std::string_view name) {
  if (!plain_file_name(name)) return {core::err("Invalid store file name: " + std::string(name))};
  const fs::path path = data_dir / name;
  struct stat st {};
  // Answered before the key source is used, so reading a file that does not exist does not open or
  // create the storage key.
  if (::stat(path.c_str(), &st) != 0) return {nlohmann::json::object()};

  auto file = detail::read_whole_file(path);
  // The one failure marked `read_failed`. Those below come after the bytes were read, which lets a
  // caller treat the content as unusable and set it aside.
  if (file.error != 0) return {core::err(file.error_text()), true};
  auto opened = decrypt_store_data(key, file.bytes);
  if (!opened) return {core::err(opened.error())};
  // Wiped when this scope ends, also when the parser throws.
  core::WipedBytes plain(std::move(*opened));
  try {
    return {core::json::parse_bounded(plain.get())};
  } catch (const nlohmann::json::parse_error& e) {
    return {core::err(json_parse_error_position_text(e))};
  } catch (const nlohmann::json::out_of_range&) {
    return {core::err(std::string(kJsonNumberOutOfRangeText))};
  }
}

core::Result<nlohmann::json> load_store_json(const fs::path& data_dir, const StorageKeySource& key,
                                             std::string_view name) {
  return read_store_json(data_dir, key, name).value;
}

StoreJsonRead read_store_json(std::string_view name) { return read_store_json(app_data_dir(), storage_key, name); }

core::Result<void> save_store_json(const fs::path& data_dir, const StorageKeySource& key, std::string_view name,
                                   const nlohmann::json& value) {
  if (!plain_file_name(name)) return core::err("Invalid store file name: " + std::string(name));
  if (auto made = ensure_data_dir(data_dir); !made) return made;

  std::string text;
  try {
    // dump() throws on a string that is not valid UTF-8. Nothing has been written by then, so the
    // old file stays as it was.
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return core::err(std::string(strip_exception_id(e.what())));
  }
  auto sealed = encrypt_store_data(key, as_bytes(text));
  // Wiped before the result is looked at, so the plain JSON text is cleared whether or not sealing
  // worked.
  core::wipe(text);
  if (!sealed) return core::err(sealed.error());
  return core::write_file_atomic(data_dir / name, *sealed);
}

core::Result<nlohmann::json> load_store_json(std::string_view name) {
  return load_store_json(app_data_dir(), storage_key, name);
}

core::Result<void> save_store_json(std::string_view name, const nlohmann::json& value) {
  return save_store_json(app_data_dir(), storage_key, name, value);
}

// Entries are added on first use and never removed, and each mutex is held by pointer, so the
// returned reference stays valid. A different spelling of a name would give a different lock.
core::AsyncMutex& file_lock(std::string_view name) {
  struct Registry {
    std::mutex m;
    std::map<std::string, std::unique_ptr<core::AsyncMutex>, std::less<>> locks;
  };
  // Never destroyed: coroutines may still release a lock while the process exits.
  static auto* registry = new Registry;
  // Guards the map for the lookup alone and is released on return; waiting for the file's own lock
  // happens in the caller.
  std::lock_guard g(registry->m);
  auto it = registry->locks.find(name);
  if (it == registry->locks.end())
    it = registry->locks.emplace(std::string(name), std::make_unique<core::AsyncMutex>()).first;
  return *it->second;
}

bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace halvane::store
