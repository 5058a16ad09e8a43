// SSH key profiles and the PuTTY sessions they are matched with: a sessions folder as
// PuTTY writes it on Unix, key files from ssh-keygen and puttygen, and the commands.

#include "store/key_profiles.h"
#include "store/putty_sessions.h"

#include "platform/putty_sessions.h"

#include "records_support.h"
#include "keys/key_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using halvane::testing::KeyTools;
using halvane::testing::slurp;

// PuTTY's own storage under $PUTTYDIR for the length of a test.
class PuttySessions {
 public:
  // The old value is saved before the variable is overwritten, so the destructor can put it back.
  // The sessions folder is made here because add writes straight into it.
  explicit PuttySessions(const fs::path& dir) : dir_(dir) {
    if (const char* old = std::getenv("PUTTYDIR")) old_ = old;
    ::setenv("PUTTYDIR", dir.c_str(), 1);
    fs::create_directories(dir / "sessions");
  }
  // A variable that was unset is removed again, not set to an empty string, so later tests see the
  // same environment as before.
  ~PuttySessions() {
    if (old_) ::setenv("PUTTYDIR", old_->c_str(), 1);
    else ::unsetenv("PUTTYDIR");
  }
  // A session file named `escaped` with `Key=Value` lines.
  void add(const std::string& escaped, const std::map<std::string, std::string>& values) {
    // The name is used as the file name just as given, so callers escape it themselves, as in
    // "My%20Server". The map writes its lines in key order, whatever order the caller listed them
    // in.
    std::string text;
    for (const auto& [k, v] : values) text += k + "=" + v + "\n";
    halvane::testing::write_file(dir_ / "sessions" / escaped, text);
  }

 private:
  fs::path dir_;
  // Empty means PUTTYDIR was not set at all, which differs from set to an empty string.
  std::optional<std::string> old_;
};

class KeyProfiles : public ::testing::Test {
 protected:
  halvane::testing::TempHome home;
  // Built from home.data_dir(), so home must stay declared above it. Members are destroyed in
  // reverse order, which restores PUTTYDIR before the home goes.
  PuttySessions putty{home.data_dir().parent_path() / "putty-store"};
  halvane::testing::StoreCommands commands;
  KeyTools tools;
  fs::path dir() const { return home.data_dir(); }

