#pragma once
// The saved cloud projects: one list in `projects_v2.enc` (the HVN2 envelope around a
// compact JSON array of Project objects, every object with all eleven keys in
// declaration order, null for an absent optional). The list order is the operator's;
// nothing here sorts or deduplicates it.
//
// The synchronous functions block on file I/O and take no lock. Commands that change
// the list use update_projects, which holds file_lock("projects_v2.enc") across load,
// change and save, so two changes at once both survive.

#include "core/json/record.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::store {

inline constexpr std::string_view kProjectsFileName = "projects_v2.enc";

struct Project {
  std::string id;
  std::string project_type = "cloud";
  std::string cloud_type;
  std::string tenant_id;
  std::string username;
  std::string password;
  std::string region;
  std::optional<std::string> name;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_key;
  std::optional<std::string> console_url;
  bool operator==(const Project&) const = default;
};

// The folder's project list; when `projects_v2.enc` is absent, the one-project list
// that the legacy credential migration makes (credentials_legacy.h), or an empty list.
// Once the file reads, the superseded credential files are removed. Failures: the
// system's error text, the texts of decrypt_store_data, the JSON reader's
// "{} at line {} column {}" (one bad element fails the whole list).
core::Result<std::vector<Project>> load_projects();
core::Result<std::vector<Project>> load_projects(const std::filesystem::path& folder);

// The list of `<folder>/projects_v2.enc`; a missing file is the system's error text.
core::Result<std::vector<Project>> read_projects_file(const std::filesystem::path& folder);

// Seals the list and writes it atomically (0600; the folder 0700, created when
// missing). Failures: the system's error text, the texts of encrypt_store_data; the
// old file stays whole.
core::Result<void> save_projects(const std::filesystem::path& folder, const std::vector<Project>& projects);

// load_projects under the file's lock.
boost::asio::awaitable<core::Result<std::vector<Project>>> list_projects();

// Loads the list, lets `change` edit it (its failure is answered and nothing is
// written) and saves it, all under the file's lock. Answers the saved list.
boost::asio::awaitable<core::Result<std::vector<Project>>> update_projects(
    std::function<core::Result<void>(std::vector<Project>&)> change);

}  // namespace halvane::store

namespace halvane::core::json {
template <>
struct Record<store::Project> {
  static constexpr std::string_view name = "Project";
  static constexpr auto fields = std::tuple{
      required("id", &store::Project::id),
      defaulted("project_type", &store::Project::project_type),
      required("cloud_type", &store::Project::cloud_type),
      required("tenant_id", &store::Project::tenant_id),
      required("username", &store::Project::username),
      required("password", &store::Project::password),
      required("region", &store::Project::region),
      defaulted("name", &store::Project::name),
      defaulted("access_key_id", &store::Project::access_key_id),
      defaulted("secret_key", &store::Project::secret_key),
      defaulted("console_url", &store::Project::console_url)};
};
}  // namespace halvane::core::json
