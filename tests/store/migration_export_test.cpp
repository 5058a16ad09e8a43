// Migration export: what the walk carries and leaves out, the archive as outside tools
// read it, and the refusals of archives that import would not take.

#include "store/migration_export.h"

#include "fixtures/migration_support.h"
#include "platform/system_info.h"
#include "support/process.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <set>

using namespace halvane;
using namespace halvane::store;
using namespace halvane::testing;
namespace fs = std::filesystem;

namespace {

// Longer than the ten-character minimum, so tests that use it get past the length rule.
const std::string kPassword = "export-password-1";

// A data folder with one file of every kind the walk tells apart, and this PC's key.
class ExportFixture : public ::testing::Test {
 protected:
  ScopedHome home;
  fs::path data = home.home / ".tidewell";
  // Members are initialised in the order they are declared, so `home` and `data` must stay above
  // this line: the key is made inside the folder they name.
  StorageKeyOutcome key = load_or_create_storage_key(data);

  MigrationEnvironment env() {
    // The key is handed over as a callback returning a reference to the fixture's own member, so
    // the environment must not outlive the fixture. The empty last member leaves the limits at
    // their defaults.
    return MigrationEnvironment{data, [this]() -> const StorageKeyOutcome& { return key; }, {}};
  }

  void put(const std::string& rel, const std::string& content) { write_raw(data / rel, bytes_of(content)); }
  // Seals with the same key the export will use, so these files can be opened during the walk.
  void put_sealed(const std::string& rel, const std::string& json) { write_raw(data / rel, sealed_json(*key, json)); }

  // Carried: relative path → (protected, content).
  std::map<std::string, std::pair<bool, std::string>> fill() {
    std::string binary;
    // Every byte value occurs once, so any text conversion or stop at a NUL would change the
    // content.
    for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
    put_sealed("projects_v2.enc", R"([{"id":"p1","name":"prod"}])");
    put_sealed("ssh_keys.enc", R"({"profiles":[]})");
    put_sealed("manual_instances_v1.enc.bak", R"([])");
    put("aliases.json", "{\n  \"t1\": \"Tenant\"\n}");
    put("Results/x.json", "{\"saved\":1}");
    put("results/nested/deep.bin", binary);
    put("한글 메모.txt", "메모");
    put("sub/cache/kept.txt", "a cache folder deeper down is walked");

    // These names are dropped without a warning. Several are near neighbours of carried files:
    // `cache/c.txt` at the top is skipped while `sub/cache/kept.txt` is carried, and
    // `app.logger.json` goes although it ends in `.json`.
    for (const char* skipped : {"storage-key.dpapi.3f2a.tmp", "app.log", "app.log.1", "app.logger.json", "cache/c.txt",
                                "Cache/y", "edge-profile/z", ".migration-backups/20240101-000000/x",
                                "bridge-auth/token", "rdp_background_policy.enc", "sub/RDP_Background_Policy.ENC.bak",
                                "lock", "x.tmp", "credentials_v2.enc", "credentials.enc", "bad\xff.txt"})
      put(skipped, "left out");
    fs::create_symlink("aliases.json", data / "sub" / "lock");  // the name rule comes first: silent

    // From here on, each file is left out with a warning, because the user might have expected it
    // in the archive.
    put("broken.enc", "not an envelope at all, and not the legacy format either");
    // The target is itself a carried file, so following the link would show up as an extra `notes`
    // entry with the same content.
    fs::create_symlink(data / "aliases.json", data / "notes");
    // Opening a pipe for reading can block until a writer appears, so the walk has to recognise it
    // by type before opening it.
    make_fifo(data / "pipe");
    make_socket(data / "sock");
    put("a\\b.txt", "a backslash is a separator on the importing side");
    put("C:odd", "a drive prefix on the importing side");

    return {
        {"projects_v2.enc", {true, R"([{"id":"p1","name":"prod"}])"}},
        {"ssh_keys.enc", {true, R"({"profiles":[]})"}},
        {"manual_instances_v1.enc.bak", {true, "[]"}},
        {"aliases.json", {false, "{\n  \"t1\": \"Tenant\"\n}"}},
        {"Results/x.json", {false, "{\"saved\":1}"}},
        {"results/nested/deep.bin", {false, binary}},
        {"한글 메모.txt", {false, "메모"}},
        {"sub/cache/kept.txt", {false, "a cache folder deeper down is walked"}},
    };
  }

