// What reaches the bridge's JSON routes and what the bridge answers its clients: a
// request body passes the syntax check before anything is parsed, and an answer is
// read by the clients with the nesting bound. The check must refuse every body nested
// past the bound; a body it lets through must print and pass the check again; an
// answer nested past the bound must be refused by the clients' reader, and one within
// it must copy and print.

#include "bridge/server.h"
#include "core/json/bounded.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace halvane;
using nlohmann::json;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check_request_body(const std::string& body) {
  if (bridge::bridge_body_syntax_error(body)) return;
  if (core::json::find_too_deep(body)) fail("the body check let a text nested past the bound through");
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return;  // a number past the double range, which the check does not judge
  const std::string printed = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  if (bridge::bridge_body_syntax_error(printed)) fail("a checked body printed again fails the check");
  if (json::parse(printed) != doc) fail("a checked body printed again reads another value");
}

void check_answer(const std::string& answer) {
  const json doc = core::json::parse_bounded_or_discarded(answer);
  if (doc.is_discarded()) return;
  if (core::json::find_too_deep(answer)) fail("an answer nested past the bound was read");
  const json copy = doc;
  (void)copy.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_request_body(text);
  check_answer(text);
  return 0;
}
