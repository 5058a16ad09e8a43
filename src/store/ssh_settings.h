#pragma once
// SSH login settings: one SSHSettings per instance id in `ssh_instances.enc` (a sealed
// JSON object of id to settings) and one record of defaults in `ssh_defaults.enc`.
// Plain `ssh_instances.json` / `ssh_defaults.json` of older versions are moved into the
// sealed files the first time they are needed, then deleted.
//
// Reading never fails: an unusable sealed file leads to the legacy attempt, then to
// an empty map, the default settings (no file) or the blank settings (a file that
// could not be used). A write over an unusable sealed file sets it aside first
// (store_edit.h). The synchronous functions block on file I/O and take no lock; the
// *_locked forms and the commands hold file_lock of the file they may write.

#include "core/json/record.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvane::store {

inline constexpr std::string_view kSshInstancesFileName = "ssh_instances.enc";
inline constexpr std::string_view kSshDefaultsFileName = "ssh_defaults.enc";
inline constexpr std::string_view kSshInstancesLegacyFileName = "ssh_instances.json";
inline constexpr std::string_view kSshDefaultsLegacyFileName = "ssh_defaults.json";
inline constexpr std::string_view kNoInstanceSettingsText = "no per-instance settings";

// Field defaults are the default settings.
struct SSHSettings {
  std::string username = "centos";
  std::uint16_t port = 22;
  std::string auth_method;
  std::string key_content;
  std::string passphrase;
  std::string password;
  std::uint32_t screensaver_timeout = 300;
  bool operator==(const SSHSettings&) const = default;
};

// Every string empty, port 0, timeout 0: what an existing but unusable defaults file
// reads as.
SSHSettings blank_ssh_settings();

using InstanceSshMap = std::unordered_map<std::string, SSHSettings>;

// Object or array form; the reader's message on failure.
core::Result<SSHSettings> ssh_settings_from_value(const nlohmann::json& value);
core::Result<SSHSettings> parse_ssh_settings_json(std::string_view text);
// All seven keys (byte order, as nlohmann::json keeps them).
nlohmann::json ssh_settings_to_value(const SSHSettings& s);
// All seven keys in declaration order, compact.
std::string ssh_settings_to_text(const SSHSettings& s);

InstanceSshMap load_instance_ssh_map();
std::optional<SSHSettings> find_instance_ssh_settings(std::string_view instance_id);
SSHSettings read_ssh_defaults();
core::Result<void> write_ssh_defaults(const SSHSettings& settings);
// Sets one entry and rewrites the whole map. The message of save_store_json on failure.
core::Result<void> save_instance_ssh(const std::string& instance_id, const SSHSettings& settings);

// The same under the files' locks, for callers on the runtime (the diagnostics, the
// bridge's sudo path).
boost::asio::awaitable<std::optional<SSHSettings>> find_instance_ssh_settings_locked(std::string instance_id);
boost::asio::awaitable<SSHSettings> read_ssh_defaults_locked();

}  // namespace halvane::store

namespace halvane::core::json {
template <>
struct Record<store::SSHSettings> {
  static constexpr std::string_view name = "SSHSettings";
  static constexpr auto fields = std::tuple{
      defaulted("username", &store::SSHSettings::username),
      defaulted("port", &store::SSHSettings::port),
      defaulted("auth_method", &store::SSHSettings::auth_method),
      defaulted("key_content", &store::SSHSettings::key_content),
      defaulted("passphrase", &store::SSHSettings::passphrase),
      defaulted("password", &store::SSHSettings::password),
      defaulted("screensaver_timeout", &store::SSHSettings::screensaver_timeout)};
};
}  // namespace halvane::core::json
