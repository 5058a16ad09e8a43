/*
 * Turns JSON into typed RDP input, passes input and capture requests to a background session, and
 * returns the receipt or the picture as JSON. Both kinds of request take the same path: a request
 * id, if given, is authorized, the session is looked up, a request carrying a reply closure is
 * sent, and the coroutine waits on a one-slot channel. That closure owns the ReplySlot, so a
 * request the session drops still wakes the waiter. Capture adds a per-session busy flag and a
 * time limit, then encodes the frame as PNG on the blocking pool.
 */
#include "agent/agent_rdp_io.h"

#include "agent/background_sessions.h"
#include "core/base64.h"
#include "ipc/args.h"
#include "rdp/background.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <png.h>

#include <atomic>
#include <initializer_list>
#include <set>

namespace halvane::agent {

namespace asio = boost::asio;

namespace {

template <class T>
using Answered = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// Hands the session's one answer to the waiting command. When the session drops the
// reply without calling it (it ended), the waiter hears end-of-file instead.
template <class T>
struct ReplySlot {
  explicit ReplySlot(std::shared_ptr<Answered<T>> c) : channel(std::move(c)) {}
  // The exchange lets exactly one of answer() and the destructor send, so no end-of-file follows a
  // real answer and a second answer is dropped.
  ~ReplySlot() {
    if (!answered.exchange(true)) channel->try_send(asio::error::eof, T{});
  }
  void answer(T value) {
    if (!answered.exchange(true)) channel->try_send(boost::system::error_code{}, std::move(value));
  }
  std::shared_ptr<Answered<T>> channel;
  std::atomic<bool> answered{false};
};

void only_fields(const nlohmann::json& v, std::initializer_list<const char*> allowed) {
  for (const auto& [key, value] : v.items()) {
    bool known = false;
    for (const char* a : allowed) known = known || key == a;
    if (!known) throw ipc::ValueError("unknown field `" + key + "`");
  }
}

template <class T>
T field(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) throw ipc::ValueError(std::string("missing field `") + key + "`");
  return ipc::ArgTraits<T>::read(*it);
}

// Takes a key as an object or as an array in field order: [30, true, false] means scanCode 30,
// pressed true, extended false. Both forms require all three fields.
rdp::NativeRdpKey read_key(const nlohmann::json& k) {
  rdp::NativeRdpKey key;
  if (k.is_array()) {
    if (k.size() != 3) throw ipc::ValueError("invalid length " + std::to_string(k.size()) + ", expected struct NativeRdpKey with 3 elements");
    key.scan_code = ipc::ArgTraits<std::uint16_t>::read(k[0]);
    key.pressed = ipc::ArgTraits<bool>::read(k[1]);
    key.extended = ipc::ArgTraits<bool>::read(k[2]);
    return key;
  }
  if (!k.is_object()) throw ipc::ValueError("invalid type: " + ipc::describe_json_value(k) + ", expected struct NativeRdpKey");
  only_fields(k, {"scanCode", "pressed", "extended"});
  key.scan_code = field<std::uint16_t>(k, "scanCode");
  key.pressed = field<bool>(k, "pressed");
  key.extended = field<bool>(k, "extended");
  return key;
}

std::vector<rdp::NativeRdpKey> read_keys(const nlohmann::json& v) {
  auto it = v.find("keys");
  if (it == v.end()) throw ipc::ValueError("missing field `keys`");
  if (!it->is_array()) throw ipc::ValueError("invalid type: " + ipc::describe_json_value(*it) + ", expected a sequence");
  std::vector<rdp::NativeRdpKey> keys;
  for (const auto& k : *it) keys.push_back(read_key(k));
  return keys;
}

}  // namespace

rdp::BackgroundInput read_agent_input(const nlohmann::json& v) {
  if (!v.is_object()) throw ipc::ValueError("invalid type: " + ipc::describe_json_value(v) + ", expected internally tagged enum AgentInput");
  // The tag is read first because the set of permitted fields depends on it. Each set lists kind
  // itself, since it is still among the members of v.
  const auto kind = field<std::string>(v, "kind");
  if (kind == "mouse") {
    only_fields(v, {"kind", "x", "y", "button", "delta"});
    rdp::background_input::Mouse m;
    m.x = field<std::uint16_t>(v, "x");
    m.y = field<std::uint16_t>(v, "y");
    m.button = field<std::string>(v, "button");
    m.delta = field<std::int16_t>(v, "delta");
    return m;
  }
  if (kind == "keys") {
    only_fields(v, {"kind", "keys"});
    return rdp::background_input::Keys{read_keys(v)};
  }
  if (kind == "manualKeys") {
    only_fields(v, {"kind", "keys", "capsLock", "numLock", "scrollLock"});
    rdp::background_input::ManualKeys m;
    m.keys = read_keys(v);
    m.caps_lock = field<bool>(v, "capsLock");
    m.num_lock = field<bool>(v, "numLock");
    m.scroll_lock = field<bool>(v, "scrollLock");
    return m;
  }
  throw ipc::ValueError("unknown variant `" + kind + "`, expected one of `mouse`, `keys`, `manualKeys`");
}

