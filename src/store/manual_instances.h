#pragma once
// Manually added instances: the whole list sealed in `manual_instances_v1.enc` (HVN2
// envelope over a compact JSON array of ManualInstance, six members each, null for an
// absent optional). Before every save the current file is copied to
// `manual_instances_v1.enc.bak`; the new content reaches the store file through
// core::write_file_atomic, so a load beside a save reads the old or the new list,
// never a torn one.
//
// Blocking file I/O, no lock of its own; the save command holds
// file_lock("manual_instances_v1.enc") so the backup always holds the list that the
// save replaced.

#include "core/json/record.h"
#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::store {

inline constexpr std::string_view kManualInstancesFileName = "manual_instances_v1.enc";

struct ManualInstance {
  std::string id;
  std::string name;
  std::string ip;
  std::optional<std::string> vpc_id;
  std::optional<std::string> subnet_id;
  std::optional<std::string> project_id;
  bool operator==(const ManualInstance&) const = default;
};

struct ManualInstanceList {
  std::vector<ManualInstance> instances;
  bool initialized = false;  // the store file existed when it was loaded
};

// Failures: the system's error text, the texts of decrypt_store_data, the JSON
// reader's "{} at line {} column {}" (also for a plaintext that is not an array). The
// backup is never consulted.
core::Result<ManualInstanceList> load_manual_instances();

// Failures: the system's error text, the texts of encrypt_store_data; the store file
// stays as it was.
core::Result<void> save_manual_instances(const std::vector<ManualInstance>& instances);

// {"instances":[...],"initialized":b}, members in that order.
std::string manual_instances_answer(const ManualInstanceList& list);

}  // namespace halvane::store

namespace halvane::core::json {
template <>
struct Record<store::ManualInstance> {
  static constexpr std::string_view name = "ManualInstance";
  static constexpr auto fields = std::tuple{
      required("id", &store::ManualInstance::id),
      required("name", &store::ManualInstance::name),
      required("ip", &store::ManualInstance::ip),
      defaulted("vpc_id", &store::ManualInstance::vpc_id),
      defaulted("subnet_id", &store::ManualInstance::subnet_id),
      defaulted("project_id", &store::ManualInstance::project_id)};
};
}  // namespace halvane::core::json
