/*
 * Tests the settings part of the store: aliases, the theme, routing configurations, AI provider
 * keys and the cloud access key. Commands go in by name with JSON arguments, and a test then
 * checks the answer as well as the plain or decrypted content left in the data folder. Files
 * planted beforehand let a test start from damaged or unreadable content. Three outcomes have to
 * be kept apart: an absent file gives defaults, unusable content is kept as an ".unreadable-" copy
 * once a save follows, and a file that could not be read makes the save fail.
 */
#include "store/access_key.h"
#include "store/ai_keys.h"
#include "store/aliases.h"
#include "store/store_edit.h"

#include "records_support.h"
#include "support/log_capture.h"
#include "support/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Members are built in the order declared and destroyed in reverse, so the temporary home is there
// before the commands are built and outlasts them.
class Settings : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::StoreCommands commands;
  // Only names the folder. Tests that expect it to be absent rely on this call not creating it.
  fs::path dir() const { return home.data_dir(); }
  // Returns bare file names, to be joined with dir() before use. The match counts only at position
  // 0 and includes the suffix, so the live file itself is not taken for a copy.
  std::vector<std::string> copies_of(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& n : testing::names_in(dir()))
      if (n.rfind(name + ".unreadable-", 0) == 0) out.push_back(n);
    return out;
  }
};

// --- aliases, theme, routing configurations

