#include "ssh/known_hosts.h"

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/posix_file.h"
#include "core/text.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::ssh {

namespace {

constexpr std::string_view kFieldBlanks = " \t";
constexpr std::string_view kHashedPrefix = "|1|";
// Rust's std::io text for a file that is not UTF-8, which front-end notes quote.
constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// Every writer of every known_hosts file: first-use appends of concurrent handshakes,
// trust and forget each read the file and replace it whole, so two of them running at
// once would drop whichever change renamed first.
std::mutex& writers_lock() {
  static std::mutex m;
  return m;
}

struct FileText {
  bool exists = false;
  std::string bytes;
};

// The whole file; a missing file is not an error (`exists` false). Other failures give
// the operating system's text.
core::Result<FileText> read_whole_file(const std::filesystem::path& file) {
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // No such file, or a file standing where a folder of its path should be: either way
    // there is no file, and the append that follows reports why it cannot make one.
    if (errno == ENOENT || errno == ENOTDIR) return FileText{};
    return core::err(std::strerror(errno));
  }
  FileText out{true, {}};
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::err(std::strerror(errno));
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// The lines of a text; a final line feed ends the last line rather than starting an
// empty one, and a carriage return before a line feed belongs to the line end.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  if (text.back() == '\n') text.remove_suffix(1);
  for (auto line : split(text, '\n')) {
    // CR LF reads as LF, and so does any run of CRs before it: a removal writes the
    // line back without them, so a second reading must see the same line.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// The blank-separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    i = line.find_first_not_of(kFieldBlanks, i);
    if (i == std::string_view::npos) break;
    auto end = line.find_first_of(kFieldBlanks, i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

bool is_entry_line(std::string_view line) {
  auto t = core::trim_ascii(line);
  return !t.empty() && t.front() != '#';
}

bool hashed_pattern_matches(std::string_view pattern, std::string_view form) {
  if (!pattern.starts_with(kHashedPrefix)) return false;
  auto rest = pattern.substr(kHashedPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = core::base64_decode(rest.substr(0, bar));
  auto hash = core::base64_decode(rest.substr(bar + 1));
  if (!salt || !hash || salt->empty()) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(form.data()), form.size(), mac, &mac_len))
    return false;
  return mac_len == hash->size() && CRYPTO_memcmp(mac, hash->data(), mac_len) == 0;
}

// The first field of an entry line, split into its patterns; nothing for a line that
// starts with a marker ("@cert-authority", "@revoked"), which never names a host here.
std::vector<std::string_view> host_patterns(std::string_view line) {
  auto fields = fields_of(line);
  if (fields.empty() || fields.front().starts_with('@')) return {};
  return split(fields.front(), ',');
}

// The file under the writers' lock, handed to `edit`, which answers the new content or
// nothing to leave the file as it is.
template <class Edit>
auto rewrite_locked(const std::filesystem::path& file, Edit edit) -> decltype(edit(std::declval<FileText&>())) {
  auto current = read_whole_file(file);
  if (!current) return core::err(current.error());
  return edit(*current);
}

core::Result<void> write_whole(const std::filesystem::path& file, std::string_view text) {
  // write_file_atomic creates missing folders 0700 and the file 0600: the list of
  // servers an operator reaches is nobody else's to read.
  return core::write_file_atomic(file, text);
}

// What a removal for (host, port) makes of the current content; the text is left to
// the caller to write.
core::Result<LineRemoval> removal_of(const FileText& current, std::string_view host, std::uint16_t port) {
  if (!current.exists) return LineRemoval{};
  if (!core::is_valid_utf8(current.bytes)) return core::err(std::string(kNotUtf8Text));
  auto targets = removal_targets(host, port);
  if (targets.empty()) return core::err("Host is empty");
  return remove_host_lines(current.bytes, targets);
}

}  // namespace

core::Result<void> check_host_text(std::string_view host) {
  for (unsigned char c : host) {
    if (c == ',' || c == ' ' || c == '*' || c == '?' || c == '!' || c < 0x20 || c == 0x7f)
      return core::err(fmt::format(
          "Invalid host name {}: it may not hold a comma, blank, '*', '?', '!' or a control character",
          core::escape_control_chars(host)));
  }
  return {};
}

std::string known_host_form(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

bool host_pattern_matches(std::string_view pattern, std::string_view form) {
  return pattern == form || hashed_pattern_matches(pattern, form);
}

std::vector<std::uint8_t> public_key_blob(ssh_key key) {
  // libssh 0.10 exports the wire blob only as base64.
  char* base64 = nullptr;
  if (!key || ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK || !base64) return {};
  auto blob = core::base64_decode(base64);
  ssh_string_free_char(base64);
  return blob ? std::move(blob).value() : std::vector<std::uint8_t>{};
}

core::Result<OwnedSshKey> parse_public_key_base64(std::string_view base64) {
  auto blob = core::base64_decode(base64);
  if (!blob) return core::err("the key is not valid base64: " + blob.error());
  // The blob opens with its type name as an SSH string.
  const auto& b = *blob;
  if (b.size() < 4) return core::err("the key blob is too short");
  std::size_t len = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
  if (len > b.size() - 4) return core::err("the key blob is too short");
  std::string type_name(reinterpret_cast<const char*>(b.data() + 4), len);
  auto type = ssh_key_type_from_name(type_name.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return core::err(fmt::format("unknown key type {}", core::escape_control_chars(type_name)));
  ssh_key key = nullptr;
  std::string text(base64);
  if (ssh_pki_import_pubkey_base64(text.c_str(), type, &key) != SSH_OK || !key)
    return core::err(fmt::format("the {} key cannot be read", type_name));
  return OwnedSshKey(key);
}

namespace {

// Calls `each(line, fields, number)` for every entry line of `file` with at least the
// three fields (patterns, type, key); a missing file has none. A file that exists but
// cannot be read (too many open files, no permission) may well list the host: reading it
// as empty would trust whatever key is offered, so that fails.
template <class Each>
core::Result<void> for_each_known_host_entry(const std::filesystem::path& file, Each&& each) {
  auto current = read_whole_file(file);
  if (!current) return core::err(current.error());
  if (!current->exists) return {};
  if (!core::is_valid_utf8(current->bytes)) return core::err(std::string(kNotUtf8Text));
  std::size_t number = 0;
  for (auto line : text_lines(current->bytes)) {
    ++number;
    if (!is_entry_line(line)) continue;
    auto fields = fields_of(line);
    if (fields.size() < 3) continue;
    if (auto r = each(line, fields, number); !r) return r;
  }
  return {};
}

}  // namespace

core::Result<std::vector<OwnedSshKey>> read_known_host_keys(const std::filesystem::path& file,
                                                            std::string_view form) {
  std::vector<OwnedSshKey> keys;
  auto walked = for_each_known_host_entry(
      file, [&](std::string_view line, const std::vector<std::string_view>& fields,
                std::size_t number) -> core::Result<void> {
        bool named = false;
        for (auto p : host_patterns(line)) named = named || host_pattern_matches(p, form);
        if (!named) return {};
        auto key = parse_public_key_base64(fields[2]);
        if (!key) return core::err(fmt::format("{} line {}: {}", file.string(), number, key.error()));
        keys.push_back(std::move(key).value());
        return {};
      });
  if (!walked) return core::err(walked.error());
  return keys;
}

core::Result<std::vector<KnownHostLine>> read_known_host_lines(const std::filesystem::path& file) {
  std::vector<KnownHostLine> out;
  auto walked = for_each_known_host_entry(
      file, [&](std::string_view line, const std::vector<std::string_view>& fields,
                std::size_t number) -> core::Result<void> {
        for (auto p : host_patterns(line))
          if (!p.empty()) out.push_back({std::string(p), std::string(fields[1]), std::string(fields[2]), number});
        return {};
      });
  if (!walked) return core::err(walked.error());
  return out;
}

core::Result<std::string> known_host_entry(std::string_view form, ssh_key key) {
  auto blob = public_key_blob(key);
  const char* type = key ? ssh_key_type_to_char(ssh_key_type(key)) : nullptr;
  if (blob.empty() || !type) return core::err("the server key cannot be exported");
  return fmt::format("{} {} {}\n\n", form, type, core::base64_encode(blob));
}

std::string with_entry_appended(std::string existing, std::string_view entry) {
  if (!existing.empty() && existing.back() != '\n') existing.push_back('\n');
  existing.append(entry);
  return existing;
}

LineRemoval remove_host_lines(std::string_view text, std::span<const std::string> targets) {
  LineRemoval out;
  bool first = true;
  for (auto line : text_lines(text)) {
    bool drop = false;
    if (is_entry_line(line)) {
      for (auto p : split(fields_of(line).front(), ',')) {
        for (const auto& t : targets) {
          // Hashed entries hide the host's case, so they match only its exact form.
          drop = p.starts_with(kHashedPrefix) ? hashed_pattern_matches(p, t) : core::ascii_iequals(p, t);
          if (drop) break;
        }
        if (drop) break;
      }
    }
    if (drop) {
      ++out.removed;
      continue;
    }
    if (!first) out.text.push_back('\n');
    out.text.append(line);
    first = false;
  }
  if (!text.empty() && text.back() == '\n') out.text.push_back('\n');
  return out;
}

std::vector<std::string> removal_targets(std::string_view host, std::uint16_t port) {
  auto h = core::trim_ascii(host);
  if (h.empty()) return {};
  std::vector<std::string> out{fmt::format("[{}]:{}", h, port)};
  if (port == 22) out.emplace_back(h);
  return out;
}

KnownHostsWriteLock::KnownHostsWriteLock() : held_(writers_lock()) {}

core::Result<void> append_known_host(const std::filesystem::path& file, std::string_view form, ssh_key key) {
  const KnownHostsWriteLock held;
  return append_known_host(held, file, form, key);
}

core::Result<void> append_known_host(const KnownHostsWriteLock&, const std::filesystem::path& file,
                                     std::string_view form, ssh_key key) {
  auto entry = known_host_entry(form, key);
  if (!entry) return core::err(entry.error());
  return rewrite_locked(file, [&](FileText& current) -> core::Result<void> {
    return write_whole(file, with_entry_appended(std::move(current.bytes), *entry));
  });
}

core::Result<std::size_t> remove_known_host_lines(const std::filesystem::path& file, std::string_view host,
                                                  std::uint16_t port) {
  std::error_code ec;
  // A file whose metadata cannot be read is treated as absent: nothing to remove.
  (void)std::filesystem::status(file, ec);
  if (ec) return std::size_t{0};
  std::lock_guard g(writers_lock());
  return rewrite_locked(file, [&](FileText& current) -> core::Result<std::size_t> {
    auto removal = removal_of(current, host, port);
    if (!removal) return core::err(removal.error());
    if (removal->removed == 0) return std::size_t{0};
    if (auto w = write_whole(file, removal->text); !w) return core::err(w.error());
    return removal->removed;
  });
}

core::Result<void> replace_known_host(const std::filesystem::path& file, std::string_view host, std::uint16_t port,
                                      ssh_key key) {
  auto entry = known_host_entry(known_host_form(host, port), key);
  if (!entry) return core::err(entry.error());
  std::lock_guard g(writers_lock());
  return rewrite_locked(file, [&](FileText& current) -> core::Result<void> {
    // One write for both steps, so the file never holds neither the old key nor the new.
    auto removal = removal_of(current, host, port);
    if (!removal) return core::err(removal.error());
    std::string kept = removal->removed == 0 ? std::move(current.bytes) : std::move(removal->text);
    return write_whole(file, with_entry_appended(std::move(kept), *entry));
  });
}

}  // namespace halvane::ssh
