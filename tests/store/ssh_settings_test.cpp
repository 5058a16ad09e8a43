/*
 * Tests the SSH settings: one default record and a map of records by instance id, each in its own
 * sealed file. Saves go through commands, whose arguments are read strictly, and the results are
 * checked through load commands, direct calls and the decrypted files. Planted files cover the
 * move from plain to sealed storage and the handling of content that cannot be used. A save fills
 * missing fields with defaults, sets an unusable file aside first, and changes nothing if the
 * storage key cannot be opened.
 */
#include "store/ssh_settings.h"

#include "records_support.h"
#include "store/storage_key.h"
#include "store/store_files.h"

#include <gtest/gtest.h>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keys stand in the order in which the load commands answer. The comparisons are made on text, so
// a change of order fails them just as a change of value does.
constexpr std::string_view kDefaultsText =
    R"({"username":"centos","port":22,"auth_method":"","key_content":"","passphrase":"","password":"",)"
    R"("screensaver_timeout":300})";

class SshSettingsStore : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::StoreCommands commands;
  fs::path dir() const { return home.data_dir(); }
};

// Gives bare names, found by a match at the very start, so the live file is not among them.
std::vector<std::string> unreadable_copies(const fs::path& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& n : testing::names_in(dir))
    if (n.rfind(name + ".unreadable-", 0) == 0) out.push_back(n);
  return out;
}