  // One warning for each of the six problem files. A set is used so that the tests do not depend
  // on the order in which the folder is listed.
  std::set<std::string> expected_warnings() {
    return {std::string(kUndecryptableLeftOutText) + "broken.enc", std::string(kLinkLeftOutText) + "notes",
            std::string(kSpecialFileLeftOutText) + "pipe",        std::string(kSpecialFileLeftOutText) + "sock",
            std::string(kUnportablePathLeftOutText) + "a\\b.txt", std::string(kUnportablePathLeftOutText) + "C:odd"};
  }
};

std::string sha256_hex(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  // A null engine selects the default implementation; `n` receives the digest length, 32 for
  // SHA-256.
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return hex(Bytes(md, md + n));
}

}  // namespace

TEST_F(ExportFixture, WalkCarriesStoreFilesAsPlaintextAndLeavesTheRestOut) {
  ASSERT_TRUE(key.ok()) << key.error();
  auto expected = fill();
  std::vector<MigrationEntry> files;
  std::vector<std::string> warnings;
  auto walked = collect_data_files(data, [this]() -> const StorageKeyOutcome& { return key; }, files, warnings);
  ASSERT_TRUE(walked.ok()) << walked.error();

  // Keyed by path and holding both the flag and the content, so one comparison finds missing,
  // extra, wrongly classed and altered files. Protected files must appear here as the JSON that
  // was sealed, not as sealed bytes.
  std::map<std::string, std::pair<bool, std::string>> got;
  for (const auto& f : files) {
    got[f.path] = {f.is_protected, text_of(f.data.get())};
    EXPECT_EQ(f.entry_name(), std::string(f.is_protected ? "protected/" : "portable/") + f.path);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(std::set<std::string>(warnings.begin(), warnings.end()), expected_warnings());
  // A set hides repeats, so the count is compared separately to catch a warning given twice.
  EXPECT_EQ(warnings.size(), expected_warnings().size());
}

TEST_F(ExportFixture, ArchivePassesTheOracleUnzipAndZipinfo) {
  ASSERT_TRUE(key.ok()) << key.error();
  auto expected = fill();
  // The `out` folder does not exist yet, and the name ends in `.zip`, so the export must create
  // the folder and change the extension.
  const fs::path out = home.root / "out" / "backup.zip";
  // Three of the five keys must be dropped. `ScreensaverPassword` with a capital S has to survive,
  // which shows that the match on excluded keys respects letter case.
  auto r = build_migration_archive(out, kPassword,
                                   {{"theme", "dark"}, {"screensaverPassword", "x"}, {"ScreensaverPassword", "kept"},
                                    {"connectorAuthToken", "t"}, {"scanStates", "s"}},
                                   env());
  ASSERT_TRUE(r.ok()) << r.error();
  const fs::path written = home.root / "out" / "backup.hvm";
  EXPECT_EQ(r->path, written.string());
  EXPECT_EQ(r->portable_files, 5u);
  EXPECT_EQ(r->protected_files, 3u);
  // The total counts plaintext, so a protected file adds the length of its JSON and not of its
  // sealed form. The manifest is not included.
  std::uint64_t bytes = 0;
  for (const auto& [path, e] : expected) bytes += e.second.size();
  EXPECT_EQ(r->source_bytes, bytes);
  EXPECT_EQ(std::set<std::string>(r->warnings.begin(), r->warnings.end()), expected_warnings());
  EXPECT_EQ(mode_of(written), 0600u);
  EXPECT_TRUE(temp_files_below(home.root / "out").empty());

  const Bytes file = read_raw(written);
  // 0x000927c0 is 600,000, the round count an export writes.
  EXPECT_EQ(hex(Bytes(file.begin() + 8, file.begin() + 12)), "000927c0");
  const fs::path zip = home.root / "body.zip";
  // Opening the archive goes through the helper instead of the store's own reader, so a mistake
  // shared by writer and reader would still be noticed. The decrypted body lands in `zip` for the
  // command-line tools below.
  auto seen = oracle_open(written, kPassword, zip);
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["iterations"], 600000);
  EXPECT_EQ(seen["file_len"].get<std::size_t>(), seen["body_len"].get<std::size_t>() + 56);
  EXPECT_TRUE(seen["testzip"].is_null());
  // One more than the carried files, for the manifest, which must come first.
  ASSERT_EQ(seen["entries"].size(), expected.size() + 1);
  EXPECT_EQ(seen["entries"][0]["name"], "manifest.json");
  std::map<std::string, std::string> digests;
  for (const auto& e : seen["entries"]) {
    EXPECT_EQ(e["create_system"], 3) << e;
    EXPECT_EQ(e["mode"], 0100600) << e;
    EXPECT_EQ(e["date_time"], nlohmann::json::array({1980, 1, 1, 0, 0, 0})) << e;
    EXPECT_EQ(e["compress_type"], 8) << e;
    EXPECT_FALSE(e["encrypted"].get<bool>()) << e;
    EXPECT_EQ(e["extra_len"], 0) << e;
    // Digests are compared instead of contents, so binary files need no escaping in the helper's
    // JSON. An entry that is absent later reads as null or empty text and fails the comparison.
    digests[e["name"]] = e["sha256"];
  }
  for (const auto& [path, e] : expected)
    EXPECT_EQ(digests[(e.first ? "protected/" : "portable/") + path], sha256_hex(e.second)) << path;

  const auto& m = seen["manifest"];
  EXPECT_TRUE(seen["manifest_is_indented_form"].get<bool>());
  EXPECT_EQ(m["formatVersion"], 1);
  EXPECT_EQ(m["appVersion"], "2.5.11");
  EXPECT_TRUE(m["exportedAt"].get<std::string>().ends_with("+00:00")) << m["exportedAt"];
  // A host without a name still has to fill the field, so a fixed word stands in for it.
  EXPECT_EQ(m["sourceHostname"], platform::host_name().empty() ? "unknown" : platform::host_name());
  EXPECT_EQ(m["localStorage"], (nlohmann::json{{"theme", "dark"}, {"ScreensaverPassword", "kept"}}));
  EXPECT_EQ(m["excludedRuntimeState"],
            nlohmann::json(std::vector<std::string>(kExcludedRuntimeState.begin(), kExcludedRuntimeState.end())));

  auto [tested, status] = run_capture("unzip -t " + shell_quote(zip.string()) + " 2>&1");
  EXPECT_EQ(status, 0) << tested;
  auto [info, info_status] = run_capture("zipinfo -1 " + shell_quote(zip.string()) + " 2>&1");
  EXPECT_EQ(info_status, 0) << info;
  EXPECT_TRUE(info.starts_with("manifest.json\n")) << info;
}

