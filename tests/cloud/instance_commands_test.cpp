// The instance detail, volume and console-output commands through a real dispatcher
// against the fake provider: the reference servers, the boot-volume walk, the reading
// rules, the console request's own wire form and failure texts, and ids in paths.

#include "command_harness.h"

#include <gtest/gtest.h>

#include <set>

using namespace halvane;
using namespace halvane::cloud;
using namespace halvane::cloud::testing;
using nlohmann::json;
namespace fx = halvane::peers::fixture;
namespace ids = halvane::peers::fixture::ids;

namespace {

const std::string T = fx::kTenant;

// `bootable` is passed as JSON so that a test can choose between the string "true" and the boolean
// true, which the commands treat differently. Null metadata leaves the member out of the document
// altogether.
json volume_doc(const std::string& id, json bootable, json metadata = nullptr) {
  json v = {{"id", id}, {"name", "vol-" + id}, {"status", "in-use"}, {"size", 10}, {"volume_type", "General SSD"},
            {"bootable", bootable}};
  if (!metadata.is_null()) v["volume_image_metadata"] = metadata;
  return {{"volume", v}};
}

// The attachment's own id equals the volume id, and the server is fixed to the third one, which
// has no image and so needs the boot-volume walk.
json attachment(const std::string& volume, const std::string& device = "/dev/vdb") {
  return {{"id", volume}, {"serverId", ids::srv3}, {"volumeId", volume}, {"device", device}};
}

class Instances : public CloudCommands {
 protected:
  // Every test starts from the unchanged reference project. Tests that need another answer call
  // `install` again, or script a fault for one request.
  void SetUp() override { install(); }

  CommandAnswer detail(const std::string& id) { return call("get_instance_detail", {{"instanceId", id}}); }
  CommandAnswer volumes(const std::string& id) { return call("get_instance_volumes", {{"instanceId", id}}); }
  CommandAnswer console(const std::string& id) { return call("get_instance_console_log", {{"instanceId", id}}); }

  std::string compute(const std::string& rest) const { return "/v2/" + T + "/" + rest; }
  std::string volume_target(const std::string& id) const { return "/v2/" + T + "/volumes/" + id; }
  // Tells whether the walk over the volumes was started, since it begins with this request.
  std::size_t attachment_requests(const std::string& server) const {
    return h.fake.count(h.hosts.compute, compute("servers/" + server + "/os-volume_attachments"));
  }
};

}  // namespace

// This test never signs in. The refusal must come before a request goes out, which the count of
// zero shows.
TEST_F(Instances, WithoutSignInNothingIsAsked) {
  for (const char* command : {"get_instance_detail", "get_instance_volumes", "get_instance_console_log"}) {
    auto a = call(command, {{"instanceId", ids::srv1}});
    EXPECT_FALSE(a.ok) << command;
    EXPECT_EQ(a.message(), "인증되지 않음") << command;
  }
  EXPECT_EQ(api_requests(), 0u);
  // The argument is checked before the session: there is still no sign-in here, yet the reply
  // names the missing key.
  auto missing = call("get_instance_detail", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.message().find("missing required key instanceId"), std::string::npos) << missing.message();
}

TEST_F(Instances, DetailOfAServerWithAnImage) {
  sign_in();
  auto a = detail(ids::srv1);
  ASSERT_TRUE(a.ok) << a.message();
  // The raw text is compared, not the parsed value, so the order of the members is pinned along
  // with their contents.
  EXPECT_EQ(a.text, R"({"id":")" + ids::srv1 +
                        R"(","name":"web-1","status":"ACTIVE","addresses":{"prod-web":[{"addr":"10.0.1.10","version":4,)"
                        R"("OS-EXT-IPS:type":"fixed"},{"addr":"203.0.113.10","version":4,"OS-EXT-IPS:type":"floating"}]},)"
                        R"("tenant_id":")" + T +
                        R"(","flavor_name":"m2.c2m4","vcpus":2,"ram_mb":4096,"disk_gb":50,)"
                        R"("created":"2026-01-01T09:00:00Z","updated":"2026-02-01T10:30:00Z","key_name":"web-key",)"
                        R"("availability_zone":"kr-pub-a","image_id":")" + ids::img1 +
                        R"(","image_name":"Ubuntu Server 22.04","os_distro":"ubuntu","os_version":"22.04"})");
  // The server names an image, so the walk over its volumes is not started.
  EXPECT_EQ(attachment_requests(ids::srv1), 0u);
  // The session's token went with every request.
  for (const auto& r : h.fake.requests()) {
    ASSERT_TRUE(r.header("x-auth-token")) << r.target;
    EXPECT_EQ(*r.header("x-auth-token"), fx::kToken);
  }
}