asio::awaitable<core::Result<void>> rdp_agent_ready(AgentStatesRef s, std::string session_id, std::string frame_id,
                                                    bool enabled) {
  auto record = co_await find_agent_rdp_session(s.table, session_id);
  if (!record) co_return core::err(record.error());
  // Switching off works even while the app is locked or background control is disabled; switching
  // on has to pass both checks below first.
  if (!enabled) {
    (*record)->agent_ready.store(false);
    co_return core::Result<void>{};
  }
  if (s.control.locked.load() || !s.broker.background_enabled.load())
    co_return core::err(kUnlockAndEnableBackgroundText);
  co_return rdp::grant_control_lease(**record, frame_id);
}

asio::awaitable<core::Result<nlohmann::json>> rdp_agent_input(AgentStatesRef s, std::string session_id,
                                                              std::string frame_id, rdp::BackgroundInput input,
                                                              std::optional<std::string> request_id) {
  // Worked out now because input is moved into the request further down. Manual keys are refused
  // as soon as a request id is present: they belong to calls without one.
  const bool manual = std::holds_alternative<rdp::background_input::ManualKeys>(input);
  if (request_id && manual) co_return core::err(kManualKeysLocalOnlyText);
  if (request_id) {
    const char* kind = std::holds_alternative<rdp::background_input::Mouse>(input) ? "rdp.agent.mouse" : "rdp.agent.keys";
    auto allowed = authorize_agent_rdp_operation(s.control, s.broker, *request_id, kind);
    if (!allowed) co_return core::err(allowed.error());
  }
  if (s.control.locked.load()) co_return core::err(kAppLockedCode);
  auto record = co_await find_agent_rdp_session(s.table, session_id);
  if (!record) co_return core::err(record.error());
  auto executor = co_await asio::this_coro::executor;
  // Capacity one keeps an answer that arrives before async_receive has started; with zero,
  // try_send would fail and the answer would be lost.
  auto channel = std::make_shared<Answered<nlohmann::json>>(executor, 1);
  {
    auto sender = rdp::background_request_sender(**record);
    if (!sender) co_return core::err(rdp::kBackgroundSessionClosed);
    auto slot = std::make_shared<ReplySlot<nlohmann::json>>(channel);
    rdp::background_request::Input req;
    req.frame_id = frame_id;
    req.agent_request_id = request_id;
    req.input = std::move(input);
    req.queued_at = std::chrono::steady_clock::now();
    req.reply = [slot](nlohmann::json receipt) { slot->answer(std::move(receipt)); };
    // Leaves the reply closure as the slot's sole owner. A share still held during the wait would
    // keep the slot alive after the session dropped the request, and the end-of-file would not
    // come.
    slot.reset();
    if (sender->send(std::move(req)) != rdp::SendOutcome::Sent) co_return core::err(kInputNotQueuedText);
  }
  auto received = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  auto& [ec, receipt] = received;
  // Once queued, the input may have taken effect even though no receipt came, which is why this
  // error differs from the not-queued one above.
  if (ec) co_return core::err(kDeliveryUnknownText);
  co_return std::move(receipt);
}

