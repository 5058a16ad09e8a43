/*
 * Delivers named JSON events to registered callbacks, converting between value and text only when
 * a listener needs the other form. Both emit paths check the name, copy the listener list under
 * the mutex and call the listeners without it.
 */
#include "core/events.h"

#include <optional>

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

std::string event_payload_text(const nlohmann::ordered_json& payload) {
  // -1 selects compact output on one line; the replace handler keeps invalid UTF-8 from throwing.
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void EventSink::emit_text(std::string_view name, EventText json_text) noexcept {
  if (!json_text) return;
  try {
    // With exceptions off, bad text yields a discarded value instead of a throw.
    auto value = nlohmann::ordered_json::parse(*json_text, nullptr, false);
    if (value.is_discarded()) return;
    emit(name, value);
  } catch (...) {
  }
}

int EventHub::add_listener(Listener l) {
  std::lock_guard g(m_);
  int id = next_id_++;
  // Exactly one of the two pointers is set, and the emit functions choose the call by it.
  listeners_.push_back({id, std::make_shared<Listener>(std::move(l)), nullptr});
  return id;
}

int EventHub::add_text_listener(TextListener l) {
  std::lock_guard g(m_);
  int id = next_id_++;
  listeners_.push_back({id, nullptr, std::make_shared<TextListener>(std::move(l))});
  return id;
}

void EventHub::remove_listener(int id) {
  std::lock_guard g(m_);
  // An unknown id changes nothing. An emit that already holds its snapshot may still call the
  // removed listener.
  std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
}

// The copy lets a listener add or remove listeners without deadlock, and its shared pointers keep
// the callbacks alive meanwhile.
std::vector<EventHub::Entry> EventHub::snapshot() {
  std::lock_guard g(m_);
  return listeners_;
}

void EventHub::emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept {
  if (!is_valid_event_name(name)) return;
  try {
    const auto copy = snapshot();
    const std::string n(name);
    EventText text;
    for (const auto& e : copy) {
      try {
        if (e.value) {
          (*e.value)(n, payload);
        } else {
          // Serialised at the first text listener and shared by the rest; with none, never.
          if (!text) text = std::make_shared<const std::string>(event_payload_text(payload));
          (*e.text)(n, text);
        }
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

void EventHub::emit_text(std::string_view name, EventText json_text) noexcept {
  if (!json_text || !is_valid_event_name(name)) return;
  try {
    const auto copy = snapshot();
    const std::string n(name);
    std::optional<nlohmann::ordered_json> value;
    for (const auto& e : copy) {
      try {
        if (e.text) {
          (*e.text)(n, json_text);
        } else {
          if (!value) {
            value = nlohmann::ordered_json::parse(*json_text, nullptr, false);
            if (value->is_discarded()) return;
          }
          (*e.value)(n, *value);
        }
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

}  // namespace halvane::core
