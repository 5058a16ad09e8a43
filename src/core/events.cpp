#include "core/events.h"

namespace halvane::core {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

int EventHub::add_listener(Listener l) {
  std::lock_guard g(m_);
  int id = next_id_++;
  listeners_.emplace_back(id, std::make_shared<Listener>(std::move(l)));
  return id;
}

void EventHub::remove_listener(int id) {
  std::lock_guard g(m_);
  std::erase_if(listeners_, [id](auto& p) { return p.first == id; });
}

void EventHub::emit(std::string_view name, const nlohmann::json& payload) noexcept {
  if (!is_valid_event_name(name)) return;
  std::vector<std::shared_ptr<Listener>> copy;
  {
    std::lock_guard g(m_);
    for (auto& [id, l] : listeners_) copy.push_back(l);
  }
  std::string n(name);
  for (auto& l : copy) {
    try {
      (*l)(n, payload);
    } catch (...) {
    }
  }
}

}  // namespace halvane::core
