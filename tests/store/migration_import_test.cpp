// Migration import: a round trip between two homes, hostile archives built with
// Python's zipfile, the order of the checks, backups and what a failed write leaves.

#include "store/migration_import.h"

#include "fixtures/migration_support.h"
#include "core/runtime.h"
#include "store/migration_export.h"
#include "store/store_files.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

using namespace halvane;
using namespace halvane::store;
using namespace halvane::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// At 18 characters this passes the ten-character minimum that
// ChecksRunInOrderBeforeAnythingIsTouched pins down, so a refusal in the other tests comes from
// the archive and not from the password.
const std::string kPassword = "migration-password";

// One PC: a home with its own data folder, its own data-protection key (XDG_DATA_HOME)
// and its own storage key.
struct Pc {
  // `data` has to stay declared before `key`: members are initialised in declaration order, and
  // the key is loaded from the path in `data`.
  explicit Pc(ScopedHome& home) : data(home.home / ".tidewell"), key(load_or_create_storage_key(data)) {}
  MigrationEnvironment env() const {
    // The callback captures `this` and hands out a reference to `key`, so an environment must not
    // outlive the Pc that made it.
    return MigrationEnvironment{data, [this]() -> const StorageKeyOutcome& { return key; }, {}};
  }
  fs::path data;
  // This is an outcome, not a key, and may hold an error. Tests assert `key.ok()` before they
  // dereference it.
  StorageKeyOutcome key;
};

class ImportFixture : public ::testing::Test {
 protected:
  // The order of these members matters: `pc` is built from `home`, and `archive` from `home.root`.
  // The archive lies outside `pc.data`, so sealing a new one does not disturb the snapshots that
  // tests take with tree_of(pc.data).
  ScopedHome home;
  Pc pc{home};
  fs::path archive = home.root / "in.hvm";

  // Seals `entries` and imports them; answers the result or the message.
  core::Result<MigrationImportResult> import(const json& entries, const MigrationLimits& limits = {}) {
    // Each call overwrites the same archive path, so one test can import many variants in a loop.
    // A test that needs an earlier archive again has to copy its bytes first.
    oracle_seal(entries, archive, kPassword);
    MigrationEnvironment env = pc.env();
    env.limits = limits;
    return import_migration_task(archive, kPassword, env);
  }

  // An import that succeeds by mistake gives "<ok>", which matches no expected message, so a
  // table-driven comparison fails with a readable value instead of reading an error that isn't
  // there.
  std::string error_of(const json& entries, const MigrationLimits& limits = {}) {
    auto r = import(entries, limits);
    return r.ok() ? std::string("<ok>") : r.error();
  }
};

// The name is the full entry name, and its prefix decides the treatment: "portable/" content is
// written as it stands, "protected/" content is plain text that the import seals under the local
// key.
json file(const std::string& name, const std::string& text) { return {{"name", name}, {"text", text}}; }

}  // namespace

