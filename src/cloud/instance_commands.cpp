/*
 * Answers the three questions about a single instance (its details, its volumes and its console
 * output) with finished JSON text. The public functions differ only in the body coroutine they
 * pass to with_context, which copies the session, builds a request context and awaits the body on
 * it. The detail and volume bodies read through get_by_id, which encodes the id before it goes
 * into the URL. The console body sends a POST and therefore takes its API slot and handles its
 * errors itself.
 */
#include "cloud/instance_commands.h"

#include "cloud/api_request.h"
#include "cloud/auth_session.h"
#include "cloud/compute_collectors.h"
#include "cloud/json_fields.h"
#include "cloud/task_group.h"
#include "core/json/bounded.h"
#include "ipc/answer.h"
#include "model/record_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace halvane::cloud {

namespace asio = boost::asio;
using nlohmann::json;
namespace f = fields;

namespace {

// Bounds the lookups of volumes_body; detail_body asks for its volumes one at a time.
constexpr std::size_t kVolumeLookupsInFlight = 8;

// A copy of the session, or kNotSignedIn.
core::Result<AuthSession> signed_in(const AppState& state) {
  auto s = state.session();
  if (!s) return core::err(std::string(kNotSignedIn));
  return *s;
}

// A GET whose id could not be made a path segment fails like a request that found
// nothing; only the server and attachment-list requests pass a failure on.
asio::awaitable<core::Result<json>> get_by_id(const RequestContext& ctx, std::string prefix, std::string id,
                                              std::string suffix) {
  // prefix, id and suffix are taken by value because the coroutine outlives the temporaries that
  // callers pass. The context is only borrowed and must stay alive until the answer is in.
  auto seg = encode_id(id);
  if (!seg) co_return core::err(fmt::format(fmt::runtime(kInvalidInstanceId), id));
  co_return co_await api_get_json(ctx, prefix + *seg + suffix);
}

// The result ends in a slash, so that get_by_id can append the encoded volume id directly.
std::string volume_prefix(const RequestContext& ctx) {
  auto tenant = encode_id(ctx.session.tenant_id).value_or("");
  return ctx.session.block_storage_endpoint + "/v2/" + tenant + "/volumes/";
}

// Anything but an object gives an empty map. Inside it, a network whose value is not an array
// keeps its name with an empty list, and an address without a version counts as version 4, the
// same rules as in the instance list.
model::AddressMap read_addresses(const json& server) {
  const json& addrs = f::at(server, "addresses");
  if (!addrs.is_object()) return {};
  std::vector<model::AddressMap::Entry> entries;
  entries.reserve(addrs.size());
  for (auto it = addrs.begin(); it != addrs.end(); ++it) {
    std::vector<model::InstanceAddress> list;
    if (it->is_array())
      for (const auto& a : *it)
        list.push_back({f::text(a, "addr"), f::number_or(a, "version", 4), f::text(a, "OS-EXT-IPS:type")});
    entries.emplace_back(it.key(), std::move(list));
  }
  return model::AddressMap::from_unique(std::move(entries));
}

// The defaults are what the reply shows when the server names no flavor or its lookup fails: an
// empty name and zeros, with no key left out.
struct Flavor {
  std::string name;
  std::int32_t vcpus = 0;
  std::int32_t ram_mb = 0;
  std::int32_t disk_gb = 0;
};

// The id and the device come from the attachment, the other fields from the volume's own document.
struct InstanceVolume {
  std::string id;
  std::string name;
  std::string status;
  std::int32_t size = 0;
  std::string volume_type;
  std::string device;
  std::string bootable;
};

// The boot volume's image facts: only a "bootable" of exactly the string "true" with
// metadata naming an image counts.
std::optional<ImageFacts> boot_volume_facts(const json& answer) {
  const json& volume = f::at(answer, "volume");
  const json& bootable = f::at(volume, "bootable");
  if (!bootable.is_string() || bootable.get_ref<const std::string&>() != "true") return std::nullopt;
  const json& meta = f::at(volume, "volume_image_metadata");
  const json& name = f::at(meta, "image_name");
  if (!name.is_string() || name.get_ref<const std::string&>().empty()) return std::nullopt;
  return ImageFacts{name.get<std::string>(), f::text(meta, "os_distro"), f::text(meta, "os_version")};
}

// The pointer leads into the answer, so the answer has to outlive it. It is null when the list is
// absent.
const json* attachments_of(const json& answer) { return f::list_of(answer, "volumeAttachments"); }

// Only the server request can fail this body. The flavor, image and volume lookups just leave
// their fields blank or zero. They run one after another, since their ids come from earlier
// answers.
asio::awaitable<core::Result<std::string>> detail_body(const RequestContext& ctx, std::string instance_id) {
  auto server_answer = co_await get_by_id(ctx, compute_base_url(ctx, "servers/"), instance_id, "");
  if (!server_answer) co_return core::err(server_answer.error());
  // Refers into server_answer, which stays in the coroutine frame until the reply has been
  // written.
  const json& server = f::at(*server_answer, "server");

  Flavor flavor;
  const std::string flavor_id = f::text(f::at(server, "flavor"), "id");
  if (!flavor_id.empty()) {
    auto got = co_await get_by_id(ctx, compute_base_url(ctx, "flavors/"), flavor_id, "");
    if (got) {
      const json& fl = f::at(*got, "flavor");
      flavor.name = f::text(fl, "name");
      flavor.vcpus = f::number_or(fl, "vcpus", 0);
      flavor.ram_mb = f::number_or(fl, "ram", 0);
      flavor.disk_gb = f::number_or(fl, "disk", 0);
    }
  }

  // The image id decides the source. With an id only the image service is asked, and a failed
  // lookup leaves the facts blank; without one the attached volumes are searched.
  ImageFacts image;
  const std::string image_id = f::text(f::at(server, "image"), "id");
  if (!image_id.empty()) {
    std::string base = image_url(ctx, "images/");
    // Leading slashes are dropped for the lookup only, so "//abc" is requested as "abc" while the
    // reply still reports image_id as the server gave it.
    std::string_view id = image_id;
    while (!id.empty() && id.front() == '/') id.remove_prefix(1);
    auto got = co_await get_by_id(ctx, std::move(base), std::string(id), "");
    if (got)
      if (auto facts = parse_image_os_info(*got)) image = std::move(*facts);
  } else {
    auto got = co_await get_by_id(ctx, compute_base_url(ctx, "servers/"), f::text(server, "id"),
                                  "/os-volume_attachments");
    // attachments points into got, which therefore has to stay in scope for the whole loop.
    const json* attachments = got ? attachments_of(*got) : nullptr;
    if (attachments) {
      // The volumes are asked for in attachment order and the search stops at the first one with
      // image facts, which saves the remaining requests. A volume that cannot be read is passed
      // over.
      for (const auto& a : *attachments) {
        const std::string volume_id = f::text(a, "volumeId");
        if (volume_id.empty()) continue;
        auto volume = co_await get_by_id(ctx, volume_prefix(ctx), volume_id, "");
        if (!volume) continue;
        if (auto facts = boot_volume_facts(*volume)) {
          image = std::move(*facts);
          break;
        }
      }
    }
  }

  // The keys are written by hand in the order of these calls, straight into out; close() has to
  // come before out is returned.
  std::string out;
  model::CompactObject obj(out);
  obj.entry("id").string(f::text(server, "id"));
  obj.entry("name").string(f::text(server, "name"));
  obj.entry("status").string(f::text(server, "status"));
  model::write_instance_addresses_entry(obj, read_addresses(server));
  obj.entry("tenant_id").string(f::text(server, "tenant_id"));
  obj.entry("flavor_name").string(flavor.name);
  obj.entry("vcpus").integer(flavor.vcpus);
  obj.entry("ram_mb").integer(flavor.ram_mb);
  obj.entry("disk_gb").integer(flavor.disk_gb);
  obj.entry("created").string(f::text(server, "created"));
  obj.entry("updated").string(f::text(server, "updated"));
  obj.entry("key_name").string(f::text(server, "key_name"));
  obj.entry("availability_zone").string(f::text(server, "OS-EXT-AZ:availability_zone"));
  obj.entry("image_id").string(image_id);
  obj.entry("image_name").string(image.image_name);
  obj.entry("os_distro").string(image.os_distro);
  obj.entry("os_version").string(image.os_version);
  obj.close();
  co_return out;
}

// Fails only if the attachment list cannot be fetched. A volume that cannot be read is missing
// from the reply, and an instance without volumes gives an empty array.
asio::awaitable<core::Result<std::string>> volumes_body(const RequestContext& ctx, std::string instance_id) {
  auto listed = co_await get_by_id(ctx, compute_base_url(ctx, "servers/"), instance_id, "/os-volume_attachments");
  if (!listed) co_return core::err(listed.error());
  // The attachments are copied into a vector so that the lookups below can reach them by index. An
  // answer without the list leaves it empty, and no lookup is started.
  std::vector<json> attachments;
  if (const json* arr = attachments_of(*listed)) attachments.assign(arr->begin(), arr->end());

  const std::string prefix = volume_prefix(ctx);
  auto found = co_await run_bounded<std::optional<InstanceVolume>>(
      attachments.size(), kVolumeLookupsInFlight,
      [&ctx, &attachments, &prefix](std::size_t i) -> asio::awaitable<std::optional<InstanceVolume>> {
        const json& a = attachments[i];
        InstanceVolume v;
        v.id = f::text(a, "volumeId");
        // An empty optional marks an attachment without a volume id or with a failed lookup; the
        // loop that builds the reply skips it.
        if (v.id.empty()) co_return std::nullopt;
        v.device = f::text(a, "device");
        auto got = co_await get_by_id(ctx, prefix, v.id, "");
        if (!got) co_return std::nullopt;
        const json& volume = f::at(*got, "volume");
        v.name = f::text(volume, "name");
        v.status = f::text(volume, "status");
        v.size = f::number_or(volume, "size", 0);
        v.volume_type = f::text(volume, "volume_type");
        v.bootable = f::text(volume, "bootable");
        co_return v;
      });

  // Starting from an explicit array makes an empty result "[]" and not "null". The ordered type
  // keeps the keys in the order written below, where plain json would sort them.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& v : found) {
    if (!v) continue;
    out.push_back({{"id", v->id},
                   {"name", v->name},
                   {"status", v->status},
                   {"size", v->size},
                   {"volume_type", v->volume_type},
                   {"device", v->device},
                   {"bootable", v->bootable}});
  }
  co_return out.dump();
}

