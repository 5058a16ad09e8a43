// What a window manager does when the operator clicks a window's close button: a
// WM_DELETE_WINDOW client message. Kept apart because the X11 headers define macros
// (None, Status, Bool) that clash with the other test sources.

#include "window_manager.h"

#include <X11/Xlib.h>

namespace halvane::testing {

bool request_window_close(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(d, window, False, NoEventMask, &e) != 0;
  XCloseDisplay(d);  // flushes the request
  return sent;
}

bool keyboard_grabbed(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  int r = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (r == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XCloseDisplay(d);
  return r == AlreadyGrabbed;
}

}  // namespace halvane::testing
