#include "app/update_steps.h"
#include "app/updater.h"

#include "app/minisign.h"
#include "app/version.h"
#include "core/http/http_client.h"
#include "platform/known_folders.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <span>

namespace halvane::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace update_steps {

namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

asio::awaitable<core::Result<int>> https_get(HttpsGet get) {
  core::http::ClientOptions options;
  options.trust_anchors_file = get.ca_file;
  core::http::HttpClient client(options);
  // Set from the final head before any of its body arrives; both callbacks run on the
  // client's thread.
  auto status = std::make_shared<int>(0);
  core::http::Request r;
  r.url = std::move(get.url);
  r.headers = {{"Accept", std::move(get.accept)}, {"User-Agent", fmt::format("Halvane/{}", kVersion)}};
  r.redirects = core::http::Redirects::follow;
  r.https_only = true;
  r.timeout = get.timeout;
  r.max_body = get.max_bytes;
  r.refuse_announced_over_max = true;
  r.on_head = [status](int s) { *status = s; };
  r.on_body = [status, sink = std::move(get.sink)](std::string_view piece) -> std::optional<std::string> {
    if (!is_success(*status)) return fmt::format("the server answered with HTTP status {}", *status);
    return sink(piece);
  };
  r.on_progress = std::move(get.on_chunk);
  auto reply = co_await client.send(std::move(r));
  if (!reply) co_return core::err(reply.error());
  if (reply->body_error) co_return core::err(*reply->body_error);
  if (!is_success(reply->status))
    co_return core::err(fmt::format("the server answered with HTTP status {}", reply->status));
  if (reply->body_capped)
    co_return core::err(fmt::format("the response is larger than the limit of {} bytes", get.max_bytes));
  co_return reply->status;
}

// A file name from untrusted text: letters, digits and ". _ + -" only, never starting
// with a dot or a dash, at most 100 bytes.
std::string safe_file_name(std::string_view raw) {
  std::string s;
  for (char c : raw) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '+' || c == '-';
    s += ok ? c : '_';
  }
  while (!s.empty() && (s.front() == '.' || s.front() == '-')) s.erase(0, 1);
  if (s.size() > 100) s.resize(100);
  return s.empty() ? std::string("halvane-update") : s;
}

std::string url_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::size_t slash = url.rfind('/');
  return safe_file_name(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// A new file that nobody else can have opened: created exclusively (never through a
// link) in a folder only this user can write. Mode 0700: it may be a program.
int create_new_file(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
}

}  // namespace update_steps

PackageFile::~PackageFile() {
  if (fd >= 0) ::close(fd);
  if (!keep && !folder.empty()) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

asio::awaitable<core::Result<std::unique_ptr<PackageFile>>> download_package(const UpdatePackage& package,
                                                                              ProgressFn on_chunk) {
  using namespace update_steps;
  // A key that cannot be used fails before anything is downloaded.
  if (auto key = decode_minisign_public_key(package.settings.public_key); !key)
    co_return core::err("the update public key cannot be used: " + key.error());
  auto temp = platform::private_temp_dir();
  if (!temp.path) co_return core::err("no private temporary folder: " + temp.error);
  std::string folder = (*temp.path / "update-XXXXXX").string();
  if (!::mkdtemp(folder.data()))  // mode 0700
    co_return core::err(fmt::format("cannot create a folder for the installer: {}", std::strerror(errno)));
  auto file = std::make_unique<PackageFile>();
  file->folder = folder;
  file->file = fs::path(folder) / url_file_name(package.url);
  file->fd = create_new_file(file->file.string());
  if (file->fd < 0)
    co_return core::err(fmt::format("cannot write the installer {}: {}", file->file.string(), std::strerror(errno)));

  // The package goes to its file as it arrives and is hashed on the way, so no copy of
  // it is ever held in memory; the file is checked against that digest.
  HttpsGet req;
  req.url = package.url;
  req.accept = "application/octet-stream";
  req.ca_file = package.settings.ca_file;
  req.max_bytes = package.settings.max_package_bytes;
  req.on_chunk = std::move(on_chunk);
  req.sink = [f = file.get()](std::string_view piece) -> std::optional<std::string> {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    for (std::size_t i = 0; i < bytes.size() && f->size + i < sizeof kZipMagic; ++i) f->magic[f->size + i] = bytes[i];
    f->hash.update(bytes);
    if (core::write_all(f->fd, piece) != 0)
      return fmt::format("cannot write the installer {}: {}", f->file.string(), std::strerror(errno));
    f->size += piece.size();
    return std::nullopt;
  };
  auto got = co_await https_get(std::move(req));
  if (!got) co_return core::err(got.error());
  co_return std::move(file);
}

}  // namespace halvane::app