constexpr std::string_view kConsoleOutputBody = R"({"os-getConsoleOutput":{"length":100}})";

// Returns the console text as one JSON string, quoted and escaped. It uses a timeout of its own,
// timings.console_output.
asio::awaitable<core::Result<std::string>> console_body(const RequestContext& ctx, std::string instance_id) {
  // The id is checked before a slot is awaited, so a bad id fails at once and never occupies one.
  auto seg = encode_id(instance_id);
  if (!seg) co_return core::err(fmt::format(fmt::runtime(kInvalidInstanceId), instance_id));
  auto permit = co_await await_api_slot(ctx);
  if (!permit) co_return core::err(permit.error());
  // The permit goes back as soon as the head has arrived, not after the body.
  auto held = std::make_shared<core::AsyncSemaphore::Permit>(std::move(*permit));
  core::http::Request req;
  req.method = "POST";
  req.url = compute_base_url(ctx, "servers/" + *seg + "/action");
  req.headers.push_back({"X-Auth-Token", ctx.session.token});
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::string(kConsoleOutputBody);
  req.timeout = ctx.timings.console_output;
  req.on_head = [held](int) { held->release(); };
  auto sent = co_await ctx.client->send(std::move(req));
  // Gives up this coroutine's share once the exchange is over, before the body is parsed.
  held.reset();
  if (!sent) co_return core::err("요청 실패: " + sent.error());
  const auto& resp = *sent;
  // The message carries the status but not the body. The test comes before body_error, so an error
  // status is reported even when the body broke off.
  if (resp.status < 200 || resp.status > 299)
    co_return core::err("API 오류 [" + core::http::status_text(resp.status) + "]");
  if (resp.body_error) co_return core::err("요청 실패: " + *resp.body_error);
  json answer;
  try {
    answer = core::json::parse_bounded(resp.body);
  } catch (const json::exception& e) {
    co_return core::err(std::string("JSON 파싱 실패: ") + e.what());
  }
  // A missing or non-text "output" is a success with an empty JSON string and not an error.
  const json& output = f::at(answer, "output");
  co_return json(output.is_string() ? output.get<std::string>() : std::string()).dump();
}

