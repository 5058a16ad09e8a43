/*
 * Builds the default settings and decides which hosts and cookies belong to the provider. The
 * checks build on one another: url_scheme and url_authority take an address apart,
 * console_domain_of derives a domain from it, and host_under compares host and domain by whole
 * labels. An address that cannot be taken apart gives an empty string, which the later checks
 * refuse.
 */
#include "console/console_settings.h"

#include "core/text.h"
#include "platform/browser.h"
#include "store/store_files.h"

#include <algorithm>

namespace halvane::console {

ConsoleSettings default_console_settings() {
  ConsoleSettings s;
  s.browser_candidates = platform::default_browser_candidates();
  s.data_folder = [] { return store::resolve_data_folder(); };
  return s;
}

namespace {

std::string_view strip_port(std::string_view authority) {
  auto colon = authority.rfind(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

}  // namespace

std::string url_scheme(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos || p == 0) return {};
  return core::ascii_lower(url.substr(0, p));
}

std::string url_authority(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return {};
  std::string_view rest = url.substr(p + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return {};  // no user info in console addresses
  return core::ascii_lower(authority);
}

std::string console_domain_of(std::string_view console_url) {
  std::string host = url_authority(console_url);
  auto dot = host.find('.');
  return dot == std::string::npos ? host : host.substr(dot + 1);
}

std::vector<std::string> console_domains(const cloud::ProviderConfig& cfg) {
  return {console_domain_of(cfg.console_public), console_domain_of(cfg.console_gov)};
}

bool host_under(std::string_view host, std::string_view domain) {
  if (host.empty() || domain.empty()) return false;
  std::string h = core::ascii_lower(host), d = core::ascii_lower(domain);
  const bool domain_has_port = d.find(':') != std::string::npos;
  if (!domain_has_port) h = std::string(strip_port(h));
  if (h == d) return true;
  // The dot keeps the match on a label boundary: "a.vyrcloud.com" lies under "vyrcloud.com", but
  // "notvyrcloud.com" has a "t" before the suffix and does not. The size test must come first, or
  // the subtractions would wrap around.
  return h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 && h[h.size() - d.size() - 1] == '.';
}

bool cookie_domain_allowed(std::string_view cookie_domain, const cloud::ProviderConfig& cfg) {
  std::string_view d = cookie_domain;
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  if (d.empty()) return false;
  // Cookie domains carry no port, so a console domain's port is removed; with "example.com:81"
  // left as it is, no cookie of that console would match.
  for (const auto& cd : console_domains(cfg))
    if (host_under(d, strip_port(cd))) return true;
  return false;
}

bool provider_https_host_allowed(std::string_view url, const cloud::ProviderConfig& cfg) {
  if (url_scheme(url) != "https") return false;
  std::string authority = url_authority(url);
  if (authority.empty()) return false;
  // A domain left empty in the configuration matches nothing, because host_under refuses it.
  for (const auto& d : {cfg.public_domain, cfg.gov_domain, console_domain_of(cfg.console_public),
                        console_domain_of(cfg.console_gov)})
    if (host_under(authority, d)) return true;
  return false;
}

}  // namespace halvane::console