  // Leaves out the fingerprint, which the store works out from the key text. A created time of 0
  // stands for a profile that has not been stamped yet.
  json profile(const std::string& id, const std::string& name, const std::string& key, std::uint64_t created = 0,
               const std::string& source = "", const std::string& source_name = "") {
    return {{"id", id},         {"name", name},          {"key_content", key},
            {"passphrase", ""}, {"created_at", created}, {"source", source},
            {"source_name", source_name}};
  }
  void save(const json& p) {
    auto r = commands.call("save_ssh_key_profile", {{"profile", p}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(r.value.is_null());
  }
  // Uses EXPECT because an ASSERT returns without a value and so does not compile in a function
  // that returns json.
  json load() {
    auto r = commands.call("load_ssh_key_profiles");
    EXPECT_TRUE(r.ok) << r.text;
    return r.value;
  }
};

// An escape needs two hex digits of either case; "%ZZ", a lone "%" and "%4" stay as they are.
// Decoding works on bytes before they are read as UTF-8: ED 95 9C joins into one character, while
// FF alone is invalid and becomes U+FFFD, the bytes EF BF BD.
TEST(PuttySessionNames, PercentEscapesAreDecodedWhereTheyAreValid) {
  struct Case {
    std::string raw, shown;
  } cases[] = {
      {"My%20Server", "My Server"}, {"100%ZZ", "100%ZZ"},   {"a%2fb%2Fc", "a/b/c"},
      {"%ED%95%9C", "한"},          {"%FF", "\xEF\xBF\xBD"}, {"end%", "end%"},
      {"%4", "%4"},                 {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_session_name(c.raw), c.shown) << c.raw;
}

// The folder rule of PuTTY's Unix storage, from the environment of each case.
TEST(PuttySessionFolder, FollowsPuttysOwnOrder) {
  halvane::testing::TempHome home;
  const fs::path root = home.data_dir().parent_path();
  // Each Env remembers one variable and restores it when the array goes out of scope, even if an
  // ASSERT leaves the test early. The three are unset below so that the machine's own settings
  // cannot decide the first results.
  struct Env {
    const char* name;
    std::optional<std::string> old;
    explicit Env(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) old = v;
    }
    ~Env() {
      if (old) ::setenv(name, old->c_str(), 1);
      else ::unsetenv(name);
    }
  } keep[] = {Env("PUTTYDIR"), Env("PUTTYSESSIONS"), Env("XDG_CONFIG_HOME")};
  ::unsetenv("PUTTYDIR");
  ::unsetenv("PUTTYSESSIONS");
  ::unsetenv("XDG_CONFIG_HOME");

  // Neither folder exists: the XDG one under ~/.config.
  EXPECT_EQ(platform::putty_sessions_dir(), root / ".config/putty/sessions");
  // Only ~/.putty exists: that one.
  fs::create_directories(root / ".putty");
  EXPECT_EQ(platform::putty_sessions_dir(), root / ".putty/sessions");
  // The XDG folder, once it exists, comes first; $XDG_CONFIG_HOME moves it.
  ::setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
  // XDG_CONFIG_HOME now points at cfg, but cfg/putty does not exist yet, so the existing ~/.putty
  // still wins.
  EXPECT_EQ(platform::putty_sessions_dir(), root / ".putty/sessions");
  fs::create_directories(root / "cfg/putty");
  EXPECT_EQ(platform::putty_sessions_dir(), root / "cfg/putty/sessions");
  ::setenv("PUTTYDIR", (root / "mine").c_str(), 1);
  // PUTTYDIR beats both folders though "mine" was never created, and "sessions" is appended to it.
  EXPECT_EQ(platform::putty_sessions_dir(), root / "mine/sessions");
  ::setenv("PUTTYSESSIONS", (root / "only-sessions").c_str(), 1);
  // PUTTYSESSIONS beats PUTTYDIR and names the sessions folder itself, so nothing is appended.
  EXPECT_EQ(platform::putty_sessions_dir(), root / "only-sessions");

  // Only plain files of that folder are sessions, listed in byte order.
  fs::create_directories(root / "only-sessions/a-folder");
  halvane::testing::write_file(root / "only-sessions/b%20two", "HostName=b\n");
  halvane::testing::write_file(root / "only-sessions/A", "PublicKeyFile=/k\nHostName=a=b\n");
  fs::create_symlink(root / "only-sessions/A", root / "only-sessions/link");
  // The folder and the symlink are left out, even though the link leads to a plain file. Names
  // come back still escaped, as the read calls below expect them; "A" (0x41) sorts before "b"
  // (0x62).
  EXPECT_EQ(platform::list_putty_sessions(), (std::vector<std::string>{"A", "b%20two"}));
  auto host = platform::read_putty_session_value("A", "HostName");
  ASSERT_TRUE(host) << host.error();
  // The line splits at its first "=", so "HostName=a=b" keeps the second one in the value.
  EXPECT_EQ(*host, "a=b");
  auto key = platform::read_putty_session_value("A", "PublicKeyFile");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, "/k");
  EXPECT_FALSE(platform::read_putty_session_value("A", "Missing"));
  EXPECT_FALSE(platform::read_putty_session_value("../A", "HostName"));
}

TEST_F(KeyProfiles, LookupReportsSessionsTheirKeyFilesAndPlainFiles) {
  const auto key = tools.ssh_keygen("id", "ed25519");
  const fs::path folder = home.data_dir().parent_path() / "a-folder";
  fs::create_directories(folder);
  // The blanks around this path are part of the test: the lookup trims a session's key file before
  // reporting and checking it, while paths sent in keyFiles are taken literally.
  putty.add("My%20Server", {{"HostName", "10.0.0.1"}, {"PublicKeyFile", "  " + key.string() + " "}});
  putty.add("100%ZZ", {{"HostName", "h"}});
  putty.add("empty-key", {{"PublicKeyFile", ""}});
  putty.add("folder-key", {{"PublicKeyFile", folder.string()}});

  // There is one answer for each request, in the order sent, with repeats kept. Session names
  // match whatever their case and come back as they were asked, so "my server" finds "My Server"
  // but keeps its own spelling.
  auto r = commands.call("lookup_session_key_sources",
                         {{"puttySessions", {"My Server", "my server", "my server", "100%ZZ", "empty-key",
                                             "folder-key", "nobody"}},
                          {"keyFiles", {key.string(), " " + key.string(), "  \\\\server\\share\\id", "//server/id",
                                        folder.string(), "/no/such/file"}}});
  ASSERT_TRUE(r.ok) << r.text;
  const json session = {{"name", "My Server"}, {"found", true}, {"keyFile", key.string()}, {"keyFileExists", true}};
  json lower = session;
  lower["name"] = "my server";
  // A session can be found and still have no usable key: an empty or absent PublicKeyFile gives an
  // empty path, and a folder gives its path with keyFileExists false, since only a file counts. A
  // path with a leading blank is echoed unchanged and reported as absent.
  const json expected = {
      {"putty",
       {session,
        lower,
        lower,
        {{"name", "100%ZZ"}, {"found", true}, {"keyFile", ""}, {"keyFileExists", false}},
        {{"name", "empty-key"}, {"found", true}, {"keyFile", ""}, {"keyFileExists", false}},
        {{"name", "folder-key"}, {"found", true}, {"keyFile", folder.string()}, {"keyFileExists", false}},
        {{"name", "nobody"}, {"found", false}, {"keyFile", ""}, {"keyFileExists", false}}}},
      {"files",
       {{{"path", key.string()}, {"exists", true}},
        {{"path", " " + key.string()}, {"exists", false}},
        {{"path", "  \\\\server\\share\\id"}, {"exists", false}},
        {{"path", "//server/id"}, {"exists", false}},
        {{"path", folder.string()}, {"exists", false}},
        {{"path", "/no/such/file"}, {"exists", false}}}}};
  EXPECT_EQ(r.value, expected);
  // Keys in the order of the result record.
  EXPECT_TRUE(r.text.starts_with(R"({"putty":[{"name":"My Server","found":true,"keyFile":)")) << r.text;

  // One entry over the limit of 500. The two calls overfill one list each, so both lists are shown
  // to be checked.
  const std::vector<std::string> many(501, "x");
  EXPECT_EQ(commands.call("lookup_session_key_sources", {{"puttySessions", many}, {"keyFiles", json::array()}})
                .message(),
            std::string(kTooManyKeySourcesText));
  EXPECT_EQ(commands.call("lookup_session_key_sources", {{"puttySessions", json::array()}, {"keyFiles", many}})
                .message(),
            std::string(kTooManyKeySourcesText));
  // Both lists are full at once, 1000 entries together, which shows that the limit holds for each
  // list and not for their sum.
  const std::vector<std::string> enough(500, "x");
  EXPECT_TRUE(commands.call("lookup_session_key_sources", {{"puttySessions", enough}, {"keyFiles", enough}}).ok);
}

TEST_F(KeyProfiles, CandidatesAreReadableKeyFilesAndAreCachedForThirtySeconds) {
  const auto key = tools.ssh_keygen("id", "ed25519");
  // Protected with a passphrase that the candidate scan is never given: a PPK file keeps its
  // public part in the clear, so a fingerprint can still be had. The small memory and single pass
  // keep the key derivation quick.
  const std::string ppk = tools.puttygen_ppk(key, "id.ppk", "pw", "kdf=argon2id,memory=64,passes=1");
  const fs::path big = tools.path("big");
  std::string padded = slurp(key);
  // Padded to one byte over 1 MiB with newlines, which leave the key readable, so size alone rules
  // it out. The next file is exactly 1 MiB and is accepted.
  halvane::testing::write_file(big, padded + std::string(1'048'577 - padded.size(), '\n'));
  const fs::path just = tools.path("just");
  halvane::testing::write_file(just, padded + std::string(1'048'576 - padded.size(), '\n'));
  putty.add("Web", {{"PublicKeyFile", tools.path("id.ppk").string()}});
  putty.add("big", {{"PublicKeyFile", big.string()}});
  putty.add("just%20fits", {{"PublicKeyFile", just.string()}});
  putty.add("folder", {{"PublicKeyFile", tools.dir().string()}});
  putty.add("not-a-key", {{"PublicKeyFile", tools.write("junk", "hello").string()}});
  putty.add("no-key", {{"HostName", "h"}});

  const std::string fp = tools.fingerprint_of(key);
  // The time is an argument, so the test moves past the cache's life by adding seconds to this one
  // value and never sleeps.
  const auto now = std::chrono::steady_clock::now();
  // Web and just%20fits are the two of six sessions that qualify, the second under its decoded
  // name. The others point at a file too large, a folder, text that is no key, or nothing.
  const std::vector<PuttyKeyCandidate> expected = {{"Web", fp}, {"just fits", fp}};
  // Sorting both sides by session name keeps the comparison independent of the order in which the
  // scan returns its candidates.
  auto sorted = [](std::vector<PuttyKeyCandidate> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.session < b.session; });
    return v;
  };
  EXPECT_EQ(sorted(cached_putty_key_candidates(now)), sorted(expected));
  putty.add("later", {{"PublicKeyFile", key.string()}});
  // At 29 seconds the new session is still hidden by the cached list; at 31 the folder is read
  // again and "later" makes three.
  EXPECT_EQ(sorted(cached_putty_key_candidates(now + std::chrono::seconds(29))), sorted(expected));
  auto fresh = sorted(cached_putty_key_candidates(now + std::chrono::seconds(31)));
  EXPECT_EQ(fresh.size(), 3u);
}

