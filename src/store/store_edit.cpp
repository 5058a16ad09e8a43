/*
 * Guards a save with what the preceding read found out about the file. A failed read stops the
 * save, unusable content is first renamed to a stamped name, and a file in good order goes
 * straight to the write. The sealed and the plain variant share the renaming step and differ in
 * their preparation: the sealed one needs a working storage key, the plain one needs the data
 * folder to exist.
 */
#include "store/store_edit.h"

#include "core/atomic_file.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "store/storage_key.h"
#include "store/store_files.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace halvane::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = legacy::kStoreCryptoLog;

std::string utc_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the second, padded to three digits: 14:05:09.007 gives a stamp ending in
  // "T140509007Z".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return fmt::format("{}{:03}Z", buf, millis);
}

// A reader's message may quote a value of the decrypted content ("invalid type: string
// \"…\""); the log keeps the kind of fault and its position, never the quoted text.
std::string without_quoted_text(std::string_view why) {
  // Each quote mark flips the state, and the opening one also writes the ellipsis: `string "abc",
  // expected` becomes `string "…", expected`. A quotation left open at the end is closed after the
  // loop.
  std::string out;
  bool quoted = false;
  for (const char c : why) {
    if (c == '"') {
      out += quoted ? "\"" : "\"…";
      quoted = !quoted;
    } else if (!quoted) {
      out += c;
    }
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

core::Result<void> set_aside_unusable(const fs::path& dir, std::string_view name, std::string_view why) {
  const fs::path from = dir / name;
  const std::string base = std::string(name) + ".unreadable-" + utc_stamp();
  // The first try uses the bare stamp, later ones append -1, -2 and so on. A taken name moves on
  // to the next until -100 is taken too; then the EEXIST text is answered.
  for (int attempt = 0;; ++attempt) {
    const std::string to_name = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
    // Never replaces a file: an older set-aside copy is kept too.
    const int e = core::rename_without_replacing(from, dir / to_name);
    if (e == 0) {
      log::warn(kLogTarget, "[storage] {} could not be used ({}); kept as {}", name, without_quoted_text(why),
                to_name);
      return {};
    }
    if (e == ENOENT) return {};
    if (e != EEXIST || attempt >= 100) return core::err(std::strerror(e));
  }
}

core::Result<void> save_store_json_over(std::string_view name, const nlohmann::json& value, const FileState& state,
                                        std::string_view why) {
  if (state.read_failed) return core::err(std::string(why));
  if (state.unusable) {
    // The key is checked before the rename. In the other order, a key failure would leave the file
    // moved away and no new one written in its place.
    const auto& key = storage_key();
    if (!key) return core::err(key.error());
    if (auto moved = set_aside_unusable(app_data_dir(), name, why); !moved) return moved;
  }
  return save_store_json(name, value);
}

core::Result<void> save_plain_json_over(std::string_view name, std::string_view text, const FileState& state,
                                        std::string_view why) {
  if (state.read_failed) return core::err(std::string(why));
  const fs::path dir = app_data_dir();
  if (auto made = ensure_data_dir(dir); !made) return made;
  if (state.unusable) {
    // If the file cannot be moved aside, the save ends here, since the atomic write below would
    // replace it.
    if (auto moved = set_aside_unusable(dir, name, why); !moved) return moved;
  }
  return core::write_file_atomic(dir / name, text);
}

}  // namespace halvane::store