// An image id decides where the names come from, even if the image cannot be read. The id stays in
// the answer, the three names are empty, and no attachment is requested.
TEST_F(Instances, AFailedImageRequestNeverFallsBackToVolumes) {
  sign_in();
  h.fake.script(h.hosts.image, "/v2/images/" + ids::img1, {failing(403)});
  auto a = detail(ids::srv1);
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.value["image_id"], ids::img1);
  EXPECT_EQ(a.value["image_name"], "");
  EXPECT_EQ(a.value["os_distro"], "");
  EXPECT_EQ(a.value["os_version"], "");
  EXPECT_EQ(attachment_requests(ids::srv1), 0u);
}

struct WalkCase {
  std::string name;
  std::vector<std::pair<std::string, json>> volumes;  // attachment order: id, volume document (null: no route)
  std::string image_name, os_distro, os_version;
  // Volumes that must not be looked up, because the walk has already ended before them.
  std::vector<std::string> not_requested;
};

// The walk goes through the attachments in order and stops at the first volume whose `bootable` is
// the string "true" and whose metadata has an `image_name`. Anything else is passed over without
// an error.
TEST_F(Instances, BootVolumeWalkTakesTheFirstBootableVolumeNamingAnImage) {
  // This one has no `os_version`, so a match on it must give an empty version and not one taken
  // from another volume.
  const json named_x = {{"image_name", "X"}, {"os_distro", "d"}};
  const json named_y = {{"image_name", "Y"}, {"os_distro", "e"}, {"os_version", "2"}};
  // The comparison is exact: in the fifth case the volume marked "True" is passed over and the
  // next one, marked "true", supplies Y, e and 2.
  const WalkCase cases[] = {
      {"string false, then string true", {{"va", volume_doc("va", "false", named_x)}, {"vb", volume_doc("vb", "true", named_x)}},
       "X", "d", "", {}},
      {"a JSON boolean true is passed over", {{"va", volume_doc("va", true, named_x)}, {"vb", volume_doc("vb", "true", named_y)}},
       "Y", "e", "2", {}},
      {"metadata without image_name is passed over",
       {{"va", volume_doc("va", "true", {{"os_distro", "d"}})}, {"vb", volume_doc("vb", "true", named_y)}}, "Y", "e", "2", {}},
      {"the first match stops the walk", {{"va", volume_doc("va", "true", named_x)}, {"vb", volume_doc("vb", "true", named_y)}},
       "X", "d", "", {"vb"}},
      {"attachments without a volume id or whose volume fails are skipped",
       {{"", nullptr}, {"gone", nullptr}, {"vb", volume_doc("vb", "True", named_x)}, {"vc", volume_doc("vc", "true", named_y)}},
       "Y", "e", "2", {}},
      {"nothing bootable", {{"va", volume_doc("va", "false", named_x)}}, "", "", "", {}},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install([&](peers::FakeProject& p) {
      json list = json::array();
      for (const auto& [id, doc] : c.volumes) {
        json a = attachment(id);
        // An empty id stands for an attachment without a volume id, so the member is removed
        // rather than left as an empty string.
        if (id.empty()) a.erase("volumeId");
        list.push_back(a);
        // Without a document no route is added, so the lookup of that volume fails.
        if (!doc.is_null()) p.block_storage[volume_target(id)] = doc;
      }
      p.compute[compute("servers/" + ids::srv3 + "/os-volume_attachments")] = {{"volumeAttachments", list}};
    });
    // The provider keeps counting across the cases, and "vb" was already requested in earlier
    // ones. The check therefore compares with the count before this call, not with zero.
    std::vector<std::size_t> before;
    for (const auto& id : c.not_requested) before.push_back(h.fake.count(h.hosts.block_storage, volume_target(id)));
    auto a = detail(ids::srv3);
    ASSERT_TRUE(a.ok) << a.message();
    EXPECT_EQ(a.value["image_id"], "");
    EXPECT_EQ(a.value["image_name"], c.image_name);
    EXPECT_EQ(a.value["os_distro"], c.os_distro);
    EXPECT_EQ(a.value["os_version"], c.os_version);
    for (std::size_t i = 0; i < c.not_requested.size(); ++i)
      EXPECT_EQ(h.fake.count(h.hosts.block_storage, volume_target(c.not_requested[i])), before[i])
          << c.not_requested[i];
  }
}

