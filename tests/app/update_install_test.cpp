// The install half of the self-update against an HTTPS update server on loopback: the
// package goes to its file as it arrives (the heap does not grow with it), a download
// with no time limit ends when the application closes, and the install command runs
// under a helper of its own that reports how it ended to the next start.

#include "app/command_call.h"
#include "app/pending_update.h"
#include "app/updater.h"
#include "core/log.h"
#include "peers/cloud_provider/fake_provider.h"
#include "platform/known_folders.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator statistics (GCC ships no header for them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

using namespace halvane;
using halvane::testing::eventually;
using halvane::testing::read_file;
using halvane::testing::run_process;
using halvane::testing::write_file;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The server's routes and the URLs both use this name, and it falls under the .localhost entry
// that SetUp puts in NO_PROXY, so requests go straight to loopback.
constexpr const char* kHost = "updates.localhost";

// Counts the whole process, the test server included, so only the difference between two readings
// means anything.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // A large buffer is mapped by itself, outside the arena that uordblks counts.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after the text, which falls on the string's own terminator
  // and is not part of the length it returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The same seed gives the same bytes on each run, so a failure can be repeated. The unsigned
// arithmetic wraps by definition.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A key pair made by Debian's minisign, and signatures made with it.
struct SigningKey {
  fs::path dir, pub, sec;
  // -W makes a key without a password, so neither this run nor the later signing stops to ask for
  // one.
  explicit SigningKey(const fs::path& d) : dir(d), pub(d / "key.pub"), sec(d / "key.sec") {
    fs::create_directories(dir);
    auto r = run_process({"/usr/bin/minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // The whole key file is encoded, comment line included, and signatures are treated the same way
  // below.
  std::string public_key() const { return base64(read_file(pub)); }
  std::string sign(const std::string& bytes, bool legacy = false) const {
    // The counter gives each call its own file, so no signature overwrites the one of an earlier
    // call.
    static int n = 0;
    fs::path file = dir / ("signed-" + std::to_string(++n));
    write_file(file, bytes);
    std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", sec.string(), "-m", file.string()};
    if (legacy) argv.push_back("-l");
    auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return base64(read_file(file.string() + ".minisig"));
  }
};

// Folders the updater made in the private temporary folder.
std::vector<fs::path> update_folders() {
  std::vector<fs::path> out;
  auto temp = platform::private_temp_dir();
  // With an error code the iterator of a missing folder is simply at its end, so no folder counts
  // as no updates.
  std::error_code ec;
  if (temp.path)
    for (const auto& e : fs::directory_iterator(*temp.path, ec))
      if (e.path().filename().string().starts_with("update-")) out.push_back(e.path());
  return out;
}

class UpdateInstall : public ::testing::Test {
 protected:
  // Comes first because the key and the paths below are built from it.
  halvane::testing::TempHome home;
  SigningKey key{home.path() / "key"};
  peers::FakeProvider server{{kHost}};
  fs::path bin = home.path() / "bin";
  fs::path record = home.path() / "record";
  app::UpdaterSettings settings;
  std::unique_ptr<halvane::testing::CommandHarness> h;
  // The end_process hook only counts, so the test process survives an install that would close the
  // application.
  std::atomic<int> ends{0};
  // Guards progress and heap, which the event listener fills while a test may be reading them.
  std::mutex m;
  std::vector<json> progress;
  std::vector<std::size_t> heap;  // in use at each progress event
  std::string saved_path;

  void SetUp() override {
    // The bin folder goes in front of PATH so that the install command is found by its bare name;
    // TearDown puts the old value back.
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    ::setenv("NO_PROXY", "localhost,.localhost,127.0.0.1", 1);
    fs::create_directories(record);
    write_file(home.path() / "ca.pem", server.pki().ca_pem());
    settings.endpoint = url("/updates/latest.json");
    settings.public_key = key.public_key();
    // The updater replaces {file} with the path of the downloaded package, which makes it the
    // script's second argument after --passive.
    settings.install_command = "stand-in-install --passive {file}";
    // Must equal the platform name in the manifest that offer builds, or the check finds no
    // package for this machine.
    settings.platform_keys = {"linux-x86_64-deb"};
    settings.ca_file = (home.path() / "ca.pem").string();
    // Lower than the 2.6.0 that offer announces, so a check finds an update.
    settings.current_version = "2.5.11";
    app::UpdaterHooks hooks;
    // Hands out the fixture's current settings on each call, so a test can change the size cap or
    // the command after registration.
    hooks.settings = [this] { return settings; };
    hooks.end_process = [this] { ++ends; };
    ipc::CommandTable t;
    app::register_updater_commands(t, hooks);
    h = std::make_unique<halvane::testing::CommandHarness>(std::move(t));
    h->states.add(std::make_shared<app::PendingUpdate>(), "PendingUpdate");
    h->events.add_listener([this](const std::string& name, const json& payload) {
      // Read before the payload is stored, so the copy made for this event is not in its own
      // figure.
      std::size_t now = heap_in_use();
      std::lock_guard g(m);
      if (name == "app-update-progress") {
        progress.push_back(payload);
        heap.push_back(now);
      }
    });
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

  std::string url(const std::string& target) const {
    return "https://" + std::string(kHost) + ":" + std::to_string(server.port()) + target;
  }

  // The stand-in install command: records its arguments, its parent and its parent's
  // command line, and what the installer file holds; ends with `code`.
  void install_stand_in(int code) {
    // The arguments are written under a temporary name and renamed last, so once args exists the
    // parent, session and package records are complete and tests can wait for that one file. Field
    // 6 of /proc/<pid>/stat is the session id.
    write_file(bin / "stand-in-install",
               "#!/bin/sh\n"
               "r='" + record.string() + "'\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$r/args.tmp\"\n"
               "echo \"$PPID\" > \"$r/parent\"\n"
               "tr '\\0' ' ' < /proc/$PPID/cmdline > \"$r/parent-cmdline\"\n"
               "cut -d' ' -f6 /proc/$$/stat > \"$r/session\"\n"
               "cp \"$2\" \"$r/package\"\n"
               "mv \"$r/args.tmp\" \"$r/args\"\n"
               "exit " + std::to_string(code) + "\n");
    fs::permissions(bin / "stand-in-install", fs::perms::owner_all);
  }

  // Publishes a package and the manifest that points to it, replacing the offer before. Call it
  // before update_check, which finds the update that update_install then fetches. The signature is
  // passed in apart from the package so that a test can pair the wrong ones. The handlers hold
  // copies because they run after this returns.
  void offer(const std::string& package, const std::string& signature, const std::string& name = "halvane_2.6.0_amd64.deb") {
    server.route("GET", kHost, "/pkg/" + name, [package](const peers::SeenRequest&) {
      return peers::Reply{200, package, "application/octet-stream", {}};
    });
    json m = {{"version", "2.6.0"},
              {"platforms", {{"linux-x86_64-deb", {{"url", url("/pkg/" + name)}, {"signature", signature}}}}}};
    std::string manifest = m.dump();
    server.route("GET", kHost, "/updates/latest.json",
                 [manifest](const peers::SeenRequest&) { return peers::Reply{200, manifest, "application/json", {}}; });
  }
};

}  // namespace

TEST_F(UpdateInstall, ThePackageGoesToItsFileWithoutGrowingTheHeap) {
  install_stand_in(0);
  // 24 MiB, so the limit of size / 8 used below is 3 MiB: room for buffers, but far too little for
  // the package.
  const std::size_t size = 24u << 20;
  const std::string package = random_bytes(size, 21);
  // A legacy minisign signature covers the package itself and not a hash of it, so it is the form
  // that tempts a verifier to load everything into memory.
  for (bool legacy : {false, true}) {
    {
      // The lock ends with this block, since the listener needs it during the calls below.
      std::lock_guard g(m);
      progress.clear();
      heap.clear();
    }
    // Left over from the first round, this file would end the wait below before the second install
    // had run.
    fs::remove(record / "args");
    offer(package, key.sign(package, legacy));
    ASSERT_TRUE(h->call("update_check").ok);
    auto a = h->call("update_install");
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_TRUE(eventually([&] { return fs::exists(record / "args"); }, std::chrono::seconds(60)));
    EXPECT_EQ(read_file(record / "package"), package) << "legacy " << legacy;
    std::lock_guard g(m);
    // The first reading is the baseline, so there must be later ones for the peak to say anything.
    ASSERT_GT(heap.size(), 2u);
    EXPECT_EQ(progress.back()["downloaded"], size);
    // The server holds its own copy from before the first byte to after the last; only
    // growth during the download counts.
    std::size_t peak = *std::max_element(heap.begin(), heap.end());
    EXPECT_LT(peak - heap.front(), size / 8) << "legacy " << legacy << ": the heap grew by " << (peak - heap.front())
                                             << " bytes while a " << size << "-byte package downloaded";
  }
}

TEST_F(UpdateInstall, TheCommandRunsUnderAHelperOfItsOwnThatReportsTheOutcome) {
  auto sink = std::make_shared<halvane::testing::LogLines>();
  log::reset_for_tests();
  log::install_sink(sink);
  struct Case {
    int code;
    std::string logged;
  } cases[] = {
      {0, " INFO tidewell_lib::commands::update_cmd] The install of update 2.6.0 ended with exit code 0"},
      {7, " WARN tidewell_lib::commands::update_cmd] The install of update 2.6.0 failed with exit code 7"},
  };
  const std::string package = random_bytes(100'000, 4);
  const fs::path outcome = home.data_dir() / app::kUpdateInstallOutcomeFile;
  for (const auto& c : cases) {
    install_stand_in(c.code);
    fs::remove(record / "args");
    offer(package, key.sign(package));
    ASSERT_TRUE(h->call("update_check").ok);
    auto a = h->call("update_install");
    ASSERT_TRUE(a.ok) << a.text;
    // A running total: 1 after the first row and 2 after the second. The application is told to
    // end once per install, whatever the command's exit code, as it does not wait for it.
    EXPECT_EQ(ends.load(), 1 + (c.code != 0));

    // args shows that the command ran, but the outcome is written only after it exits, so that
    // file has a wait of its own further down.
    ASSERT_TRUE(eventually([&] { return fs::exists(record / "args"); }, std::chrono::seconds(30)));
    std::string args = read_file(record / "args");
    ASSERT_TRUE(args.starts_with("--passive\n")) << args;
    EXPECT_TRUE(args.ends_with("/halvane_2.6.0_amd64.deb\n")) << args;
    EXPECT_EQ(read_file(record / "package"), package);
    // Its parent is the helper, not the application, in a session of its own: the
    // application can end and leave the command a parent that waits for it.
    pid_t parent = std::stoi(read_file(record / "parent"));
    EXPECT_NE(parent, ::getpid());
    EXPECT_TRUE(read_file(record / "parent-cmdline").starts_with("/bin/sh -c ")) << read_file(record / "parent-cmdline");
    EXPECT_NE(std::stoi(read_file(record / "session")), ::getsid(0));

    // The helper writes how the command ended; the next start logs it and removes it.
    ASSERT_TRUE(eventually([&] { return fs::exists(outcome); }, std::chrono::seconds(30)));
    EXPECT_EQ(read_file(outcome), "2.6.0 " + std::to_string(c.code) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(outcome.c_str(), &st), 0);
    // Neither the group nor others may have any access to the file.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    app::log_update_install_outcome(home.data_dir());
    EXPECT_FALSE(fs::exists(outcome));
    EXPECT_TRUE(sink->has(c.logged)) << c.logged;
  }
  // No outcome file: nothing to say.
  auto before = sink->all().size();
  app::log_update_install_outcome(home.data_dir());
  EXPECT_EQ(sink->all().size(), before);
  // A text that isn't a version and a code is logged with its content and must not break the
  // start.
  write_file(outcome, "garbage\n");
  app::log_update_install_outcome(home.data_dir());
  EXPECT_TRUE(sink->has("The last update's install left an unreadable outcome: garbage"));
  log::reset_for_tests();
}

TEST_F(UpdateInstall, AStalledDownloadEndsWhenTheApplicationCloses) {
  install_stand_in(0);
  const std::string package = random_bytes(200'000, 8);
  offer(package, key.sign(package));
  // The head and a few bytes, then nothing, for as long as the connection lasts.
  server.script(kHost, "/pkg/halvane_2.6.0_amd64.deb", {peers::Fault{.stall = true}});
  ASSERT_TRUE(h->call("update_check").ok);
  auto pending = h->start("update_install");
  // Waiting for the first progress event makes sure the shutdown hits a download under way and not
  // one that has yet to begin.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(m);
    return !progress.empty();
  }));
  EXPECT_FALSE(pending.answered());
  // One folder now proves that the empty list at the end comes from a removal and not from a
  // folder that was never made.
  EXPECT_EQ(update_folders().size(), 1u);
  auto started = std::chrono::steady_clock::now();
  // Shutdown may take up to 10 seconds, but the check below wants it done in under 5, so a
  // download that merely runs into the limit fails.
  EXPECT_TRUE(h->runtime.shutdown(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  auto a = pending.wait(std::chrono::seconds(1));
  EXPECT_EQ(a.message(), "Download failed or its signature did not verify: the application is closing");
  EXPECT_TRUE(update_folders().empty()) << "the partial download is removed";
  EXPECT_FALSE(fs::exists(record / "args"));
  // A download that was broken off must not ask the application to end through the install's hook.
  EXPECT_EQ(ends.load(), 0);
}

TEST_F(UpdateInstall, FailedChecksLeaveNoFilesBehind) {
  install_stand_in(0);
  const std::string package = random_bytes(50'000, 2);
  // The signatures are real and made with the right key. In the first two rows they cover one byte
  // more than the package, so only the comparison can fail; in the last the signature fits, and
  // 50,000 bytes against a cap of 1000 is the sole reason to refuse.
  struct Case {
    std::string name, signature, error_has;
    std::uint64_t cap;
  } cases[] = {
      {"wrong bytes", key.sign(package + "x"), "the signature does not match the package", 1 << 20},
      {"wrong bytes, legacy", key.sign("x" + package, true), "the signature does not match the package", 1 << 20},
      {"over the cap", key.sign(package), "larger than the limit of 1000 bytes", 1000},
  };
  for (const auto& c : cases) {
    // Takes effect at once because the settings hook is asked again by the commands.
    settings.max_package_bytes = c.cap;
    offer(package, c.signature);
    ASSERT_TRUE(h->call("update_check").ok) << c.name;
    auto a = h->call("update_install");
    EXPECT_NE(a.message().find(c.error_has), std::string::npos) << c.name << ": " << a.message();
    EXPECT_TRUE(update_folders().empty()) << c.name;
  }
  // The last row left the cap at 1000, which would stop the download before the installer is
  // tried. Here the package arrives and verifies, and only the start of the command fails; its
  // folder must go all the same.
  settings.max_package_bytes = 1 << 20;
  settings.install_command = "no-such-installer {file}";
  offer(package, key.sign(package));
  ASSERT_TRUE(h->call("update_check").ok);
  EXPECT_EQ(h->call("update_install").message(),
            "The installer could not start: cannot run no-such-installer: No such file or directory");
  EXPECT_TRUE(update_folders().empty());
  EXPECT_FALSE(fs::exists(record / "args"));
}
