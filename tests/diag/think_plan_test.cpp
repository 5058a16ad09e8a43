// The Think plan: the model's reply read into planned probes (shapes, repair of a cut-off
// array, the ten-probe cap, server names with display prefixes, sudo where root is
// usually needed, and the unattended gates with the secret refusal first), the check
// that refuses commands guessing at paths and units never seen, and the template key.

#include "diag/think_plan.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace halvane {
namespace {

using diag::parse_think_plan;
using diag::PlannedProbe;
using diag::SessionTarget;
using nlohmann::json;

SessionTarget session(const std::string& name) { return SessionTarget{"s-" + name, name, "10.0.0.1", "ops", {}}; }

std::string item(const std::string& target, const std::string& command, const std::string& label) {
  return json{{"target", target}, {"command", command}, {"label", label}}.dump();
}

std::vector<std::string> labels_of(const std::vector<PlannedProbe>& plan) {
  std::vector<std::string> out;
  for (const auto& p : plan) out.push_back(p.category);
  return out;
}

class ThinkPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    logs = std::make_shared<testing::LogLines>();
    log::install_sink(logs);
  }
  void TearDown() override { log::reset_for_tests(); }

  // The one command planned for `command` on web, or nothing when it was refused.
  std::optional<std::string> planned(const std::string& command) {
    auto plan = parse_think_plan("[" + item("web", command, "x") + "]", sessions);
    EXPECT_TRUE(plan) << plan.error();
    if (!plan || plan->empty()) return std::nullopt;
    EXPECT_EQ(plan->size(), 1u);
    return plan->front().command;
  }

  std::vector<SessionTarget> sessions{session("web")};
  std::shared_ptr<testing::LogLines> logs;
};

TEST_F(ThinkPlan, ReplyShapes) {
  const std::string a = item("web", "uptime", "a");
  const std::string b = item("web", "df -h", "b");
  struct Case {
    std::string reply;
    std::vector<std::string> labels;
  } cases[] = {
      {"[" + a + "," + b + "]", {"a", "b"}},
      {"Here you go:\n```json\n{\"commands\":[" + a + "]}\n```", {"a"}},
      {"{\"probes\":[" + b + "]}", {"b"}},
      {"{\"plans\":[" + a + "]}", {"a"}},
      {"{\"tasks\":[" + b + "," + a + "]}", {"b", "a"}},
      // A key whose value is no array is passed over for the next one.
      {"{\"commands\":\"see below\",\"probes\":[" + b + "]}", {"b"}},
      {"{\"tasks\":[" + a + "],\"commands\":[" + b + "]}", {"b"}},
      {"{\"commands\":{\"x\":1},\"plans\":[" + a + "]}", {"a"}},
      {"{\"commands\":\"x\",\"tasks\":[" + b + "]}", {"b"}},
      {"{\"commands\":[]}", {}},
      {"[]", {}},
      // Items that are not objects, or lack a string target or command, are skipped.
      {R"([1, "uptime", null, {"target":"web"}, {"command":"uptime"}, {"target":5,"command":"id"},
           {"target":"web","command":7}, {"target":"web","command":""}, {"target":"[M] ","command":"id"}])",
       {}},
  };
  for (const auto& c : cases) {
    auto plan = parse_think_plan(c.reply, sessions);
    ASSERT_TRUE(plan) << c.reply << ": " << plan.error();
    EXPECT_EQ(labels_of(*plan), c.labels) << c.reply;
  }
  EXPECT_TRUE(logs->matching("[think]").empty());
}

TEST_F(ThinkPlan, PlannedProbeFields) {
  auto plan = parse_think_plan(R"({"commands":[{"target":"web","command":"uptime","label":"load","extra":1}]})",
                               sessions);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0], (PlannedProbe{"web", "think:load", "uptime", "load", 8000, 0}));
}

