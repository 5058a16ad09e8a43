/*
 * Builds the table that maps the application's command names to their handlers by letting each
 * area's registration function add its own names. What several areas share is prepared here once:
 * the provider's hosts go to both the cloud and the console commands, and the cloud area is also
 * handed the analysis and the function that saves results. The self-update pair works through the
 * PendingUpdate state: update_check leaves the package it found there, and update_install takes
 * it, downloads and verifies it, starts the installer and ends the process.
 */
#include "app/commands.h"

#include "agent/commands.h"
#include "agent/routes.h"
#include "ai/commands.h"
#include "analyzer/commands.h"
#include "analyzer/scan_analysis.h"
#include "bridge/commands.h"
#include "app/connector_token.h"
#include "app/drag_release.h"
#include "app/log_file.h"
#include "app/pending_update.h"
#include "app/screensaver_lock.h"
#include "app/updater.h"
#include "app/version.h"
#include "cloud/commands.h"
#include "connector/commands.h"
#include "console/commands.h"
#include "diag/commands.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "mcp/commands.h"
#include "remote/commands.h"
#include "rdp/commands.h"
#include "sftp/commands.h"
#include "ssh/commands.h"
#include "store/commands.h"
#include "store/saved_results.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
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
  // This holds the built-in hosts until the end of the function. It is changed only once the whole
  // settings file has been accepted, so each early return hands them back untouched.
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
  // With exceptions switched off, text that is not JSON parses to a discarded value, and a file
  // that would not open gives null. Neither is an object, so both end in the branch below, as does
  // valid JSON of another kind such as an array.
  auto doc = read(path, text) ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
  if (!doc.is_object()) {
    log::error(legacy::kRootLog, "[provider] settings {} could not be read; using the built-in hosts", path);
    return access;
  }
  // A trust store that is named but is not a string, cannot be opened or is empty rejects the
  // whole settings file, so new hosts are not combined with other certificates than the ones meant
  // for them. Without a ca_file member the hosts are still taken.
  if (doc.contains("ca_file") && (!doc["ca_file"].is_string() || !read(doc["ca_file"].get<std::string>(), pem) || pem.empty())) {
    log::error(legacy::kRootLog, "[provider] settings {}: the trust store could not be read; using the built-in hosts",
               path);
    return access;
  }
  cloud::ProviderConfig cfg;
  // The pointers lead into cfg, so the loop over them has to finish before cfg is moved away.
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
  // A member that is missing or not a string keeps its built-in value without failing the file: a
  // public_domain of 5 changes nothing, while a proper string beside it is still taken.
  for (auto& [name, field] : fields)
    if (doc.contains(name) && doc[name].is_string()) *field = doc[name].get<std::string>();
  access.provider = std::move(cfg);
  access.http.trust_anchors_pem = std::move(pem);
  log::info(legacy::kRootLog, "[provider] hosts from {}: {}", path, access.provider.public_domain);
  return access;
}

// An unknown level name counts as Info instead of failing the call.
log::Level frontend_level(std::string_view level) {
  if (level == "error") return log::Level::Error;
  if (level == "warn") return log::Level::Warn;
  if (level == "debug") return log::Level::Debug;
  return log::Level::Info;
}

void register_log_commands(ipc::CommandTable& t) {
  // File names on Linux need not be UTF-8, so the path goes through a lossy conversion before it
  // becomes a text answer.
  t.add_inline("get_log_path", [](ipc::CommandContext&) {
    return ipc::Answer::string(core::lossy_utf8(app_log_path().string()));
  });
  t.add_inline("frontend_log", [](ipc::CommandContext& c) {
    auto level = c.args().get<std::string>("level");
    auto message = c.args().get<std::string>("message");
    // Page text is logged as given except for control characters: a CR or LF from
    // the page would otherwise start a forged log line.
    log::log(frontend_level(level), kLogTarget, "[frontend] {}", core::escape_control_chars(message));
    return ipc::Answer::null();
  });
}

