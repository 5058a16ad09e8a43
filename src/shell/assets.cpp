/*
 * Answers page requests from the embedded table: a URL path is reduced to candidate names, the
 * first one found by binary search is decompressed whole, and the content type follows from the
 * entry's extension.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace halvane::shell {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  // Relies on the table being sorted by path in the same byte order; an unsorted table would make
  // existing entries unfindable.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path || !it->data) return nullptr;
  return &*it;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so a short result is
  // caught below.
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(asset.compressed_size, asset.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot in a folder name is no extension: "/v1.2/readme" has its last dot at 3, before the slash
  // at 5.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  std::string_view ext = path.substr(dot);
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view url_path) {
  std::string path(url_path.substr(0, url_path.find_first_of("?#")));
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const auto& c : candidates) {
    const EmbeddedAsset* hit = find_asset(table, c);
    if (!hit) continue;
    auto body = decompress_asset(*hit);
    // A damaged entry ends the search, so the start page is not served in its place.
    if (!body) return std::nullopt;
    ServedAsset s;
    s.path = std::string(hit->path);
    s.body = std::move(*body);
    // Typed by the entry found, not the URL: "/settings" answered by "/settings.html" is
    // text/html.
    s.content_type = content_type_for(hit->path);
    s.is_html = s.content_type == "text/html";
    return s;
  }
  return std::nullopt;
}

}  // namespace halvane::shell