TEST_F(ThinkPlan, LabelEmptyMissingOrNotAString) {
  auto plan = parse_think_plan(R"([{"target":"web","command":"uptime","label":""},
                                   {"target":"web","command":"uptime"},
                                   {"target":"web","command":"uptime","label":3},
                                   {"target":"web","command":"uptime","label":null}])",
                               sessions);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 4u);
  EXPECT_EQ((*plan)[0].probe_key, "think:");
  EXPECT_EQ((*plan)[0].category, "");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ((*plan)[i].probe_key, "think:adhoc") << i;
    EXPECT_EQ((*plan)[i].category, "adhoc") << i;
  }
}

TEST_F(ThinkPlan, WholeReplyFailures) {
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {"no json at all", "No JSON found in 27B Think response"},
      {"} only closers ]", "No JSON found in 27B Think response"},
      {R"(text {"b":1,"a":[]} more)", R"(No 'commands' array in 27B Think response. Keys: ["a", "b"], preview: {"b":1,"a":[]})"},
      {R"({"commands":{"x":[]},"Zed":"q\"uote"})",
       R"(No 'commands' array in 27B Think response. Keys: ["Zed", "commands"], preview: {"commands":{"x":[]},"Zed":"q\"uote"})"},
      {"{}", "No 'commands' array in 27B Think response. Keys: [], preview: {}"},
      // An object that does not parse is not repaired.
      {R"({"commands":[}", "JSON parse error: unrepairable"},
      {R"({"commands": [1,]})", "JSON parse error: unrepairable"},
      // An array without one complete element has nothing to salvage.
      {R"([{"target":"web","command":"ls /x]")", "JSON parse error: unrepairable"},
      {R"([1, 2,])", "JSON parse error: unrepairable"},
  };
  for (const auto& c : cases) {
    auto plan = parse_think_plan(c.reply, sessions);
    ASSERT_FALSE(plan) << c.reply;
    EXPECT_EQ(plan.error(), c.error) << c.reply;
  }
}

TEST_F(ThinkPlan, PreviewIsThreeHundredBytesCutAtACharacterBoundary) {
  // 7 bytes, then three-byte characters: byte 300 falls inside the 98th.
  std::string value;
  for (int i = 0; i < 150; ++i) value += "가";
  const std::string reply = "{\"xy\":\"" + value + "\"}";
  auto plan = parse_think_plan(reply, sessions);
  ASSERT_FALSE(plan);
  const std::string head = "No 'commands' array in 27B Think response. Keys: [\"xy\"], preview: ";
  ASSERT_EQ(plan.error().rfind(head, 0), 0u) << plan.error();
  const std::string preview = plan.error().substr(head.size());
  EXPECT_EQ(preview.size(), 298u);
  EXPECT_EQ(preview, reply.substr(0, 298));

  // A short block is shown whole.
  EXPECT_EQ(parse_think_plan(R"({"a":1})", sessions).error(),
            R"(No 'commands' array in 27B Think response. Keys: ["a"], preview: {"a":1})");
}

TEST_F(ThinkPlan, ArrayCutOffInItsThirdElement) {
  const std::string two = "[" + item("web", "uptime", "a") + ", " + item("web", "df -h", "b") + ", ";
  // No closing square bracket anywhere: there is no block at all.
  EXPECT_EQ(parse_think_plan(two + R"({"target":"web","command":"ls -la /var/l)", sessions).error(),
            "No JSON found in 27B Think response");
  EXPECT_FALSE(logs->has("repaired"));

  // A "]" inside the third command ends the block; the first two elements are kept.
  const std::string cut = two + R"({"target":"web","command":"ls /var/log/[a-z]* | he)";
  auto plan = parse_think_plan("```json\n" + cut, sessions);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(labels_of(*plan), (std::vector<std::string>{"a", "b"}));
  const std::string block = cut.substr(0, cut.rfind(']') + 1);
  const std::size_t salvaged = two.size() - 2 + 1;  // up to the second "}", then "]"
  EXPECT_TRUE(logs->has(fmt::format("[think] repaired truncated JSON: salvaged {}ch from {}ch", salvaged,
                                    block.size())))
      << logs->all().back();
}