asio::awaitable<core::Result<nlohmann::json>> rdp_agent_capture(AgentStatesRef s, core::Runtime& runtime,
                                                                std::string session_id,
                                                                std::optional<std::string> request_id) {
  if (request_id) {
    auto allowed = authorize_agent_rdp_operation(s.control, s.broker, *request_id, "rdp.agent.screenshot");
    // Approval for either screenshot action is enough. When both checks fail, the caller gets the
    // second one's error.
    if (!allowed) allowed = authorize_agent_rdp_operation(s.control, s.broker, *request_id, "terminal.screenshot");
    if (!allowed) co_return core::err(allowed.error());
  }
  auto found_record = co_await find_agent_rdp_session(s.table, session_id);
  if (!found_record) co_return core::err(found_record.error());
  auto record = *found_record;
  bool idle = false;
  if (!record->capture_busy.compare_exchange_strong(idle, true)) co_return core::err(kCaptureBusyText);
  // Resets the busy flag on every way out, errors and exceptions included, and lives until the
  // coroutine ends, so the flag covers the encoding too. It is created after the flag was won, so
  // a refused caller cannot clear another's.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{record->capture_busy};

  auto executor = co_await asio::this_coro::executor;
  using Reply = std::optional<core::Result<rdp::CapturedFrame>>;
  // The optional gives ReplySlot an empty value to send with end-of-file. A frame therefore passes
  // three checks below: the channel's error, the optional, and the session's own result.
  auto channel = std::make_shared<Answered<Reply>>(executor, 1);
  {
    auto sender = rdp::background_request_sender(*record);
    if (!sender) co_return core::err(rdp::kBackgroundSessionClosed);
    auto slot = std::make_shared<ReplySlot<Reply>>(channel);
    rdp::background_request::Capture req;
    req.reply = [slot](core::Result<rdp::CapturedFrame> frame) { slot->answer(std::move(frame)); };
    slot.reset();
    if (sender->send(std::move(req)) != rdp::SendOutcome::Sent) co_return core::err(kCaptureBusyOrClosedText);
  }
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(executor, kCaptureWait);
  // The handler holds shared copies because it may still run after the coroutine has finished. It
  // sets expired before cancelling, so the woken waiter can tell a timeout from a session that
  // ended. An error code here means the timer was cancelled first.
  timer.async_wait([expired, channel](boost::system::error_code ec) {
    if (ec) return;
    expired->store(true);
    channel->cancel();
  });
  auto received = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  auto& [ec, frame] = received;
  if (ec || !frame) co_return core::err(expired->load() ? kCaptureTimedOutText : kCaptureSessionClosedText);
  if (!*frame) co_return core::err(frame->error());
  const rdp::CapturedFrame& captured = **frame;
  const std::string& connection_id = record->record_id;
  // Encoding is processor work that would hold up the executor. The captured references stay valid
  // because the coroutine, whose frame holds the locals, is suspended until the call is done.
  auto encoded = co_await core::run_blocking(runtime.blocking_pool(), [&] {
    return encode_agent_capture(captured, session_id, connection_id);
  });
  co_return encoded;
}

core::Result<std::vector<std::uint8_t>> encode_png_rgba(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                                        std::uint32_t height) {
  // Guards the row pointers below: a 2 by 3 frame must have exactly 24 bytes. Widening width first
  // keeps the product out of 32-bit arithmetic, where 65536 by 65536 would wrap to 0.
  if (width == 0 || height == 0 || pixels.size() != std::size_t{width} * height * 4)
    return core::err("PNG encoding failed: the frame's size does not match its pixels");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return core::err("PNG encoding failed: out of memory");
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> out;
  std::vector<png_bytep> rows(height);
  // libpng reports errors by jumping back to this setjmp, which then returns nonzero. The vectors
  // out and rows are declared before it, so the jump skips no constructor and both are destroyed
  // on return.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return core::err("PNG encoding failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* buffer = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        buffer->insert(buffer->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  // Row y starts y * width * 4 bytes in: for a width of 100, row 2 starts at byte 800. The cast is
  // there because libpng takes non-const rows.
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = const_cast<png_bytep>(pixels.data() + std::size_t{y} * width * 4);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

core::Result<nlohmann::json> encode_agent_capture(const rdp::CapturedFrame& frame, const std::string& session_id,
                                                  const std::string& connection_id) {
  auto png = encode_png_rgba(frame.pixels, frame.width, frame.height);
  if (!png) return core::err(png.error());
  // The limit applies to the PNG bytes; base64 then makes the data field about a third longer,
  // 3000 bytes becoming 4000 characters.
  if (png->size() > kScreenshotLimit) return core::err(kScreenshotTooLargeText);
  return nlohmann::json{{"captureMethod", "backendDecodedFrame"},
                        {"connectionGeneration", connection_id},
                        {"data", core::base64_encode(*png)},
                        {"displayRevision", frame.display_revision},
                        {"frameId", frame.frame_id},
                        {"height", frame.height},
                        {"localInputUsed", false},
                        {"mimeType", "image/png"},
                        {"possiblyBlank", frame.possibly_blank},
                        {"sessionId", session_id},
                        {"type", "image"},
                        {"width", frame.width}};
}

}  // namespace halvane::agent
