#pragma once
// Every event a harness's hub delivered, in order, for tests that wait on events.

#include "app/command_call.h"
#include "core/events.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace halvane::testing {

// Every event the harness's hub delivered, in order.
class EventRecorder {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void attach(core::EventHub& hub) {
    hub.add_listener([this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard g(m_);
      events_.push_back({name, payload});
    });
  }
  std::vector<Event> named(const std::string& name) {
    std::lock_guard g(m_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::size_t count(const std::string& name) { return named(name).size(); }
  // The names of every event so far, in arrival order.
  std::vector<std::string> names() {
    std::lock_guard g(m_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  // Polls until at least `n` events of that name arrived.
  bool wait_count(const std::string& name, std::size_t n,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(60'000)) {
    return eventually([&] { return count(name) >= n; }, limit);
  }

 private:
  std::mutex m_;
  std::vector<Event> events_;
};

}  // namespace halvane::testing