TEST_F(ThinkPlan, RepairRespectsStringsAndEscapes) {
  // A "}" and an escaped quotation mark inside a string end nothing.
  const std::string first = R"({"target":"web","command":"grep -c \"}\" /etc/hosts","label":"q"})";
  auto plan = parse_think_plan("[" + first + R"(, {"target":"web","command":"grep \"]\" /etc/ho)", sessions);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].command, R"(grep -c "}" /etc/hosts)");

  // Nested objects: only a "}" that closes an element counts.
  plan = parse_think_plan(R"([{"target":"web","command":"uptime","meta":{"a":1}}, {"target":"web","meta":{"b":"]"})",
                          sessions);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->size(), 1u);
}

TEST_F(ThinkPlan, RepairedTextThatStillFailsCarriesTheReadersMessage) {
  auto plan = parse_think_plan(R"([1 2, {"target":"web","command":"uptime"}, {"target":"web","command":"x]")",
                               sessions);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().rfind("JSON parse error: ", 0), 0u) << plan.error();
  EXPECT_NE(plan.error(), "JSON parse error: unrepairable");
  EXPECT_NE(plan.error().find("parse error"), std::string::npos) << plan.error();
}

TEST_F(ThinkPlan, TenProbesAtMostRefusalsDoNotCount) {
  auto reply = [](int refused) {
    std::string out = "[";
    for (int i = 0; i < 12; ++i) {
      if (i) out += ",";
      out += item("web", i == refused ? "rm -rf /tmp/x" : "uptime", fmt::format("u{}", i));
    }
    return out + "]";
  };
  auto all = parse_think_plan(reply(-1), sessions);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(labels_of(*all), (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9"}));

  auto one_refused = parse_think_plan(reply(1), sessions);
  ASSERT_TRUE(one_refused) << one_refused.error();
  EXPECT_EQ(labels_of(*one_refused),
            (std::vector<std::string>{"u0", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9", "u10"}));
}

TEST_F(ThinkPlan, TargetsMatchWithOrWithoutTheDisplayPrefix) {
  auto plan = parse_think_plan("[" + item("[M] web-01", "uptime", "a") + "]", {session("web-01")});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].target, "web-01");

  plan = parse_think_plan("[" + item("web-01", "uptime", "a") + "," + item(" [RDP] web-01 ", "id", "b") + "]",
                          {session("[M] web-01")});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[0].target, "[M] web-01");
  EXPECT_EQ((*plan)[1].target, "[M] web-01");

  // Two sessions that strip to one name: the later wins.
  plan = parse_think_plan("[" + item("web", "uptime", "a") + "]", {session("web"), session("[RDP] web")});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].target, "[RDP] web");

  // The prefix is one of the two display prefixes, written exactly.
  plan = parse_think_plan("[" + item("[m] web", "uptime", "a") + "]", sessions);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->empty());
  EXPECT_TRUE(logs->has("[think] unknown target: [m] web"));
}

TEST_F(ThinkPlan, WithoutSessionsEveryTargetIsUnknown) {
  auto plan = parse_think_plan("[" + item("web", "uptime", "a") + "," + item("[M] db", "id", "b") + "]", {});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->empty());
  EXPECT_TRUE(logs->has("[think] unknown target: web"));
  EXPECT_TRUE(logs->has("[think] unknown target: db"));
}

TEST(ThinkPlanSudo, TheTwentySevenPrefixes) {
  const auto& list = diag::sudo_required_commands();
  ASSERT_EQ(list.size(), 27u);
  EXPECT_EQ(list.front(), "sshd -T");
  EXPECT_EQ(list[3], "nft ");
  EXPECT_EQ(list[9], "cat /etc/shadow");
  EXPECT_EQ(list[11], "cat /etc/ssh/sshd_config");
  EXPECT_EQ(list.back(), "pvs");
  EXPECT_EQ(&list, &diag::sudo_required_commands());
}

