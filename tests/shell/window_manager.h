#pragma once
// Window-manager requests for the tests (no window manager runs under Xvfb).

#include <string>

namespace halvane::testing {

// Asks the window to close, as a window manager's close button does.
bool request_window_close(const std::string& display, unsigned long window);

// Whether some client holds the keyboard grab (an open menu does): a grab of our own
// is refused as already taken. When nobody holds it, ours is released at once.
bool keyboard_grabbed(const std::string& display);

}  // namespace halvane::testing
