/*
 * Builds a live RDP server out of separate programs: the constructor starts Xvfb, hashes the
 * account's password into a SAM file, starts freerdp-shadow-cli on that display and then opens its
 * own X connection to it. Painting and pointer queries go through the X connection, not through
 * RDP, so what a test draws reaches a client by way of the shadow server. The order matters,
 * because the shadow server gets the display number and the SAM file at its start. Teardown runs
 * the other way, and the child processes are reaped here with waitpid.
 */
#include "peers/rdp_shadow/rdp_shadow_peer.h"

#include "platform/child_process.h"
#include "support/free_port.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace halvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Probes with a full loopback connection that is closed at once, so the server sees a short-lived
// client for a successful probe. A refused connection answers false without waiting, which lets
// the constructor poll.
bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Runs a program and answers its standard output; throws on a failure exit.
std::string output_of(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  platform::ChildOptions o;
  o.stdout_fd = out[1];
  o.caller_waits = true;
  // The parent's copy of the write end is closed right after the spawn; while it stayed open, the
  // read loop below would never see the end of the output.
  auto pid = platform::spawn_child(argv, o);
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + pid.error());
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
  // block in its write and not exit.
  int status = 0;
  ::waitpid(*pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return text;
}

// Sends `sig`, looks for the exit every 10 ms for five seconds, then falls back on SIGKILL and a
// blocking wait. The pid is taken by reference and becomes -1, so a later call on the same field
// does nothing.
void stop_child(pid_t& pid, int sig) {
  // Also keeps kill() from getting 0 or -1, which address a whole process group or every process
  // it may signal.
  if (pid <= 0) return;
  ::kill(pid, sig);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::poll(nullptr, 0, 10);
  }
  pid = -1;
}

}  // namespace