TEST(ThinkPlanSudo, WrappingTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"cat /etc/ssh/sshd_config", "sudo cat /etc/ssh/sshd_config || cat /etc/ssh/sshd_config 2>/dev/null"},
      {"sudo -n cat /etc/ssh/sshd_config", "sudo -n cat /etc/ssh/sshd_config"},
      {"tail -n 50 /var/log/x | sudo grep y", "tail -n 50 /var/log/x | sudo grep y"},
      {"uptime && sudo ss -tlnp", "uptime && sudo ss -tlnp"},
      {"ss -s", "ss -s"},
      {"ss -tlnp", "sudo ss -tlnp || ss -tlnp 2>/dev/null"},
      {"lvscan", "sudo lvscan || lvscan 2>/dev/null"},
      {"ls /root; ss -tlnp", "sudo ls /root; ss -tlnp || ls /root; ss -tlnp 2>/dev/null"},
      {"  journalctl -u x -n 50 \n", "sudo journalctl -u x -n 50 || journalctl -u x -n 50 2>/dev/null"},
      {"  uptime ", "  uptime "},
      {"nft list ruleset", "sudo nft list ruleset || nft list ruleset 2>/dev/null"},
      {"nftables", "nftables"},
      {"sshd -T | grep -i permit", "sudo sshd -T | grep -i permit || sshd -T | grep -i permit 2>/dev/null"},
      // The wrapper itself knows no secrets; the plan reader refuses them before it.
      {"cat /etc/shadow", "sudo cat /etc/shadow || cat /etc/shadow 2>/dev/null"},
  };
  for (auto [command, wrapped] : cases) EXPECT_EQ(diag::wrap_sudo_if_required(command), wrapped) << command;
}

// What the reader plans for commands that usually need root: the wrapped form, checked
// by every gate as it will run.
TEST_F(ThinkPlan, RootCommandsArePlannedWrappedAndCheckedAsWrapped) {
  struct Case {
    const char* command;
    std::optional<const char*> planned;
  } cases[] = {
      {"cat /etc/ssh/sshd_config", "sudo cat /etc/ssh/sshd_config || cat /etc/ssh/sshd_config 2>/dev/null"},
      {"ss -tlnp", "sudo ss -tlnp || ss -tlnp 2>/dev/null"},
      {"journalctl -u x -n 50", "sudo journalctl -u x -n 50 || journalctl -u x -n 50 2>/dev/null"},
      {"lsof -i :22", "sudo lsof -i :22 || lsof -i :22 2>/dev/null"},
      // Wrapped, then refused: the read-only analyser does not know these programs, and
      // the risk check wants iptables confirmed.
      {"sshd -T", std::nullopt},
      {"dmidecode -t system", std::nullopt},
      {"iptables -L -n", std::nullopt},
      {"ss -s", "ss -s"},
      {"sudo ss -tlnp", "sudo ss -tlnp"},
      {"ls /root; ss -tlnp", "sudo ls /root; ss -tlnp || ls /root; ss -tlnp 2>/dev/null"},
  };
  for (const auto& c : cases) EXPECT_EQ(planned(c.command), c.planned) << c.command;
  EXPECT_TRUE(logs->has("[think] command blocked: sudo sshd -T || sshd -T 2>/dev/null — not read-only"));
}

TEST_F(ThinkPlan, AWrappedCommandIsRefusedInItsWrappedForm) {
  // Another user's crontab: refused by the style policy, as the wrapped line.
  EXPECT_EQ(planned("crontab -u bob -l"), std::nullopt);
  EXPECT_TRUE(logs->has("[think] command blocked: sudo crontab -u bob -l || crontab -u bob -l 2>/dev/null — "));
  EXPECT_EQ(planned("cat /etc/sudoers"), std::nullopt);
  EXPECT_TRUE(logs->has("[think] command blocked: sudo cat /etc/sudoers || cat /etc/sudoers 2>/dev/null — "));
}

TEST_F(ThinkPlan, ASecretIsRefusedBeforeSudoAndNeverWrapped) {
  for (const char* command : {"cat /etc/shadow", "grep root /etc/shadow", "sudo -n cat /etc/shadow",
                              "head -n 3 /root/.ssh/id_ed25519", "journalctl -n 5; cat /etc/gshadow"}) {
    EXPECT_EQ(planned(command), std::nullopt) << command;
    EXPECT_TRUE(logs->has(fmt::format("[think] command blocked: {} — reads a secret", command))) << command;
  }
  EXPECT_TRUE(logs->matching("sudo cat /etc/shadow ||").empty());
  EXPECT_TRUE(logs->matching("sudo journalctl -n 5").empty());
}

