#include "app/startup.h"

#include "agent/background_policy.h"
#include "agent/state.h"
#include "app/commands.h"
#include "app/pending_update.h"
#include "bridge/state.h"
#include "cloud/app_state.h"
#include "connector/state.h"
#include "core/log.h"
#include "platform/known_folders.h"
#include "rdp/state.h"
#include "remote/state.h"
#include "sftp/state.h"
#include "store/envelope.h"
#include "store/lifecycle_state.h"
#include "store/upgrade.h"

#include <cstdio>

namespace halvane::app {

namespace fs = std::filesystem;

fs::path startup_data_dir() {
  auto profile = platform::profile_dir();
  return (profile && !profile->empty() ? *profile : fs::path(".")) / ".tidewell";
}

void register_shared_states(ipc::StateRegistry& r, const std::function<bool()>& read_background_enabled) {
  r.add(std::make_shared<cloud::AppState>(), "AppState");
  r.add(std::make_shared<remote::SshState>(), "SshState");
  r.add(std::make_shared<remote::SshMonitorState>(), "SshMonitorState");
  r.add(std::make_shared<sftp::SftpState>(), "SftpState");
  r.add(std::make_shared<rdp::RdpState>(), "RdpState");
  r.add(std::make_shared<remote::AnsibleState>(), "AnsibleState");
  r.add(std::make_shared<store::OpenClawGatewayLifecycleState>(), "OpenClawGatewayLifecycleState");
  r.add(std::make_shared<bridge::OpenClawBridgeState>(), "OpenClawBridgeState");
  r.add(std::make_shared<agent::AgentControlState>(), "AgentControlState");
  bool background = read_background_enabled();
  r.add(std::make_shared<rdp::InputBroker>(background), "InputBroker");
  r.add(std::make_shared<agent::AgentRdpState>(), "AgentRdpState");
  r.add(connector::create_connector_app_state(), "ConnectorAppState");
  r.add(std::make_shared<PendingUpdate>(), "PendingUpdate");
}

Desktop start_desktop() {
  auto started = std::chrono::steady_clock::now();
  Desktop d;
  // Opens the storage key and reseals legacy files, only when the data folder exists.
  d.report = store::init_store_at_start();
  auto elapsed = std::chrono::steady_clock::now() - started;
  d.report.elapsed = elapsed.count() < 0 ? std::chrono::nanoseconds(0)
                                         : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);

  d.runtime = std::make_unique<core::Runtime>();
  d.states = std::make_unique<ipc::StateRegistry>();
  d.events = std::make_unique<core::EventHub>();
  agent::DecryptFn decrypt = [](std::span<const std::uint8_t> b) { return store::decrypt_store_data(b); };
  register_shared_states(*d.states, [&] { return agent::read_background_enabled(decrypt); });
  d.dispatcher = std::make_unique<ipc::Dispatcher>(
      build_command_table(), ipc::Services{d.runtime.get(), d.states.get(), d.events.get()});
  return d;
}

int run() {
  Desktop d = start_desktop();
  std::fputs("halvane: the desktop window is not built yet\n", stderr);
  return 1;
}

}  // namespace halvane::app
