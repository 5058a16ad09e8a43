#pragma once
// The embedded front end: every file of the front-end build, Brotli-compressed at
// build time and compiled into the executable (a generated source), decompressed per
// request. Also generated: the shell's injected start-up script with its CSP hash, and
// the 32 x 32 RGBA window icon. Everything here is immutable and thread-safe.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane::shell {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/app.js"
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;
};

inline constexpr std::size_t kWindowIconBytes = 32 * 32 * 4;

// Generated. Sorted by path.
std::span<const EmbeddedAsset> embedded_assets();
// "'sha256-<base64>'" of each script the shell injects into every page.
std::span<const std::string_view> startup_script_hashes();
std::string_view startup_script();
std::span<const unsigned char, kWindowIconBytes> window_icon_rgba();

// The exact path, or nothing.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The decompressed bytes; nothing when the stored data does not decode to its size.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

// ".html" text/html, ".js" text/javascript, ".css" text/css, ".ico"
// image/vnd.microsoft.icon, ".svg" image/svg+xml, else application/octet-stream.
std::string_view content_type_for(std::string_view path);

struct ServedAsset {
  std::string path;  // the table entry that answered
  std::string body;
  std::string_view content_type;
  bool is_html = false;
};

// Looks `url_path` up (without query and fragment), then `url_path` + ".html", then
// `url_path` + "/index.html", then "/index.html". Nothing when all miss or the entry
// does not decode.
std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view url_path);

}  // namespace halvane::shell
