/*
 * Loads and saves the instance list as one sealed file, passing through JSON text and the store
 * envelope in both directions. A load reads, decrypts and parses, and stops at the first failure;
 * a save backs up, serialises, encrypts and then replaces. Nothing is cached between calls, so
 * each load looks at the disk again.
 */
#include "store/manual_instances.h"

#include "core/atomic_file.h"
#include "core/secret.h"
#include "store/envelope.h"
#include "store/store_files.h"
#include "store/whole_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace halvane::store {

namespace fs = std::filesystem;

namespace {

}  // namespace

core::Result<ManualInstanceList> load_manual_instances() {
  const fs::path path = app_data_dir() / kManualInstancesFileName;
  ManualInstanceList out;
  // A missing file is no failure: the list stays empty with `initialized` false, which tells it
  // apart from a saved empty list, where `initialized` is true.
  if (has_metadata(path)) {
    auto file = detail::read_whole_file(path);
    if (file.error != 0) return core::err(file.error_text());
    auto opened = decrypt_store_data(file.bytes);
    if (!opened) return core::err(opened.error());
    // The JSON reader works on a view into `plain`, so `plain` has to outlive the read_text call.
    core::WipedBytes plain(std::move(*opened));
    auto list = core::json::read_text<std::vector<ManualInstance>>(
        std::string_view(reinterpret_cast<const char*>(plain.get().data()), plain.get().size()));
    if (!list) return core::err(list.error());
    out.instances = std::move(*list);
  }
  out.initialized = has_metadata(path);
  return out;
}

core::Result<void> save_manual_instances(const std::vector<ManualInstance>& instances) {
  const fs::path dir = app_data_dir();
  if (auto made = ensure_data_dir(dir); !made) return made;
  const fs::path path = dir / kManualInstancesFileName;
  const fs::path backup = dir / (std::string(kManualInstancesFileName) + ".bak");

  if (has_metadata(path)) {
    // A failed backup does not stop the save; the older backup stays then.
    auto current = detail::read_whole_file(path, false);
    if (current.error == 0) (void)core::write_file_atomic(backup, current.bytes);
  }
  std::string text = core::json::to_compact(instances);
  // The clear JSON text is wiped on both outcomes, before the disk write begins.
  auto sealed = encrypt_store_data(as_bytes(text));
  if (!sealed) {
    core::wipe(text);
    return core::err(sealed.error());
  }
  core::wipe(text);
  return core::write_file_atomic(path, *sealed);
}

std::string manual_instances_answer(const ManualInstanceList& list) {
  std::string out = "{\"instances\":";
  out += core::json::to_compact(list.instances);
  out += ",\"initialized\":";
  out += list.initialized ? "true" : "false";
  out += "}";
  return out;
}

}  // namespace halvane::store