// Exports from one home and imports into another, then imports again over the result. Both Pcs
// stay alive to the end because the first key is needed later to show that it no longer opens the
// imported files.
TEST(MigrationRoundTrip, EveryFileComesBackUnderTheSecondPcsOwnKey) {
  ScopedHome first_home;
  Pc first(first_home);
  ASSERT_TRUE(first.key.ok()) << first.key.error();
  const std::map<std::string, std::string> protected_files = {
      {"projects_v2.enc", R"([{"id":"p1","name":"prod","password":"s3cret"}])"},
      {"ssh_keys.enc", R"({"profiles":[{"id":"k1"}]})"},
      {"results/old.enc.bak", R"({"x":1})"},
  };
  // All 256 byte values, NUL and invalid UTF-8 among them, so any text conversion on the way
  // through the archive would change the content.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  const std::map<std::string, std::string> portable_files = {
      {"aliases.json", "{\n  \"t\": \"테넌트\"\n}"},
      {"theme.json", "{\"theme\":\"dark\"}"},
      {"results/2025/check.json", std::string(100'000, 'r')},
      {"results/blob.bin", binary},
  };
  // Protected files are stored sealed with the first PC's key, as the export has to open them
  // before it can pack them; portable files are stored as raw bytes.
  for (const auto& [p, j] : protected_files) write_raw(first.data / p, sealed_json(*first.key, j));
  for (const auto& [p, t] : portable_files) write_raw(first.data / p, bytes_of(t));
  const fs::path archive = first_home.root / "move";
  auto exported = build_migration_archive(archive, kPassword, {{"theme", "dark"}, {"selectedCheck", "c"}}, first.env());
  ASSERT_TRUE(exported.ok()) << exported.error();

  ScopedHome second_home;  // another HOME and another data-protection key
  Pc second(second_home);
  ASSERT_TRUE(second.key.ok()) << second.key.error();
  // The import uses the path the export reports, not the one it was asked for, as the two may
  // differ.
  auto imported = import_migration_task(exported->path, kPassword, second.env());
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(imported->portable_files, portable_files.size());
  EXPECT_EQ(imported->protected_files, protected_files.size());
  // The second home already has its own key file, but the archive names none of the files there.
  // With nothing to replace, not even an empty backup folder may appear.
  EXPECT_FALSE(imported->backup_path.has_value());
  EXPECT_FALSE(fs::exists(second.data / ".migration-backups"));
  EXPECT_TRUE(imported->warnings.empty());
  // "selectedCheck" went into the export and does not come back. ManifestRules shows that the
  // import returns localStorage whole, so the key is dropped on the export side.
  EXPECT_EQ(imported->local_storage, (std::map<std::string, std::string>{{"theme", "dark"}}));

  for (const auto& [p, j] : protected_files) {
    const Bytes stored = read_raw(second.data / p);
    // Opening with the second key and failing with the first are both needed: together they show
    // that the file was sealed anew rather than copied over in its old envelope.
    auto opened = decrypt_envelope(*second.key, stored);
    ASSERT_TRUE(opened.ok()) << p << ": " << opened.error();
    EXPECT_EQ(text_of(*opened), j) << p;
    EXPECT_FALSE(decrypt_envelope(*first.key, stored).ok()) << p << " is still sealed with the first PC's key";
    EXPECT_EQ(mode_of(second.data / p), 0600u);
  }
  for (const auto& [p, t] : portable_files) EXPECT_EQ(text_of(read_raw(second.data / p)), t) << p;

  // The second PC's key is the one in its own key file: a fresh start opens it again.
  auto reopened = load_or_create_storage_key(second.data);
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE(decrypt_envelope(*reopened, read_raw(second.data / "projects_v2.enc")).ok());

  // Importing again replaces every file and keeps the earlier copies.
  auto again = import_migration_task(exported->path, kPassword, second.env());
  ASSERT_TRUE(again.ok()) << again.error();
  // This time every imported file exists already, so a backup is due. The copy keeps its relative
  // path, "results/blob.bin", below the backup folder.
  ASSERT_TRUE(again->backup_path.has_value());
  EXPECT_EQ(text_of(read_raw(fs::path(*again->backup_path) / "results/blob.bin")), binary);
}

// One refused name must sink the whole archive. The snapshot is taken once, before the loop, so a
// change left by any case also fails the cases after it.
TEST_F(ImportFixture, HostileNamesRefuseTheWholeArchiveAndChangeNothing) {
  ASSERT_TRUE(pc.key.ok());
  write_raw(pc.data / "aliases.json", bytes_of("before"));
  const auto before = tree_of(pc.data);
  const std::string unsafe(kUnsafePathPrefix);
  const std::string invalid(kInvalidPathText);
  // The unsafe-path message repeats the name without its prefix: "portable/../x" gives "../x", and
  // "portable//x" gives "/x". Full Windows paths such as "C:/x" get a fixed text instead, while
  // "C:x" without a separator still gets the first message. The prefix is matched with its case
  // and a forward slash, so "Portable/x" and "portable\x" are unknown entries. The two forbidden
  // names are matched in any case, and the policy file also in a subfolder or with a further
  // suffix.
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"portable/../x", unsafe + "../x"},
      {"portable//x", unsafe + "/x"},
      {"portable/\\x", unsafe + "\\x"},
      {"portable/C:x", unsafe + "C:x"},
      {"portable/./x", unsafe + "./x"},
      {"portable/a/../../x", unsafe + "a/../../x"},
      {"portable/a\\..\\..\\x", unsafe + "a\\..\\..\\x"},
      {"protected/..", unsafe + ".."},
      {"portable/C:/x", invalid},
      {"portable/C:\\Windows\\x", invalid},
      {"portable/\\\\server\\share\\x", invalid},
      {"portable/\\\\?\\C:\\x", invalid},
      {"notes.txt", "Unknown migration archive entry: notes.txt"},
      {"Portable/x", "Unknown migration archive entry: Portable/x"},
      {"portable\\x", "Unknown migration archive entry: portable\\x"},
      {"portable/bridge-auth/token", "Migration archives cannot contain runtime bridge credentials"},
      {"portable/Bridge-Auth\\token", "Migration archives cannot contain runtime bridge credentials"},
      {"protected/rdp_background_policy.enc", "Migration archives cannot grant local RDP permissions"},
      {"portable/sub/RDP_Background_Policy.ENC.bak", "Migration archives cannot grant local RDP permissions"},
  };
  for (const auto& c : cases) {
    // The hostile entry comes after valid ones, so nothing may be written before the
    // whole archive was checked.
    EXPECT_EQ(error_of(json::array({manifest_entry(), file("portable/aliases.json", "after"),
                                    file("portable/new.json", "new"), file(c.name, "x")})),
              c.expected)
        << c.name;
    EXPECT_EQ(tree_of(pc.data), before) << c.name;
  }
}

