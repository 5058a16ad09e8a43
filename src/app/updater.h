#pragma once
// The self-update: `update_check` asks the update server whether a newer release
// exists and remembers it in PendingUpdate; `update_install` downloads the remembered
// release, verifies its Minisign signature, reports the download as
// "app-update-progress" events to every window, starts the install command on the
// verified file and ends the process.
//
// The steps live in one file each: update_check.cpp (settings, manifest, check),
// update_download.cpp (the HTTPS transport and the download), update_verify.cpp (the
// signature over what was written) and update_install.cpp (the install helper and its
// outcome); app/commands.cpp registers the two commands.
//
// Transport: core's HTTP client over HTTPS only (also after redirects), certificates
// and host names always verified, proxies from the environment. The manifest request
// has a time limit (20 s); the download has none of its own but a size cap, and ends
// when the runtime's stop signal is raised (the application is closing). The package
// is written to its file as it arrives and hashed on the way, on the HTTP client's
// thread; it is never held in memory. Progress events are emitted from that thread
// (EventSink is thread-safe). Verifying and starting the installer run as jobs on the
// blocking pool.
//
// The package is written to a file created exclusively, mode 0700, in a fresh 0700
// folder inside the private temporary folder, and verified as written, so the file
// that runs is exactly the one that was verified. The install command runs under a
// helper of its own session (a shell, with standard streams on /dev/null and none of
// the application's descriptors) that waits for it and writes "<version> <exit code>"
// to kUpdateInstallOutcomeFile in the data folder. The helper outlives the
// application, which ends right after starting it, so the command keeps a live parent
// (pkexec refuses to authorise once its parent is gone); the next start logs the
// outcome and removes the file.
//
// Command failure texts (the {} is this component's description of the cause):
//   "Update check is not available: {}"   the settings cannot be used
//   "Could not reach the update server: {}"   any failure of the check
//   "Check for updates first."             update_install with an empty slot
//   "An update is already being installed."   update_install while another is in flight
//   "Download failed or its signature did not verify: {}"
//   "The installer could not start: {}"

#include "core/legacy_names.h"
#include "app/minisign.h"
#include "core/result.h"
#include "ipc/dispatcher.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::app {

inline constexpr std::string_view kUpdateProgressEvent = "app-update-progress";
inline constexpr std::string_view kUpdateLogTarget = legacy::kUpdateCommandsLog;
inline constexpr std::string_view kUpdateEndpointPath = "/updates/latest.json";
inline constexpr std::string_view kDefaultUpdateEndpoint = "https://updates.halvane.app/updates/latest.json";
// The release process's signing key (the Base64 of a minisign public-key text). No
// release key exists yet; until one is set here or in HALVANE_UPDATE_PUBKEY the check
// answers that it is not available.
inline constexpr std::string_view kDefaultUpdatePublicKey = "";
// Passive install of the Debian package: unattended, asking for administrator rights.
inline constexpr std::string_view kDefaultInstallCommand = "pkexec apt-get install -y {file}";
// In the data folder: how the last install command ended.
inline constexpr std::string_view kUpdateInstallOutcomeFile = "update-install.outcome";

// The manifest's platform keys for this build, tried in order: the installer kind
// first, then the bare platform.
std::vector<std::string> default_platform_keys();

