/*
 * Decides whether a newer release exists and, if so, describes it as a package that can be
 * downloaded. Settings come from the environment or built-in defaults, the manifest is fetched
 * over HTTPS into memory, and its fields are checked before a package is made. An empty optional
 * is a successful answer meaning no update, while an error means that the answer could not be
 * obtained or understood. The package carries a copy of the settings, so the later steps use the
 * same key, limits and install command as the check.
 */
#include "app/update_steps.h"
#include "app/updater.h"

#include "app/minisign.h"
#include "app/semantic_version.h"
#include "app/version.h"
#include "core/json/bounded.h"

#include <curl/curl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>

namespace halvane::app {

namespace {

// A variable that is set but empty still replaces the default; only an unset one falls back. An
// empty signing key given this way is then refused by check_updater_settings().
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

// Reads exactly `n` digits starting at `at`. The length is tested first, so callers may pass
// positions beyond the end of the text. With at most four digits, as used here, the sum cannot
// overflow an int.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Needs a month from 1 to 12, since it indexes the table. The century rule makes February 2000 29
// days long and February 1900 only 28.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::vector<std::string> default_platform_keys() {
#if defined(__x86_64__)
  const std::string platform = "linux-x86_64";
#elif defined(__aarch64__)
  const std::string platform = "linux-aarch64";
#else
  const std::string platform = "linux-unknown";
#endif
  // The order is a preference: parse_release_manifest() takes the first key the manifest holds. On
  // x86-64 it looks for `linux-x86_64-deb` and then for `linux-x86_64`.
  return {platform + "-deb", platform};
}

UpdaterSettings load_updater_settings() {
  UpdaterSettings s;
  s.endpoint = env_or("HALVANE_UPDATE_ENDPOINT", kDefaultUpdateEndpoint);
  s.public_key = env_or("HALVANE_UPDATE_PUBKEY", kDefaultUpdatePublicKey);
  s.install_command = env_or("HALVANE_INSTALL_COMMAND", kDefaultInstallCommand);
  s.ca_file = env_or("SSL_CERT_FILE", "");
  s.current_version = kVersion;
  return s;
}

bool is_rfc3339_date_time(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The shortest valid text, such as `2024-05-01T10:00:00Z`, has 20 characters. The size test
  // stands before the first direct index, so every fixed position read below it exists.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return false;
  // The month range is tested before days_in_month() is called, and the short-circuit keeps a
  // month such as 13 from reaching its table.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59)
    return false;
  // A leap second can only be the last second of a minute.
  if (second > 60 || (second == 60 && minute != 59)) return false;
  // Index 19 is the first character after the seconds. A fraction may follow, but a dot needs at
  // least one digit after it.
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  // Nothing may follow the zone. In the 20-character example `Z` is at index 19, and 19 + 1 equals
  // the size; a numeric offset such as `+02:00` must likewise be exactly the last six characters.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  int oh, om;
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !digits(s, i + 1, 2, oh) || s[i + 3] != ':' ||
      !digits(s, i + 4, 2, om))
    return false;
  return oh <= 23 && om <= 59;
}