// Values of the wrong type fall back to defaults without failing the command, and each replaced
// value below tries one such rule.
TEST_F(Instances, ReadingRulesOfServerAndFlavor) {
  sign_in();
  install([&](peers::FakeProject& p) {
    json& server = p.compute[compute("servers/" + ids::srv2)]["server"];
    // The version must be a number: "6" as a string falls back to 4, while 6 is kept. An entry
    // that is not an object still yields an address, with an empty `addr` and version 4.
    server["addresses"] = {{"prod-db", json::array({{{"addr", "10.0.2.10"}, {"version", "6"}},
                                                    {{"addr", "fd00::10"}, {"version", 6}},
                                                    "not an object"})},
                           {"odd", "not a list"}};
    server["key_name"] = nullptr;
    // Only whole JSON numbers count, so 2.0 and "4096" both become 0. A negative whole number is
    // taken as it is, hence -1 for the disk.
    p.compute[compute("flavors/m2.c2m4")]["flavor"]["vcpus"] = 2.0;
    p.compute[compute("flavors/m2.c2m4")]["flavor"]["ram"] = "4096";
    p.compute[compute("flavors/m2.c2m4")]["flavor"]["disk"] = -1;
  });
  auto a = detail(ids::srv2);
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.value["addresses"]["prod-db"],
            json::parse(R"([{"addr":"10.0.2.10","version":4,"OS-EXT-IPS:type":""},)"
                        R"({"addr":"fd00::10","version":6,"OS-EXT-IPS:type":""},)"
                        R"({"addr":"","version":4,"OS-EXT-IPS:type":""}])"));
  // A network whose value is not a list keeps its name and gets an empty list.
  EXPECT_EQ(a.value["addresses"]["odd"], json::array());
  EXPECT_EQ(a.value["key_name"], "");
  EXPECT_EQ(a.value["vcpus"], 0);
  EXPECT_EQ(a.value["ram_mb"], 0);
  EXPECT_EQ(a.value["disk_gb"], -1);
  EXPECT_EQ(a.value["flavor_name"], "m2.c2m4");
  EXPECT_EQ(a.value["image_name"], "Rocky Linux 9");
  EXPECT_EQ(a.value["os_version"], "9.3");
}

// Covers two ways to have no flavor: its request fails, or the server names none. Both leave an
// empty name and zeros, and the rest of the detail is still filled in.
TEST_F(Instances, FlavorMissingOrFailingLeavesDefaults) {
  sign_in();
  const std::string flavor = compute("flavors/m2.c2m4");
  h.fake.script(h.hosts.compute, flavor, {failing(404)});
  auto failed = detail(ids::srv1);
  ASSERT_TRUE(failed.ok) << failed.message();
  EXPECT_EQ(failed.value["flavor_name"], "");
  EXPECT_EQ(failed.value["vcpus"], 0);
  EXPECT_EQ(failed.value["image_name"], "Ubuntu Server 22.04");

  install([&](peers::FakeProject& p) { p.compute[compute("servers/" + ids::srv1)]["server"].erase("flavor"); });
  // The failed lookup above has already been counted, so the second part must compare with this
  // number.
  const auto before = h.fake.count(h.hosts.compute, flavor);
  auto none = detail(ids::srv1);
  ASSERT_TRUE(none.ok) << none.message();
  EXPECT_EQ(none.value["flavor_name"], "");
  EXPECT_EQ(none.value["ram_mb"], 0);
  EXPECT_EQ(h.fake.count(h.hosts.compute, flavor), before) << "no flavor id, no flavor request";
}

// The answer has "servers" where "server" is expected. It is read as a server with no members, so
// the reply is complete but consists of defaults.
TEST_F(Instances, AnAnswerWithoutAServerStillAnswers) {
  sign_in();
  install([&](peers::FakeProject& p) { p.compute[compute("servers/ghost")] = {{"servers", json::array()}}; });
  auto a = detail("ghost");
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.text, R"({"id":"","name":"","status":"","addresses":{},"tenant_id":"","flavor_name":"","vcpus":0,)"
                    R"("ram_mb":0,"disk_gb":0,"created":"","updated":"","key_name":"","availability_zone":"",)"
                    R"("image_id":"","image_name":"","os_distro":"","os_version":""})");
  // The walk takes the server id from the answer and not from the argument. The id is empty here,
  // which leaves an empty segment in the path.
  EXPECT_EQ(h.fake.count(h.hosts.compute, compute("servers//os-volume_attachments")), 1u);
}