struct UpdaterSettings {
  std::string endpoint{kDefaultUpdateEndpoint};
  std::string public_key{kDefaultUpdatePublicKey};
  // Split on blanks; "{file}" stands for the verified file's path (appended as the last
  // argument when absent). Run without a shell, looked up on PATH.
  std::string install_command{kDefaultInstallCommand};
  std::vector<std::string> platform_keys = default_platform_keys();
  // Trust anchors of the HTTPS requests; empty means the system's.
  std::string ca_file;
  std::string current_version;
  std::chrono::milliseconds check_timeout{20'000};
  std::uint64_t max_manifest_bytes = 1u << 20;
  std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
};

// The defaults above, overridden by HALVANE_UPDATE_ENDPOINT, HALVANE_UPDATE_PUBKEY and
// HALVANE_INSTALL_COMMAND when they are set, and by SSL_CERT_FILE for the trust
// anchors (OpenSSL's own variable); the running version is the build's.
UpdaterSettings load_updater_settings();

// The release a check found, and everything the install needs (settings are those of
// the check, so an install uses the key and transport that found the release).
struct UpdatePackage {
  std::string version;          // offered, canonical semantic-version text
  std::string current_version;  // running
  std::optional<std::string> notes;
  std::optional<std::string> date;  // the manifest's pub_date text
  std::string raw_manifest;
  std::string url;
  std::string signature;
  UpdaterSettings settings;
};

// Reads a release manifest. Answers nothing when its version is not newer than the
// settings' current version; an error for an unreadable manifest, a version that is not
// a semantic version, a pub_date that is not an RFC 3339 date-time, no entry for the
// platform keys, or an entry without url or signature.
core::Result<std::optional<UpdatePackage>> parse_release_manifest(std::string_view text,
                                                                  const UpdaterSettings& settings);

// RFC 3339 "date-time" (full-date "T" full-time), with calendar and clock ranges.
bool is_rfc3339_date_time(std::string_view text);

// One HTTPS GET of the endpoint. Answers nothing for status 204 or a release that is
// not newer. The settings must have passed check_updater_settings().
boost::asio::awaitable<core::Result<std::optional<UpdatePackage>>> check_for_update(UpdaterSettings settings);

// Validates the settings for a check ("prepare" step); the error says what is wrong.
core::Result<void> check_updater_settings(const UpdaterSettings& settings);

// A downloaded package: its file (named after the URL), in a folder of its own that is
// removed with this object unless an installer was started on it, and the digest of
// what was written to it.
struct PackageFile {
  std::filesystem::path folder;
  std::filesystem::path file;
  int fd = -1;  // open from creation until verified
  std::uint64_t size = 0;
  std::array<std::uint8_t, 4> magic{};  // the first bytes, for telling a zip apart
  Blake2b512 hash;                      // of the bytes written, in order
  bool keep = false;
  PackageFile() = default;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();
};

// Downloads the package to a new private file, calling `on_chunk(downloaded_so_far,
// total)` on the HTTP client's thread after every received chunk. The stop signal of
// the awaiting context ends the download with the error "the application is closing".
// Nothing is left behind on failure. `package` must outlive the await.
using ProgressFn = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;
boost::asio::awaitable<core::Result<std::unique_ptr<PackageFile>>> download_package(const UpdatePackage& package,
                                                                                     ProgressFn on_chunk);

// Blocking: verifies the package's signature against what was written to `file`, and
// closes the file.
core::Result<void> verify_package(const UpdatePackage& package, PackageFile& file);

// Blocking: takes the installer (the verified file itself, or the one file of a zip
// package, extracted beside it) and starts the install command on it under the
// install helper. Answers the path that was handed to the command. A command that
// cannot be found or run fails here: "cannot run <program>: <system error>".
core::Result<std::string> start_installer(const UpdatePackage& package, PackageFile& verified);

// <data folder>/kUpdateInstallOutcomeFile.
std::filesystem::path update_install_outcome_file();

// Logs how the last install command ended, from the outcome file in `data_dir`, and
// removes the file; nothing when there is none. Runs once at start, after logging is
// set up.
void log_update_install_outcome(const std::filesystem::path& data_dir);

struct UpdaterHooks {
  std::function<UpdaterSettings()> settings = load_updater_settings;
  // Called once the installer has started; the real one ends the process with exit
  // code 0. Should it return, update_install answers null.
  std::function<void()> end_process;
};

// update_check and update_install with the given hooks (app/commands.cpp; commands.h
// registers them with the real settings and process end).
void register_updater_commands(ipc::CommandTable& t, UpdaterHooks hooks);

}  // namespace halvane::app