StartedXvfb start_xvfb(std::uint16_t width, std::uint16_t height, const std::vector<std::string>& extra) {
  // Xvfb picks a free display itself and writes its number once it is ready.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  platform::ChildOptions o;
  o.caller_waits = true;
  o.search_path = true;
  o.stdout_fd = fds[1];
  // "-displayfd 1" names the child's standard output, which is the pipe. A size of 1024 by 768
  // gives the screen "1024x768x24". With -noreset the display keeps its state when its last client
  // disconnects.
  std::vector<std::string> argv{"Xvfb", "-displayfd", "1", "-screen", "0",
                                std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                                "-noreset"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto pid = platform::spawn_child(argv, o);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start Xvfb: " + pid.error());
  }
  StartedXvfb started;
  started.pid = *pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // The number can arrive in pieces, so reading goes on up to the newline. A poll that times out
  // after 500 ms just checks the deadline again; an end of the output means that Xvfb has gone.
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (::poll(&p, 1, 500) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Covers both the timeout and an early exit. The process is stopped here because the caller
  // never gets its pid when this throws.
  if (number.find('\n') == std::string::npos) {
    stop_child(started.pid, SIGTERM);
    throw std::runtime_error("Xvfb did not start");
  }
  started.display = ":";
  started.display += number.substr(0, number.find('\n'));
  return started;
}

std::string rdp_shadow_unavailable_reason() {
  for (const char* program : {"freerdp-shadow-cli", "Xvfb", "winpr-hash"})
    if (!platform::find_program(program)) return std::string(program) + " is not installed";
  return {};
}

RdpShadowPeer::RdpShadowPeer(RdpShadowOptions options) : options_(std::move(options)) {
  if (auto why = rdp_shadow_unavailable_reason(); !why.empty()) throw std::runtime_error(why);
  std::string tmpl = (std::filesystem::temp_directory_path() / "halvane-rdp-shadow-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The chosen folder is written back into options_, so config_home() answers the real path. A
  // folder given by the caller is not marked as owned and outlives this peer, which lets another
  // peer present the same certificate.
  if (options_.config_home.empty()) {
    options_.config_home = dir_ / "home";
    own_config_ = true;
  }
  std::filesystem::create_directories(options_.config_home / ".config");

  const auto xvfb = start_xvfb(options_.width, options_.height);
  xvfb_ = xvfb.pid;
  display_ = xvfb.display;

  const std::string hash = output_of({"/usr/bin/winpr-hash", "-u", options_.username, "-p", options_.password});
  const auto sam = dir_ / "sam";
  // The line reads "rdptester:::HASH:::" for the default account; the tool's line break is cut off
  // first. The temporary stream closes at the end of the statement, so the file is complete before
  // the server starts.
  std::ofstream(sam) << options_.username << ":::" << hash.substr(0, hash.find_first_of("\r\n")) << ":::\n";

  // A port that was free when looked up can be taken before the server binds it, hence up to five
  // attempts. With a fixed port in the options, each attempt uses that same port.
  for (int attempt = 0; attempt < 5 && shadow_ < 0; ++attempt) {
    port_ = options_.port ? options_.port : free_tcp_port();
    platform::ChildOptions o;
    o.caller_waits = true;
    auto pid = platform::spawn_child(
        {"/usr/bin/env", "DISPLAY=" + display_, "HOME=" + options_.config_home.string(),
         "XDG_CONFIG_HOME=" + (options_.config_home / ".config").string(), "WLOG_LEVEL=ERROR",
         "/usr/bin/freerdp-shadow-cli", "/port:" + std::to_string(port_), "/bind-address:127.0.0.1",
         "/sam-file:" + sam.string(), "/sec:nla", "+auth"},
        o);
    if (!pid) break;
    shadow_ = *pid;
    const auto up_by = Clock::now() + std::chrono::seconds(60);
    while (!port_accepts(port_) && Clock::now() < up_by) {
      int status = 0;
      // An answer equal to the pid means that the server has exited and is now reaped; the pid
      // must be forgotten, since the system may give it to another process.
      if (::waitpid(shadow_, &status, WNOHANG) == shadow_) {
        shadow_ = -1;  // another program took the port: try another
        break;
      }
      ::poll(nullptr, 0, 20);
    }
  }
  // A negative pid means no attempt left a running server; the port check catches one that runs
  // but does not accept. The destructor does not run when a constructor throws, so both children
  // are stopped by hand.
  if (shadow_ < 0 || !port_accepts(port_)) {
    stop_child(shadow_, SIGTERM);
    stop_child(xvfb_, SIGTERM);
    throw std::runtime_error("the shadow server did not come up");
  }
  // A failed open leaves null here and shows up later, when fill_rect or pointer_position throws.
  x_display_ = XOpenDisplay(display_.c_str());
}

RdpShadowPeer::~RdpShadowPeer() {
  // The connection closes while Xvfb still runs, because Xlib's default reaction to a lost server
  // is to exit the whole process.
  if (x_display_) XCloseDisplay(static_cast<Display*>(x_display_));
  stop_child(shadow_, SIGTERM);
  stop_child(xvfb_, SIGTERM);
  std::error_code ec;
  if (own_config_) std::filesystem::remove_all(options_.config_home, ec);
  std::filesystem::remove_all(dir_, ec);
}

void RdpShadowPeer::fill(std::uint32_t rgb) { fill_rect(0, 0, options_.width, options_.height, rgb); }

void RdpShadowPeer::fill_rect(int x, int y, int w, int h, std::uint32_t rgb) {
  auto* d = static_cast<Display*>(x_display_);
  if (!d) throw std::runtime_error("no X connection");
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  // The colour goes to X as a raw pixel value, without a colormap lookup, which fits the 24-bit
  // screen that start_xvfb asks for.
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(d, gc);
  // Xlib buffers requests; XSync sends them and waits until the server has handled them.
  XSync(d, False);
}

std::pair<int, int> RdpShadowPeer::pointer_position() {
  auto* d = static_cast<Display*>(x_display_);
  if (!d) throw std::runtime_error("no X connection");
  Window root_return, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

// Xvfb and the X connection stay up, so painting still works afterwards, and the destructor finds
// the pid already at -1.
void RdpShadowPeer::kill_server() { stop_child(shadow_, SIGKILL); }

}  // namespace halvane::testing
