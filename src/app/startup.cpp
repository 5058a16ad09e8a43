/*
 * Brings the desktop up to its window, runs it and takes it down again. The store step comes
 * before the shared states are built, because one of them is seeded from a stored preference, and
 * the dispatcher comes last because it works through pointers to the runtime, the states and the
 * event hub. run() holds all of these in one Desktop until the shell returns, then leaves the
 * order of destruction to stop_desktop(). The application context is built in between, on a
 * short-lived thread that is joined at once.
 */
#include "app/startup.h"

#include "agent/background_policy.h"
#include "agent/state.h"
#include "app/commands.h"
#include "app/pending_update.h"
#include "app/setup_hook.h"
#include "app/updater.h"
#include "bridge/bridge_auth.h"
#include "bridge/preflight.h"
#include "bridge/state.h"
#include "cloud/app_state.h"
#include "connector/gateway_link.h"
#include "connector/state.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "diag/bridge_port.h"
#include "platform/known_folders.h"
#include "rdp/state.h"
#include "remote/state.h"
#include "sftp/state.h"
#include "shell/app_context.h"
#include "shell/desktop_shell.h"
#include "store/envelope.h"
#include "connector/lifecycle_state.h"
#include "store/stale_temporaries.h"
#include "store/upgrade.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace halvane::app {

namespace fs = std::filesystem;

fs::path startup_data_dir() {
  // A profile that is absent and one that is an empty path are treated alike: both give a folder
  // relative to the working directory.
  auto profile = platform::profile_dir();
  return (profile && !profile->empty() ? *profile : fs::path(".")) / legacy::kDataFolderName;
}

void register_shared_states(ipc::StateRegistry& r, const std::function<bool()>& read_background_enabled) {
  auto app_state = r.add(std::make_shared<cloud::AppState>(), "AppState");
  r.add_base<model::CurrentAnalysis>(app_state, "CurrentAnalysis");
  r.add(std::make_shared<remote::SshState>(), "SshState");
  r.add(std::make_shared<remote::SshMonitorState>(), "SshMonitorState");
  r.add(std::make_shared<sftp::SftpState>(), "SftpState");
  r.add(std::make_shared<rdp::RdpState>(), "RdpState");
  r.add(std::make_shared<remote::AnsibleState>(), "AnsibleState");
  r.add(std::make_shared<connector::OpenClawGatewayLifecycleState>(), "OpenClawGatewayLifecycleState");
  // The handle is kept because two more registrations build on it: BridgeLink exposes this same
  // object through a base type, while BridgePreflight is a separate object constructed from it.
  // The bridge state therefore has to be added before either.
  auto bridge_state = r.add(std::make_shared<bridge::OpenClawBridgeState>(), "OpenClawBridgeState");
  r.add_base<remote::BridgeLink>(bridge_state, "BridgeLink");
  r.add_base<diag::PreflightBridge>(std::make_shared<bridge::BridgePreflight>(bridge_state), "PreflightBridge");
  r.add(std::make_shared<agent::AgentControlState>(), "AgentControlState");
  // The callback is called once, before this function returns, so a caller may capture its own
  // locals by reference, as start_desktop() does with its decrypt function.
  bool background = read_background_enabled();
  r.add(std::make_shared<rdp::InputBroker>(background), "InputBroker");
  r.add(std::make_shared<agent::AgentRdpState>(), "AgentRdpState");
  auto connector_state = r.add(connector::create_connector_app_state(), "ConnectorAppState");
  r.add_base<ai::GatewayLink>(std::make_shared<connector::ConnectorGatewayLink>(connector_state), "GatewayLink");
  r.add(std::make_shared<PendingUpdate>(), "PendingUpdate");
}

