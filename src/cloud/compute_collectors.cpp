/*
 * Builds the instance and NAT gateway records from the provider's JSON answers. The map functions
 * turn one list item into one record, the read functions apply them to a whole document, and the
 * collectors fetch that document first. Instances then go through two further passes that fill in
 * the image name and OS fields: image lookups keyed by image id, then boot volumes keyed by server
 * id. An empty image_name is the mark that connects the passes: it means no facts have been found
 * yet.
 */
#include "cloud/compute_collectors.h"

#include "cloud/api_request.h"
#include "cloud/collector_support.h"
#include "cloud/json_fields.h"
#include "cloud/task_group.h"

#include <unordered_map>
#include <unordered_set>

namespace halvane::cloud {

namespace asio = boost::asio;
using nlohmann::json;
namespace f = fields;

namespace {

model::InstanceAddress map_address(const json& e) {
  return {f::text(e, "addr"), f::number_or(e, "version", 4), f::text(e, "OS-EXT-IPS:type")};
}

// An instance without an image id is kept with image_id empty; collect_instances skips it in the
// image pass and leaves it to the volume pass.
model::Instance map_instance(const json& e) {
  model::Instance in;
  in.id = f::text(e, "id");
  in.name = f::text(e, "name");
  in.status = f::text(e, "status");
  const json& addrs = f::at(e, "addresses");
  if (addrs.is_object()) {
    std::vector<model::AddressMap::Entry> entries;
    entries.reserve(addrs.size());
    for (auto it = addrs.begin(); it != addrs.end(); ++it) {
      std::vector<model::InstanceAddress> list;
      if (it->is_array())
        for (const auto& a : *it) list.push_back(map_address(a));
      // A network whose value is not an array still gets its entry, with an empty address list, so
      // its name is not lost.
      entries.emplace_back(it.key(), std::move(list));
    }
    // The keys come from a JSON object and are therefore already distinct, as from_unique requires
    // by its name.
    in.addresses = model::AddressMap::from_unique(std::move(entries));
  }
  in.tenant_id = f::text(e, "tenant_id");
  in.image_id = f::text(f::at(e, "image"), "id");
  return in;
}

model::NATGateway map_nat_gateway(const json& e) {
  return {f::text(e, "id"),     f::text(e, "name"),
          f::text(e, "vpc_id"), f::text(e, "subnet_id"),
          f::text(e, "floating_ip_address"), f::text(e, "status")};
}

// Sets the three fields together, so a record never mixes the name from one source with the OS
// from another.
void apply(model::Instance& in, const ImageFacts& facts) {
  in.image_name = facts.image_name;
  in.os_distro = facts.os_distro;
  in.os_version = facts.os_version;
}

struct ImageLookup {
  std::string id;
  std::optional<ImageFacts> facts;
};

}  // namespace

std::optional<ImageFacts> parse_image_os_info(const json& doc) {
  const json& wrapped = f::at(doc, "image");
  const json& image = wrapped.is_object() ? wrapped : doc;
  const json& name = f::at(image, "name");
  if (!name.is_string() || name.get_ref<const std::string&>().empty()) return std::nullopt;
  // The contains test must come first, because operator[] on a const json with a missing key is
  // undefined behaviour. Without "metadata" the OS fields are read from the image object itself.
  const json& os = image.is_object() && image.contains("metadata") ? image["metadata"] : image;
  return ImageFacts{name.get<std::string>(), f::text(os, "os_distro"), f::text(os, "os_version")};
}

std::vector<model::Instance> read_instances(const json& doc) {
  return read_list<model::Instance>(doc, "servers", map_instance);
}
std::vector<model::NATGateway> read_nat_gateways(const json& doc) {
  return read_list<model::NATGateway>(doc, "natgateways", map_nat_gateway);
}

// Yields one pair per attachment, so a volume attached to servers a and b gives two pairs, and a
// server with two boot volumes appears twice. The pairs keep document order, which lets the caller
// decide which one wins.
std::vector<std::pair<std::string, ImageFacts>> read_boot_volumes(const json& doc) {
  std::vector<std::pair<std::string, ImageFacts>> out;
  const json* volumes = f::list_of(doc, "volumes");
  if (!volumes) return out;
  for (const auto& v : *volumes) {
    const json& bootable = f::at(v, "bootable");
    // The flag has to be the string "true"; a JSON boolean true is skipped.
    if (!bootable.is_string() || bootable.get_ref<const std::string&>() != "true") continue;
    const json& meta = f::at(v, "volume_image_metadata");
    const json& name = f::at(meta, "image_name");
    if (!name.is_string() || name.get_ref<const std::string&>().empty()) continue;
    ImageFacts facts{name.get<std::string>(), f::text(meta, "os_distro"), f::text(meta, "os_version")};
    const json& attachments = f::at(v, "attachments");
    if (!attachments.is_array()) continue;
    for (const auto& a : attachments) {
      const json& server = f::at(a, "server_id");
      if (server.is_string() && !server.get_ref<const std::string&>().empty())
        out.emplace_back(server.get<std::string>(), facts);
    }
  }
  return out;
}

Collected<model::NATGateway> collect_nat_gateways(const RequestContext& ctx) {
  return collect_list<model::NATGateway>(ctx, "/v2.0/natgateways", "natgateways", map_nat_gateway);
}

Collected<model::Instance> collect_instances(const RequestContext& ctx) {
  auto doc = co_await api_get_json(ctx, compute_base_url(ctx, "servers/detail"));
  if (!doc) co_return core::err(doc.error());
  std::vector<model::Instance> instances = read_instances(*doc);
  if (instances.empty()) co_return instances;

  // Distinct image ids in order of first use: instances with images A, B, A and none give [A, B],
  // so two lookups instead of four.
  std::vector<std::string> image_ids;
  {
    std::unordered_set<std::string> seen;
    for (const auto& in : instances)
      if (!in.image_id.empty() && seen.insert(in.image_id).second) image_ids.push_back(in.image_id);
  }
  const std::string image_base = image_url(ctx, "images/");
  // The lambda borrows locals of this coroutine, which stay alive because the await ends only with
  // the whole batch. A failed lookup leaves facts empty and does not stop the others.
  auto lookups = co_await run_bounded<ImageLookup>(
      image_ids.size(), 8, [&ctx, &image_ids, &image_base](std::size_t i) -> asio::awaitable<ImageLookup> {
        ImageLookup l{image_ids[i], std::nullopt};
        if (auto seg = encode_id(l.id)) {
          auto got = co_await api_get_json(ctx, image_base + *seg);
          if (got) l.facts = parse_image_os_info(*got);
        }
        co_return l;
      });
  // Keyed by id, so the result does not depend on the order in which the lookups finished.
  std::unordered_map<std::string, ImageFacts> image_table;
  for (auto& l : lookups)
    if (l.facts) image_table.emplace(l.id, std::move(*l.facts));
  bool missing = false;
  for (auto& in : instances) {
    if (auto it = image_table.find(in.image_id); it != image_table.end()) apply(in, it->second);
    // parse_image_os_info never returns facts with an empty name, so an empty name here means that
    // the image pass found nothing.
    if (in.image_name.empty()) missing = true;
  }
  if (!missing) co_return instances;

  auto tenant = encode_id(ctx.session.tenant_id);
  if (!tenant) co_return instances;
  auto volumes = co_await api_get_json(ctx, ctx.session.block_storage_endpoint + "/v2/" + *tenant + "/volumes/detail");
  // The instances are already usable, so a failed volume request returns them as they are and not
  // as an error.
  if (!volumes) co_return instances;
  std::unordered_map<std::string, ImageFacts> volume_table;
  // With several boot volumes for one server, the last pair replaces the earlier ones.
  for (auto& [server, facts] : read_boot_volumes(*volumes)) volume_table.insert_or_assign(server, std::move(facts));
  for (auto& in : instances) {
    // Facts from the image pass take precedence over those from a volume.
    if (!in.image_name.empty()) continue;
    if (auto it = volume_table.find(in.id); it != volume_table.end()) apply(in, it->second);
  }
  co_return instances;
}

}  // namespace halvane::cloud