// Every manifest in the archive is validated, not just the one that ends up being used. A bad one
// refuses the import whether it stands before or after a good one; among good ones the last wins.
TEST_F(ImportFixture, ManifestRules) {
  ASSERT_TRUE(pc.key.ok());
  const auto before = tree_of(pc.data);
  json missing_key = manifest_entry();
  {
    // The manifest travels as text inside the entry, so it is parsed, stripped of one field and
    // written back. Everything else stays valid, which leaves the missing field as the only cause
    // of the refusal.
    json m = json::parse(missing_key["text"].get<std::string>());
    m.erase("appVersion");
    missing_key["text"] = m.dump(2);
  }
  struct Case {
    std::string what;
    json entries;
    // Only the start of the message is compared, since the parser's messages may go on with
    // details such as a line position.
    std::string expected_prefix;
  } cases[] = {
      {"no manifest", json::array({file("portable/a", "a")}), "이관 파일에 manifest가 없습니다."},
      {"version 2", json::array({manifest_entry(json::object(), 2)}), "지원하지 않는 이관 파일 버전입니다: 2"},
      {"a missing key", json::array({missing_key}), "Invalid migration manifest: missing field `appVersion` at line "},
      {"not JSON", json::array({file("manifest.json", "{")}), "Invalid migration manifest: "},
      {"a bad one before a good one", json::array({file("manifest.json", "[]"), manifest_entry()}),
       "Invalid migration manifest: invalid length 0, expected struct MigrationManifest"},
      {"a bad one after a good one", json::array({manifest_entry(), missing_key}),
       "Invalid migration manifest: missing field"},
      {"version 0 after version 1", json::array({manifest_entry(), manifest_entry(json::object(), 0)}),
       "지원하지 않는 이관 파일 버전입니다: 0"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.entries);
    EXPECT_TRUE(got.starts_with(c.expected_prefix)) << c.what << ": " << got;
    EXPECT_EQ(tree_of(pc.data), before) << c.what;
  }

  // The later manifest counts, and its localStorage comes back whole.
  auto r = import(json::array({manifest_entry({{"a", "1"}}),
                               manifest_entry({{"b", "2"}, {"screensaverPassword", "kept as given"}})}));
  ASSERT_TRUE(r.ok()) << r.error();
  // The first manifest's {"a":"1"} is gone, not merged in: the later one replaces it outright.
  EXPECT_EQ(r->local_storage, (std::map<std::string, std::string>{{"b", "2"}, {"screensaverPassword", "kept as given"}}));
  EXPECT_EQ(r->source_hostname, "old-pc");
  EXPECT_EQ(r->source_username, "operator");
  EXPECT_EQ(r->exported_at, "2025-01-02T03:04:05+00:00");
  // The text is compared as a string, so key order and the explicit null for a missing backup are
  // part of what is pinned here.
  EXPECT_EQ(import_result_json(*r),
            R"({"localStorage":{"b":"2","screensaverPassword":"kept as given"},"portableFiles":0,"protectedFiles":0,)"
            R"("backupPath":null,"sourceHostname":"old-pc","sourceUsername":"operator",)"
            R"("exportedAt":"2025-01-02T03:04:05+00:00","warnings":[]})");
}

