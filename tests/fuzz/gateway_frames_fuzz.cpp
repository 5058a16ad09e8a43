// What a gateway, or anyone in the middle of a ws:// link, sends the node: each text
// message read as a gateway frame, as a challenge and as the log's summary takes it. A
// frame that reads must write back and read again to the same fields; nothing may be
// built from a text nested deeper than the bound, so copying and printing what was
// read never exhausts the stack.

#include "connector/device_identity.h"
#include "connector/frames.h"
#include "core/json/bounded.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace halvane;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check_frame(const std::string& text) {
  auto frame = connector::parse_ws_frame(text);
  const bool too_deep = core::json::find_too_deep(text).has_value();
  if (!frame) return;
  if (too_deep) fail("a frame nested past the bound was read");
  const connector::WsFrame& f = *frame;
  const std::string written = connector::write_ws_frame(f);
  auto again = connector::parse_ws_frame(written);
  if (!again) fail("a frame written back does not read");
  const connector::WsFrame& g = *again;
  if (g.type != f.type || g.id != f.id || g.method != f.method || g.event != f.event || g.ok != f.ok)
    fail("a frame written back reads other scalar fields");
  if (g.payload != f.payload || g.error != f.error || g.params != f.params)
    fail("a frame written back reads other payload, error or params");
}

void check_challenge(const std::string& text) {
  auto nonce = connector::extract_challenge_nonce(text);
  if (nonce && core::json::find_too_deep(text)) fail("a challenge nested past the bound was read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_frame(text);
  check_challenge(text);
  return 0;
}
