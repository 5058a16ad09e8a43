/*
 * Implements the IPC commands for RDP sessions. Two kinds of session share the same ids: built-in
 * ones, kept as lockable slots in RdpState, and native ones, whose window work is posted to the UI
 * thread. Connecting either kind first ends system key capture and closes sessions of both kinds
 * under that id. Input for a built-in session goes through its slot's sender to the session's own
 * thread. Failures normally leave a handler as a CommandError, and register_rdp_commands binds the
 * handlers to their command names.
 */
#include "rdp/commands.h"

#include "control/agent_control.h"
#include "ipc/answer.h"
#include "rdp/clipboard_router.h"
#include "rdp/known_certs.h"
#include "rdp/native.h"
#include "rdp/native_agent.h"
#include "platform/app_windows.h"
#include "rdp/rdp_client.h"
#include "rdp/session.h"
#include "rdp/system_keys.h"

#include <algorithm>

namespace halvane::rdp {

namespace {

namespace asio = boost::asio;

// Never returns, so a handler may use a result directly after the line that fails on its error.
[[noreturn]] void fail(const std::string& text) { throw ipc::CommandError(text); }

RdpApp app_of(ipc::CommandContext& c) {
  const auto& states = *c.services().states;
  // Agent control and the input broker are filled in only when registered; otherwise those members
  // keep their defaults. The pointers are borrowed, so what they point at must outlive every use
  // of the RdpApp.
  RdpApp app;
  app.events = &c.events();
  app.runtime = &c.runtime();
  if (states.has<control::AgentControlState>()) app.agent_control = &states.get<control::AgentControlState>();
  if (states.has<InputBroker>()) app.broker = &states.get<InputBroker>();
  app.certificates = &known_certificates();
  return app;
}

// Shuts down and unregisters the built-in session of `session_id`, if any.
asio::awaitable<void> close_builtin_session(RdpState& state, const std::string& session_id) {
  // The map lock is held to the end, also while waiting for the slot's lock. Code that holds a
  // slot lock must therefore not wait for the map lock, or the two would block each other.
  auto held = co_await state.sessions.lock.lock();
  auto it = state.sessions.value.find(session_id);
  if (it != state.sessions.value.end()) {
    // Declared before `handle_held`, so this reference keeps the slot and its lock alive until the
    // lock has been released.
    auto slot = it->second;
    auto handle_held = co_await slot->lock.lock();
    shutdown_rdp_session(slot->value);
  }
  // Erasing an unknown id does nothing. A command that looked the slot up earlier may still hold
  // it, and then finds a handle that has already been shut down.
  state.sessions.value.erase(session_id);
}

// Closes the native session of `session_id`, if there is one.
asio::awaitable<void> close_native_if_any(const std::string& session_id) {
  if (!native_session_registered(session_id)) co_return;
  auto closed = co_await close_native_session(session_id);
  // Throwing here stops the caller's remaining steps, so no new session is connected under an id
  // whose native session could not be closed.
  if (!closed) fail(closed.error());
}

asio::awaitable<ipc::Answer> rdp_connect(ipc::CommandContext& c) {
  auto& state = c.state<RdpState>();
  RdpConnectParams params;
  // The arguments are read before anything is closed, so if reading one throws, the existing
  // session keeps running.
  params.session_id = c.args().get<std::string>("sessionId");
  params.host = c.args().get<std::string>("host");
  params.port = c.args().get<std::uint16_t>("port");
  params.username = c.args().get<std::string>("username");
  params.password = core::Wiped<std::string>(c.args().get<std::string>("password"));
  params.domain = c.args().opt<std::string>("domain");
  const auto width = c.args().get<std::uint16_t>("width");
  const auto height = c.args().get<std::uint16_t>("height");
  const bool clipboard = c.args().opt<bool>("clipboardRedirect").value_or(false);

  // Capture ends before the session does, so system keys are not held for a session that is being
  // torn down.
  deactivate_system_key_capture(params.session_id);
  // Native first: when closing it fails, the built-in session stays as it was.
  co_await close_native_if_any(params.session_id);
  co_await close_builtin_session(state, params.session_id);

  if (clipboard) {
    // The slot is empty until start_clipboard_monitor has filled it. A connect that asked for the
    // clipboard then fails rather than going on without it.
    auto factory = state.clipboard_backend_factory();
    if (!factory) fail(kClipboardUnavailable);
    params.clipboard_backend = factory->build_clipboard_backend();
    params.clipboard_router = state.clipboard_router;
  }
  // The requested size is adjusted, not refused: 1367 x 150 becomes 1366 x 200.
  params.width = clamp_desktop_width(width);
  params.height = clamp_desktop_height(height);

  // No session lock is held during the connect, so other commands are not blocked by a slow
  // server. The price is that another call may register the same id in the meantime, which the
  // exchange below deals with.
  auto handle = co_await connect_rdp_session(app_of(c), params);
  if (!handle) fail(handle.error());
  auto slot = std::make_shared<RdpSessionSlot>();
  slot->value = std::move(handle.value());
  std::shared_ptr<RdpSessionSlot> replaced;
  {
    auto held = co_await state.sessions.lock.lock();
    // For a new id, operator[] creates an empty entry, `replaced` becomes null and the later reset
    // does nothing. A replaced slot is only moved out here and is released after the map lock is
    // gone.
    auto& entry = state.sessions.value[params.session_id];
    replaced = std::exchange(entry, slot);
  }
  // A session that another call registered under this id meanwhile is released: its
  // command sender goes with it, which ends it.
  replaced.reset();
  co_return ipc::Answer::json(nlohmann::json(true));
}

asio::awaitable<ipc::Answer> rdp_disconnect(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  deactivate_system_key_capture(session_id);
  // If the native close fails it throws, and the built-in session is left untouched. An id with no
  // session of either kind is not an error: both closes do nothing and the answer is null.
  co_await close_native_if_any(session_id);
  co_await close_builtin_session(c.state<RdpState>(), session_id);
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> rdp_is_connected(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  if (native_session_registered(session_id)) {
    auto native = co_await native_connected_query(session_id);
    if (!native) fail(native.error());
    // The answer can be empty even after the check above, since the native session may close in
    // between. The built-in session then decides.
    if (native->has_value()) co_return ipc::Answer::json(nlohmann::json(**native));
  }
  auto slot = co_await lookup_rdp_session(c.state<RdpState>(), session_id);
  bool connected = false;
  if (slot) {
    auto held = co_await slot->lock.lock();
    // A registered slot does not imply a live connection, so the flag itself is read; a handle
    // without a flag counts as not connected.
    connected = slot->value.connected && slot->value.connected->load();
  }
  co_return ipc::Answer::json(nlohmann::json(connected));
}

// The shared tail of the input commands: an unknown session is no error.
asio::awaitable<ipc::Answer> queue_command(ipc::CommandContext& c, const std::string& session_id,
                                           RdpSessionCommand& command) {
  // `command` refers to a variable in the calling handler's coroutine frame. That is valid because
  // the handlers await this call, but the command is moved from and must not be used again
  // afterwards.
  auto slot = co_await lookup_rdp_session(c.state<RdpState>(), session_id);
  if (!slot) co_return ipc::Answer::null();
  core::Result<void> sent;
  {
    // The lock keeps the handle from being shut down by close_builtin_session while the command is
    // queued. It is released before a failure is thrown.
    auto held = co_await slot->lock.lock();
    sent = send_session_command(slot->value.sender, std::move(command));
  }
  if (!sent) fail(sent.error());
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> rdp_key_input(ipc::CommandContext& c) {
  const auto id = c.args().get<std::string>("sessionId");
  // Press and release are separate commands told apart by `pressed`, so a caller has to send both
  // to complete a keystroke.
  command::Key key{c.args().get<std::uint16_t>("scancode"), c.args().get<bool>("pressed"),
                   c.args().get<bool>("extended")};
  RdpSessionCommand cmd = key;
  co_return co_await queue_command(c, id, cmd);
}

asio::awaitable<ipc::Answer> rdp_mouse_input(ipc::CommandContext& c) {
  const auto id = c.args().get<std::string>("sessionId");
  command::MouseButton b;
  b.x = c.args().get<std::uint16_t>("x");
  b.y = c.args().get<std::uint16_t>("y");
  b.button = c.args().get<std::uint8_t>("button");
  b.pressed = c.args().get<bool>("pressed");
  RdpSessionCommand cmd = b;
  co_return co_await queue_command(c, id, cmd);
}

asio::awaitable<ipc::Answer> rdp_mouse_move(ipc::CommandContext& c) {
  const auto id = c.args().get<std::string>("sessionId");
  command::MouseMove m{c.args().get<std::uint16_t>("x"), c.args().get<std::uint16_t>("y")};
  RdpSessionCommand cmd = m;
  co_return co_await queue_command(c, id, cmd);
}

asio::awaitable<ipc::Answer> rdp_wheel(ipc::CommandContext& c) {
  const auto id = c.args().get<std::string>("sessionId");
  command::Wheel w;
  w.x = c.args().get<std::uint16_t>("x");
  w.y = c.args().get<std::uint16_t>("y");
  // Signed, so that one command covers both scroll directions.
  w.delta = c.args().get<std::int16_t>("delta");
  RdpSessionCommand cmd = w;
  co_return co_await queue_command(c, id, cmd);
}

asio::awaitable<ipc::Answer> rdp_resize(ipc::CommandContext& c) {
  const auto id = c.args().get<std::string>("sessionId");
  const auto width = c.args().get<std::uint16_t>("width");
  const auto height = c.args().get<std::uint16_t>("height");
  // A resize obeys the same limits as a connect: 8191 x 8193 is queued as 8190 x 8192.
  command::Resize r{clamp_desktop_width(width), clamp_desktop_height(height)};
  RdpSessionCommand cmd = r;
  co_return co_await queue_command(c, id, cmd);
}

asio::awaitable<ipc::Answer> rdp_request_full_frame(ipc::CommandContext& c) {
  const auto id = c.args().get<std::string>("sessionId");
  RdpSessionCommand cmd = command::RequestFullFrame{};
  co_return co_await queue_command(c, id, cmd);
}

asio::awaitable<ipc::Answer> rdp_set_clipboard_active(ipc::CommandContext& c) {
  const auto id = c.args().get<std::string>("sessionId");
  auto slot = co_await lookup_rdp_session(c.state<RdpState>(), id);
  // An unknown session answers false, just like a session without clipboard redirection, so the
  // caller can tell that the target did not change.
  if (!slot) co_return ipc::Answer::json(nlohmann::json(false));
  bool made_target = false;
  {
    auto held = co_await slot->lock.lock();
    RdpSessionHandle& handle = slot->value;
    // Both parts are needed: the router is handed to a session only when it was connected with
    // redirection, and the sender is what the router will queue messages on.
    if (handle.clipboard_router && handle.sender) {
      // The router has a single target, so this takes local clipboard traffic away from whichever
      // session had it before. The router gets its own copy of the sender.
      handle.clipboard_router->activate_clipboard_session(handle.session_id, *handle.sender);
      made_target = true;
    }
  }
  co_return ipc::Answer::json(nlohmann::json(made_target));
}

asio::awaitable<ipc::Answer> rdp_clipboard_sync_text(ipc::CommandContext& c) {
  const auto id = c.args().get<std::string>("sessionId");
  auto slot = co_await lookup_rdp_session(c.state<RdpState>(), id);
  if (!slot) co_return ipc::Answer::null();
  // Starts out as success, so a session without clipboard redirection answers null without
  // anything being queued.
  core::Result<void> sent;
  {
    auto held = co_await slot->lock.lock();
    if (slot->value.clipboard_router) sent = send_session_command(slot->value.sender, command::ClipboardSyncText{});
  }
  if (!sent) fail(sent.error());
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> rdp_system_key_capture(ipc::CommandContext& c) {
  const auto id = c.args().get<std::string>("sessionId");
  const bool active = c.args().get<bool>("active");
  // Switching off needs no session lookup, so it still works after the session has disappeared.
  if (!active) {
    deactivate_system_key_capture(id);
    co_return ipc::Answer::null();
  }
  auto slot = co_await lookup_rdp_session(c.state<RdpState>(), id);
  if (!slot) fail(fmt::format("Built-in RDP session not found: {}", id));
  // The sender is copied out so that the slot lock is not held during the wait for the hook thread
  // below; input commands for this session keep flowing meanwhile.
  std::optional<CommandSender> sender;
  {
    auto held = co_await slot->lock.lock();
    if (slot->value.sender) sender = *slot->value.sender;
  }
  // A session the server ended stays registered until it is disconnected or replaced.
  if (!sender || !sender->receiver_alive()) fail(fmt::format("RDP session input channel is closed: {}", id));
  auto window = top_level_window_id(c.window().native_handle);
  if (!window) fail(fmt::format("Failed to obtain the calling window HWND: {}", window.error()));
  // Identifies this activation attempt. Both cancel and finish hand it back, so that they can be
  // matched to this attempt rather than to another one for the same id.
  auto generation = begin_system_key_activation(id);
  if (!generation) fail(generation.error());
  // The first activation waits up to 3 s for the hook thread: on the blocking pool, not
  // on a runtime worker.
  core::Result<void> hook = co_await core::run_blocking(c.runtime().blocking_pool(), [] {
    // The grab result is asked for only once the hook has started; a failed start is reported as
    // it is.
    auto started = system_key_hook_start_result();
    return started ? system_key_grab_result() : started;
  });
  if (!hook) {
    // The begun activation is withdrawn before the error is thrown, because no later step would
    // complete it.
    cancel_system_key_activation(id, generation.value());
    fail(hook.error());
  }
  auto bound = finish_system_key_activation(id, generation.value(), std::move(*sender), window.value());
  if (!bound) fail(bound.error());
  co_return ipc::Answer::null();
}

ipc::Answer rdp_require_certificate_approval(ipc::CommandContext& c) {
  known_certificates().require_approval(c.args().get<std::string>("sessionId"));
  return ipc::Answer::null();
}

ipc::Answer rdp_trust_pending_certificate(ipc::CommandContext& c) {
  const auto host = c.args().get<std::string>("host");
  const auto port = c.args().get<std::uint16_t>("port");
  const auto shown = c.args().get<std::string>("fingerprint");
  // The fingerprint sent by the caller goes along with host and port, so the approval names a
  // particular certificate and not just a server.
  auto trusted = known_certificates().trust_pending(host, port, shown);
  if (!trusted) fail(trusted.error());
  return ipc::Answer::null();
}

// ---- native mode ----

// The X window id of the calling window.
unsigned long calling_window_id(ipc::CommandContext& c, const char* what) {
  // `what` leads the error text and the cause follows after a colon, so each caller can say which
  // step needed the window.
  auto id = top_level_window_id(c.window().native_handle);
  if (!id) fail(fmt::format("{}: {}", what, id.error()));
  return *id;
}

template <class T>
T ui_answer(core::Result<T> r) {
  // The value is moved out, so the argument is spent after this call.
  if (!r) fail(r.error());
  return std::move(r).value();
}

asio::awaitable<ipc::Answer> rdp_native_is_available(ipc::CommandContext&) {
  // The handler passes the UI thread's true or false on as its answer; only a failed result
  // becomes a command error.
  std::function<core::Result<bool>()> work = [] { return init_native_host(); };
  auto r = co_await run_on_ui_thread<bool>(std::move(work));
  co_return ipc::Answer::json(nlohmann::json(ui_answer(std::move(r))));
}

asio::awaitable<ipc::Answer> rdp_native_connect(ipc::CommandContext& c) {
  NativeConnectRequest request;
  request.session_id = c.args().get<std::string>("sessionId");
  request.host = c.args().get<std::string>("host");
  request.port = c.args().get<std::uint16_t>("port");
  request.username = c.args().get<std::string>("username");
  request.password = c.args().get<std::string>("password");
  request.domain = c.args().opt<std::string>("domain");
  const auto width = c.args().get<std::uint16_t>("width");
  const auto height = c.args().get<std::uint16_t>("height");
  request.clipboard_redirect = c.args().opt<bool>("clipboardRedirect").value_or(false);

  deactivate_system_key_capture(request.session_id);
  // The order is the reverse of rdp_connect: here the built-in session is already closed if
  // closing the native one then fails.
  co_await close_builtin_session(c.state<RdpState>(), request.session_id);
  co_await close_native_if_any(request.session_id);
  request.width = clamp_desktop_width(width);
  request.height = clamp_desktop_height(height);

  NativeControlSite site;
  site.runtime = &c.runtime();
  site.certificates = &known_certificates();
  site.events = &c.events();
  // `request` is borrowed from this coroutine's frame, which stays in place while the UI step is
  // awaited; `site` is copied.
  std::function<core::Result<bool>()> work = [&request, site]() -> core::Result<bool> {
    if (auto r = create_native_rdp_host(request, site); !r) return core::err(r.error());
    // The UI step has to yield a value, so true stands for a host that was created without an
    // error.
    return true;
  };
  auto r = co_await run_on_ui_thread<bool>(std::move(work));
  co_return ipc::Answer::json(nlohmann::json(ui_answer(std::move(r))));
}

asio::awaitable<ipc::Answer> rdp_native_is_connected(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  auto r = co_await native_connected_query(session_id);
  auto answer = ui_answer(std::move(r));
  // No native session under this id counts as false. Unlike rdp_is_connected, this command does
  // not go on to look for a built-in session.
  co_return ipc::Answer::json(nlohmann::json(answer.value_or(false)));
}

asio::awaitable<ipc::Answer> rdp_native_set_bounds(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  // The position is signed because it may lie left of or above the origin, while the size cannot
  // be negative.
  const auto x = c.args().get<std::int32_t>("x");
  const auto y = c.args().get<std::int32_t>("y");
  const auto width = c.args().get<std::uint32_t>("width");
  const auto height = c.args().get<std::uint32_t>("height");
  const auto visible = c.args().get<bool>("visible");
  // Found before the UI step is posted, so a window without an id fails the command and nothing is
  // moved.
  const auto window = calling_window_id(c, "Failed to obtain the calling window HWND");
  std::function<core::Result<bool>()> work = [=]() -> core::Result<bool> {
    if (auto r = place_native_window(session_id, window, x, y, width, height, visible); !r)
      return core::err(r.error());
    return true;
  };
  auto r = co_await run_on_ui_thread<bool>(std::move(work));
  (void)ui_answer(std::move(r));
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> rdp_native_release_window(ipc::CommandContext& c) {
  const auto label = c.args().get<std::string>("label");
  // The main window is the other party of the release below, so asking to release it answers 0
  // without any work.
  if (label == "main") co_return ipc::Answer::json(nlohmann::json(0));
  auto handle = platform::find_app_window(label);
  // A window that no longer exists is no error and answers 0. A missing main window is one,
  // because the release cannot be carried out without its id.
  if (!handle) co_return ipc::Answer::json(nlohmann::json(0));
  auto window = top_level_window_id(*handle);
  if (!window) fail(fmt::format("Failed to obtain the session window HWND: {}", window.error()));
  auto main = platform::find_app_window("main");
  if (!main) fail("The main application window is unavailable");
  auto main_id = top_level_window_id(*main);
  if (!main_id) fail(fmt::format("Failed to obtain the main window HWND: {}", main_id.error()));
  std::function<core::Result<std::uint32_t>()> work = [w = *window, m = *main_id]() -> core::Result<std::uint32_t> {
    return release_native_windows(w, m);
  };
  auto r = co_await run_on_ui_thread<std::uint32_t>(std::move(work));
  co_return ipc::Answer::json(nlohmann::json(ui_answer(std::move(r))));
}

asio::awaitable<ipc::Answer> rdp_native_update_display(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto width = c.args().get<std::uint32_t>("width");
  const auto height = c.args().get<std::uint32_t>("height");
  // The size is passed on as sent, without the clamping that rdp_resize applies. The closure holds
  // copies and does not depend on this frame.
  std::function<core::Result<bool>()> work = [=] { return update_native_display(session_id, width, height); };
  auto r = co_await run_on_ui_thread<bool>(std::move(work));
  co_return ipc::Answer::json(nlohmann::json(ui_answer(std::move(r))));
}

asio::awaitable<ipc::Answer> rdp_native_capture(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  std::function<core::Result<NativeCapture>()> work = [session_id] { return capture_native_window(session_id); };
  auto grabbed = co_await run_on_ui_thread<NativeCapture>(std::move(work));
  // The encoder on the blocking pool borrows this object by reference, so it has to stay in the
  // frame until that await has finished.
  const NativeCapture capture = ui_answer(std::move(grabbed));
  // PNG and base64 stay off the UI thread.
  core::Result<nlohmann::json> image =
      co_await core::run_blocking(c.runtime().blocking_pool(), [&capture] { return encode_native_capture(capture); });
  co_return ipc::Answer::json(ui_answer(std::move(image)));
}

asio::awaitable<ipc::Answer> rdp_native_input_status(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto& states = *c.services().states;
  // A missing broker is a command error here, whereas rdp_native_deliver_input reports the same
  // condition as a blocked delivery in its answer.
  if (!states.has<InputBroker>()) fail(kInputBrokerUnavailable);
  InputBroker* broker = &states.get<InputBroker>();
  std::function<core::Result<nlohmann::json>()> work = [broker, session_id] {
    return native_input_status(*broker, session_id);
  };
  auto r = co_await run_on_ui_thread<nlohmann::json>(std::move(work));
  co_return ipc::Answer::json(ui_answer(std::move(r)));
}

asio::awaitable<ipc::Answer> rdp_native_deliver_input(ipc::CommandContext& c) {
  const auto ticket = c.args().get<std::string>("ticket");
  const auto& states = *c.services().states;
  // Obstacles found before any input is sent are answers, not command errors: the caller gets a
  // blocked delivery with the reason in it.
  if (!states.has<InputBroker>()) co_return ipc::Answer::json(blocked_delivery(kInputBrokerUnavailable));
  if (!states.has<control::AgentControlState>())
    co_return ipc::Answer::json(blocked_delivery(control::kAgentControlOffText));
  InputBroker* broker = &states.get<InputBroker>();
  control::AgentControlState* agent = &states.get<control::AgentControlState>();
  // Two UI-thread steps: the second is posted only once the first has finished.
  std::function<core::Result<InputGrant>()> prepare = [broker, agent, ticket] {
    return prepare_native_delivery(*broker, *agent, ticket);
  };
  auto grant = co_await run_on_ui_thread<InputGrant>(std::move(prepare));
  // Without a grant the second step is never posted, so nothing has been delivered when this
  // answer goes out.
  if (!grant) co_return ipc::Answer::json(blocked_delivery(grant.error()));
  // The grant moves into the closure and lives as long as the posted step needs it. From here on,
  // a failed result is thrown by ui_answer instead of being reported as blocked.
  std::function<core::Result<nlohmann::json>()> deliver = [broker, agent, g = std::move(grant).value()] {
    return core::Result<nlohmann::json>(deliver_native_input(*broker, *agent, g));
  };
  auto r = co_await run_on_ui_thread<nlohmann::json>(std::move(deliver));
  co_return ipc::Answer::json(ui_answer(std::move(r)));
}

ipc::Answer window_label_at_cursor_command(ipc::CommandContext&) {
  auto label = window_label_at_cursor();
  // Null tells the caller that there is no label, which an empty string would not show clearly.
  return label ? ipc::Answer::json(nlohmann::json(*label)) : ipc::Answer::null();
}

}  // namespace

std::uint16_t clamp_desktop_width(std::uint32_t width) {
  // Clamping comes before the narrowing to 16 bits: 65736 becomes 8192, whereas narrowing first
  // would turn it into 200.
  auto w = std::clamp<std::uint32_t>(width, 200, 8192);
  // Odd widths go down to the next even one, so 1367 becomes 1366. Both limits are even, so 201
  // lands on 200 and the result stays in range.
  if (w % 2) w -= 1;
  return static_cast<std::uint16_t>(std::max<std::uint32_t>(w, 200));
}

std::uint16_t clamp_desktop_height(std::uint32_t height) {
  // Only the range is enforced, and odd heights are kept: 150 becomes 200, 1081 stays 1081 and
  // 9000 becomes 8192.
  return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(height, 200, 8192));
}

// Coroutine handlers go through add_task. The three handlers added with add_inline are plain
// functions that return their answer directly, so they cannot await anything; one that has to wait
// for a lock or the UI thread must become a task.
void register_rdp_commands(ipc::CommandTable& table) {
  table.add_task("rdp_connect", rdp_connect);
  table.add_task("rdp_disconnect", rdp_disconnect);
  table.add_task("rdp_is_connected", rdp_is_connected);
  table.add_inline("rdp_require_certificate_approval", rdp_require_certificate_approval);
  table.add_inline("rdp_trust_pending_certificate", rdp_trust_pending_certificate);
  table.add_task("rdp_key_input", rdp_key_input);
  table.add_task("rdp_mouse_input", rdp_mouse_input);
  table.add_task("rdp_mouse_move", rdp_mouse_move);
  table.add_task("rdp_wheel", rdp_wheel);
  table.add_task("rdp_resize", rdp_resize);
  table.add_task("rdp_request_full_frame", rdp_request_full_frame);
  table.add_task("rdp_set_clipboard_active", rdp_set_clipboard_active);
  table.add_task("rdp_clipboard_sync_text", rdp_clipboard_sync_text);
  table.add_task("rdp_system_key_capture", rdp_system_key_capture);
  table.add_task("rdp_native_is_available", rdp_native_is_available);
  table.add_task("rdp_native_connect", rdp_native_connect);
  table.add_task("rdp_native_is_connected", rdp_native_is_connected);
  table.add_task("rdp_native_set_bounds", rdp_native_set_bounds);
  table.add_task("rdp_native_release_window", rdp_native_release_window);
  table.add_task("rdp_native_update_display", rdp_native_update_display);
  table.add_inline("window_label_at_cursor", window_label_at_cursor_command);
  table.add_task("rdp_native_capture", rdp_native_capture);
  table.add_task("rdp_native_input_status", rdp_native_input_status);
  table.add_task("rdp_native_deliver_input", rdp_native_deliver_input);
}

}  // namespace halvane::rdp
