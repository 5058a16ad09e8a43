/*
 * Drives the token save and load commands through a real dispatcher and compares their answers
 * with the encrypted file in a temporary home. Save trims the token, deletes the file when nothing
 * remains and refuses more than 4096 bytes. Load returns the stored string unchanged, or an empty
 * string when no string token is stored. Some tests write the file directly, to give load contents
 * that save would not produce.
 */
#include "app/command_call.h"
#include "app/commands.h"
#include "app/connector_token.h"
#include "core/white_space.h"
#include "store/envelope.h"
#include "store/store_files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace halvane;
using halvane::testing::read_file;
using halvane::testing::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class ConnectorToken : public ::testing::Test {
 protected:
  // Keep home first: file is derived from it, and members are destroyed in reverse order, so the
  // harness shuts its runtime down while the temporary home still exists.
  halvane::testing::TempHome home;
  fs::path file = home.data_dir() / "connector_token.enc";
  halvane::testing::CommandHarness h{app::build_command_table()};

  halvane::testing::CallAnswer save(const std::string& token) {
    return h.call("ui_connector_token_save", {{"token", token}});
  }
  halvane::testing::CallAnswer load() { return h.call("ui_connector_token_load"); }
  // A failed call also carries a JSON string, its message, so ok is checked first; otherwise an
  // error text could pass for a token.
  std::string loaded() {
    auto a = load();
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? a.json().get<std::string>() : std::string("<failed>");
  }
};

}  // namespace

TEST_F(ConnectorToken, SaveTrimsAndLoadAnswersTheToken) {
  // A failure would answer with a quoted message, so comparing the text with "null" checks success
  // too.
  EXPECT_EQ(save(" \t\u3000gw-token-1\u3000 ").text, "null");
  EXPECT_EQ(loaded(), "gw-token-1");
  auto stored = store::load_store_json("connector_token.enc");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->dump(), R"({"token":"gw-token-1"})");
  EXPECT_EQ(save("gw-token-2").text, "null");
  EXPECT_EQ(loaded(), "gw-token-2");
}

TEST_F(ConnectorToken, BlankSaveDeletesTheFile) {
  EXPECT_EQ(save("").text, "null");  // no file: still fine
  EXPECT_FALSE(fs::exists(file));
  // Deleting a token that was never saved must not create the data folder as a side effect.
  EXPECT_FALSE(fs::exists(home.data_dir()));
  // The second value is not empty until its tab, ideographic space and paragraph separator are
  // trimmed away.
  for (const std::string& blank : {std::string(""), std::string(" \t\u3000\u2029")}) {
    ASSERT_EQ(save("tok").text, "null");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(save(blank).text, "null");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(loaded(), "");
  }
}

TEST_F(ConnectorToken, LengthLimitCountsBytesAfterTrimming) {
  // The padded second token is 4101 bytes as sent (2 + 4096 + 3) and still passes. The last one is
  // 1365 * 3 + 1 = 4096 bytes, exactly at the limit.
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {
      {std::string(4096, 'a'), true},
      {"  " + std::string(4096, 'b') + "\u3000", true},
      {std::string(4097, 'c'), false},
      {repeat("가", 1366), false},  // 4098 bytes in 1366 characters
      {repeat("가", 1365) + "d", true},
  };
  for (const auto& c : cases) {
    // Saving a known token first lets the refused cases show that the old one is still there.
    ASSERT_EQ(save("previous").text, "null");
    auto a = save(c.token);
    EXPECT_EQ(a.ok, c.ok) << c.token.size();
    if (c.ok) {
      EXPECT_EQ(loaded(), std::string(halvane::core::trim_white_space(c.token)));
    } else {
      EXPECT_EQ(a.message(), "The token is too long");
      EXPECT_EQ(loaded(), "previous");
    }
  }
}

TEST_F(ConnectorToken, LoadTakesOnlyAStringToken) {
  EXPECT_EQ(loaded(), "");  // no file
  struct Case {
    json stored;
    std::string answer;
  } cases[] = {
      {json::object(), ""},
      {{{"other", "x"}}, ""},
      {{{"token", 5}}, ""},
      {{{"token", nullptr}}, ""},
      {json::array({"token"}), ""},
      {"token", ""},
      {{{"token", "  as stored  "}, {"extra", 1}}, "  as stored  "},
  };
  for (const auto& c : cases) {
    // Writing through the store bypasses the save command, so other shapes reach load. The last
    // case keeps its blanks, which shows that load does not trim.
    ASSERT_TRUE(store::save_store_json("connector_token.enc", c.stored).ok());
    EXPECT_EQ(loaded(), c.answer) << c.stored;
  }
}

TEST_F(ConnectorToken, AnUnopenableFileFailsAndStays) {
  ASSERT_EQ(save("tok").text, "null");
  std::string sealed = read_file(file);
  // XOR with a nonzero value is certain to change the byte.
  sealed[sealed.size() - 1] ^= 0x55;
  write_file(file, sealed);
  // The store's own error is the expected message, so this test checks that load passes it on, not
  // how it is worded.
  auto expected = store::load_store_json("connector_token.enc");
  ASSERT_FALSE(expected.ok());
  auto a = load();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.message(), expected.error());
  EXPECT_EQ(read_file(file), sealed);

  // The damaged file does not block a new save, which replaces it.
  EXPECT_EQ(save("fresh").text, "null");
  EXPECT_EQ(loaded(), "fresh");
}

TEST_F(ConnectorToken, MissingOrWrongTokenArgument) {
  auto a = h.call("ui_connector_token_save", json::object());
  EXPECT_EQ(a.message(),
            "invalid args `token` for command `ui_connector_token_save`: command ui_connector_token_save missing "
            "required key token");
  a = h.call("ui_connector_token_save", {{"token", true}});
  EXPECT_NE(a.message().find("expected a string"), std::string::npos);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConnectorToken, ConcurrentSavesLeaveOneWholeToken) {
  std::vector<halvane::testing::PendingCall> calls;
  // All eight calls are started before any is waited for, so their writes may overlap.
  for (int i = 0; i < 8; ++i) calls.push_back(h.start("ui_connector_token_save", {{"token", "token-" + std::to_string(i)}}));
  for (auto& c : calls) EXPECT_EQ(c.wait().text, "null");
  std::string t = loaded();
  // Any of the saves may win. "token-" plus one digit is 7 characters, so a shortened or joined
  // token fails.
  EXPECT_TRUE(t.starts_with("token-") && t.size() == 7) << t;
}
