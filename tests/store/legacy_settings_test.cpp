// Legacy settings discovery: environment variables first, then the web view's LevelDB
// files searched as raw text (a fixture folder of .ldb/.log files and files made here).

#include "store/legacy_settings.h"

#include "fixtures/migration_support.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace halvane;
using namespace halvane::store;
using namespace halvane::testing;
namespace fs = std::filesystem;

namespace {

const char* const kEnvNames[] = {"VYR_CONNECTOR_GATEWAY_URL", "VYR_CONNECTOR_AUTH_TOKEN", "VYR_CONNECTOR_DISPLAY_ID"};

class LegacySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kEnvNames) ::unsetenv(n);
  }
  void TearDown() override {
    for (const char* n : kEnvNames) ::unsetenv(n);
  }

  // The web view's folder under this test's local app data, filled from the fixture.
  fs::path storage_folder() {
    const fs::path dir = home.data_home / "com.tidewell.app" / "EBWebView" / "Default" / "Local Storage" / "leveldb";
    fs::create_directories(dir);
    for (const auto& e :
         fs::directory_iterator(std::string(HALVANE_SOURCE_DIR) + "/tests/store/fixtures/legacy_leveldb"))
      fs::copy_file(e.path(), dir / e.path().filename());
    return dir;
  }

  ScopedHome home;
};

std::string connector_json(const std::vector<fs::path>& folders) {
  return legacy_connector_settings_json(discover_legacy_connector_settings(folders));
}

}  // namespace

TEST(LegacyText, ValueWindowsAndTokenRuns) {
  const std::string text = "keyABCkey" + std::string(200, 'z') + "key";
  auto w = legacy_value_windows(text, "key");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], "ABCkey" + std::string(154, 'z'));  // overlaps the next occurrence
  EXPECT_EQ(w[1], std::string(160, 'z'));
  EXPECT_EQ(w[2], "");
  const std::string korean = "k" + [] {
    std::string s;
    for (int i = 0; i < 170; ++i) s += "한";
    return s;
  }();
  auto kw = legacy_value_windows(korean, "k");
  ASSERT_EQ(kw.size(), 1u);
  EXPECT_EQ(kw[0].size(), 160u * 3);  // characters, not bytes

  EXPECT_EQ(split_token_runs("\x01" "ab-c.d_e=f~g h\xEA\xB0\x80ij//k"),
            (std::vector<std::string_view>{"ab-c.d_e=f~g", "h", "ij", "k"}));
  EXPECT_TRUE(split_token_runs("\x01\x02 ").empty());
}

