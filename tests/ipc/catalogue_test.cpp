#include "ipc/catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace halvane::ipc;

TEST(Catalogue, HoldsEveryCommandOnceWithItsKind) {
  auto all = catalogue();
  ASSERT_EQ(all.size(), 198u);
  std::set<std::string_view> names;
  std::map<int, int> per_area;
  int inline_count = 0;
  for (const auto& e : all) {
    EXPECT_TRUE(names.insert(e.name).second) << "duplicate " << e.name;
    EXPECT_GE(e.name.size(), 7u) << e.name;
    EXPECT_LE(e.name.size(), 35u) << e.name;
    EXPECT_NE(e.name.size(), 31u) << e.name;
    for (char c : e.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << e.name;
    per_area[e.subsystem]++;
    if (e.kind == CommandKind::Inline) ++inline_count;
  }
  EXPECT_EQ(inline_count, 25);
  std::map<int, int> want{{1, 10}, {3, 41}, {4, 21}, {5, 1},  {6, 3},   {7, 19}, {8, 17},
                          {9, 24}, {10, 12}, {11, 10}, {12, 8}, {13, 19}, {14, 13}};
  EXPECT_EQ(per_area, want);
}

TEST(Catalogue, LookupIsExact) {
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {"ssh_send", true},       {"SSH_SEND", false},   {"ssh_send ", false}, {" ssh_send", false},
      {"ssh_sen", false},       {"ssh_sendx", false},  {"get_hostname", true}, {"", false},
      {"abcdef", false},        {std::string(36, 'a'), false}, {std::string(31, 'a'), false},
      {"connector_collab_chat_history", true}, {"ssh_send\0", false},
  };
  cases[12].name = std::string("ssh_send\0", 9);
  for (const auto& c : cases) EXPECT_EQ(find_command(c.name) != nullptr, c.found) << c.name;
}

TEST(Catalogue, KindsAndInjectionOfSampleRows) {
  struct Case {
    const char* name;
    CommandKind kind;
    const char* injected;
    const char* keys_prefix;
  } cases[] = {
      {"ssh_connect", CommandKind::Task, "state=SshState", "sessionId:string,host:string"},
      {"check_reachability", CommandKind::Task, "state=AppState", "source:"},
      {"start_openclaw_gateway", CommandKind::Task, "lifecycle", ""},
      {"update_check", CommandKind::Task, "pending", ""},
      {"frontend_log", CommandKind::Inline, "", "level:string,message:string"},
      {"sftp_cancel_transfer", CommandKind::Inline, "", "transferId:string"},
      {"get_log_path", CommandKind::Inline, "", ""},
      {"ui_connector_token_save", CommandKind::Task, "", "token:string"},
  };
  for (const auto& c : cases) {
    const auto* e = find_command(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->kind, c.kind) << c.name;
    EXPECT_NE(e->injected.find(c.injected), std::string_view::npos) << c.name << ": " << e->injected;
    EXPECT_EQ(e->keys.substr(0, std::string_view(c.keys_prefix).size()), c.keys_prefix) << c.name;
  }
}