// The limits have to hold for the bytes that really come out of the decompressor. A size declared
// in the zip can refuse an entry early, but a small one must not let a large entry through.
TEST_F(ImportFixture, SizesAreEnforcedWhileInflating) {
  ASSERT_TRUE(pc.key.ok());
  const auto before = tree_of(pc.data);
  // The entry limit is 1,048,576 bytes and the total 3,145,728. Entries of 900,000 each pass the
  // first; three add up to 2,700,000 and fit, the fourth makes 3,600,000 and trips the total. In
  // the lying variant the declared sizes add up to only 1,800,002 plus the manifest, so just a
  // count of inflated bytes can catch it.
  MigrationLimits small;
  small.entry = 1 << 20;
  small.manifest = 4096;
  small.unpacked = 3 << 20;
  const std::string total = "이관 파일의 압축 해제 크기가 제한을 초과합니다.";
  struct Case {
    std::string what;
    json entries;
    MigrationLimits limits;
    std::string expected;
  } cases[] = {
      // Declared sizes that lie: a few bytes declared, megabytes inflated.
      {"a bomb under a small declared size",
       json::array({manifest_entry(), {{"name", "portable/bomb"}, {"zeros", 10 << 20}, {"declare", 100}}}), small,
       "Migration entry is too large: portable/bomb"},
      {"a manifest bomb", json::array({{{"name", "manifest.json"}, {"zeros", 1 << 20}, {"declare", 10}}}), small,
       "Migration manifest is too large"},
      {"the running total", json::array({manifest_entry(), {{"name", "portable/a"}, {"zeros", 900'000}},
                                         {{"name", "portable/b"}, {"zeros", 900'000}},
                                         {{"name", "portable/c"}, {"zeros", 900'000}},
                                         {{"name", "portable/d"}, {"zeros", 900'000}}}),
       small, total},
      {"the running total, lying", json::array({manifest_entry(), {{"name", "portable/a"}, {"zeros", 900'000}},
                                                {{"name", "portable/b"}, {"zeros", 900'000}},
                                                {{"name", "portable/c"}, {"zeros", 900'000}, {"declare", 1}},
                                                {{"name", "portable/d"}, {"zeros", 900'000}, {"declare", 1}}}),
       small, total},
      // The real limits, shown by declared sizes alone.
      {"a declared 2 GiB + 1", json::array({manifest_entry(), {{"name", "portable/big"}, {"text", "x"},
                                                               {"declare", 2147483649u}}}),
       MigrationLimits{}, "Migration entry is too large: portable/big"},
      {"a declared manifest of 128 MiB + 1",
       json::array({{{"name", "manifest.json"}, {"text", "{}"}, {"declare", 134217729}}}), MigrationLimits{},
       "Migration entry is too large: manifest.json"},
  };
  // The last two cases hold a byte or two of real content, so their declared size alone can refuse
  // them. A manifest refused that way gets the entry message, while one that grows during
  // inflation gets "Migration manifest is too large".
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.entries, c.limits), c.expected) << c.what;
    EXPECT_EQ(tree_of(pc.data), before) << c.what;
  }
}

// The order shows through cases that are wrong in more than one way. The early ones also carry the
// password "short", which is below the minimum, yet report the file problem. So opening, size,
// length, magic and key rounds all come before the password length, and that comes before
// decryption.
TEST_F(ImportFixture, ChecksRunInOrderBeforeAnythingIsTouched) {
  ASSERT_TRUE(pc.key.ok());
  oracle_seal(json::array({manifest_entry(), file("portable/a.json", "a")}), archive, kPassword);
  const Bytes good = read_raw(archive);
  const auto before = tree_of(pc.data);
  const auto write_variant = [&](const std::string& name, Bytes bytes) {
    const fs::path p = home.root / name;
    write_raw(p, bytes);
    return p;
  };
  // Rewrites the round count, a big-endian 32-bit number at bytes 8 to 11. For 99,999, which is
  // 0x0001869F, the loop stores 00 01 86 9F.
  const auto with_count = [&](std::uint32_t n) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return b;
  };
  // Flips a single bit. The expected message is the same as for a wrong password, since failed
  // decryption cannot tell the two apart.
  Bytes flipped = good;
  flipped[60] ^= 0x40;
  fs::create_directories(home.root / "a-folder");
  MigrationLimits tiny;
  // One byte less than the archive's real size, so the file limit is exceeded by the smallest
  // possible amount.
  tiny.archive = good.size() - 1;
  // The magic variant is 67 bytes long, so it gets past the length check that stops the 55-byte
  // one. The ten Korean syllables meet the minimum of ten characters and fail only at decryption,
  // where nine digits are stopped before it.
  struct Case {
    std::string what;
    fs::path path;
    std::string password;
    MigrationLimits limits;
    std::string expected;
  } cases[] = {
      {"missing", home.root / "nope.hvm", "short", {}, "이관 파일을 열 수 없습니다: No such file or directory"},
      {"too large", archive, "short", tiny, "이관 파일이 허용 크기를 초과합니다."},
      {"a folder", home.root / "a-folder", "short", {}, "Is a directory"},
      {"55 bytes", write_variant("55", Bytes(good.begin(), good.begin() + 55)), "short", {},
       "유효한 Halvane 이관 파일이 아닙니다."},
      {"magic", write_variant("magic", bytes_of("HVMIGR2" + std::string(60, '\0'))), "short", {},
       "지원하지 않는 Halvane 이관 파일입니다."},
      {"99,999 rounds", write_variant("low", with_count(99'999)), "short", {}, "지원하지 않는 이관 파일 키 형식입니다."},
      {"nine characters", archive, "123456789", {}, "이관 비밀번호는 10자 이상이어야 합니다."},
      {"ten Korean syllables", archive, "가나다라마바사아자차", {}, "비밀번호가 틀렸거나 이관 파일이 손상되었습니다."},
      {"wrong password", archive, "migration-passworD", {}, "비밀번호가 틀렸거나 이관 파일이 손상되었습니다."},
      {"one changed byte", write_variant("flip", flipped), kPassword, {},
       "비밀번호가 틀렸거나 이관 파일이 손상되었습니다."},
      {"not a zip inside", home.root / "garbage.hvm", kPassword, {}, ""},
  };
  {
    // A body that decrypts but is no zip: libzip's own text.
    auto sealed = seal_migration_archive(kPassword, as_bytes("definitely not a zip archive"), 100'000);
    ASSERT_TRUE(sealed.ok());
    // The table above holds only this path, so the file must exist before the loop runs. It is
    // sealed with 100,000 rounds, one more than the refused 99,999, and with the right password,
    // so that it reaches the zip reader.
    write_raw(home.root / "garbage.hvm", *sealed);
  }
  for (const auto& c : cases) {
    MigrationEnvironment env = pc.env();
    env.limits = c.limits;
    auto r = import_migration_task(c.path, c.password, env);
    ASSERT_FALSE(r.ok()) << c.what;
    if (c.expected.empty())
      EXPECT_EQ(r.error(), "Not a zip archive") << c.what;
    else
      EXPECT_EQ(r.error(), c.expected) << c.what;
    EXPECT_EQ(tree_of(pc.data), before) << c.what;
  }
}

// Covers what happens to each kind of entry in one accepted archive: replaced, sealed, skipped
// with a warning, or ignored because it only names a folder.
TEST_F(ImportFixture, WhatIsWrittenSkippedAndBackedUp) {
  ASSERT_TRUE(pc.key.ok());
  write_raw(pc.data / "aliases.json", bytes_of("old aliases"));
  // Read before the import, as it serves twice below: the key file must be unchanged afterwards,
  // and its backup copy must equal it.
  const Bytes old_key_file = read_raw(pc.data / "storage-key.dpapi");
  auto r = import(json::array({
      manifest_entry(),
      file("portable/aliases.json", "new aliases"),
      file("protected/projects_v2.enc", R"([{"id":"p"}])"),
      file("portable/storage-key.dpapi", "another PC's key"),
      {{"name", "portable/results/"}, {"text", ""}},
      {{"name", "portable/"}, {"text", ""}},
      file("portable/a//b.json", "ab"),
      file("portable/c/./d.json", "cd"),
      file("portable/x\\y.json", "a backslash separates"),
  }));
  ASSERT_TRUE(r.ok()) << r.error();
  // The four are aliases.json, a/b.json, c/d.json and x/y.json. The skipped key file and the two
  // folder entries are not counted.
  EXPECT_EQ(r->portable_files, 4u);
  EXPECT_EQ(r->protected_files, 1u);
  EXPECT_EQ(r->warnings, std::vector<std::string>{"저장 키 파일은 가져오지 않았습니다: storage-key.dpapi"});
  EXPECT_EQ(text_of(read_raw(pc.data / "aliases.json")), "new aliases");
  // An empty or "." component inside a path is dropped, so "a//b.json" lands at a/b.json. The same
  // components directly after the prefix, as in "portable//x", refuse the archive instead.
  EXPECT_EQ(text_of(read_raw(pc.data / "a/b.json")), "ab");
  EXPECT_EQ(text_of(read_raw(pc.data / "c/d.json")), "cd");
  EXPECT_EQ(text_of(read_raw(pc.data / "x/y.json")), "a backslash separates");
  // On Linux a backslash is an ordinary filename character, so without the split the import could
  // have created one file with this literal name.
  EXPECT_FALSE(fs::exists(pc.data / "x\\y.json"));
  EXPECT_EQ(read_raw(pc.data / "storage-key.dpapi"), old_key_file);
  auto opened = decrypt_envelope(*pc.key, read_raw(pc.data / "projects_v2.enc"));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(text_of(*opened), R"([{"id":"p"}])");

  // The replaced file and the key file this PC keeps are both in the backup folder.
  ASSERT_TRUE(r->backup_path.has_value());
  const fs::path backup = *r->backup_path;
  EXPECT_EQ(backup.parent_path(), pc.data / ".migration-backups");
  // Eight digits, a dash and six digits. A second backup within the same second would get a suffix
  // and be longer.
  EXPECT_EQ(backup.filename().string().size(), 15u);  // %Y%m%d-%H%M%S
  // The whole tree is compared, so nothing else may be there: projects_v2.enc had no earlier copy
  // and is absent.
  EXPECT_EQ(tree_of(backup), (std::map<std::string, std::string>{{"aliases.json", "old aliases"},
                                                                  {"storage-key.dpapi", text_of(old_key_file)}}));
}

// A save that holds a store file's lock (load, change, save) must not interleave with
// the import's write of that file, or it would write back the entries it loaded before
// the import and undo that part of it. The import takes the locks of the files it
// writes in ascending name order and writes nothing until it holds them all.
TEST_F(ImportFixture, TheWritePhaseHoldsTheLocksOfTheStoreFilesItWrites) {
  ASSERT_TRUE(pc.key.ok());
  oracle_seal(json::array({
                  manifest_entry(),
                  file("portable/aliases.json", "imported aliases"),
                  file("protected/ai_keys.enc", R"({"OpenAI":"k"})"),
                  file("protected/ssh_keys.enc", "[]"),
                  file("portable/results/r.json", "nested"),
                  file("portable/storage-key.dpapi", "another PC's key"),
              }),
              archive, kPassword);
  // Gives the file a content that differs from the imported one, so a write made too early would
  // show up in the snapshot.
  write_raw(pc.data / "aliases.json", bytes_of("a concurrent save's aliases"));
  const auto before = tree_of(pc.data);

  {
    auto parsed = read_migration_import(archive, kPassword, {});
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // One sorted list covers portable and protected files alike. The nested results/r.json and the
    // key file, which the import skips, take no lock.
    EXPECT_EQ(migration_import_lock_names(*parsed),
              (std::vector<std::string>{"ai_keys.enc", "aliases.json", "ssh_keys.enc"}));
  }

  core::Runtime rt(2, 2);
  // This is the middle name of the three. Holding it lets the import take ai_keys.enc, stops it at
  // aliases.json and keeps it from reaching ssh_keys.enc, so one held lock shows both the order
  // and the wait. The guard is declared after `rt`, so an early return from a failed assertion
  // releases it before the runtime is torn down.
  auto held = file_lock("aliases.json").try_lock();
  ASSERT_TRUE(held);
  // The future needs a default-constructible value.
  auto done = boost::asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<std::optional<core::Result<MigrationImportResult>>> {
        co_return co_await import_migration_locked(rt.blocking_pool(), archive, kPassword, pc.env());
      },
      boost::asio::use_future);
  // The import has read the archive once it holds the first lock of the order; then it
  // waits for the held one and has not taken the one after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop ends when the first lock is taken, when the import finishes or at the deadline. The
  // wait on the future doubles as a 5 ms pause between polls; the two assertions below tell the
  // three endings apart.
  while (!file_lock("ai_keys.enc").locked() && done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the import wrote while a save held the aliases lock";
  ASSERT_TRUE(file_lock("ai_keys.enc").locked()) << "the import took no lock within 60 s";
  EXPECT_FALSE(file_lock("ssh_keys.enc").locked());
  // The snapshot also covers results/r.json, which needs no lock: even files outside the lock list
  // have to wait until all the locks are held.
  EXPECT_EQ(tree_of(pc.data), before);

  // Assigning an empty guard releases the lock. It must come before `done.get()`, which would
  // otherwise wait for an import that cannot go on.
  held = {};
  auto r = *done.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text_of(read_raw(pc.data / "aliases.json")), "imported aliases");
  EXPECT_EQ(text_of(read_raw(pc.data / "results/r.json")), "nested");
  for (const char* name : {"ai_keys.enc", "aliases.json", "ssh_keys.enc"}) EXPECT_FALSE(file_lock(name).locked()) << name;
}

// Calls the backup step directly, so that one fixed `now` can be passed three times. Full imports
// might fall into different seconds and never meet the name clash.
TEST_F(ImportFixture, ImportsInTheSameSecondKeepTheirOwnBackups) {
  ASSERT_TRUE(pc.key.ok());
  std::vector<MigrationEntry> entries(1);
  entries[0].path = "aliases.json";
  entries[0].components = {"aliases.json"};
  const auto now = std::chrono::system_clock::now();
  std::vector<fs::path> folders;
  for (const char* content : {"first", "second", "third"}) {
    write_raw(pc.data / "aliases.json", bytes_of(content));
    // The result has two layers: the outer one reports failure, the inner optional is empty when
    // there was nothing to copy.
    auto b = backup_existing_files(pc.data, entries, now);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b->has_value());
    folders.push_back(**b);
  }
  EXPECT_EQ(folders[1].string(), folders[0].string() + "-2");
  EXPECT_EQ(folders[2].string(), folders[0].string() + "-3");
  EXPECT_EQ(text_of(read_raw(folders[0] / "aliases.json")), "first");
  EXPECT_EQ(text_of(read_raw(folders[1] / "aliases.json")), "second");
  EXPECT_EQ(text_of(read_raw(folders[2] / "aliases.json")), "third");

  // Nothing to copy: no folder at all. FIFOs are passed by, never opened.
  make_fifo(pc.data / "pipe");
  std::vector<MigrationEntry> others(2);
  others[0].path = "missing.json";
  others[0].components = {"missing.json"};
  // Opening a FIFO for reading normally blocks until a writer appears, so a backup that tried to
  // copy this one would hang the test.
  others[1].path = "pipe";
  others[1].components = {"pipe"};
  // The later time gives a stamp not used so far, so a folder made by mistake would get a name of
  // its own and raise the count of three below.
  auto none = backup_existing_files(pc.data, others, now + std::chrono::hours(1));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(names_in(pc.data / ".migration-backups").size(), 3u);
}

// A folder inside the data folder is a symlink to one outside it. Entries below the link fail one
// by one with a warning, and the import goes on with the rest.
TEST_F(ImportFixture, NeverWritesThroughALinkedFolder) {
  ASSERT_TRUE(pc.key.ok());
  const fs::path outside = home.root / "outside";
  fs::create_directories(outside);
  write_raw(outside / "x.json", bytes_of("outside the data folder"));
  fs::create_directories(pc.data);
  fs::create_symlink(outside, pc.data / "results");
  // One entry targets a file that exists behind the link and the other a new name, so both
  // replacing and creating through the link are covered.
  auto r = import(json::array({manifest_entry(), file("portable/results/x.json", "planted"),
                               file("portable/results/new.json", "planted"), file("portable/ok.json", "ok")}));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->warnings.size(), 2u);
  EXPECT_TRUE(r->warnings[0].starts_with("results/x.json 복원 실패: ")) << r->warnings[0];
  EXPECT_TRUE(r->warnings[1].starts_with("results/new.json 복원 실패: ")) << r->warnings[1];
  // The count includes the two entries that could not be written; only the warnings tell how many
  // failed.
  EXPECT_EQ(r->portable_files, 3u);
  EXPECT_EQ(tree_of(outside), (std::map<std::string, std::string>{{"x.json", "outside the data folder"}}));
  EXPECT_EQ(text_of(read_raw(pc.data / "ok.json")), "ok");
  EXPECT_FALSE(r->backup_path.has_value());  // nothing was copied out through the link either
}

// Contrasts two kinds of failure. A file that can't be written costs a warning and the import
// continues; a protected file that can't be sealed ends it with an error, and the files written
// before it stay replaced.
TEST_F(ImportFixture, AFailedWriteWarnsAndAFailedSealStopsWithEarlierFilesReplaced) {
  ASSERT_TRUE(pc.key.ok());
  // A folder stands where the archive wants to put a file, which makes that write fail.
  fs::create_directories(pc.data / "a-folder");
  auto warned = import(json::array({manifest_entry(), file("portable/a-folder", "x"), file("portable/b.json", "b")}));
  ASSERT_TRUE(warned.ok()) << warned.error();
  EXPECT_EQ(warned->warnings, std::vector<std::string>{"a-folder 복원 실패: Is a directory"});
  EXPECT_EQ(warned->portable_files, 2u);
  EXPECT_EQ(text_of(read_raw(pc.data / "b.json")), "b");

  for (const char* f : {"one", "two", "three"}) write_raw(pc.data / f, bytes_of(std::string("old ") + f));
  oracle_seal(json::array({manifest_entry(), file("portable/one", "new one"), file("portable/two", "new two"),
                           file("portable/three", "new three"), file("protected/projects_v2.enc", "[]"),
                           file("portable/four", "never")}),
              archive, kPassword);
  // `broken` must outlive `env`, because the callback below returns a reference to it.
  const StorageKeyOutcome broken = core::err("The storage key file is damaged.");
  MigrationEnvironment env = pc.env();
  env.key = [&]() -> const StorageKeyOutcome& { return broken; };
  auto r = import_migration_task(archive, kPassword, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to re-encrypt projects_v2.enc for this PC: The storage key file is damaged.");
  // Entries are written in archive order: the three before the protected file already have new
  // content, and "four", which follows it, is never reached.
  for (const char* f : {"one", "two", "three"}) EXPECT_EQ(text_of(read_raw(pc.data / f)), std::string("new ") + f);
  EXPECT_FALSE(fs::exists(pc.data / "four"));
  const auto stamps = names_in(pc.data / ".migration-backups");
  // The first import had no regular file to replace and left no folder, so the single stamp
  // belongs to the failed one. Its error carries no backup path, which is why the test finds the
  // folder by listing.
  ASSERT_EQ(stamps.size(), 1u);
  // The old contents are there because the backup is taken before the first write, so they can
  // still be recovered after an import that stopped halfway.
  for (const char* f : {"one", "two", "three"})
    EXPECT_EQ(text_of(read_raw(pc.data / ".migration-backups" / stamps[0] / f)), std::string("old ") + f);
}