void register_screensaver_lock_commands(ipc::CommandTable& t) {
  t.add_task("ui_screensaver_lock_status", screensaver_lock_status_command);
  t.add_task("ui_screensaver_lock_set", screensaver_lock_set_command);
  t.add_task("ui_screensaver_lock_verify", screensaver_lock_verify_command);
}

void register_connector_token_commands(ipc::CommandTable& t) {
  t.add_task("ui_connector_token_save", connector_token_save_command);
  t.add_task("ui_connector_token_load", connector_token_load_command);
}

void register_drag_release_commands(ipc::CommandTable& t) {
  t.add_task("ui_sftp_drag_release",
             [](ipc::CommandContext& c) { return drag_release_command(c, kDragRemovalDelay); });
}

}  // namespace

// ---- Self-update ----------------------------------------------------------------

namespace {

// Clears the flag when the scope ends, by return or by exception, so a failed download does not
// block a later install. It does not set the flag: the caller's exchange does that, and the guard
// may be made only after the exchange returned false. Made earlier, it would let a refused second
// call clear the flag of the install still running.
class InFlight {
 public:
  explicit InFlight(std::atomic<bool>& flag) : flag_(flag) {}
  ~InFlight() { flag_.store(false); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// An absent date or absent notes are written as null, so the reader finds the same members in each
// summary.
nlohmann::ordered_json summary_of(const UpdatePackage& p) {
  nlohmann::ordered_json s;
  s["version"] = p.version;
  s["currentVersion"] = p.current_version;
  s["date"] = p.date ? nlohmann::ordered_json(*p.date) : nlohmann::ordered_json(nullptr);
  s["notes"] = p.notes ? nlohmann::ordered_json(*p.notes) : nlohmann::ordered_json(nullptr);
  return s;
}

}  // namespace

// The handlers outlive this call, so the hooks move into shared ownership and both commands work
// on the same set.
void register_updater_commands(ipc::CommandTable& t, UpdaterHooks hooks) {
  namespace asio = boost::asio;
  auto shared = std::make_shared<UpdaterHooks>(std::move(hooks));
  // _exit skips static destructors and atexit handlers, so nothing is torn down under threads that
  // still run.
  if (!shared->end_process) shared->end_process = [] { ::_exit(0); };

  t.add_task("update_check", [shared](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
    // A lambda's captures live in its closure, not in the coroutine's frame. The local copy keeps
    // the hooks alive across the suspensions below.
    auto h = shared;
    auto& pending = c.state<PendingUpdate>();
    UpdaterSettings settings = h->settings();
    if (auto ok = check_updater_settings(settings); !ok)
      throw ipc::CommandError("Update check is not available: " + ok.error());
    auto found = co_await check_for_update(settings);
    if (!found) throw ipc::CommandError("Could not reach the update server: " + found.error());
    std::shared_ptr<const UpdatePackage> package;
    if (*found) package = std::make_shared<const UpdatePackage>(std::move(**found));
    {
      // The slot is replaced even when nothing was found: the empty pointer withdraws the package
      // of an earlier check, and update_install then asks for a new check. A failed check has
      // thrown before this point and leaves the earlier package in place. The lock covers the
      // assignment only, not the network request.
      auto lock = co_await pending.slot.lock.lock();
      pending.slot.value = package;
    }
    if (!package) co_return ipc::Answer::null();
    co_return ipc::Answer::json(summary_of(*package));
  });

  t.add_task("update_install", [shared](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
    auto h = shared;
    auto& pending = c.state<PendingUpdate>();
    std::shared_ptr<const UpdatePackage> package;
    {
      // The copied pointer keeps this package alive for the whole install, even if another check
      // replaces the slot meanwhile.
      auto lock = co_await pending.slot.lock.lock();
      package = pending.slot.value;
    }
    if (!package) throw ipc::CommandError("Check for updates first.");
    // The exchange sets the flag and reads its old value in one step, so of two calls arriving
    // together just one sees false and goes on.
    if (pending.install_in_flight.exchange(true)) throw ipc::CommandError("An update is already being installed.");
    InFlight in_flight(pending.install_in_flight);

    core::EventSink& events = c.events();
    // An unknown total goes out as null. The callback refers to the context's event sink and must
    // not be kept beyond this command.
    ProgressFn progress = [&events](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
      nlohmann::json payload = {{"downloaded", downloaded},
                                {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}};
      events.emit(kUpdateProgressEvent, payload);
    };
    // A download has no time limit of its own; the application's end stops it.
    auto file = co_await download_package(*package, std::move(progress));
    if (!file) throw ipc::CommandError("Download failed or its signature did not verify: " + file.error());
    // The jobs capture by reference only (see core::run_blocking).
    auto verified =
        co_await core::run_blocking(c.runtime().blocking_pool(), [&package, &file] { return verify_package(*package, **file); });
    // Throwing here keeps start_installer from being reached with a file that failed verification.
    if (!verified) throw ipc::CommandError("Download failed or its signature did not verify: " + verified.error());

    log::info(kUpdateLogTarget, "Installing update {} (from {})", package->version, package->current_version);
    auto started = co_await core::run_blocking(c.runtime().blocking_pool(), [&package, &file] {
      return start_installer(*package, **file);
    });
    if (!started) throw ipc::CommandError("The installer could not start: " + started.error());
    // The default hook does not return, so a successful start then sends no answer. The null below
    // is reached only with a hook that returns.
    h->end_process();
    co_return ipc::Answer::null();
  });
}

void register_updater_commands(ipc::CommandTable& t) { register_updater_commands(t, UpdaterHooks{}); }

namespace {

// The bridge's terminal routes follow this build's feature switch, which is off. The
// end-to-end tests drive agents' commands through the real window, so an executable
// built with the tests (and only such a one: the shipped build has no way to turn
// them on) serves them when HALVANE_TEST_BRIDGE_TERMINAL_ROUTES is "1".
bool bridge_terminal_routes() {
#ifdef HALVANE_TEST_SWITCHES
  // Only the exact text 1 switches the routes on; a value such as true falls through to the
  // build's own switch.
  const char* test_switch = std::getenv("HALVANE_TEST_BRIDGE_TERMINAL_ROUTES");
  if (test_switch && std::string_view(test_switch) == "1") {
    log::warn(legacy::kRootLog, "[openclaw-bridge] terminal routes switched on by HALVANE_TEST_BRIDGE_TERMINAL_ROUTES");
    return true;
  }
#endif
  return bridge::bridge_terminal_routes_enabled();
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
  // The console takes its copy before cloud_services is moved into its registration below, so both
  // areas use the same hosts from one reading of the settings.
  console_settings.access = cloud_services.access;
  cloud_services.analysis = analyzer::make_connectivity_analysis();
  cloud_services.save_result_file = store::save_result_file;
  cloud::register_cloud_commands(t, std::move(cloud_services));
  console::register_console_commands(t, std::move(console_settings));
  analyzer::register_analyzer_commands(t);
  ai::register_ai_commands(t);
  ssh::register_ssh_commands(t);
  remote::register_remote_commands(t);
  sftp::register_sftp_commands(t);
  rdp::register_rdp_commands(t);
  diag::register_diag_commands(t);
  // The terminal switch is evaluated once, while the table is built, so a later change of the
  // environment has no effect on it.
  bridge::register_bridge_commands(t, {.agent_routes = [] { return agent::agent_bridge_routes(kVersion); },
                                      .terminal_routes = bridge_terminal_routes()});
  agent::register_agent_commands(t);
  mcp::register_mcp_commands(t);
  return t;
}

std::span<const std::string_view> not_built_commands() {
  // The closing empty name keeps the array well-formed while the list itself is empty.
  static constexpr std::string_view kNames[] = {
#include "app/not_built.inc"
      std::string_view()};
  // Leaves the closing empty name out of the view: two listed names make an array of three and a
  // span of two, and an empty list gives an empty span. The array is static, so the span stays
  // valid after the return.
  return std::span<const std::string_view>(kNames).first(std::size(kNames) - 1);
}

}  // namespace halvane::app