TEST_F(SshSettingsStore, AnEmptyFolderHasDefaultsAndNoInstances) {
  auto defaults = commands.call("load_ssh_defaults");
  ASSERT_TRUE(defaults.ok);
  EXPECT_EQ(defaults.text, kDefaultsText);
  EXPECT_EQ(commands.call("load_all_instance_ssh_ids").text, "[]");
  auto one = commands.call("load_instance_ssh", {{"instanceId", "i-1"}});
  // An instance without its own record is an error and not answered with the defaults, so the
  // caller can tell the two apart.
  EXPECT_FALSE(one.ok);
  EXPECT_EQ(one.message(), "no per-instance settings");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SshSettingsStore, SettingsAreReadStrictly) {
  // An array fills the fields in record order, so ["admin",2222] sets user name and port and
  // leaves the other five at their defaults; an eighth element is one too many. 65535 and
  // 4294967295 are the largest values of 16 and 32 bits and pass, while 4294967296 is refused.
  // 22.0 is refused although it is whole, because it is written as a floating point number.
  struct Case {
    std::string name;
    std::string settings;  // JSON of the argument
    std::string error;     // empty: stored; else the refusal after the argument prefix
    // Has a default so that the refused rows can leave it out.
    std::string loaded = {};
  } cases[] = {
      {"empty object", "{}", "", std::string(kDefaultsText)},
      {"an unknown key is dropped", R"({"username":"ops","port":2200,"colour":"red"})", "",
       R"({"username":"ops","port":2200,"auth_method":"","key_content":"","passphrase":"","password":"",)"
       R"("screensaver_timeout":300})"},
      {"array form, two elements", R"(["admin",2222])", "",
       R"({"username":"admin","port":2222,"auth_method":"","key_content":"","passphrase":"","password":"",)"
       R"("screensaver_timeout":300})"},
      {"array form, empty", "[]", "", std::string(kDefaultsText)},
      {"the limits", R"({"port":65535,"screensaver_timeout":4294967295,"password":"p w"})", "",
       R"({"username":"centos","port":65535,"auth_method":"","key_content":"","passphrase":"","password":"p w",)"
       R"("screensaver_timeout":4294967295})"},
      {"port 70000", R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
      {"port -1", R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {"port as text", R"({"port":"22"})", "invalid type: string \"22\", expected u16"},
      {"port 22.0", R"({"port":22.0})", "invalid type: floating point `22.0`, expected u16"},
      {"timeout past 32 bits", R"({"screensaver_timeout":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"user name null", R"({"username":null})", "invalid type: null, expected a string"},
      {"eight elements", R"(["a",1,"","","","",2,"x"])", "trailing characters"},
      {"not a record", R"("centos")", "invalid type: string \"centos\", expected struct SSHSettings"},
  };
  // Port 2 and the name "before" occur in none of the rows, so a refused save that wrote anyway
  // would be noticed.
  const std::string stored_before = R"({"auth_method":"","key_content":"","passphrase":"","password":"",)"
                                    R"("port":2,"screensaver_timeout":300,"username":"before"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted anew for each row, since an accepted save replaces the file and the next row has to
    // start from the same content.
    testing::plant_sealed(dir(), "ssh_defaults.enc", stored_before);
    auto a = commands.call("save_ssh_defaults", {{"settings", json::parse(c.settings)}});
    if (!c.error.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.message(), "invalid args `settings` for command `save_ssh_defaults`: " + c.error);
      EXPECT_EQ(testing::open_sealed(dir(), "ssh_defaults.enc"), stored_before);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(commands.call("load_ssh_defaults").text, c.loaded);
  }
}

TEST_F(SshSettingsStore, StoredFilesKeepTheirKeysInByteOrder) {
  // Only the password is sent. The stored record is complete all the same, as the defaults are
  // filled in before writing.
  ASSERT_TRUE(commands.call("save_instance_ssh", {{"instanceId", "i-1"}, {"settings", {{"password", "pw"}}}}).ok);
  EXPECT_EQ(testing::open_sealed(dir(), "ssh_instances.enc"),
            R"({"i-1":{"auth_method":"","key_content":"","passphrase":"","password":"pw","port":22,)"
            R"("screensaver_timeout":300,"username":"centos"}})");
  // The same record read back has its keys in record order again, so the sorted order belongs to
  // the file alone.
  auto one = commands.call("load_instance_ssh", {{"instanceId", "i-1"}});
  EXPECT_EQ(one.text, R"({"username":"centos","port":22,"auth_method":"","key_content":"","passphrase":"",)"
                      R"("password":"pw","screensaver_timeout":300})");
}

TEST_F(SshSettingsStore, InstanceIdsAreExactAndTheLaterSaveWins) {
  for (auto [id, user] : {std::pair{"i-A", "one"}, {"i-a", "two"}, {"i-A", "three"}})
    ASSERT_TRUE(commands.call("save_instance_ssh", {{"instanceId", id}, {"settings", {{"username", user}}}}).ok);
  auto ids = commands.call("load_all_instance_ssh_ids").value;
  // Collected in a set, which leaves the order of the ids in the answer open.
  std::set<std::string> got(ids.begin(), ids.end());
  EXPECT_EQ(got, (std::set<std::string>{"i-A", "i-a"}));
  EXPECT_EQ(find_instance_ssh_settings("i-A")->username, "three");
  EXPECT_EQ(find_instance_ssh_settings("i-a")->username, "two");
  // Ids are compared byte for byte, so a different case finds nothing and the result is empty.
  EXPECT_FALSE(find_instance_ssh_settings("I-A"));
}

TEST_F(SshSettingsStore, ConcurrentSavesOfDifferentInstancesAllSurvive) {
  // The 24 saves are under way together and all change one file. A save that started from outdated
  // content would drop another's entry and lower the count.
  std::vector<std::future<testing::Answered>> calls;
  for (int i = 0; i < 24; ++i)
    calls.push_back(commands.start("save_instance_ssh",
                                   {{"instanceId", "i-" + std::to_string(i)}, {"settings", {{"port", 1000 + i}}}}));
  for (auto& c : calls) EXPECT_TRUE(testing::StoreCommands::wait(c).ok);
  EXPECT_EQ(load_instance_ssh_map().size(), 24u);
}

TEST_F(SshSettingsStore, PlainFilesOfOlderVersionsMoveIntoTheSealedFiles) {
  // "i-1" appears twice and the later record replaces the earlier one as a whole. Its port is
  // therefore the default 22 and not the 2022 of the first.
  testing::write_file(dir() / "ssh_instances.json",
                      R"({"i-1":{"username":"root","port":2022},"i-2":["ec2-user"],"i-1":{"username":"later"}} )");
  testing::write_file(dir() / "ssh_defaults.json", R"(["admin",2200])");
  // This read does the moving: after it the plain file is gone and the sealed one exists. Reading
  // the defaults further down does the same for their file.
  auto map = load_instance_ssh_map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["i-1"].username, "later");
  EXPECT_EQ(map["i-1"].port, 22);
  EXPECT_EQ(map["i-2"].username, "ec2-user");
  EXPECT_FALSE(fs::exists(dir() / "ssh_instances.json"));
  EXPECT_TRUE(fs::exists(dir() / "ssh_instances.enc"));
  EXPECT_EQ(read_ssh_defaults().port, 2200);
  EXPECT_FALSE(fs::exists(dir() / "ssh_defaults.json"));
  EXPECT_EQ(load_instance_ssh_map().size(), 2u) << "the sealed file answers now";

  // A readable sealed file wins; the plain file is left alone.
  testing::write_file(dir() / "ssh_instances.json", R"({"i-9":{}})");
  // Once a sealed file can be read, a plain one is neither merged nor deleted.
  EXPECT_EQ(load_instance_ssh_map().count("i-9"), 0u);
  EXPECT_TRUE(fs::exists(dir() / "ssh_instances.json"));
}

TEST_F(SshSettingsStore, AnUnusableFileReadsAsNothingAndIsKeptAsideBeforeAWrite) {
  testing::CapturedLog log;
  // One invalid member makes the whole file unusable.
  const std::string stored = R"({"i-1":{"port":22},"i-2":{"port":70000}})";
  testing::plant_sealed(dir(), "ssh_instances.enc", stored);
  EXPECT_TRUE(load_instance_ssh_map().empty());
  testing::write_raw(dir() / "ssh_defaults.enc", testing::Bytes(50, 1));
  // An unusable defaults file does not read like an absent one. It gives the blank record with
  // port 0 and timeout 0, where an absent file gives "centos", 22 and 300.
  EXPECT_EQ(read_ssh_defaults(), blank_ssh_settings());
  EXPECT_EQ(commands.call("load_ssh_defaults").text,
            R"({"username":"","port":0,"auth_method":"","key_content":"","passphrase":"","password":"",)"
            R"("screensaver_timeout":0})");

  ASSERT_TRUE(commands.call("save_instance_ssh", {{"instanceId", "i-3"}, {"settings", json::object()}}).ok);
  auto copies = unreadable_copies(dir(), "ssh_instances.enc");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::open_sealed(dir(), copies[0]), stored) << "the entries that were never read are kept";
  // The new file holds "i-3" alone. "i-1" was valid but sat in the unusable file, so it lives on
  // only in the copy.
  EXPECT_EQ(load_instance_ssh_map().size(), 1u);
  // All three parts have to be in one and the same line, so that the warning names the very copy
  // that was made.
  bool warned = false;
  for (const auto& l : log.lines())
    warned = warned || (l.find("WARN") != std::string::npos && l.find("[storage] ssh_instances.enc could not be used (") !=
                                                                    std::string::npos &&
                        l.find(copies[0]) != std::string::npos);
  EXPECT_TRUE(warned);

  ASSERT_TRUE(commands.call("save_ssh_defaults", {{"settings", json::object()}}).ok);
  EXPECT_EQ(unreadable_copies(dir(), "ssh_defaults.enc").size(), 1u);
}