// Unlike a failed image or flavor request, a failed server request ends the command, and the reply
// gives the status and the full URL.
TEST_F(Instances, AFailedServerRequestIsTheFailure) {
  sign_in();
  auto a = detail("no-such-server");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.message(), "API 오류 [404 Not Found] " + h.hosts.base(h.hosts.compute) + compute("servers/no-such-server"));
}

TEST_F(Instances, VolumesOfTheReferenceServers) {
  sign_in();
  auto a = volumes(ids::srv1);
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.text, R"([{"id":")" + ids::vol2 +
                        R"(","name":"web-1-data","status":"in-use","size":100,"volume_type":"General SSD",)"
                        R"("device":"/dev/vdb","bootable":"false"}])");
  auto none = volumes(ids::srv2);
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.text, "[]");

  install([&](peers::FakeProject& p) {
    // A document without the "volumeAttachments" key counts as a server without volumes.
    p.compute[compute("servers/" + ids::srv2 + "/os-volume_attachments")] = {{"attachments", json::array()}};
  });
  auto no_key = volumes(ids::srv2);
  ASSERT_TRUE(no_key.ok);
  EXPECT_EQ(no_key.text, "[]");

  // The attachment list is required, so its failure is returned. Failures of single volumes, in
  // contrast, just shorten the result, as the next test shows.
  auto failed = volumes("no-such-server");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.message(), "API 오류 [404 Not Found] " + h.hosts.base(h.hosts.compute) +
                                  compute("servers/no-such-server/os-volume_attachments"));
}

