/*
 * Signs in with a password and turns the answer into an AuthSession. The token request comes first
 * and everything else depends on it: the display name is chosen from the tenant's description and
 * name, and the organisation's project list is consulted only if that choice still looks like an
 * identifier. Endpoints are then taken from the service catalog for the session's region, and the
 * ones still empty are built from the provider's regional settings. After the token answer has
 * been parsed, later lookups can only improve the result, not fail it.
 */
#include "cloud/identity_login.h"

#include "cloud/api_request.h"
#include "cloud/json_fields.h"
#include "core/http/http_client.h"
#include "core/json/bounded.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_text.h"
#include "core/white_space.h"

#include <openssl/evp.h>

#include <chrono>

namespace halvane::cloud {

namespace asio = boost::asio;
using nlohmann::json;
namespace f = fields;
using Clock = std::chrono::steady_clock;

namespace {

std::string elapsed_since(Clock::time_point t) {
  return core::duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t));
}

// The buffer holds four characters for every started group of three bytes: 5 bytes give 4 * ((5 +
// 2) / 3) = 8. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
// terminator, and returns the length without it.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Invalid UTF-8 is replaced before the cut, so the boundary search works on well-formed text. A
// body that broke off while being read gives an empty string instead of a fragment.
std::string first_200_bytes(const core::http::Response& r) {
  if (r.body_error) return {};
  std::string body = core::lossy_utf8(r.body);
  return std::string(core::cut_at_char_boundary(body, 200));
}

std::string trimmed_text(const json& obj, std::string_view key) {
  return std::string(core::trim_white_space(f::text(obj, key)));
}

// The catalog's publicURL for one service type; network keeps scheme and authority.
std::string endpoint_url(const json& ep, std::string_view type) {
  std::string url(strip_trailing_slashes(f::text(ep, "publicURL")));
  if (type == "network") {
    auto scheme = url.find("://");
    if (scheme != std::string::npos) {
      auto slash = url.find('/', scheme + 3);
      if (slash != std::string::npos) url.resize(slash);
    }
  }
  return url;
}

// The organisation lookup of the display name; nothing when it finds none.
asio::awaitable<std::optional<std::string>> organization_project_name(core::http::HttpClient& client,
                                                                      const SignInRequest& in,
                                                                      const ProviderAccess& access,
                                                                      const std::string& group_id) {
  // Both keys are dereferenced below without a test, so the caller must have checked that they are
  // present. Every failure from here on returns nothing, and the caller then keeps the name it
  // already has.
  const std::string oauth_url = oauth_base(access.provider, in.cloud_type) + "/oauth2/token/create";
  log::info(kAuthLog, "[auth] requesting OAuth token from {}", oauth_url);
  core::http::Request oauth;
  oauth.method = "POST";
  oauth.url = oauth_url;
  oauth.timeout = access.timings.sign_in;
  oauth.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  oauth.headers.push_back({"Authorization", "Basic " + base64(*in.access_key_id + ":" + *in.secret_key)});
  oauth.body = "grant_type=client_credentials";
  auto oauth_resp = co_await client.send(std::move(oauth));
  if (!oauth_resp) co_return std::nullopt;
  log::info(kAuthLog, "[auth] OAuth status={}", core::http::status_text(oauth_resp->status));
  if (oauth_resp->status < 200 || oauth_resp->status > 299) {
    log::warn(kAuthLog, "[auth] OAuth failed: {}", first_200_bytes(*oauth_resp));
    co_return std::nullopt;
  }
  if (oauth_resp->body_error) co_return std::nullopt;
  json oauth_doc = core::json::parse_bounded_or_discarded(oauth_resp->body);
  if (oauth_doc.is_discarded()) co_return std::nullopt;
  const json& access_token = f::at(oauth_doc, "access_token");
  if (!access_token.is_string()) co_return std::nullopt;
  log::info(kAuthLog, "[auth] OAuth Bearer token obtained");

  // The group id becomes a path segment of the projects URL, so one that cannot be encoded ends
  // the lookup before the second request.
  auto group = encode_id(group_id);
  if (!group) co_return std::nullopt;
  const std::string projects_url =
      organization_base(access.provider, in.cloud_type) + "/v1/organizations/" + *group + "/projects";
  log::info(kAuthLog, "[auth] fetching projects from {}", projects_url);
  core::http::Request list;
  list.url = projects_url;
  list.timeout = access.timings.sign_in;
  list.headers.push_back({"x-vyr-authorization", "Bearer " + access_token.get<std::string>()});
  auto list_resp = co_await client.send(std::move(list));
  if (!list_resp) co_return std::nullopt;
  log::info(kAuthLog, "[auth] Framework API status={}", core::http::status_text(list_resp->status));
  if (list_resp->status < 200 || list_resp->status > 299) {
    log::warn(kAuthLog, "[auth] Framework API failed: {}", first_200_bytes(*list_resp));
    co_return std::nullopt;
  }
  if (list_resp->body_error) co_return std::nullopt;
  json list_doc = core::json::parse_bounded_or_discarded(list_resp->body);
  if (list_doc.is_discarded()) co_return std::nullopt;
  const json& projects = f::at(list_doc, "projectList");
  log::info(kAuthLog, "[auth] Framework API project count={}", projects.is_array() ? projects.size() : 0);
  if (projects.is_array()) {
    for (const auto& p : projects) {
      std::string iaas = f::text(p, "iaasTenantId");
      std::string name = trimmed_text(p, "projectName");
      log::info(kAuthLog, "[auth] project: iaasTenantId={} name={}", iaas, name);
      // The tenant id is compared without regard to ASCII case. A match with a blank name does not
      // end the loop, so a later entry for the same tenant can still supply one. A matched name is
      // taken even if it looks like a code.
      if (core::ascii_iequals(iaas, in.tenant_id) && !name.empty()) {
        log::info(kAuthLog, "[auth] matched by iaasTenantId: {}", name);
        co_return name;
      }
    }
    // With no match by id, a project that is alone in the list is accepted, but only under a name
    // that does not look like a code. With two or more projects there is no way to choose, so none
    // is taken.
    if (projects.size() == 1) {
      std::string name = trimmed_text(projects.front(), "projectName");
      if (!name.empty() && !looks_like_code(name, in.tenant_id)) {
        log::info(kAuthLog, "[auth] single project found: {}", name);
        co_return name;
      }
    }
  }
  log::info(kAuthLog, "[auth] no matching project name found from Framework API");
  co_return std::nullopt;
}

}  // namespace