TEST_F(ThinkPlan, CommandsThatAreNotReadOnlyOrNotSafeAreRefused) {
  struct Case {
    const char* command;
    const char* reason;  // the end of the refusal line, when a fixed text
  } cases[] = {
      {"sort -o /tmp/x /etc/hosts", nullptr},
      {"logger hi", "not read-only"},
      {"rm -rf /tmp/x", nullptr},
      {"bash -c 'id'", nullptr},
      {"cat /etc/hosts > /tmp/copy", nullptr},
      {"env", nullptr},
      {"reboot", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(planned(c.command), std::nullopt) << c.command;
    const auto lines = logs->matching(fmt::format("[think] command blocked: {} — ", c.command));
    ASSERT_EQ(lines.size(), 1u) << c.command;
    if (c.reason) { EXPECT_TRUE(lines[0].ends_with(fmt::format(" — {}", c.reason))) << lines[0]; }
  }
}

TEST_F(ThinkPlan, RefusalLinesShowCommandsMaskedOnOneLine) {
  EXPECT_EQ(planned("PGPASSWORD=hunter2 psql -c 'select 1'\nrm -rf /"), std::nullopt);
  const auto lines = logs->matching("[think] command blocked: PGPASSWORD=[REDACTED]");
  ASSERT_EQ(lines.size(), 1u) << (logs->all().empty() ? "" : logs->all().back());
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\\nrm -rf /"), std::string::npos) << lines[0];
}

// The supplementary round's reply as the reader sees it: every gate at once.
TEST_F(ThinkPlan, TheUnattendedGatesOverOneReply) {
  const std::vector<SessionTarget> web = {{"s1", "[M] web", "h", "ops", std::nullopt}};
  const std::string reply = R"(text before {"commands":[
      {"target":"web","command":"ls -la /etc/cron.d","label":"cron"},
      {"target":"[M] web","command":"uptime"},
      {"target":"web","command":"cat /etc/shadow","label":"hashes"},
      {"target":"web","command":"rm -rf /tmp/x","label":"clean"},
      {"target":"web","command":"cat /etc/hosts > /tmp/copy","label":"copy"},
      {"target":"web","command":"bash -c 'id'","label":"wrap"},
      {"target":"ghost","command":"uptime","label":"x"},
      {"target":"web","command":"","label":"empty"},
      {"target":"web","command":"env","label":"env"},
      {"target":"web","command":"sudo cat /etc/sudoers","label":"sudoers"},
      {"target":"web","command":"sudo ss -tlnp","label":"listeners"}
    ]} after)";
  auto plan = parse_think_plan(reply, web);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0], (PlannedProbe{"[M] web", "think:cron", "ls -la /etc/cron.d", "cron", 8000, 0}));
  EXPECT_EQ((*plan)[1], (PlannedProbe{"[M] web", "think:adhoc", "uptime", "adhoc", 8000, 0}));
  // Reading as root, as the prompt asks for, passes when the command itself only reads.
  EXPECT_EQ((*plan)[2].command, "sudo ss -tlnp");
  EXPECT_TRUE(logs->has("[think] command blocked: cat /etc/shadow — reads a secret"));
  EXPECT_TRUE(logs->has("[think] unknown target: ghost"));
  EXPECT_EQ(logs->matching("[think] command blocked: ").size(), 6u);
}

// --- the speculative-probe check ---

struct Validation {
  const char* command;
  std::vector<std::string> known_paths;
  const char* known_text;
  bool passes;
  const char* line = nullptr;  // the warning's tail for a blocked command
};

