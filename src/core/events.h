#pragma once
// Events from the back end to the windows. An event is a name and a JSON payload,
// delivered to every window that listens; delivery failures are ignored.
//
// Payloads keep the key order their emitter built them in: the bus carries
// nlohmann::ordered_json, so an object built key by key reaches the page in that order.
// A nlohmann::json (sorted keys) converts implicitly and arrives sorted, as built. An
// emitter that writes large payloads itself (desktop frames) hands over finished JSON
// text instead (emit_text), which travels to the windows without being parsed or
// copied again.
//
// Names may hold only ASCII letters, digits, '-', '/', ':' and '_' (ids are appended
// to names, e.g. "scan-progress:" + tenant id). An event whose name holds anything
// else is dropped before it reaches a window.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::core {

bool is_valid_event_name(std::string_view name);

// One payload serialised: a single JSON value in valid UTF-8, shared by everyone it
// goes to. Never null where the API hands one over.
using EventText = std::shared_ptr<const std::string>;

// The payload as text, invalid UTF-8 replaced by U+FFFD. Throws only std::bad_alloc.
std::string event_payload_text(const nlohmann::ordered_json& payload);

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Thread-safe; returns at once. Never throws, so progress reports need no guard of
  // their own: a window that cannot take an event never fails the work it reports on.
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept = 0;
  // The same event with its payload already serialised by the emitter (see EventText;
  // the emitter vouches for the text). This default parses it and passes the value to
  // emit(), key order kept; a sink that forwards text overrides it. Text that does not
  // parse drops the event.
  virtual void emit_text(std::string_view name, EventText json_text) noexcept;
};

// Fans every valid event out to the registered listeners (the shell registers one per
// window host; tests register recorders). Listeners run on the emitting thread; an
// exception from a listener is swallowed. A value listener receives every payload as a
// value (text events parsed once for all of them); a text listener receives every
// payload as text (value events serialised once for all of them).
class EventHub final : public EventSink {
 public:
  using Listener = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;
  using TextListener = std::function<void(const std::string& name, const EventText& json_text)>;
  // Return an id for remove_listener().
  int add_listener(Listener l);
  int add_text_listener(TextListener l);
  void remove_listener(int id);
  void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override;
  void emit_text(std::string_view name, EventText json_text) noexcept override;

 private:
  struct Entry {
    int id = 0;
    std::shared_ptr<Listener> value;
    std::shared_ptr<TextListener> text;
  };
  std::vector<Entry> snapshot();

  std::mutex m_;
  int next_id_ = 1;
  std::vector<Entry> listeners_;
};

}  // namespace halvane::core