// Decides whether a text is worth showing as a project name. Blank text, the tenant id itself in
// either case, "c_" followed by letters, digits, "_" or "-", and hexadecimal runs of 12 or more
// count as codes. So "c_ab-1" and "123456789012" are codes, while "deadbeef" with 8 characters and
// "Sales" are names.
bool looks_like_code(std::string_view candidate_in, std::string_view tenant_id) {
  std::string_view c = core::trim_white_space(candidate_in);
  if (c.empty()) return true;
  if (c.size() == tenant_id.size() && core::ascii_iequals(c, tenant_id)) return true;
  if (core::char_count(c) == 1) return false;
  if (c.size() > 2 && c.starts_with("c_")) {
    bool all = true;
    for (char ch : c.substr(2)) {
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                ch == '-';
      // One other character is enough to reject the "c_" form, but the text still goes on to the
      // hexadecimal test below.
      if (!ok) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  if (c.size() < 12) return false;
  for (char ch : c)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
  return true;
}

asio::awaitable<core::Result<AuthSession>> identity_login(const SignInRequest& in, const ProviderAccess& access) {
  const auto started = Clock::now();
  const std::string token_url = identity_token_url(access.provider, in.cloud_type);
  json body = {{"auth",
                {{"tenantId", in.tenant_id},
                 {"passwordCredentials", {{"username", in.username}, {"password", in.password}}}}}};

  // One client serves the token request and, when it is needed, the organisation lookup.
  core::http::HttpClient client(access.http);
  log::info(kAuthLog, "[auth] client created in {}", elapsed_since(started));

  core::http::Request token_req;
  token_req.method = "POST";
  token_req.url = token_url;
  token_req.timeout = access.timings.sign_in;
  token_req.headers.push_back({"Content-Type", "application/json"});
  token_req.body = body.dump();
  const auto sent_at = Clock::now();
  auto resp = co_await client.send(std::move(token_req));
  if (!resp) co_return core::err(resp.error());
  log::info(kAuthLog, "[auth] keystone POST in {} (status={})", elapsed_since(sent_at),
            core::http::status_text(resp->status));
  // The status is tested before body_error, so a refused sign-in whose body also broke off is
  // reported by its status, with no body text after it.
  if (resp->status < 200 || resp->status > 299)
    co_return core::err(fmt::format("[{}] {}", core::http::status_text(resp->status), first_200_bytes(*resp)));
  if (resp->body_error) co_return core::err(*resp->body_error);
  json doc;
  // The parser reports bad JSON by throwing; the exception is turned into an error result here, so
  // callers deal with a single kind of failure.
  try {
    doc = core::json::parse_bounded(resp->body);
  } catch (const json::exception& e) {
    co_return core::err(std::string(e.what()));
  }

  const json& access_obj = f::at(doc, "access");
  const json& token = f::at(access_obj, "token");
  AuthSession s;
  s.tenant_id = in.tenant_id;
  s.username = in.username;
  s.region = in.region;
  s.cloud_type = in.cloud_type;
  s.token = f::text(token, "id");

  const json& tenant = f::at(token, "tenant");
  log::info(kAuthLog, "[auth] raw tenant object: {}", tenant.dump());
  std::string name = trimmed_text(tenant, "name");
  std::string description = trimmed_text(tenant, "description");
  // A blank text counts as a code, so a missing name or description cannot win one of the first
  // two choices below.
  bool name_code = looks_like_code(name, in.tenant_id);
  bool desc_code = looks_like_code(description, in.tenant_id);
  log::info(kAuthLog, "[auth] tenant_name={} tenant_description={} looks_like_code(name)={} looks_like_code(desc)={}",
            name, description, name_code, desc_code);
  // The description is preferred to the name, but a readable text beats a code. With description
  // "c_9f" and name "Sales" the result is "Sales"; with "c_9f" and "c_77" it is "c_9f"; with both
  // blank it is the tenant id.
  std::string project_name;
  if (!description.empty() && !desc_code)
    project_name = description;
  else if (!name.empty() && !name_code)
    project_name = name;
  else if (!description.empty())
    project_name = description;
  else if (!name.empty())
    project_name = name;
  else
    project_name = in.tenant_id;
  log::info(kAuthLog, "[auth] resolved project_name={} (from token)", project_name);

  std::string group_id = trimmed_text(tenant, "groupId");
  // True only when the last three choices above were reached, that is, when neither text was
  // readable.
  if (looks_like_code(project_name, in.tenant_id)) {
    // Empty strings count as no key. This test is also what allows organization_project_name to
    // dereference both values.
    bool have_key = in.access_key_id && !in.access_key_id->empty() && in.secret_key && !in.secret_key->empty();
    if (group_id.empty()) {
      log::info(kAuthLog, "[auth] no groupId, skipping Framework API");
    } else if (!have_key) {
      log::info(kAuthLog, "[auth] no access key provided, skipping Framework API");
    } else {
      log::info(kAuthLog, "[auth] VYR Access Key found, attempting Framework API");
      // The name is replaced only on success; otherwise the code chosen above remains the project
      // name.
      if (auto found = co_await organization_project_name(client, in, access, group_id)) project_name = *found;
    }
  }
  log::info(kAuthLog, "[auth] final project_name={}", project_name);
  s.project_name = project_name;

  // Regions are compared in lower case on both sides, so "KR1" in the request matches "kr1" in the
  // catalog.
  const std::string session_region = core::unicode_lower(in.region);
  if (const json* catalog = f::list_of(access_obj, "serviceCatalog")) {
    for (const auto& service : *catalog) {
      const json* endpoints = f::list_of(service, "endpoints");
      if (!endpoints) continue;
      const json& type_v = f::at(service, "type");
      for (const auto& ep : *endpoints) {
        std::string region = core::unicode_lower(f::text(ep, "region"));
        // An endpoint without a region is accepted for every session; one that names another
        // region is skipped.
        if (!region.empty() && region != session_region) continue;
        if (!type_v.is_string()) continue;
        const std::string& type = type_v.get_ref<const std::string&>();
        // Other service types have no slot and are ignored. If several endpoints of one type pass
        // the region test, the last one in the catalog overwrites the earlier ones.
        std::string* slot = type == "network"       ? &s.network_endpoint
                            : type == "compute"     ? &s.compute_endpoint
                            : type == "image"       ? &s.image_endpoint
                            : type == "key-manager" ? &s.key_manager_endpoint
                                                    : nullptr;
        if (slot) *slot = endpoint_url(ep, type);
      }
    }
  }

  // Fills gaps only: an endpoint found in the catalog is kept even when the other one has to come
  // from the regional bases.
  if (s.network_endpoint.empty() || s.compute_endpoint.empty()) {
    if (auto bases = regional_bases(access.provider, in.cloud_type, in.region)) {
      if (s.network_endpoint.empty()) s.network_endpoint = bases->network;
      if (s.compute_endpoint.empty()) s.compute_endpoint = bases->compute;
    }
  }
  const std::string& domain = domain_for(access.provider, in.cloud_type);
  // Block storage is built from the region without looking at the catalog, unlike the image and
  // key manager endpoints below, which are built only when the catalog gave none.
  s.block_storage_endpoint = regional_host(in.region, access.provider.block_storage_label, domain);
  if (s.image_endpoint.empty()) s.image_endpoint = regional_host(in.region, access.provider.image_label, domain);
  if (s.key_manager_endpoint.empty())
    s.key_manager_endpoint = regional_host(in.region, access.provider.key_manager_label, domain);
  co_return s;
}

}  // namespace halvane::cloud