TEST_F(KeyProfiles, SavesStampIdsAndFingerprintsAndKeepAStoredSource) {
  const auto key = tools.ssh_keygen("id", "ed25519");
  save(profile("a", "first", slurp(key), 100, "file", "id"));
  save(profile("b", "second", "not a key", 200));
  // A blank id and a created time of 0 ask the store to fill in both.
  save(profile(" ", "third", "not a key"));
  auto list = load();
  ASSERT_EQ(list.size(), 3u);
  const std::string id = list[0]["id"];
  // The sent time of 0 would sort behind 200 and 100, so finding this profile first shows it was
  // stamped with a newer time. Its id is made from that same stamp and ends in 3, with two
  // profiles stored before it.
  EXPECT_TRUE(id.starts_with("key-") && id.ends_with("-3")) << id;
  EXPECT_EQ(id, fmt::format("key-{}-3", list[0]["created_at"].get<std::uint64_t>()));
  // "-" marks key text that yields no fingerprint. It is a stored value, not an empty one.
  EXPECT_EQ(list[0]["fingerprint"], "-");
  EXPECT_EQ(list[1]["id"], "b");  // newest first
  EXPECT_EQ(list[2]["fingerprint"], tools.fingerprint_of(key));
  EXPECT_EQ(list[2]["source"], "file");

  // A blank source keeps the stored pair; a sent one replaces it. A sent fingerprint
  // is dropped.
  json again = profile("a", "renamed", slurp(key), 100, "  ");
  again["fingerprint"] = "SHA256:forged";
  save(again);
  save(profile("b", "second", "not a key", 200, "manual", "typed"));
  list = load();
  // The profile is still at index 2: saving under a known id replaces that entry, and its created
  // time of 100 keeps it the oldest.
  EXPECT_EQ(list[2]["name"], "renamed");
  EXPECT_EQ(list[2]["source"], "file");
  EXPECT_EQ(list[2]["source_name"], "id");
  EXPECT_EQ(list[2]["fingerprint"], tools.fingerprint_of(key));
  EXPECT_EQ(list[1]["source"], "manual");
  EXPECT_EQ(list[1]["source_name"], "typed");

  // Deleting an unknown id rewrites the list unchanged; a known one goes.
  ASSERT_TRUE(commands.call("delete_ssh_key_profile", {{"profileId", "nobody"}}).ok);
  EXPECT_EQ(load().size(), 3u);
  ASSERT_TRUE(commands.call("delete_ssh_key_profile", {{"profileId", "b"}}).ok);
  EXPECT_EQ(load().size(), 2u);
}