// Having nothing to export is a valid result, not an error: the archive holds a manifest, zero
// counts and no warnings.
TEST_F(ExportFixture, AMissingOrExcludedOnlyFolderGivesTheManifestAlone) {
  ASSERT_TRUE(key.ok());
  // The second round uses the real data folder with excluded files alone, so it also shows that
  // leaving those out stays silent.
  for (bool missing : {true, false}) {
    MigrationEnvironment e = env();
    if (missing) {
      e.data_dir = home.root / "no-such-folder";
    } else {
      put("app.log", "log");
      put("app.log.1", "old log");
      put("cache/blob", "cached");
    }
    const fs::path out = home.root / (missing ? "a.hvm" : "b.hvm");
    auto r = build_migration_archive(out, kPassword, {}, e);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->portable_files, 0u);
    EXPECT_EQ(r->protected_files, 0u);
    EXPECT_EQ(r->source_bytes, 0u);
    EXPECT_TRUE(r->warnings.empty());
    auto seen = oracle_open(out, kPassword, home.root / "body.zip");
    ASSERT_FALSE(seen.is_null());
    ASSERT_EQ(seen["entries"].size(), 1u);
    EXPECT_EQ(seen["entries"][0]["name"], "manifest.json");
  }
}

// The last extension is replaced, so `dir/a.b.c` becomes `dir/a.b.hvm`. A name that starts with
// its only dot has no extension, which is why `.hvm` becomes `.hvm.hvm`. A trailing slash is
// dropped first, and an empty path stays empty so that the caller can still refuse it.
TEST(MigrationExportPath, TheExtensionRule) {
  struct Case {
    std::string given, expected;
  } cases[] = {
      {"backup.zip", "backup.hvm"}, {"backup", "backup.hvm"},     {"backup.HVM", "backup.hvm"},
      {"backup.hvm", "backup.hvm"}, {".hvm", ".hvm.hvm"},          {"dir/a.b.c", "dir/a.b.hvm"},
      {"Documents/", "Documents.hvm"}, {"backup.", "backup.hvm"}, {"", ""},
      {"/a/.hidden", "/a/.hidden.hvm"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_migration_extension(c.given).string(), c.expected) << c.given;
}

TEST_F(ExportFixture, FailuresWriteNothing) {
  ASSERT_TRUE(key.ok());
  // Two files of 3,000 bytes serve all the limit cases: each is one over the entry limit of 2,999,
  // and together they leave 200 bytes of the 6,200-byte total for the manifest, which is not
  // enough.
  put("aliases.json", std::string(3000, 'a'));
  put("theme.json", std::string(3000, 'b'));
  Bytes noise(200'000);
  ASSERT_TRUE(platform::secure_random(noise.data(), noise.size()));
  // Each case starts from a fresh environment with default limits and tightens one of them, so no
  // other limit can cause the refusal.
  const auto with = [&](auto change) {
    MigrationEnvironment e = env();
    change(e.limits);
    return e;
  };
  struct Case {
    std::string what;
    std::string password;
    MigrationEnvironment env;
    std::map<std::string, std::string> local_storage;
    // Compared as a prefix, because the manifest's size depends on the host and user names and
    // cannot be written down here.
    std::string expected;
  } cases[] = {
      {"short password, after the walk and the zip", "123456789", env(), {}, std::string(kShortPasswordText)},
      {"an entry import would refuse", kPassword, with([](MigrationLimits& l) { l.entry = 2999; }), {},
       "Migration export refused: aliases.json is 3000 bytes; import accepts at most 2999 bytes per file"},
      {"a manifest import would refuse", kPassword, with([](MigrationLimits& l) { l.manifest = 1000; }),
       {{"big", std::string(2000, 'x')}}, "Migration export refused: the manifest is "},
      {"a total import would refuse", kPassword, with([](MigrationLimits& l) { l.unpacked = 6200; }), {},
       "Migration export refused: the files and the manifest come to "},
  };
  for (const auto& c : cases) {
    const fs::path out = home.root / "out" / "x.hvm";
    auto r = build_migration_archive(out, c.password, c.local_storage, c.env);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.expected)) << c.what << ": " << r.error();
    // The parent folder is checked instead of the file: since it did not exist before, its absence
    // shows that no folder or temporary file was left either.
    EXPECT_FALSE(fs::exists(home.root / "out")) << c.what;
  }

  // Data that does not compress, under an archive limit it would pass: the zip writer
  // stops as soon as the body grows past it.
  write_raw(data / "noise.bin", noise);
  // 200,000 random bytes cannot shrink to 150,000, while their plain size passes the other limits.
  // Only the size of the growing body can stop this export.
  auto r = build_migration_archive(home.root / "out" / "x.hvm", kPassword, {},
                                   with([](MigrationLimits& l) { l.archive = 150'000; }));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Migration export refused: the archive would be larger than 150000 bytes, which import does not accept");
  EXPECT_FALSE(fs::exists(home.root / "out"));
}

// An export in a child process: its answer and its peak resident memory in MiB. ASan's
// quarantine is off there, so memory already freed does not count.
struct ChildExport {
  std::string answer;
  long peak_mib = 0;
};
ChildExport export_in_child(const fs::path& archive, std::uint64_t entry_limit) {
  int out[2];
  // Close-on-exec keeps both original pipe ends out of the child. The copy made onto descriptor 1
  // does not inherit that flag, so the child's standard output stays open. A failed pipe returns
  // an empty answer, which no test accepts.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) env_text.push_back(*e);
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The inherited options go first and the additions last, because a later setting overrides an
  // earlier one. The old variable was skipped above so that the child does not see two.
  env_text.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                     "quarantine_size_mb=0:detect_leaks=0");
  // Pointers are taken after `env_text` is complete; adding a string later could move the others
  // and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Named strings give `argv` writable storage that lives until the spawn returns, which its
  // `char*` type calls for.
  std::string a0 = STORE_CHILD, a1 = "export", a2 = archive.string(), a3 = std::to_string(entry_limit);
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = -1;
  // The error is the return value, not errno. On failure there is no child to wait for, so the
  // function closes the pipe and leaves early.
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ChildExport r;
  if (rc != 0) {
    ::close(out[0]);
    return r;
  }
  char buf[4096];
  // Reading ends when the last write end closes, which is why the parent closed its own copy
  // first. It also has to come before the wait: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  // Filled by the wait for this one child, so neither the test process nor earlier children affect
  // the figure. Linux reports the peak in KiB, hence the division by 1024.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.peak_mib = usage.ru_maxrss / 1024;
  return r;
}

// A sparse file: no disk used, and zeros to read.
void put_sparse(const fs::path& p, std::uint64_t size) {
  write_raw(p, {});
  // Extending an empty file leaves a hole on file systems that support it, so hundreds of MiB can
  // be set up without writing them.
  fs::resize_file(p, size);
}

TEST_F(ExportFixture, MemoryHoldsOneFileAtATimeAndAHugeFileIsRefusedUnread) {
  ASSERT_TRUE(key.ok());
  put("aliases.json", "{}");
  const std::uint64_t kDefaultEntry = MigrationLimits{}.entry;
  // A near-empty export measures what the process itself and the key derivation cost. The later
  // limits apply to the difference from this run.
  const auto base = export_in_child(home.root / "base.hvm", kDefaultEntry);
  ASSERT_EQ(base.answer, "ok\n");

  // Over the per-file limit by its size alone: refused before it is read.
  constexpr std::uint64_t kMiB = 1 << 20;
  // One byte above the limit passed to the child: 256 MiB is 268,435,456, so the message must name
  // 268,435,457.
  put_sparse(data / "big.bin", 256 * kMiB + 1);
  const auto refused = export_in_child(home.root / "refused.hvm", 256 * kMiB);
  EXPECT_EQ(refused.answer, "Migration export refused: big.bin is 268435457 bytes; import accepts at most 268435456 "
                            "bytes per file\n");
  // Reading the file would add about 256 MiB, so a margin of 40 absorbs ordinary variation and
  // still detects it.
  EXPECT_LT(refused.peak_mib - base.peak_mib, 40) << "the file was read before it was refused";
  EXPECT_FALSE(fs::exists(home.root / "refused.hvm"));
  // Has to go before the next run, which exports the same folder and would otherwise pack this
  // file as well.
  fs::remove(data / "big.bin");

  // Four files of 96 MiB: packed one after the other, never all held at once.
  for (int i = 0; i < 4; ++i) put_sparse(data / ("part" + std::to_string(i) + ".bin"), 96 * kMiB);
  const auto streamed = export_in_child(home.root / "streamed.hvm", kDefaultEntry);
  EXPECT_EQ(streamed.answer, "ok\n");
  // One 96 MiB file plus 24 MiB of slack is allowed. Two at once would need 192 and all four 384.
  // Zeros compress to very little, so the archive body hardly counts.
  EXPECT_LT(streamed.peak_mib - base.peak_mib, 120) << "more than one file's worth of memory was held";
  EXPECT_TRUE(fs::exists(home.root / "streamed.hvm"));
}

TEST_F(ExportFixture, DestinationPaths) {
  ASSERT_TRUE(key.ok());
  put("aliases.json", "{}");
  // An empty destination stays empty through the extension rule and is refused; the message ends
  // where the path would stand.
  auto empty = build_migration_archive("", kPassword, {}, env());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Invalid destination path: ");

  // A path naming an existing folder writes beside it.
  fs::create_directories(home.root / "Documents");
  // The folder's name has no extension, so it becomes `Documents.hvm` next to the folder, which
  // must itself remain empty.
  auto beside = build_migration_archive(home.root / "Documents", kPassword, {}, env());
  ASSERT_TRUE(beside.ok()) << beside.error();
  EXPECT_EQ(beside->path, (home.root / "Documents.hvm").string());
  EXPECT_TRUE(fs::is_regular_file(home.root / "Documents.hvm"));
  EXPECT_TRUE(fs::is_empty(home.root / "Documents"));

  // The same data twice gives two different files.
  auto again = build_migration_archive(home.root / "Again", kPassword, {}, env());
  ASSERT_TRUE(again.ok());
  // Salt and nonce are drawn anew for each archive, so equal data and an equal password must still
  // give different bytes.
  EXPECT_NE(read_raw(home.root / "Documents.hvm"), read_raw(home.root / "Again.hvm"));
}
