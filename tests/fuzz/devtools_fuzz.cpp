// What the local browser's DevTools endpoint sends: a page list (the body of GET /json)
// and the text frames read while waiting for a reply, with the cookie list of a
// "Network.getCookies" reply. The page picked must be an address the list holds, and
// the address check must keep it on loopback at the debugging port; a reply must carry
// the id asked for and read back the same from its own text.

#include "console/console_session.h"
#include "console/devtools_connection.h"
#include "console/devtools_socket.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace halvane;
using nlohmann::json;

constexpr std::uint16_t kPort = 9222;
constexpr std::uint64_t kId = 7;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check_page_list(const std::string& body) {
  auto page = console::pick_console_page(body, "console.vyrcloud.com");
  if (!page || !*page) return;
  const std::string& url = **page;
  bool listed = false;
  for (const auto& t : json::parse(body))
    if (t.is_object() && t.contains("webSocketDebuggerUrl") && t["webSocketDebuggerUrl"] == url) listed = true;
  if (!listed) fail("the picked page is not in the list");
  auto address = console::check_devtools_address(url, kPort);
  if (!address) return;
  if (address->host != "127.0.0.1" && address->host != "localhost") fail("a page address off loopback passed");
  if (address->port != kPort) fail("a page address at another port passed");
  if (!address->target.starts_with("/")) fail("a page address has a target that is not a path");
  if (address->target.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos)
    fail("a page address target holds a line break, NUL or blank");
}

void check_reply(const std::string& frame) {
  auto reply = console::read_devtools_reply(frame, kId);
  if (!reply || !*reply) return;
  const json& value = **reply;
  if (!value.is_object() || !value.contains("id") || value["id"] != kId) fail("a reply with another id was taken");
  auto again = console::read_devtools_reply(value.dump(), kId);
  if (!again || !*again || **again != value) fail("a reply does not read back from its own text");
  if (value.contains("result")) {
    auto cookies = console::cookie_map_from_result(value["result"]);
    auto header = console::build_cookie_header(cookies);
    if (header.size() != cookies.size()) fail("the cookie header lost a cookie");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_page_list(text);
  check_reply(text);
  return 0;
}
