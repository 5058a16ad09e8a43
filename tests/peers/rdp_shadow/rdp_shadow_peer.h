#pragma once
// A real RDP server for the tests: FreeRDP's shadow server sharing a private Xvfb
// display, on 127.0.0.1, with network level authentication against a SAM file made by
// winpr-hash for one test account.
//
// The server's TLS certificate lives in its configuration folder: two peers started
// with the same `config_home` present the same certificate, peers with different ones
// present different certificates. The constructor returns once the port accepts
// connections and throws when a program is missing or the server does not come up in
// time; the destructor stops the server and the display.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace halvane::testing {

struct RdpShadowOptions {
  std::string username = "rdptester";
  std::string password = "Shadow-Pass-1";
  std::uint16_t width = 1024, height = 768;
  // Folder for the server's configuration (its certificate); empty: a fresh one.
  std::filesystem::path config_home;
  // The port to listen on; 0: a free one.
  std::uint16_t port = 0;
};

// An Xvfb started on a display number of its own choosing (-displayfd), once it is
// ready: its process and ":<n>". `extra` goes after the screen's size. Throws when it
// does not start within a minute; the caller stops the process.
struct StartedXvfb {
  pid_t pid = -1;
  std::string display;
};
StartedXvfb start_xvfb(std::uint16_t width, std::uint16_t height, const std::vector<std::string>& extra = {});

// Empty when the shadow server, Xvfb and winpr-hash are installed, else what is missing.
std::string rdp_shadow_unavailable_reason();

class RdpShadowPeer {
 public:
  explicit RdpShadowPeer(RdpShadowOptions options = {});
  ~RdpShadowPeer();
  RdpShadowPeer(const RdpShadowPeer&) = delete;
  RdpShadowPeer& operator=(const RdpShadowPeer&) = delete;

  std::uint16_t port() const { return port_; }
  const RdpShadowOptions& options() const { return options_; }
  const std::filesystem::path& config_home() const { return options_.config_home; }
  // ":<n>", the display the server shares.
  const std::string& display() const { return display_; }

  // Paints the whole shared screen (or one rectangle of it) in one colour (0xRRGGBB)
  // and waits until the X server has done it.
  void fill(std::uint32_t rgb);
  void fill_rect(int x, int y, int w, int h, std::uint32_t rgb);
  // Where the X pointer of the shared screen is now.
  std::pair<int, int> pointer_position();
  // Kills the server at once (SIGKILL): its clients see the connection drop.
  void kill_server();

 private:
  RdpShadowOptions options_;
  std::filesystem::path dir_;
  bool own_config_ = false;
  std::string display_;
  std::uint16_t port_ = 0;
  pid_t xvfb_ = -1;
  pid_t shadow_ = -1;
  void* x_display_ = nullptr;  // Display*
};

}  // namespace halvane::testing
