#pragma once
// Shared state of the RDP area.
//
// RdpState: the sessions by id (asynchronous lock), the process's one clipboard
// router (shared with the clipboard monitor) and the clipboard backend factory slot, which the
// setup hook fills once; a session that asks for clipboard redirection while the slot
// is empty fails with kClipboardUnavailable.
//
// The InputBroker (agent input grants and the operator's input permissions) is in
// rdp/input_broker.h.

#include "core/locked.h"
#include "core/result.h"
#include "rdp/input_broker.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace halvane::rdp {

struct RdpSessionHandle;
class RdpClipboardRouter;
class ClipboardBackendFactory;

inline constexpr const char* kClipboardUnavailable = "RDP clipboard redirection is unavailable.";

struct RdpState {
  RdpState();
  // Asks every registered session to end and waits a short while for their threads.
  ~RdpState();
  RdpState(const RdpState&) = delete;
  RdpState& operator=(const RdpState&) = delete;
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<core::AsyncLocked<RdpSessionHandle>>>> sessions;
  std::shared_ptr<RdpClipboardRouter> clipboard_router;

  // The clipboard monitor's backend factory; empty when the monitor did not start.
  std::shared_ptr<ClipboardBackendFactory> clipboard_backend_factory() const;
  // Fills the slot once; later calls are ignored.
  void set_clipboard_backend_factory(std::shared_ptr<ClipboardBackendFactory> f);

 private:
  // Holds the slot's lock while it creates the backend, so two starts make one.
  friend core::Result<void> start_clipboard_monitor(RdpState& state);
  mutable std::mutex backend_m_;
  std::shared_ptr<ClipboardBackendFactory> backend_;
};

}  // namespace halvane::rdp