Desktop start_desktop() {
  store::remove_stale_temporaries_at_start();
  auto started = std::chrono::steady_clock::now();
  Desktop d;
  // Opens the storage key and reseals legacy files, only when the data folder exists.
  d.report = store::init_store_at_start();
  // Only the store step is timed, as the clock starts after the stale temporaries are removed. A
  // negative difference is recorded as zero, so the report never carries a negative duration.
  auto elapsed = std::chrono::steady_clock::now() - started;
  d.report.elapsed = elapsed.count() < 0 ? std::chrono::nanoseconds(0)
                                         : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);

  d.runtime = std::make_unique<core::Runtime>();
  d.states = std::make_unique<ipc::StateRegistry>();
  d.events = std::make_unique<core::EventHub>();
  agent::DecryptFn decrypt = [](std::span<const std::uint8_t> b) { return store::decrypt_store_data(b); };
  register_shared_states(*d.states, [&] { return agent::read_background_enabled(decrypt); });
  // The dispatcher receives plain pointers and no ownership. They point at heap objects, so moving
  // the Desktop leaves them valid, but all three must exist before this line.
  d.dispatcher = std::make_unique<ipc::Dispatcher>(
      build_command_table(), ipc::Services{d.runtime.get(), d.states.get(), d.events.get()});
  return d;
}

namespace {

// Result slot that lives on the waiting thread's stack. Either `context` is set, or it stays empty
// and `panic` says why. It needs no lock, because the waiting thread reads it only after
// pthread_join.
struct ContextThread {
  std::optional<shell::AppContext> context;
  std::string panic;
};

void* build_context_thread(void* arg) {
  auto* t = static_cast<ContextThread*>(arg);
  // An exception that left a thread's start function would end the process through std::terminate,
  // so each one is turned into text for the joining thread to report.
  try {
    t->context = shell::build_app_context();
  } catch (const std::exception& e) {
    t->panic = e.what();
  } catch (...) {
    t->panic = "unknown panic";
  }
  return nullptr;
}

// Ends the process on the spot: _Exit runs no destructors and no atexit handlers, and need not
// flush streams, hence the explicit flush first.
[[noreturn]] void start_panic(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The context is a large record; it is built on a thread with an 8 MiB stack rather
// than on the main thread.
shell::AppContext build_context_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  ContextThread t;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &t);
  pthread_attr_destroy(&attr);
  if (rc != 0) start_panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!t.context) start_panic("creating the generated context panicked: " + t.panic);
  return std::move(*t.context);
}

}  // namespace

bool stop_desktop(Desktop& d, std::chrono::milliseconds grace) {
  // An empty runtime means there is nothing left to stop, so a repeated call does no harm.
  if (!d.runtime) return true;
  bool complete = d.runtime->shutdown(grace);
  // On a timeout, ownership is given up with release(), so that the Desktop's own destructor in
  // run() cannot delete what the remaining threads use.
  if (!complete) {
    log::warn(legacy::kRootLog, "[exit] {} task(s) still running after {} ms; ending without waiting for them",
              d.runtime->running_tasks(), grace.count());
    // Their threads may still use all of it; the process ends around them.
    (void)d.runtime.release();
    (void)d.dispatcher.release();
    (void)d.states.release();
    (void)d.events.release();
    return false;
  }
  // The runtime goes first: the handlers it still holds are destroyed with it and may
  // release what they borrowed from the states.
  d.runtime.reset();
  // Without these explicit resets the members would be destroyed in reverse order of declaration,
  // with the runtime last instead of first.
  d.dispatcher.reset();
  d.states.reset();
  d.events.reset();
  return true;
}

void on_exit_event() {
  // The credential file goes first, so no agent is sent to a port about to close.
  bridge::remove_bridge_credential_on_exit();
  remove_drag_out_dir();
}

int run(const std::vector<std::string>& args) {
  Desktop d = start_desktop();
  auto& rdp_state = d.states->get<rdp::RdpState>();
  StartupUpgradeReport report = d.report;
  shell::AppContext context = build_context_on_own_thread();
  shell::ShellOptions options;
#if !defined(NDEBUG) || defined(HALVANE_TEST_SWITCHES)
  // Only development builds, and optimised builds made for the tests, can be driven by
  // WebKitWebDriver, which starts the program with this argument.
  options.automation = std::find(args.begin(), args.end(), "--automation") != args.end();
#endif
  shell::ShellHooks hooks;
  // The RDP state is captured by reference because the registry in `d` owns it and outlives the
  // shell; the report is a copy.
  hooks.setup = [&rdp_state, report] {
    setup_app(rdp_state, report);
    log_update_install_outcome(startup_data_dir());
  };
  hooks.on_exit = on_exit_event;
  int code = shell::run_desktop_shell(context, *d.dispatcher, *d.events, std::move(hooks), options);
  stop_desktop(d);
  return code;
}

}  // namespace halvane::app
