#pragma once
// Events from the back end to the windows. An event is a name and a JSON payload,
// delivered to every window that listens; delivery failures are ignored.
//
// Names may hold only ASCII letters, digits, '-', '/', ':' and '_' (ids are appended
// to names, e.g. "scan-progress:" + tenant id). An event whose name holds anything
// else is dropped before it reaches a window.

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::core {

bool is_valid_event_name(std::string_view name);

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Thread-safe; returns at once. Never throws, so progress reports need no guard of
  // their own: a window that cannot take an event never fails the work it reports on.
  virtual void emit(std::string_view name, const nlohmann::json& payload) noexcept = 0;
};

// Fans every valid event out to the registered listeners (the shell registers one per
// window host; tests register recorders). Listeners run on the emitting thread and must
// not block; an exception from a listener is swallowed.
class EventHub final : public EventSink {
 public:
  using Listener = std::function<void(const std::string& name, const nlohmann::json& payload)>;
  // Returns an id for remove_listener().
  int add_listener(Listener l);
  void remove_listener(int id);
  void emit(std::string_view name, const nlohmann::json& payload) noexcept override;

 private:
  std::mutex m_;
  int next_id_ = 1;
  std::vector<std::pair<int, std::shared_ptr<Listener>>> listeners_;
};

}  // namespace halvane::core
