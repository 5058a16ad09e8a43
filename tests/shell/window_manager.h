#pragma once
// Window-manager requests for the tests (no window manager runs under Xvfb).

#include <string>

namespace halvane::testing {

// Asks the window to close, as a window manager's close button does.
bool request_window_close(const std::string& display, unsigned long window);

}  // namespace halvane::testing