TEST_F(Settings, WithNoDataFolderAliasesAndThemeHaveDefaultsAndCreateNothing) {
  // Compares the serialised answer, which is why the theme name carries its JSON quotes.
  EXPECT_EQ(commands.call("get_aliases").text, "{}");
  EXPECT_EQ(commands.call("get_theme").text, "\"catppuccin_mocha\"");
  EXPECT_EQ(commands.call("load_routing_configs").text, "{}");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(Settings, AliasesAreKeptExactlyAsSent) {
  // Deleting an id that was never set succeeds and still writes the file, here as an empty map.
  ASSERT_TRUE(commands.call("delete_alias", {{"tenantId", "nobody"}}).ok);
  EXPECT_EQ(testing::read_file(dir() / "aliases.json"), "{}");
  // Ids are neither trimmed nor folded in case, so " T1 " and "t1" are two entries. An empty alias
  // is a value like another and does not delete the entry.
  ASSERT_TRUE(commands.call("set_alias", {{"tenantId", " T1 "}, {"alias", ""}}).ok);
  ASSERT_TRUE(commands.call("set_alias", {{"tenantId", "t1"}, {"alias", "운영 서버"}}).ok);
  EXPECT_EQ(commands.call("get_aliases").value, json({{" T1 ", ""}, {"t1", "운영 서버"}}));
  // Fixes the layout on disk: two blanks of indent, Korean text written unescaped and no newline
  // at the end.
  EXPECT_EQ(testing::read_file(dir() / "aliases.json"), "{\n  \" T1 \": \"\",\n  \"t1\": \"운영 서버\"\n}");
  ASSERT_TRUE(commands.call("delete_alias", {{"tenantId", " T1 "}}).ok);
  EXPECT_EQ(commands.call("get_aliases").value, json({{"t1", "운영 서버"}}));
}

TEST_F(Settings, MalformedAliasFilesReadAsEmptyAndAreKeptAsideBeforeAWrite) {
  // "1e999" overflows a double, which the JSON library throws apart from parse errors.
  for (std::string text : {R"({"t":1})", R"({"t":"a"} x)", "[]", R"({"t":1e999})", "not json"}) {
    SCOPED_TRACE(text);
    testing::write_file(dir() / "aliases.json", text);
    EXPECT_EQ(commands.call("get_aliases").text, "{}");
  }
  ASSERT_TRUE(commands.call("set_alias", {{"tenantId", "t"}, {"alias", "a"}}).ok);
  // Reading sets nothing aside. The five texts replaced one another in place, so the single save
  // yields a single copy, and it holds the last text.
  auto copies = copies_of("aliases.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::read_file(dir() / copies[0]), "not json");
  EXPECT_EQ(commands.call("get_aliases").value, json({{"t", "a"}}));
}

// A file that cannot be read (here: mode 000 for a process without root's rights, as
// a passing EACCES, EMFILE or EIO would do) may hold every entry. A save must fail with
// the read's error and leave the file as it is: setting it aside as damaged and writing
// the new entry alone would lose all the others.
TEST_F(Settings, ASaveAfterAFailedReadFailsAndLeavesTheFile) {
  testing::write_file(dir() / "aliases.json", R"({"keep":"me"})");
  // The planted contents are well formed, so the missing read permission is what each save has to
  // stumble over.
  const std::string settings = R"({"username":"ec2-user","port":22,"screensaver_timeout":0})";
  const std::pair<std::string, std::string> sealed[] = {
      {"ai_keys.enc", R"({"OpenAI":"sk-old"})"},
      {"ssh_keys.enc", "[]"},
      {"routing_configs.enc", R"({"p":{}})"},
      {"vyr_access_key.enc", R"({"access_key_id":"a","secret_key":"b"})"},
      {"ssh_defaults.enc", settings},
      {"ssh_instances.enc", R"({"i-old":)" + settings + "}"},
  };
  for (const auto& [name, text] : sealed) testing::plant_sealed(dir(), name, text);
  // Takes in whatever names the folder holds, not just the seven files under test, so an added
  // copy or a leftover file makes the two maps differ as well.
  std::map<std::string, testing::Bytes> before;
  for (const auto& name : testing::names_in(dir())) before[name] = testing::read_raw(dir() / name);

  // The child may use the storage key; only the store files themselves are closed.
  constexpr uid_t kNobody = 65534;
  // Handing files to another user normally needs root's rights, so the test has to run with them.
  // lchown changes a link itself and not its target. The iterator does not yield its starting
  // folder, hence the separate chown for the home.
  for (const auto& e : fs::recursive_directory_iterator(home.path()))
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
  std::string expected;
  // The order counts: the expected text is built in it, and the child has to report its saves in
  // the same order.
  for (const auto& name : {"aliases.json", "ai_keys.enc", "ssh_keys.enc", "routing_configs.enc",
                           "vyr_access_key.enc", "ssh_defaults.enc", "ssh_instances.enc"}) {
    // Mode 0 shuts out even the owner, which the child now is. Root would pass regardless of the
    // mode, so the saves cannot be tried from this process.
    ASSERT_EQ(::chmod((dir() / name).c_str(), 0), 0) << name;
    expected += std::string(name) + ": Permission denied\n";
  }

  // Exit code 0 means that the child ran to its end. The failed saves show in its output, one line
  // for each file.
  auto run = testing::run_process({STORE_CHILD, "save-as", std::to_string(kNobody)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, expected);
  std::map<std::string, testing::Bytes> after;
  // Reading files of mode 000 works here because this process has kept root's rights.
  for (const auto& name : testing::names_in(dir())) after[name] = testing::read_raw(dir() / name);
  EXPECT_EQ(after, before) << "a store file was moved, replaced or added";
}

TEST_F(Settings, ConcurrentAliasChangesAllSurvive) {
  // All 20 calls are started before the first wait, so they can overlap. Each one changes the same
  // file, and if two started from the same old content, one entry would be lost and the count
  // would fall below 20.
  std::vector<std::future<testing::Answered>> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back(commands.start("set_alias", {{"tenantId", fmt::format("t{}", i)}, {"alias", "a"}}));
  for (auto& c : calls) EXPECT_TRUE(testing::StoreCommands::wait(c).ok);
  EXPECT_EQ(commands.call("get_aliases").value.size(), 20u);
}

TEST_F(Settings, TheThemeFileHoldsOneMember) {
  ASSERT_TRUE(commands.call("set_theme", {{"name", "nord"}}).ok);
  EXPECT_EQ(testing::read_file(dir() / "theme.json"), "{\n  \"theme\": \"nord\"\n}");
  EXPECT_EQ(commands.call("get_theme").text, "\"nord\"");
  // The default stands in when the member is missing, is no string or the file does not parse. An
  // empty string is a string and is returned as it is. In the last row the theme is fine, but the
  // overflowing number beside it spoils the whole file.
  struct Case {
    std::string file, theme;
  } cases[] = {
      {R"({"theme":7})", "catppuccin_mocha"},
      {R"(["nord"])", "catppuccin_mocha"},
      {"nord", "catppuccin_mocha"},
      {R"({"other":"x"})", "catppuccin_mocha"},
      {R"({"theme":""})", ""},
      {R"({"theme":"nord","n":1e999})", "catppuccin_mocha"},
  };
  for (const auto& c : cases) {
    testing::write_file(dir() / "theme.json", c.file);
    EXPECT_EQ(commands.call("get_theme").value, c.theme) << c.file;
  }
}

TEST_F(Settings, RoutingConfigurationsMustBeAProjectMap) {
  // An explicit null is a value of the wrong kind and gets the same refusal as a list, a text or a
  // number. Leaving the argument out is a different error, checked after the loop.
  for (json bad : {json::array(), json("text"), json(nullptr), json(3)}) {
    auto a = commands.call("save_routing_configs", {{"configs", bad}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message(), "Routing configuration must be a project map") << bad.dump();
  }
  EXPECT_EQ(commands.call("save_routing_configs").message(),
            "invalid args `configs` for command `save_routing_configs`: command save_routing_configs missing required "
            "key configs");
  // The refusals come before any write, so none of the five calls above may leave a file.
  EXPECT_FALSE(fs::exists(dir() / "routing_configs.enc"));
  ASSERT_TRUE(commands.call("save_routing_configs", {{"configs", json::object()}}).ok);
  EXPECT_EQ(commands.call("load_routing_configs").text, "{}");
  // "p2" is given first but "p1" is stored first, since the JSON library keeps object keys sorted.
  // The null member survives the round trip.
  const json configs = {{"p2", {{"routes", {1, 2}}}}, {"p1", {{"x", nullptr}}}};
  ASSERT_TRUE(commands.call("save_routing_configs", {{"configs", configs}}).ok);
  EXPECT_EQ(commands.call("load_routing_configs").value, configs);
  EXPECT_EQ(testing::open_sealed(dir(), "routing_configs.enc"), R"({"p1":{"x":null},"p2":{"routes":[1,2]}})");

  testing::write_raw(dir() / "routing_configs.enc", testing::Bytes(80, 9));
  // A file that cannot be decrypted is reported as an error here. An empty map would look as if no
  // configuration had ever been saved.
  EXPECT_EQ(commands.call("load_routing_configs").message(), "Decryption failed (wrong key or corrupted data)");
}

// --- AI provider keys

TEST_F(Settings, WithoutAFileOnlyTheTwoDefaultsShow) {
  // The command answers with masks, even for defaults that are not in any file. The real values
  // are visible only through load_ai_keys, called directly below.
  EXPECT_EQ(commands.call("load_all_ai_keys").value, json({{"OpenAI_endpoint", "[SAVED]"}, {"OpenAI_model", "[SAVED]"}}));
  EXPECT_FALSE(fs::exists(dir()));
  auto map = load_ai_keys();
  EXPECT_EQ(map.at("OpenAI_endpoint"), "https://api.openai.com/v1");
  EXPECT_EQ(map.at("OpenAI_model"), "gpt-5.5");
}

TEST_F(Settings, TheBaseUrlIsNormalised) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://host:1234/v1/models/", "http://host:1234/v1"},
      {"http://host:1234/models", "http://host:1234/v1"},
      {"http://host:1234/v1/chat/completions", "http://host:1234/v1"},
      {"http://host:1234/v1", "http://host:1234/v1"},
      {"http://host:1234", "http://host:1234/v1"},
      {"  http://host:1234///  ", "http://host:1234/v1"},
      {"", "/v1"},
      {" \t ", "/v1"},
      {"/models", "/v1"},
      {"http://h/chat/completions", "http://h/chat/completions/v1"},
      {"http://h/x/models/", "http://h/x/v1"},
      {"/v1/chat/completions", "/v1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_llm_base_url(in), out) << in;
}

TEST_F(Settings, SavedValuesAreStoredAsSentAndShownMasked) {
  // The mask is recognised after trimming but only in this exact case, so "[saved]" further down
  // is stored as a key. Without the refusal, sending a masked value back would overwrite the real
  // secret.
  for (std::string refused : {"[SAVED]", "  [SAVED]\t"}) {
    auto a = commands.call("save_ai_key", {{"provider", "OpenAI"}, {"apiKey", refused}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message(), "This is the placeholder for a saved secret, not the secret itself. Enter the real value.");
  }
  EXPECT_FALSE(fs::exists(dir() / "ai_keys.enc"));
  ASSERT_TRUE(commands.call("save_ai_key", {{"provider", "OpenAI"}, {"apiKey", " sk-1 "}}).ok);
  ASSERT_TRUE(commands.call("save_ai_key", {{"provider", "Other"}, {"apiKey", "[saved]"}}).ok);
  ASSERT_TRUE(commands.call("save_ai_key", {{"provider", "Empty"}, {"apiKey", ""}}).ok);
  // An endpoint is normalised on its way through the store, so two blanks come back as "/v1",
  // while the blanks around " sk-1 " are kept.
  ASSERT_TRUE(commands.call("save_ai_key", {{"provider", "LMStudio_endpoint"}, {"apiKey", "  "}}).ok);
  auto map = load_ai_keys();
  EXPECT_EQ(map.at("OpenAI"), " sk-1 ");
  EXPECT_EQ(map.at("Other"), "[saved]");
  EXPECT_EQ(map.at("Empty"), "");
  EXPECT_EQ(map.at("LMStudio_endpoint"), "/v1");
  auto shown = commands.call("load_all_ai_keys");
  // "Empty" is stored but left out of the masked answer, so a mask means that there is a value
  // behind it.
  EXPECT_EQ(shown.value, json({{"LMStudio_endpoint", "[SAVED]"}, {"OpenAI", "[SAVED]"}, {"OpenAI_endpoint", "[SAVED]"},
                               {"OpenAI_model", "[SAVED]"}, {"Other", "[SAVED]"}}));
  EXPECT_EQ(shown.text.find("sk-1"), std::string::npos);
  // The first write put both defaults into the file.
  const json stored = json::parse(testing::open_sealed(dir(), "ai_keys.enc"));
  EXPECT_EQ(stored.at("OpenAI_model"), "gpt-5.5");
  EXPECT_EQ(stored.at("OpenAI_endpoint"), "https://api.openai.com/v1");
}

TEST_F(Settings, RetiredEndpointsAndDeletedDefaultsAreRepairedOnReading) {
  // A retired address is replaced only when the stored text equals it exactly. With a slash added,
  // as in the second file planted below, it does not match and merely loses the slash.
  testing::plant_sealed(dir(), "ai_keys.enc",
                        json({{"LMStudio_endpoint", std::string(kRetiredLlmEndpoints[1])}, {"OpenAI_model", ""}}).dump());
  auto map = load_ai_keys();
  EXPECT_EQ(map.at("LMStudio_endpoint"), "https://api.openai.com/v1");
  EXPECT_EQ(map.at("OpenAI_model"), "") << "a present value stays, even empty";
  testing::plant_sealed(dir(), "ai_keys.enc",
                        json({{"LMStudio_endpoint", std::string(kRetiredLlmEndpoints[0]) + "/"}}).dump());
  EXPECT_EQ(load_ai_keys().at("LMStudio_endpoint"), std::string(kRetiredLlmEndpoints[0]));

  // Deleting a default takes it out of the file, but the next read fills it in again, so the
  // deletion does not last for readers.
  ASSERT_TRUE(commands.call("delete_ai_key", {{"provider", "OpenAI_model"}}).ok);
  EXPECT_FALSE(json::parse(testing::open_sealed(dir(), "ai_keys.enc")).contains("OpenAI_model"));
  EXPECT_EQ(load_ai_keys().at("OpenAI_model"), "gpt-5.5");
  const auto before = testing::read_raw(dir() / "ai_keys.enc");
  // An unknown provider is no early exit: the call succeeds and the file is written again.
  ASSERT_TRUE(commands.call("delete_ai_key", {{"provider", "never there"}}).ok);
  EXPECT_NE(testing::read_raw(dir() / "ai_keys.enc"), before) << "rewritten all the same";
}

TEST_F(Settings, UnusableKeyFilesReadAsDefaultsAndAreKeptAsideBeforeAWrite) {
  // One member that is no string makes the whole map unusable. The second file holds a good
  // "OpenAI" entry, yet the answer has just the two defaults.
  for (std::string plain : {R"(["OpenAI"])", R"({"OpenAI":"sk","n":3})"}) {
    testing::plant_sealed(dir(), "ai_keys.enc", plain);
    EXPECT_EQ(commands.call("load_all_ai_keys").value.size(), 2u) << plain;
  }
  ASSERT_TRUE(commands.call("save_ai_key", {{"provider", "OpenAI"}, {"apiKey", "new"}}).ok);
  auto copies = copies_of("ai_keys.enc");
  ASSERT_EQ(copies.size(), 1u);
  // The copy is still sealed and can be opened, so the old key can be recovered from it.
  EXPECT_EQ(testing::open_sealed(dir(), copies[0]), R"({"OpenAI":"sk","n":3})");
}

// A damaged sealed file is logged when it is set aside; the log line names the fault
// and where it is, never the decrypted text around it.
TEST_F(Settings, TheSetAsideLogLineQuotesNoDecryptedText) {
  // The log outlives a single test, so it is reset on both sides. A failed ASSERT leaves the test
  // before the last reset, and the one at the start covers that case.
  log::reset_for_tests();
  auto sink = std::make_shared<testing::LogLines>();
  log::install_sink(sink);
  // The text breaks off inside the string after 29 characters, which is why the expected log line
  // names column 30, one past the end.
  testing::plant_sealed(dir(), "ai_keys.enc", R"({"OpenAI":"sk-live-DO-NOT-LOG)");
  ASSERT_TRUE(commands.call("save_ai_key", {{"provider", "OpenAI"}, {"apiKey", "new"}}).ok);
  ASSERT_EQ(copies_of("ai_keys.enc").size(), 1u);
  const auto lines = sink->matching("could not be used");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[storage] ai_keys.enc could not be used (syntax error while parsing value - invalid string: "
                          "missing closing quote at line 1 column 30); kept as ai_keys.enc.unreadable-"),
            std::string::npos)
      << lines[0];
  for (const auto& line : sink->all()) EXPECT_EQ(line.find("DO-NOT-LOG"), std::string::npos) << line;
  log::reset_for_tests();
}

// A record reader's message quotes the value it refused; the log line keeps the fault's
// kind and position only.
TEST_F(Settings, TheSetAsideLogLineDropsQuotedValuesOfReaderMessages) {
  log::reset_for_tests();
  auto sink = std::make_shared<testing::LogLines>();
  log::install_sink(sink);
  // The file has to exist to be renamed, but its content does not matter: the fault text is passed
  // in directly.
  testing::plant_sealed(dir(), "ssh_keys.enc", "[]");
  ASSERT_TRUE(store::set_aside_unusable(dir(), "ssh_keys.enc",
                                        R"(invalid type: string "sk-DO-NOT-LOG", expected u64 at line 1 column 40)"));
  const auto lines = sink->matching("could not be used");
  ASSERT_EQ(lines.size(), 1u);
  // Only the quoted value gives way to "…"; the expected type and the position stay, so the line
  // still helps to find the fault.
  EXPECT_NE(lines[0].find(R"((invalid type: string "…", expected u64 at line 1 column 40); kept as ssh_keys.enc.unreadable-)"),
            std::string::npos)
      << lines[0];
  for (const auto& line : sink->all()) EXPECT_EQ(line.find("DO-NOT-LOG"), std::string::npos) << line;
  log::reset_for_tests();
}

// --- the cloud access key

TEST_F(Settings, TheAccessKeyIsStoredAsSentAndLoadedMasked) {
  EXPECT_EQ(commands.call("load_vyr_access_key").text, "null");
  // Deleting when nothing is stored is answered like a successful delete.
  EXPECT_EQ(commands.call("delete_vyr_access_key").text, "null");
  auto refused = commands.call("save_vyr_access_key", {{"accessKeyId", "AK"}, {"secretKey", " [SAVED] "}});
  EXPECT_EQ(refused.message(), "This is the placeholder for a saved secret, not the secret itself. Enter the real value.");
  EXPECT_FALSE(fs::exists(dir() / "vyr_access_key.enc"));

  // The id is stored with its blanks and trimmed only on loading, so "  AK1 " comes back as "AK1".
  // The lower-case "[saved]" is no placeholder and is accepted as a secret.
  ASSERT_TRUE(commands.call("save_vyr_access_key", {{"accessKeyId", "  AK1 "}, {"secretKey", "[saved]"}}).ok);
  EXPECT_EQ(testing::open_sealed(dir(), "vyr_access_key.enc"), R"({"access_key_id":"  AK1 ","secret_key":"[saved]"})");
  EXPECT_EQ(commands.call("load_vyr_access_key").text, R"({"access_key_id":"AK1","secret_key":"[SAVED]"})");
  ASSERT_TRUE(commands.call("delete_vyr_access_key").ok);
  EXPECT_FALSE(fs::exists(dir() / "vyr_access_key.enc"));
  EXPECT_EQ(commands.call("load_vyr_access_key").text, "null");

  // Loading needs a record with an id that is not blank and a secret that is a string. Anything
  // short of that counts as no key at all, with no error.
  struct Case {
    std::string plain;
  } nulls[] = {{R"({"access_key_id":" ","secret_key":"s"})"}, {R"({"access_key_id":"a","secret_key":5})"},
               {R"(["a","s"])"}, {R"({"access_key_id":"a"})"}};
  for (const auto& c : nulls) {
    testing::plant_sealed(dir(), "vyr_access_key.enc", c.plain);
    EXPECT_EQ(commands.call("load_vyr_access_key").text, "null") << c.plain;
  }
  testing::write_raw(dir() / "vyr_access_key.enc", testing::Bytes(90, 4));
  // Unlike the routing configurations, an access key file that cannot be decrypted also reads as
  // none.
  EXPECT_EQ(commands.call("load_vyr_access_key").text, "null");
}

}  // namespace
}  // namespace halvane::store
