#pragma once
// What the steps of the self-update (update_check.cpp, update_download.cpp,
// update_verify.cpp, update_install.cpp) share and nothing else includes: the HTTPS GET
// both the check and the download make, and the handling of the package's files.

#include "app/updater.h"
#include "core/posix_file.h"

#include <boost/asio/awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::app::update_steps {

// ---- HTTPS GET -------------------------------------------------------------------

// Takes each received piece of a body; answers an error text to stop the transfer.
using BodySink = std::function<std::optional<std::string>(std::string_view piece)>;

struct HttpsGet {
  std::string url;
  std::string accept;
  std::string ca_file;
  std::chrono::milliseconds timeout{0};  // zero: none
  std::uint64_t max_bytes = 0;
  BodySink sink;
  ProgressFn on_chunk;  // may be empty
};

// One GET over HTTPS only (also after redirects), certificates and host names always
// verified. A status other than 2xx fails ("the server answered with HTTP status N")
// as soon as its body begins, and a body over max_bytes ("the response is larger than
// the limit of N bytes") as soon as its head announces it or its bytes pass it. Ends
// with "the application is closing" when the awaiting context's stop signal is raised.
// Answers the status.
boost::asio::awaitable<core::Result<int>> https_get(HttpsGet request);

// ---- Files -----------------------------------------------------------------------

inline constexpr std::uint8_t kZipMagic[4] = {'P', 'K', 3, 4};

// A file name from untrusted text: letters, digits and ". _ + -" only, never starting
// with a dot or a dash, at most 100 bytes.
std::string safe_file_name(std::string_view raw);
std::string url_file_name(std::string_view url);

// A new file that nobody else can have opened: created exclusively (never through a
// link) in a folder only this user can write. Mode 0700: it may be a program.
int create_new_file(const std::string& path);

}  // namespace halvane::app::update_steps