using Body = asio::awaitable<core::Result<std::string>> (*)(const RequestContext&, std::string);

// The common start: the session copy, then a context of the command's own.
asio::awaitable<core::Result<std::string>> with_context(const AppState& state, const ProviderAccess& access,
                                                        std::string instance_id, Body body) {
  // The body works on a copy of the session, so a sign-in that replaces the stored one meanwhile
  // does not change a command already running.
  auto session = signed_in(state);
  if (!session) co_return core::err(session.error());
  RequestContext ctx = make_request_context(*session, state, access);
  // ctx is a local that the body only borrows. Awaiting it here keeps this frame, and ctx with it,
  // alive until the body has finished.
  co_return co_await body(ctx, std::move(instance_id));
}

}  // namespace

asio::awaitable<core::Result<std::string>> get_instance_detail(const AppState& state, const ProviderAccess& access,
                                                               std::string instance_id) {
  co_return co_await with_context(state, access, std::move(instance_id), &detail_body);
}

asio::awaitable<core::Result<std::string>> get_instance_volumes(const AppState& state, const ProviderAccess& access,
                                                                std::string instance_id) {
  co_return co_await with_context(state, access, std::move(instance_id), &volumes_body);
}

asio::awaitable<core::Result<std::string>> get_instance_console_log(const AppState& state,
                                                                    const ProviderAccess& access,
                                                                    std::string instance_id) {
  co_return co_await with_context(state, access, std::move(instance_id), &console_body);
}

}  // namespace halvane::cloud