TEST_F(KeyProfiles, LoadsFillSourcesFromMatchingPuttySessions) {
  const auto key = tools.ssh_keygen("id", "ed25519");
  const std::string ppk = tools.puttygen_ppk(key, "id.ppk", "", "");
  // Two sessions point at the same key, one as PPK and one as OpenSSH. The fingerprint does not
  // depend on the file format, so both match each profile that holds this key.
  putty.add("Web", {{"PublicKeyFile", tools.path("id.ppk").string()}});
  putty.add("db", {{"PublicKeyFile", key.string()}});
  const std::string fp = tools.fingerprint_of(key);
  // Stored without fingerprint and source, as an older version left them; one also
  // carries a stale putty_session, which is never read back.
  json a = profile("ppk", "DB", ppk, 300);
  a["putty_session"] = "stale";
  // Created times of 300, 200 and 100 fix the order of the loaded list, so the indexes below are
  // those of this array.
  const json stored = json::array({a, profile("openssh", "other", slurp(key), 200),
                                   profile("nokey", "x", "garbage", 100)});
  // Written straight to the file, because the save command would add the fingerprints whose
  // absence this test needs.
  halvane::testing::plant_sealed(dir(), "ssh_keys.enc", stored.dump());

  // The candidate cache is process-wide: read this test's sessions into it, stamped
  // late enough that the load below takes them from the cache.
  ASSERT_EQ(cached_putty_key_candidates(std::chrono::steady_clock::now() + std::chrono::hours(1)).size(), 2u);
  auto list = load();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["fingerprint"], fp);
  EXPECT_EQ(list[0]["source"], "putty-session");
  EXPECT_EQ(list[0]["source_name"], "db");  // the name match first, whatever its case
  EXPECT_EQ(list[0]["putty_session"], "db, Web");
  EXPECT_EQ(list[1]["source"], "unknown");  // only PuTTY key text takes a session as source
  EXPECT_EQ(list[1]["source_name"], "");
  // Byte order would put "Web" (0x57) ahead of "db" (0x64), so the joined names do not follow it.
  // This profile is called "other", so its own name did not bring db to the front either.
  EXPECT_EQ(list[1]["putty_session"], "db, Web");
  EXPECT_EQ(list[2]["fingerprint"], "-");
  EXPECT_EQ(list[2]["putty_session"], "");  // "-" matches nothing
  // Results carry the keys in declaration order.
  auto raw = commands.call("load_ssh_key_profiles").text;
  EXPECT_TRUE(raw.starts_with(R"([{"id":"ppk","name":"DB","key_content":)")) << raw.substr(0, 80);

  // The fills were written back; putty_session is stored as it was read (empty).
  const json file = json::parse(halvane::testing::open_sealed(dir(), "ssh_keys.enc"));
  EXPECT_EQ(file[0]["source"], "putty-session");
  EXPECT_EQ(file[0]["fingerprint"], fp);
  EXPECT_EQ(file[0]["putty_session"], "");
}

