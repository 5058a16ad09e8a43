#pragma once
// Desktop start-up, up to the window: the data folder, the store step, the thirteen
// shared state objects in their fixed order, the command dispatcher.
// Everything here runs once, on the main thread, before any command can arrive.

#include "core/events.h"
#include "core/runtime.h"
#include "ipc/dispatcher.h"
#include "ipc/state_registry.h"
#include "store/upgrade.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvane::app {

// What the store step found; the setup hook logs its summary.
using StartupUpgradeReport = store::StoreUpgradeReport;

// <profile>/.tidewell, "." standing in for a missing profile.
std::filesystem::path startup_data_dir();

// Registers the thirteen shared state objects in their fixed order; the background
// preference is read between the ninth and the tenth (it seeds the input broker).
void register_shared_states(ipc::StateRegistry& registry, const std::function<bool()>& read_background_enabled);

// What desktop start-up leaves for the window and the setup hook.
struct Desktop {
  std::unique_ptr<core::Runtime> runtime;
  std::unique_ptr<ipc::StateRegistry> states;
  std::unique_ptr<core::EventHub> events;
  std::unique_ptr<ipc::Dispatcher> dispatcher;
  store::StoreUpgradeReport report;  // handed to the setup hook
};

// Steps up to the window: data folder, store step (only when the folder exists),
// shared states, dispatcher.
Desktop start_desktop();

// How long the exit waits for running work (a scan, a refresh, a download) to end
// once it has been told to stop.
inline constexpr std::chrono::milliseconds kExitGrace{2000};

// The end of the desktop, after the window event loop: stops the runtime first (every
// running command is told to stop and given `grace` to end, then every runtime thread
// is joined), and only then destroys the dispatcher, the shared states and the event
// hub, which that work uses. Work that is still running after the bound keeps
// everything it may touch: nothing is destroyed, the caller ends the process. True when
// the end was complete. Logs what it left running.
bool stop_desktop(Desktop& d, std::chrono::milliseconds grace = kExitGrace);

// Stack of the thread that builds the application context.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The exit callback: runs after the window event loop ends. Removes the drag-out
// folder; every failure is ignored.
void on_exit_event();

// The desktop mode: start-up, the application context (built on its own 8 MiB
// thread), then the window event loop with the setup hook (which also logs how the last
// update's install ended), then stop_desktop; returns the process exit code when the
// last window has closed. `args` is the whole command line.
int run(const std::vector<std::string>& args = {});

}  // namespace halvane::app