TEST_F(LegacySettings, EnvironmentVariablesComeFirstWhenTheyPass) {
  struct Case {
    const char* name;
    std::string value;
    std::string expected_json;  // the whole answer, no storage folder
  } cases[] = {
      {"VYR_CONNECTOR_GATEWAY_URL", "  wss://gw.example.com/ws  ",
       R"({"gatewayUrl":"wss://gw.example.com/ws","authToken":null,"displayId":null,"gatewayUrlFromEnv":true,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      {"VYR_CONNECTOR_GATEWAY_URL", "ws://10.0.0.1:18789",
       R"({"gatewayUrl":"ws://10.0.0.1:18789","authToken":null,"displayId":null,"gatewayUrlFromEnv":true,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      {"VYR_CONNECTOR_GATEWAY_URL", "https://gw.example.com",
       R"({"gatewayUrl":null,"authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      {"VYR_CONNECTOR_GATEWAY_URL", "WSS://upper.example.com",
       R"({"gatewayUrl":null,"authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      {"VYR_CONNECTOR_AUTH_TOKEN", "\t0123456789abcdef\n",
       R"({"gatewayUrl":null,"authToken":"0123456789abcdef","displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":true,"displayIdFromEnv":false})"},
      {"VYR_CONNECTOR_AUTH_TOKEN", "0123456789abcde",  // 15 bytes
       R"({"gatewayUrl":null,"authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      {"VYR_CONNECTOR_AUTH_TOKEN", "0123456789 abcdefghi",
       R"({"gatewayUrl":null,"authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      {"VYR_CONNECTOR_AUTH_TOKEN", "0123456789\tabcdefghi",
       R"({"gatewayUrl":null,"authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      {"VYR_CONNECTOR_AUTH_TOKEN", "0123456789\xC2\x85" "abcdefghi",  // NEL, a control and a space
       R"({"gatewayUrl":null,"authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      {"VYR_CONNECTOR_AUTH_TOKEN", "HTTPS://token.example.com/x",
       R"({"gatewayUrl":null,"authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      {"VYR_CONNECTOR_AUTH_TOKEN", "토큰토큰토큰",  // 18 bytes, six characters
       R"({"gatewayUrl":null,"authToken":"토큰토큰토큰","displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":true,"displayIdFromEnv":false})"},
      {"VYR_CONNECTOR_AUTH_TOKEN", "0123456789abcdef\xff",  // not Unicode: absent
       R"({"gatewayUrl":null,"authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      {"VYR_CONNECTOR_DISPLAY_ID", "   ",
       R"({"gatewayUrl":null,"authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      {"VYR_CONNECTOR_DISPLAY_ID", " x ",
       R"({"gatewayUrl":null,"authToken":null,"displayId":"x","gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":true})"},
  };
  for (const auto& c : cases) {
    ::setenv(c.name, c.value.c_str(), 1);
    EXPECT_EQ(connector_json({}), c.expected_json) << c.name << "=" << c.value;
    ::unsetenv(c.name);
  }
}

TEST_F(LegacySettings, TheFixtureFolderYieldsEveryValue) {
  const fs::path dir = storage_folder();
  ASSERT_EQ(webview_local_storage_dir(), std::vector<fs::path>{dir});
  EXPECT_EQ(
      connector_json(webview_local_storage_dir()),
      R"({"gatewayUrl":"ws://second.example.com:18789/x?y=1","authToken":"Zq8-mP2_wX5.vN7=rT4~kL9sQ3","displayId":"my-laptop-01","gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})");

  // A value from the environment is never replaced by a stored one.
  ::setenv("VYR_CONNECTOR_DISPLAY_ID", "from-env", 1);
  EXPECT_EQ(
      connector_json(webview_local_storage_dir()),
      R"({"gatewayUrl":"ws://second.example.com:18789/x?y=1","authToken":"Zq8-mP2_wX5.vN7=rT4~kL9sQ3","displayId":"from-env","gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":true})");

  EXPECT_EQ(
      discover_legacy_manual_instances_json(webview_local_storage_dir()),
      R"([{"id":"m1","name":"web","ip":"10.0.0.5","vpc_id":"v1","subnet_id":null,"project_id":null},)"
      R"({"id":"m2","name":"db ]\"[","ip":"10.0.0.6","vpc_id":null,"subnet_id":null,"project_id":null},)"
      R"({"id":" m1","name":"spaced id","ip":"2.2.2.2","vpc_id":null,"subnet_id":null,"project_id":"p"}])");
}

TEST_F(LegacySettings, StoredValueRules) {
  const fs::path dir = home.root / "storage";
  fs::create_directories(dir);
  struct Case {
    std::string stored;
    std::string expected_json;
  } cases[] = {
      // An address runs on into the printable characters after it and stops at the
      // window's end.
      {"connectorGatewayUrl\x01ws://a.example/" + std::string(200, 'p'),
       R"({"gatewayUrl":"ws://a.example/)" + std::string(160 - 1 - 15, 'p') +
           R"(","authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      // A window without any address: the next occurrence is tried.
      {"connectorGatewayUrl\x01none connectorGatewayUrl\x01wss://b.example/x",
       R"({"gatewayUrl":"wss://b.example/x","authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      // Digits and dots alone, and runs naming a token, are never the token.
      {"connectorAuthToken\x01" "192.168.100.200.1\x01" "connectorAuthToken\x01short\x01realSecretValue-0001",
       R"({"gatewayUrl":null,"authToken":"realSecretValue-0001","displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      {"connectorDisplayId\x01" "ab\x01" "WsNode\x01" "HTTPnode\x01" + std::string(65, 'n') + "\x01" "node-7",
       R"({"gatewayUrl":null,"authToken":null,"displayId":"node-7","gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
      // The UTF-16 form of a value does not stand in the text as plain text.
      {std::string("c\0o\0n\0n\0e\0c\0t\0o\0r\0D\0i\0s\0p\0l\0a\0y\0I\0d\0", 36) + std::string("\0n\0o\0d\0e\0", 10),
       R"({"gatewayUrl":null,"authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})"},
  };
  for (const auto& c : cases) {
    write_raw(dir / "000001.log", bytes_of(c.stored));
    EXPECT_EQ(connector_json({dir}), c.expected_json) << c.stored;
  }
}

TEST_F(LegacySettings, OnlyRegularStorageFilesAreRead) {
  const fs::path dir = home.root / "storage";
  fs::create_directories(dir);
  const fs::path outside = home.root / "outside.txt";
  write_raw(outside, bytes_of("connectorDisplayId\x01linked-id"));
  fs::create_symlink(outside, dir / "000007.ldb");
  make_fifo(dir / "000009.log");  // reading it would block for ever
  make_socket(dir / "000010.log");
  write_raw(dir / "000011.LOG", bytes_of("connectorDisplayId\x01upper-case-ext"));
  write_raw(dir / ".log", bytes_of("connectorDisplayId\x01dot-only"));
  write_raw(dir / "notes.txt", bytes_of("connectorDisplayId\x01wrong-ext"));
  fs::create_directories(dir / "sub.ldb");
  EXPECT_EQ(
      connector_json({dir, home.root / "missing"}),
      R"({"gatewayUrl":null,"authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})");
  EXPECT_EQ(discover_legacy_manual_instances_json({dir}), "[]");
}

TEST_F(LegacySettings, ManualInstanceArrays) {
  const fs::path dir = home.root / "storage";
  fs::create_directories(dir);
  struct Case {
    std::string stored;
    std::string expected;
  } cases[] = {
      {R"(manualInstances [{"id":"a","name":"n","ip":"1"}] manualInstances [{"id":"b","ip":"2"}] manualInstances [{"id":"c","name":"n","ip":"3"}])",
       R"([{"id":"a","name":"n","ip":"1","vpc_id":null,"subnet_id":null,"project_id":null},{"id":"c","name":"n","ip":"3","vpc_id":null,"subnet_id":null,"project_id":null}])"},
      // An array that never closes: the search goes on just after its "[".
      {R"(manualInstances [[ [{"id":"d","name":"n","ip":"4"}])",
       R"([])"},
      {R"(manualInstances [ "[" ,{"x":"\"]"}] manualInstances)" "\x01" R"([{"id":"e","name":"n","ip":"5","name2":1}])",
       R"([{"id":"e","name":"n","ip":"5","vpc_id":null,"subnet_id":null,"project_id":null}])"},
      {R"(manualInstances [{"id":"f","name":"n","ip":"6","name":"twice"}])", R"([])"},
      {R"(manualInstances [{"id":"g","name":" ","ip":"7"},{"id":"","name":"n","ip":"8"},{"id":"h","name":"n","ip":"9","vpc_id":null}])",
       R"([{"id":"h","name":"n","ip":"9","vpc_id":null,"subnet_id":null,"project_id":null}])"},
      {"no key here [1,2,3]", "[]"},
  };
  for (const auto& c : cases) {
    write_raw(dir / "000001.log", bytes_of(c.stored));
    EXPECT_EQ(discover_legacy_manual_instances_json({dir}), c.expected) << c.stored;
  }
}

TEST_F(LegacySettings, NothingToFind) {
  // The folder normally is absent on this platform.
  EXPECT_FALSE(fs::exists(webview_local_storage_dir().at(0)));
  EXPECT_EQ(
      connector_json(webview_local_storage_dir()),
      R"({"gatewayUrl":null,"authToken":null,"displayId":null,"gatewayUrlFromEnv":false,"authTokenFromEnv":false,"displayIdFromEnv":false})");
  EXPECT_EQ(discover_legacy_manual_instances_json(webview_local_storage_dir()), "[]");
}
