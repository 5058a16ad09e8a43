#pragma once
// Windows-key capture: while the window that turned it on has the keyboard focus, the
// Windows (Super) keys, and every key pressed while one of them is down, go to one
// built-in session as Key commands and not to the local desktop.
//
// On X11 the hook is a thread of its own (named "rdp-system-key", the first part of
// "rdp-system-key-hook" that a Linux thread name can hold) with its own X connection
// and a passive grab of Super_L and Super_R on the root window, with a synchronous
// keyboard, held while a session is bound or being bound and given up otherwise (other
// programs may then grab Super): a Super press freezes the keyboard until the hook
// decides. Sent: the grab
// goes on (until Super is released) and every key of the combination comes to the hook.
// Passed on: the press is replayed to the focused window as if there were no grab.
// Because the grab ends with Super's release, a key that was pressed during it and
// released after it reaches our own window; a filter on this process's GDK windows
// sends and swallows such a release when the binding still holds the key.
//
// One binding at a time (the process's SystemKeyCaptureState, behind one mutex held
// only for short non-blocking work). Scan codes come from FreeRDP's X11 keycode table.
// Log target: tidewell_lib::rdp::system_keys.

#include "core/result.h"
#include "rdp/session_messages.h"

#include <cstdint>
#include <optional>
#include <string>

namespace halvane::rdp {

// Unbinds the session if it is bound or pending; never fails, logs only when it acted.
// The hook gives up its grab of Super whenever no session is bound or pending.
void deactivate_system_key_capture(const std::string& session_id);

// A session's command channel has closed: a binding to it ends, and the grab with it.
// Any thread; never blocks.
void system_key_session_closed();

// The steps of an activation (the command runs them in order, waiting for the hook in
// between without any lock):
//  1. begin: a new generation, the old binding's held keys released and dropped, the
//     session pending. Answers the generation, or "RDP Windows-key capture lock
//     failed: {}".
core::Result<std::uint64_t> begin_system_key_activation(const std::string& session_id);
//  2. the hook's start outcome: the first call starts the hook thread and blocks up to
//     3 s for its report; the outcome is kept for the life of the process.
//     "Failed to start RDP Windows-key hook thread: {}", "RDP Windows-key hook
//     initialization timed out: {}", "Failed to install RDP Windows-key hook: {}".
core::Result<void> system_key_hook_start_result();
//  2b. once the hook runs: waits up to 3 s until it holds the grab again for the
//     pending session (it let go when the last capture ended). Fails with "Failed to
//     install RDP Windows-key hook: another program grabs the Windows (Super) key"
//     when another program took Super meanwhile.
core::Result<void> system_key_grab_result();
//  3. finish: binds the session to `window` (an X window id) unless another
//     activation or a deactivation came in between (then nothing is bound). A session
//     that ended meanwhile is not bound: "RDP session input channel is closed: {}".
core::Result<void> finish_system_key_activation(const std::string& session_id, std::uint64_t generation,
                                                CommandSender sender, unsigned long window);

// An activation that fails before step 3 calls itself off: the session is no longer
// pending (unless a later activation or a deactivation came in between), and the grab
// goes when nothing else holds it.
void cancel_system_key_activation(const std::string& session_id, std::uint64_t generation);

// The X window id of a GTK top-level window (the calling window's native handle), or
// the reason there is none.
core::Result<unsigned long> top_level_window_id(void* gtk_window);

// The session bound now, if any.
std::optional<std::string> bound_system_key_session();

}  // namespace halvane::rdp