TEST_F(SshSettingsStore, WithAnUnusableStorageKeyNothingIsWrittenOrMoved) {
  // A key file of another account: the wrapping key lives in XDG_DATA_HOME.
  ::setenv("XDG_DATA_HOME", (home.path() / "other-account").c_str(), 1);
  // Creates the key file while the variable points to the first account. After the switch below,
  // the key file is still there but its wrapping key is not.
  ASSERT_TRUE(load_or_create_storage_key(dir()));
  ::setenv("XDG_DATA_HOME", (home.path() / "this-account").c_str(), 1);
  // On its own this content would be set aside by a save. The key's fault has to stop the save
  // before that happens.
  testing::write_raw(dir() / "ssh_instances.enc", testing::Bytes(70, 3));
  const auto before = testing::names_in(dir());

  auto a = commands.call("save_instance_ssh", {{"instanceId", "i-1"}, {"settings", json::object()}});
  EXPECT_FALSE(a.ok);
  // Only the beginning is compared; the message may go on after it.
  EXPECT_TRUE(a.message().starts_with("The storage key cannot be opened by this Windows account")) << a.message();
  EXPECT_EQ(testing::names_in(dir()), before);
  EXPECT_EQ(testing::read_raw(dir() / "ssh_instances.enc"), testing::Bytes(70, 3));
}

}  // namespace
}  // namespace halvane::store
