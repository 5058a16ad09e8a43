#include "app/commands.h"

#include "analyzer/commands.h"
#include "analyzer/scan_analysis.h"
#include "cloud/commands.h"
#include "connector/commands.h"
#include "console/commands.h"
#include "core/log.h"
#include "store/commands.h"
#include "store/migration_commands.h"
#include "store/saved_results.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace halvane::app {

namespace {

// The provider's host settings of this deployment. The built-in values are the
// provider's own; HALVANE_PROVIDER_SETTINGS may name a JSON file whose members (named
// as ProviderConfig's fields) replace them and whose "ca_file" names the PEM trust
// store for the provider's certificates. A file that cannot be read or parsed leaves
// every built-in value and is logged.
cloud::ProviderAccess provider_access() {
  cloud::ProviderAccess access;
  const char* path = std::getenv("HALVANE_PROVIDER_SETTINGS");
  if (!path || !*path) return access;
  auto read = [](const std::string& file, std::string& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  };
  std::string text, pem;
  auto doc = read(path, text) ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
  if (!doc.is_object()) {
    log::error("tidewell_lib", "[provider] settings {} could not be read; using the built-in hosts", path);
    return access;
  }
  if (doc.contains("ca_file") && (!doc["ca_file"].is_string() || !read(doc["ca_file"].get<std::string>(), pem) || pem.empty())) {
    log::error("tidewell_lib", "[provider] settings {}: the trust store could not be read; using the built-in hosts",
               path);
    return access;
  }
  cloud::ProviderConfig cfg;
  std::pair<const char*, std::string*> fields[] = {
      {"public_domain", &cfg.public_domain},
      {"gov_domain", &cfg.gov_domain},
      {"identity_label", &cfg.identity_label},
      {"network_label", &cfg.network_label},
      {"compute_label", &cfg.compute_label},
      {"block_storage_label", &cfg.block_storage_label},
      {"image_label", &cfg.image_label},
      {"key_manager_label", &cfg.key_manager_label},
      {"oauth_public", &cfg.oauth_public},
      {"oauth_gov", &cfg.oauth_gov},
      {"organization_public", &cfg.organization_public},
      {"organization_gov", &cfg.organization_gov},
      {"console_public", &cfg.console_public},
      {"console_gov", &cfg.console_gov},
  };
  for (auto& [name, field] : fields)
    if (doc.contains(name) && doc[name].is_string()) *field = doc[name].get<std::string>();
  access.provider = std::move(cfg);
  access.http.trust_anchors_pem = std::move(pem);
  log::info("tidewell_lib", "[provider] hosts from {}: {}", path, access.provider.public_domain);
  return access;
}

}  // namespace

ipc::CommandTable build_command_table() {
  ipc::CommandTable t;
  register_log_commands(t);
  store::register_store_commands(t);
  connector::register_connector_commands(t);
  register_updater_commands(t);
  register_screensaver_lock_commands(t);
  register_connector_token_commands(t);
  register_drag_release_commands(t);
  cloud::CloudServices cloud_services;
  cloud_services.access = provider_access();
  auto console_settings = console::default_console_settings();
  console_settings.access = cloud_services.access;
  cloud_services.analysis = analyzer::make_connectivity_analysis();
  cloud_services.save_result_file = store::save_result_file;
  cloud::register_cloud_commands(t, std::move(cloud_services));
  console::register_console_commands(t, std::move(console_settings));
  store::register_migration_commands(t);
  analyzer::register_analyzer_commands(t);
  return t;
}

}  // namespace halvane::app