TEST_F(KeyProfiles, AnInvalidStoredEntryEmptiesTheListAndIsKeptAsideBeforeASave) {
  struct Case {
    std::string name, stored;
  } cases[] = {
      {"negative created_at", R"([{"id":"a","name":"n","key_content":"k","created_at":-1}])"},
      {"no key_content", R"([{"id":"a","name":"n"}])"},
      {"not an array", R"({"id":"a"})"},
  };
  // One bad entry, or a top level that is no array, empties the whole list, yet the command still
  // succeeds with "[]" and does not return an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halvane::testing::plant_sealed(dir(), "ssh_keys.enc", c.stored);
    EXPECT_EQ(commands.call("load_ssh_key_profiles").text, "[]");
  }
  // Defaults of the optional members.
  halvane::testing::plant_sealed(dir(), "ssh_keys.enc", R"([{"id":"a","name":"n","key_content":"k","fingerprint":"-",)"
                                                        R"("source":"s"}])");
  // The planted entry already has a fingerprint and a source, and leaves out only the members
  // whose defaults are checked here.
  auto list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["passphrase"], "");
  EXPECT_EQ(list[0]["created_at"], 0);

  // The entry lacks key_content, so the save below starts from an unreadable list and must not
  // simply overwrite it.
  halvane::testing::plant_sealed(dir(), "ssh_keys.enc", R"([{"id":"a","name":"n"}])");
  save(profile("new", "n", "k"));
  int kept = 0;
  // Each comparison adds 0 or 1. A total of one also shows that the loads of invalid lists above
  // left no copies behind; the file is set aside only when a save is about to replace it.
  for (const auto& n : halvane::testing::names_in(dir())) kept += n.starts_with("ssh_keys.enc.unreadable-");
  EXPECT_EQ(kept, 1);
  // The new list holds just the saved profile: nothing from the unreadable list is merged in, and
  // it survives only in the copy kept aside.
  EXPECT_EQ(load().size(), 1u);
}

}  // namespace
}  // namespace halvane::store
