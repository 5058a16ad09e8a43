#pragma once
// The vocabulary of one built-in RDP session's two channels, and the channels.
//
// A session is driven by one thread that alone touches its connection. Everything
// else reaches it through
//   - the command channel: unbounded, first in first out, any number of senders (the
//     session's handle, the clipboard router's target, the Windows-key binding);
//   - the background request channel: agent sessions only, 32 requests at most.
// Both are thread-safe. The receiving thread installs a waker that every send (and the
// last sender going away) calls, so it can sleep on its connection's handles and still
// hear commands at once.

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvane::rdp {

inline constexpr const char* kInputChannelClosedText = "RDP input channel closed";
inline constexpr std::size_t kBackgroundRequestCapacity = 32;

// ---- clipboard messages of the local clipboard monitor ----

struct ClipboardFormat {
  std::uint32_t id = 0;
  std::optional<std::string> name;
};

struct ClipboardBackendMessage {
  enum class Kind { InitiateCopy, FormatData, InitiatePaste, Error };
  Kind kind = Kind::Error;
  std::vector<ClipboardFormat> formats;  // InitiateCopy
  bool success = false;                  // FormatData
  std::vector<std::uint8_t> data;        // FormatData
  std::uint32_t format_id = 0;           // InitiatePaste
  std::string error;                     // Error
};

// ---- the command channel ----

namespace command {
struct Key {
  std::uint16_t scancode = 0;
  bool pressed = false;
  bool extended = false;
};
struct MouseButton {
  std::uint16_t x = 0, y = 0;
  std::uint8_t button = 0;
  bool pressed = false;
};
struct MouseMove {
  std::uint16_t x = 0, y = 0;
};
struct Wheel {
  std::uint16_t x = 0, y = 0;
  std::int16_t delta = 0;
};
struct Resize {
  std::uint16_t width = 0, height = 0;
};
struct RequestFullFrame {};
struct Clipboard {
  ClipboardBackendMessage message;
};
struct ClipboardSyncText {};
struct Shutdown {};
}  // namespace command

using RdpSessionCommand =
    std::variant<command::Key, command::MouseButton, command::MouseMove, command::Wheel, command::Resize,
                 command::RequestFullFrame, command::Clipboard, command::ClipboardSyncText, command::Shutdown>;

// ---- the background request channel ----

// One key of an agent key sequence; JSON {"scanCode", "pressed", "extended"}.
struct NativeRdpKey {
  std::uint16_t scan_code = 0;
  bool pressed = false;
  bool extended = false;
};
void to_json(nlohmann::json& j, const NativeRdpKey& k);
// Throws nlohmann::json::exception on a missing key or a value of the wrong type.
void from_json(const nlohmann::json& j, NativeRdpKey& k);

namespace background_input {
struct Keys {
  std::vector<NativeRdpKey> keys;
};
struct ManualKeys {
  std::vector<NativeRdpKey> keys;
  bool caps_lock = false, num_lock = false, scroll_lock = false;
};
struct Mouse {
  std::uint16_t x = 0, y = 0;
  std::string button;
  std::int16_t delta = 0;
};
}  // namespace background_input

using BackgroundInput = std::variant<background_input::Keys, background_input::ManualKeys, background_input::Mouse>;

struct CapturedFrame {
  std::string frame_id;
  std::vector<std::uint8_t> pixels;  // width * height * 4, red green blue alpha
  std::uint64_t display_revision = 0;
  std::uint16_t width = 0, height = 0;
  bool possibly_blank = false;
};

// Replies are one-shot callbacks, called once on the session thread; a requester that
// has gone away simply ignores the call.
namespace background_request {
struct Capture {
  std::function<void(core::Result<CapturedFrame>)> reply;
};
struct Input {
  std::string frame_id;
  std::optional<std::string> agent_request_id;  // absent: the local operator's input
  BackgroundInput input;
  std::chrono::steady_clock::time_point queued_at;
  std::function<void(nlohmann::json)> reply;
};
}  // namespace background_request

using BackgroundRequest = std::variant<background_request::Capture, background_request::Input>;

// ---- channels ----

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex m;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::function<void()> waker;

  void wake_locked_out(std::unique_lock<std::mutex>& g) {
    auto w = waker;
    g.unlock();
    if (w) w();
  }
};

}  // namespace detail

enum class SendOutcome { Sent, Full, Closed };

// A sender of a channel of T. Copies are further senders; the channel counts them so
// that the receiver learns when the last one is gone.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core, std::size_t capacity)
      : core_(std::move(core)), capacity_(capacity) {
    std::lock_guard g(core_->m);
    ++core_->senders;
  }
  ChannelSender(const ChannelSender& o) : ChannelSender(o.core_, o.capacity_) {}
  ChannelSender(ChannelSender&& o) noexcept : core_(std::move(o.core_)), capacity_(o.capacity_) {}
  ChannelSender& operator=(ChannelSender o) noexcept {
    std::swap(core_, o.core_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  void reset() {
    if (!core_) return;
    std::unique_lock g(core_->m);
    const bool last = --core_->senders == 0;
    if (last && core_->receiver_alive) {
      core_->wake_locked_out(g);
    }
    core_.reset();
  }

  SendOutcome send(T value) const {
    std::unique_lock g(core_->m);
    if (!core_->receiver_alive) return SendOutcome::Closed;
    if (capacity_ && core_->queue.size() >= capacity_) return SendOutcome::Full;
    core_->queue.push_back(std::move(value));
    core_->wake_locked_out(g);
    return SendOutcome::Sent;
  }

  bool receiver_alive() const {
    std::lock_guard g(core_->m);
    return core_->receiver_alive;
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
  std::size_t capacity_ = 0;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // Called on every send and when the last sender goes; must not block.
  void set_waker(std::function<void()> w) {
    std::lock_guard g(core_->m);
    core_->waker = std::move(w);
  }
  std::optional<T> try_receive() {
    std::lock_guard g(core_->m);
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    return v;
  }
  // True when no sender is left and nothing is queued: the channel is closed.
  bool closed() const {
    std::lock_guard g(core_->m);
    return core_->senders == 0 && core_->queue.empty();
  }
  // Ends the channel: later sends fail and queued values are dropped.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard g(core_->m);
      core_->receiver_alive = false;
      core_->waker = nullptr;
      dropped.swap(core_->queue);
    }
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// capacity 0: unbounded.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity = 0) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {ChannelSender<T>(core, capacity), ChannelReceiver<T>(core)};
}

using CommandSender = ChannelSender<RdpSessionCommand>;
using CommandReceiver = ChannelReceiver<RdpSessionCommand>;
using BackgroundRequestSender = ChannelSender<BackgroundRequest>;
using BackgroundRequestReceiver = ChannelReceiver<BackgroundRequest>;

// The one send step of the input commands: no sender (taken by a shutdown) drops the
// value and succeeds; a session whose thread has ended fails with
// kInputChannelClosedText. Never blocks.
core::Result<void> send_session_command(const std::optional<CommandSender>& sender, RdpSessionCommand command);

}  // namespace halvane::rdp