core::Result<std::optional<UpdatePackage>> parse_release_manifest(std::string_view text,
                                                                  const UpdaterSettings& settings) {
  nlohmann::json m;
  try {
    m = core::json::parse_bounded(text);
  } catch (const nlohmann::json::exception& e) {
    // parse_error, and out_of_range for a number too large for a double
    return core::err(fmt::format("the manifest is not valid JSON: {}", e.what()));
  }
  if (!m.is_object()) return core::err("the manifest is not a JSON object");

  // The running version is parsed too, since precedence can only be compared between two parsed
  // versions; if it is malformed, the whole check fails.
  auto running = parse_semantic_version(settings.current_version);
  if (!running) return core::err(fmt::format("the running version `{}` is not a semantic version", settings.current_version));
  auto v = m.find("version");
  if (v == m.end() || !v->is_string()) return core::err("the manifest has no `version` text");
  auto offered = parse_semantic_version(v->get<std::string>());
  if (!offered) return core::err(fmt::format("the manifest's version `{}` is not a semantic version", v->get<std::string>()));

  UpdatePackage p;
  p.version = offered->text();
  p.current_version = settings.current_version;
  p.raw_manifest = std::string(text);
  // Notes and date are optional, and null counts as absent, but a value of the wrong type fails
  // the whole manifest. This happens before the version comparison, so a malformed manifest is
  // reported even when it offers nothing newer.
  if (auto n = m.find("notes"); n != m.end() && !n->is_null()) {
    if (!n->is_string()) return core::err("the manifest's `notes` is not text");
    p.notes = n->get<std::string>();
  }
  if (auto d = m.find("pub_date"); d != m.end() && !d->is_null()) {
    if (!d->is_string()) return core::err("the manifest's `pub_date` is not text");
    if (!is_rfc3339_date_time(d->get<std::string>()))
      return core::err(fmt::format("the manifest's `pub_date` `{}` is not an RFC 3339 date-time", d->get<std::string>()));
    p.date = d->get<std::string>();
  }
  // Equal or lower precedence is not an update, so a manifest offering an older release never
  // leads to a downgrade. The download fields below are not examined in that case.
  if (compare_precedence(*offered, *running) <= 0) return std::optional<UpdatePackage>();

  // A manifest without `platforms` holds `url` and `signature` at its top level. Once `platforms`
  // is present, those top-level fields are no longer a fallback, and a platform without an entry
  // is an error.
  const nlohmann::json* entry = &m;
  std::string where = "the manifest";
  if (auto platforms = m.find("platforms"); platforms != m.end()) {
    if (!platforms->is_object()) return core::err("the manifest's `platforms` is not an object");
    entry = nullptr;
    for (const auto& key : settings.platform_keys) {
      if (auto e = platforms->find(key); e != platforms->end()) {
        entry = &*e;
        where = fmt::format("the manifest's entry `{}`", key);
        break;
      }
    }
    if (!entry) {
      std::string keys;
      for (const auto& k : settings.platform_keys) keys += (keys.empty() ? "" : ", ") + k;
      return core::err(fmt::format("the manifest has no entry for this platform ({})", keys));
    }
    if (!entry->is_object()) return core::err(fmt::format("{} is not an object", where));
  }
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string()) return core::err(fmt::format("{} has no `url`", where));
  auto sig = entry->find("signature");
  if (sig == entry->end() || !sig->is_string()) return core::err(fmt::format("{} has no `signature`", where));
  p.url = url->get<std::string>();
  p.signature = sig->get<std::string>();
  p.settings = settings;
  return std::optional<UpdatePackage>(std::move(p));
}

core::Result<void> check_updater_settings(const UpdaterSettings& settings) {
  // The deleter frees the handle on every return path. curl_url() answers null when memory runs
  // out, which is reported here like an unparsable URL.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, settings.endpoint.c_str(), 0) != CURLUE_OK)
    return core::err(fmt::format("the update endpoint `{}` is not a URL", settings.endpoint));
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* p = nullptr;
    if (curl_url_get(u.get(), which, &p, 0) != CURLUE_OK || !p) return std::nullopt;
    std::string s(p);
    curl_free(p);
    return s;
  };
  // part() answers nullopt for a component the URL lacks, and nullopt compares unequal to any
  // text, so a missing scheme or path fails these tests as well.
  if (part(CURLUPART_SCHEME) != "https")
    return core::err(fmt::format("the update endpoint `{}` is not an HTTPS URL", settings.endpoint));
  if (part(CURLUPART_PATH) != kUpdateEndpointPath || part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT))
    return core::err(fmt::format("the update endpoint `{}` must have the path {} and nothing after it",
                                 settings.endpoint, kUpdateEndpointPath));
  if (settings.public_key.empty()) return core::err("no update signing key is configured");
  if (auto key = decode_minisign_public_key(settings.public_key); !key)
    return core::err("the update public key cannot be used: " + key.error());
  return {};
}

// `settings` is taken by value so that it lives in the coroutine's frame across the wait, whatever
// the caller does with its own copy.
boost::asio::awaitable<core::Result<std::optional<UpdatePackage>>> check_for_update(UpdaterSettings settings) {
  std::string manifest;
  update_steps::HttpsGet req;
  req.url = settings.endpoint;
  req.accept = "application/json";
  req.ca_file = settings.ca_file;
  req.timeout = settings.check_timeout;
  req.max_bytes = settings.max_manifest_bytes;
  // The reference to `manifest` holds because the frame stays suspended until the GET ends. The
  // sink never stops the transfer itself; the size limit is enforced by https_get().
  req.sink = [&manifest](std::string_view piece) -> std::optional<std::string> {
    manifest.append(piece);
    return std::nullopt;
  };
  auto status = co_await update_steps::https_get(std::move(req));
  if (!status) co_return core::err(status.error());
  // Status 204 carries no body, so it must be answered before parsing: an empty manifest would
  // otherwise be reported as invalid JSON.
  if (*status == 204) co_return std::optional<UpdatePackage>();
  co_return parse_release_manifest(manifest, settings);
}

}  // namespace halvane::app