// Ten attachments are listed, number 3 has no volume id and number 7 has no volume behind it, so 8
// remain.
TEST_F(Instances, TenAttachmentsDropTheUnreadableOnes) {
  sign_in();
  install([&](peers::FakeProject& p) {
    json list = json::array();
    for (int i = 0; i < 10; ++i) {
      std::string id = "v" + std::to_string(i);
      json a = attachment(id, "/dev/vd" + std::string(1, static_cast<char>('b' + i)));
      if (i == 3) a.erase("volumeId");
      list.push_back(a);
      // Number 0 has a JSON boolean in `bootable`. The volume must stay in the list, with the
      // field given as an empty string.
      if (i != 7) p.block_storage[volume_target(id)] = volume_doc(id, i == 0 ? json(true) : json("false"));
    }
    p.compute[compute("servers/" + ids::srv3 + "/os-volume_attachments")] = {{"volumeAttachments", list}};
  });
  // Every lookup is held at the provider: two held at once show that they overlap,
  // whatever the machine's speed.
  for (int i = 0; i < 10; ++i)
    if (i != 3) h.fake.script(h.hosts.block_storage, volume_target("v" + std::to_string(i)), {holding()});
  // The peak checked at the end should cover this command alone.
  h.fake.reset_peak();
  auto pending = start("get_instance_volumes", {{"instanceId", ids::srv3}});
  EXPECT_TRUE(eventually([&] { return h.fake.held() >= 2; })) << "the lookups overlap";
  // Releasing once might not be enough: a lookup that starts after the release is held in its
  // turn. The release is repeated until the reply is there.
  EXPECT_TRUE(eventually([&] {
    h.fake.release_held(100);
    return pending.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  auto a = wait(pending);
  ASSERT_TRUE(a.ok) << a.message();
  // Collected into a set, because this test makes no claim about the order of the volumes.
  std::set<std::string> got;
  for (const auto& v : a.value) {
    got.insert(v["id"].get<std::string>());
    EXPECT_TRUE(v["bootable"].is_string());
  }
  EXPECT_EQ(got, (std::set<std::string>{"v0", "v1", "v2", "v4", "v5", "v6", "v8", "v9"}));
  for (const auto& v : a.value)
    if (v["id"] == "v0") {
      EXPECT_EQ(v["bootable"], "") << "a JSON boolean gives the empty string";
    }
  EXPECT_LE(h.fake.peak_in_flight(), 8u);
}

TEST_F(Instances, ConsoleOutputRequestOnTheWire) {
  sign_in();
  auto a = console(ids::srv1);
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.value, fake_project.console_output[ids::srv1]);
  // The output is requested with a POST, so filtering by method separates it from the other
  // requests and shows that it was sent once.
  std::vector<peers::SeenRequest> posts;
  for (const auto& r : h.fake.requests())
    if (r.method == "POST") posts.push_back(r);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, compute("servers/" + ids::srv1 + "/action"));
  EXPECT_EQ(posts[0].body, R"({"os-getConsoleOutput":{"length":100}})");
  ASSERT_TRUE(posts[0].header("content-type"));
  EXPECT_EQ(*posts[0].header("content-type"), "application/json");
  EXPECT_EQ(*posts[0].header("x-auth-token"), fx::kToken);
}

// The fault is scripted for one request. If the command tried again, it would reach the fixture's
// normal answer and the count would rise by two instead of one.
TEST_F(Instances, ConsoleOutputFailuresAreOneAttemptEach) {
  const std::string target = compute("servers/" + ids::srv1 + "/action");
  struct Case {
    std::string name;
    peers::Fault fault;
    bool ok;
    std::string answer;  // the reply string, or the failure's expected start
  };
  peers::Fault reset;
  reset.reset = true;
  // A 200 without a usable "output" string is a success with empty text, whereas a body that is
  // not JSON is a failure.
  const Case cases[] = {
      {"409", failing(409, R"({"conflictingRequest":{"code":409}})"), false, "API 오류 [409 Conflict]"},
      {"503 is not retried", failing(503), false, "API 오류 [503 Service Unavailable]"},
      {"a code without a phrase", failing(599), false, "API 오류 [599 <unknown status code>]"},
      {"no output member", failing(200, R"({"console":"x"})"), true, ""},
      {"output not a string", failing(200, R"({"output":42})"), true, ""},
      {"not JSON", failing(200, "<html>"), false, "JSON 파싱 실패: "},
      {"connection reset", reset, false, "요청 실패: "},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = h.fake.count(h.hosts.compute, target);
    h.fake.script(h.hosts.compute, target, {c.fault});
    auto a = console(ids::srv1);
    EXPECT_EQ(a.ok, c.ok) << a.text;
    if (c.ok) {
      EXPECT_EQ(a.value, c.answer);
    } else if (c.answer.ends_with("]")) {
      // An expected text ending in "]" is compared in full. This shows that a console failure
      // gives the status alone: the 409's JSON body and the URL do not appear.
      EXPECT_EQ(a.message(), c.answer);
    } else {
      // What follows the prefix is the detail of the parser or the connection, so it is not
      // pinned.
      EXPECT_TRUE(a.message().starts_with(c.answer)) << a.message();
    }
    EXPECT_EQ(h.fake.count(h.hosts.compute, target), before + 1);
  }
}

TEST_F(Instances, ConsoleOutputHasATimeLimit) {
  // Set before the first command, because the dispatcher receives these settings when it is built.
  h.access.timings.console_output = std::chrono::milliseconds(300);
  sign_in();
  // Far beyond the limit, so that only the limit can end the call first, however slow
  // the machine.
  peers::Fault slow;
  slow.delay = std::chrono::seconds(30);
  h.fake.script(h.hosts.compute, compute("servers/" + ids::srv1 + "/action"), {slow});
  const auto started = std::chrono::steady_clock::now();
  auto a = console(ids::srv1);
  ASSERT_FALSE(a.ok);
  EXPECT_TRUE(a.message().starts_with("요청 실패: ")) << a.message();
  // Finishing before the 30 s delay is over shows that the 300 ms limit ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// An id is one path segment: it cannot name another resource of the API.
TEST_F(Instances, IdsStayInsideTheirPathSegment) {
  sign_in();
  struct Case {
    std::string id;
    std::string seen_target;  // the server request as the provider got it; empty: refused before sending
  };
  // Escaping turns "/" into %2F, "?" into %3F and "=" into %3D, so the first two ids reach the
  // provider as one unknown server and get a 404. A lone "." or ".." has nothing to escape and
  // would still act as a path step, so those are refused.
  const Case cases[] = {
      {"../flavors/m2.c2m4", compute("servers/..%2Fflavors%2Fm2.c2m4")},
      {ids::srv1 + "?all=1", compute("servers/" + ids::srv1 + "%3Fall%3D1")},
      {"..", ""},
      {".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto before = api_requests();
    auto a = detail(c.id);
    ASSERT_FALSE(a.ok);
    if (c.seen_target.empty()) {
      EXPECT_EQ(a.message(), "Invalid instance id: " + c.id);
      EXPECT_EQ(api_requests(), before);
      // The console command builds its own request, so the refusal is checked there as well, again
      // with no request sent.
      auto log = console(c.id);
      EXPECT_EQ(log.message(), "Invalid instance id: " + c.id);
      EXPECT_EQ(api_requests(), before);
    } else {
      EXPECT_EQ(a.message(), "API 오류 [404 Not Found] " + h.hosts.base(h.hosts.compute) + c.seen_target);
      // The provider saw the id still escaped, which shows that it was not decoded or resolved on
      // the way.
      EXPECT_EQ(h.fake.count(h.hosts.compute, c.seen_target), 1u);
    }
  }
}