TEST_F(ThinkPlan, SpeculativeProbeTable) {
  const Validation cases[] = {
      {"find /opt/app -name app.log", {}, "", true},
      {"SUDO journalctl -xe", {}, "", true},
      {"sudo sudo journalctl -xe", {}, "", true},
      {"journalctl -u nginx --since today", {}, "active: nginx.service", true},
      {"journalctl -u nginx --since today", {}, "sshd is running", false, "(paths=[] services=[\"nginx\"])"},
      {"journalctl --unit=nginx", {}, "", true},
      {"journalctl -unginx -n 5", {}, "", true},
      {"journalctl --unit=nginx /opt/app/x.log", {}, "", false, "(paths=[\"/opt/app/x.log\"] services=[])"},
      {"systemctl status", {}, "", true},
      {"systemctl status nginx sshd", {}, "nginx and sshd", true},
      {"systemctl status nginx sshd", {}, "nginx only", false, "(paths=[] services=[\"sshd\"])"},
      {"systemctl status NGINX --no-pager", {}, "nginx", true},
      {"systemctl restart nginx", {}, "", true},
      // The form the sudo wrapper plans: its fallback tail names no units of its own.
      {"sudo systemctl status nginx || systemctl status nginx 2>/dev/null", {}, "nginx", true},
      {"systemctl status nginx ghost || true", {}, "nginx", false, "(paths=[] services=[\"ghost\"])"},
      {"systemctl status ghost 2>&1 | head", {}, "", false, "(paths=[] services=[\"ghost\"])"},
      {"cat /data/app/config.yml", {"/data"}, "", true},
      {"cat /data/app/config.yml", {"/data/app/config.yml/old"}, "", true},
      {"cat /data/app/config.yml", {"/srv"}, "", false, "(paths=[\"/data/app/config.yml\"] services=[])"},
      {"tail -n 100 /var/log/messages", {}, "", true},
      {"grep error /srv/app.log", {}, "", true},
      {"du -sh /home/oracle", {}, "", true},
      {"stat /u01", {}, "", true},
      {"cut -d: -f1 /etc/passwd | sort", {}, "", true},
      {"awk 1 /Data/App/x.conf", {"/data/app"}, "", true},
      {"awk 1 /Data/App/x.conf", {}, "", false, "(paths=[\"/data/app/x.conf\"] services=[])"},
      {"awk 1 /dev/null / /var/spool/crontabs/ops", {}, "", true},
      // Several unseen names, in the order found.
      {"sudo systemctl show app --property=X /b", {"/a"}, "", false, "(paths=[\"/b\"] services=[\"app\"])"},
      {"awk 1 /x/a /x/b && journalctl -u one -u two", {}, "one", false,
       "(paths=[\"/x/a\", \"/x/b\"] services=[\"two\"])"},
      // A blank before sudo keeps it, so the sudo'd command is read as it stands.
      {" sudo journalctl -u ghost", {}, "", false, "(paths=[] services=[\"ghost\"])"},
  };
  for (const auto& c : cases) {
    std::uint32_t blocked = 5;
    PlannedProbe probe{"web", "think:x", c.command, "x", 8000, 0};
    EXPECT_EQ(diag::validate_speculative_probe(c.known_paths, c.known_text, blocked, probe), c.passes) << c.command;
    EXPECT_EQ(blocked, c.passes ? 5u : 6u) << c.command;
    const auto lines = logs->matching(fmt::format("[think:validator] BLOCKED speculative probe: {} (", c.command));
    if (c.passes) {
      EXPECT_TRUE(lines.empty()) << c.command;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.command;
      EXPECT_TRUE(lines[0].ends_with(fmt::format("probe: {} {}", c.command, c.line))) << lines[0];
    }
    logs->lines.clear();
  }
}

TEST(ThinkTemplateKey, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"sudo cat /etc/shadow || cat /etc/shadow 2>/dev/null", "cat /etc/shadow"},
      {"cat  /etc/shadow", "cat /etc/shadow"},
      {"  sudo  ls\t-la ", "ls -la"},
      {"sudo sudo ls", "sudo ls"},
      {"sudo", "sudo"},
      {"echo sudo x", "echo sudo x"},
      {"ls 2>&1 | head 2>/dev/null", "ls | head"},
      {"a || b || c", "a"},
      {"a||b", "a||b"},
      {"journalctl -n 5 2>/dev/null || true", "journalctl -n 5"},
      {"", ""},
  };
  for (auto [command, key] : cases) EXPECT_EQ(diag::template_key(command), key) << command;
}

}  // namespace
}  // namespace halvane
