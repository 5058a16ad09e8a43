#pragma once
// `halvane bridge-cli <subcommand> …`: a one-shot client of the running application's
// bridge. It proves the listener named in the credential file (bridge_auth.h), sends one
// request, prints the reply body and a newline (exit 0) or one JSON line {"error": …}
// (exit 1) on standard output. Proxies are never used and redirects never followed, so
// the token only ever goes to 127.0.0.1.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace halvane::bridge {

inline constexpr char kCliUsageText[] =
    "Usage: bridge-cli <sessions|exec|multi-exec|file-discover|file-glob|file-grep|file-read> [args...]";

// `args` are the arguments after "bridge-cli". Runs on the process's runtime.
boost::asio::awaitable<int> bridge_cli_main(std::vector<std::string> args);

}  // namespace halvane::bridge
