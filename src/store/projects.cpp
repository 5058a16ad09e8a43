/*
 * Turns the project list into one sealed JSON text and back. Loading decrypts and parses the file,
 * or falls back to the older credential files when it is not there; saving serialises, encrypts
 * and replaces the file whole. The two coroutines take the file's lock first and then call the
 * plain functions, which rely on their caller for it.
 */
#include "store/projects.h"

#include "core/atomic_file.h"
#include "core/secret.h"
#include "store/credentials_legacy.h"
#include "store/envelope.h"
#include "store/store_files.h"
#include "store/whole_file.h"

#include <sys/stat.h>

namespace halvane::store {

namespace fs = std::filesystem;

core::Result<std::vector<Project>> read_projects_file(const fs::path& folder) {
  auto file = detail::read_whole_file(folder / kProjectsFileName);
  if (file.error != 0) return core::err(file.error_text());
  auto opened = decrypt_store_data(file.bytes);
  if (!opened) return core::err(opened.error());
  // The decrypted text holds passwords, so its owner wipes it on the way out. The view below
  // points into this buffer, which must therefore live until the parse is done.
  core::WipedBytes plain(std::move(*opened));
  const std::string_view text(reinterpret_cast<const char*>(plain.get().data()), plain.get().size());
  return core::json::read_text<std::vector<Project>>(text);
}

core::Result<void> save_projects(const fs::path& folder, const std::vector<Project>& projects) {
  if (auto made = ensure_data_dir(folder); !made) return made;
  std::string text = core::json::to_compact(projects);
  auto sealed = encrypt_store_data(as_bytes(text));
  // Wiped before the result is looked at, so a failed encryption leaves no plain passwords behind
  // in this string either.
  core::wipe(text);
  if (!sealed) return core::err(sealed.error());
  return core::write_file_atomic(folder / kProjectsFileName, *sealed);
}

core::Result<std::vector<Project>> load_projects(const fs::path& folder) {
  struct stat st {};
  if (::stat((folder / kProjectsFileName).c_str(), &st) != 0) return load_projects_from_credentials(folder);
  auto list = read_projects_file(folder);
  // The old credential files go only after the new file has decrypted and parsed; a damaged one
  // leaves them in place.
  if (list) remove_superseded_credentials(folder);
  return list;
}

core::Result<std::vector<Project>> load_projects() { return load_projects(app_data_dir()); }

boost::asio::awaitable<core::Result<std::vector<Project>>> list_projects() {
  auto lock = co_await file_lock(kProjectsFileName).lock();
  co_return load_projects();
}

boost::asio::awaitable<core::Result<std::vector<Project>>> update_projects(
    std::function<core::Result<void>(std::vector<Project>&)> change) {
  auto lock = co_await file_lock(kProjectsFileName).lock();
  const fs::path folder = app_data_dir();
  auto list = load_projects(folder);
  if (!list) co_return list;
  if (auto changed = change(*list); !changed) co_return core::err(changed.error());
  if (auto saved = save_projects(folder, *list); !saved) co_return core::err(saved.error());
  co_return list;
}

}  // namespace halvane::store
