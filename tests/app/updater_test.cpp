/*
 * Tests the updater in two layers. Tables of cases drive the plain functions that parse versions,
 * manifests, signatures and settings; the two commands, update_check and update_install, run
 * against a local HTTPS server with certificates and signing keys made by command-line tools. A
 * command test publishes a manifest and a package, runs the check so that a release is remembered,
 * and then runs the install, which downloads, verifies and starts a shell script standing in for
 * the installer. Outcomes are read from the command's answer, the remembered slot, the progress
 * events, the server's request record and the files the script writes.
 */
#include "app/command_call.h"
#include "support/log_capture.h"
#include "app/minisign.h"
#include "app/pending_update.h"
#include "app/semantic_version.h"
#include "app/updater.h"
#include "core/log.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

using namespace halvane;
using halvane::testing::eventually;
using halvane::testing::read_file;
using halvane::testing::run_process;
using halvane::testing::write_file;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

std::string base64(std::string_view bytes) {
  // Base64 turns every started group of 3 bytes into 4 characters, so 4 input bytes give (4 + 2) /
  // 3 = 2 groups and 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a terminating NUL after the text, which lands on the string's own
  // terminator and is not part of the returned count.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// ASSERT_EQ needs a function that returns void and leaves only this function, so a failed command
// marks the test as failed while the caller carries on. The message reads argv[1], so a command
// needs at least two entries.
void run_ok(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << argv[1] << ": " << r.err << r.out;
}

// A throwaway certificate authority and a server certificate for 127.0.0.1 made by the
// openssl tool.
struct TestPki {
  fs::path ca, cert, key;
  // The three commands depend on each other: the last one signs the server's request with the CA
  // key written by the first.
  explicit TestPki(const fs::path& dir) : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    fs::create_directories(dir);
    const std::string o = "/usr/bin/openssl";
    // The CA is self-signed; the CA:TRUE and keyCertSign extensions let a verifying client accept
    // it as the issuer of the server certificate.
    run_ok({o, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            (dir / "ca.key").string(), "-out", ca.string(), "-days", "2", "-subj", "/CN=Halvane Test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run_ok({o, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            key.string(), "-out", (dir / "server.csr").string(), "-subj", "/CN=127.0.0.1", "-addext",
            "subjectAltName=IP:127.0.0.1"});
    // Signing a request drops its extensions unless told to copy them; without that option the IP
    // entry would be lost and the client's address check would fail.
    run_ok({o, "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca.string(), "-CAkey",
            (dir / "ca.key").string(), "-CAcreateserial", "-out", cert.string(), "-days", "2", "-copy_extensions",
            "copy"});
  }
};

// A minisign key pair made by Debian's minisign, and signatures made with it.
struct SigningKey {
  fs::path dir, pub, sec;
  // The -W option makes a secret key without a password, so signing later runs without a prompt.
  SigningKey(const fs::path& d) : dir(d), pub(d / "key.pub"), sec(d / "key.sec") {
    fs::create_directories(dir);
    run_ok({"/usr/bin/minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
  }
  // The setting's form: the Base64 of the public-key file.
  std::string public_key() const { return base64(read_file(pub)); }
  // The manifest's form: the Base64 of the signature file.
  std::string sign(const std::string& bytes, bool legacy = false, const std::string& comment = "release") const {
    // The counter is shared by all keys in the process, so two signed files do not get the same
    // name. The first file signed in a run is signed-1, a name the Minisign test spells out.
    static int n = 0;
    fs::path file = dir / ("signed-" + std::to_string(++n));
    write_file(file, bytes);
    std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", sec.string(), "-m", file.string(), "-t", comment};
    // The legacy form signs the file's bytes directly, while the prehashed form signs a hash of
    // them. The verifier has to accept both.
    if (legacy) argv.push_back("-l");
    run_ok(argv);
    // minisign writes the signature next to the signed file, adding .minisig to its name.
    return base64(read_file(file.string() + ".minisig"));
  }
};

// A small HTTPS server on 127.0.0.1 (port 0) that answers each path with a prepared
// response and records every request's path and Accept header.
class HttpsPeer {
 public:
  // Length announces the body size; Chunked leaves the size unknown; Truncated announces the whole
  // size but closes after half; Silent reads the request and sends nothing; Gated sends half and
  // holds the rest until open_gate().
  enum class Framing { Length, Chunked, Truncated, Silent, Gated };
  // Tests fill this by position, as in {404, "not found"}, so the order of the members matters.
  struct Response {
    int status = 200;
    std::string body;
    Framing framing = Framing::Length;
  };
  struct Seen {
    std::string path, accept;
  };

  // The acceptor is bound while the members are initialised, so url() knows the port the system
  // picked before the io thread exists.
  HttpsPeer(const TestPki& pki) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), gate_(io_) {
    ctx_.use_certificate_chain_file(pki.cert.string());
    ctx_.use_private_key_file(pki.key.string(), asio::ssl::context::pem);
    // With the latest possible expiry the timer does not fire by itself; it serves as a signal
    // that open_gate() raises by cancelling it.
    gate_.expires_at(asio::steady_timer::time_point::max());
    // The accept loop is queued before the thread starts, because io_.run() returns at once when
    // the context has no work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping comes first: the accept loop always has a pending accept, so run() would not return
  // and join() would wait forever. Sessions still suspended, such as silent ones, are destroyed
  // along with io_.
  ~HttpsPeer() {
    io_.stop();
    thread_.join();
  }

  // Replaces the answer for later requests; a session that has already copied its response keeps
  // the old one.
  void set(const std::string& path, Response r) {
    std::lock_guard<std::mutex> g(m_);
    routes_[path] = std::move(r);
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  // Returns a copy made under the lock, so a test can walk through it while the io thread records
  // more requests.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  // Locks m_ through seen(), so a caller must not already hold it. Each match adds 1 because the
  // comparison converts to an integer.
  int count(const std::string& path) {
    int n = 0;
    for (const auto& s : seen()) n += s.path == path;
    return n;
  }
  // The work is posted so that the flag and the timer are touched on the io thread. The flag is
  // set as well as waking the waiters, so the gate stays open for gated requests that arrive
  // later.
  void open_gate() {
    asio::post(io_, [this] {
      gate_open_ = true;
      gate_.cancel();
    });
  }

 private:
  // Every connection gets its own coroutine on the one io thread, so a silent or gated session
  // does not keep others from being served.
  asio::awaitable<void> accept_loop() {
    while (true) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, session(std::move(s)), asio::detached);
    }
  }

  // Serves one request per connection. The TLS stream owns the socket, so the connection closes
  // when the coroutine ends, whichever way that happens.
  asio::awaitable<void> session(tcp::socket sock) {
    asio::ssl::stream<tcp::socket> s(std::move(sock), ctx_);
    // A client that rejects the certificate or hangs up makes one of the awaits throw; the empty
    // handler then ends just this session and the server goes on accepting.
    try {
      co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      std::string head;
      // Reading stops once the blank line after the headers has arrived; a request body is not
      // interpreted.
      co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
      // From "GET /pkg/a HTTP/1.1" the first cut leaves "/pkg/a HTTP/1.1" and the second leaves
      // "/pkg/a". A query string would stay part of the path.
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      std::string accept;
      // Header names may come in any case, so the search runs on a lowercased copy. Lowercasing
      // byte by byte keeps positions equal, which lets the value be cut from the original text
      // with its case intact.
      std::string lower = head;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto at = lower.find("\r\naccept:"); at != std::string::npos) {
        // The search starts at + 2 to step over the line break that begins the match. That match,
        // "\r\naccept:", is 9 characters long, hence the offsets on the next line.
        auto end = head.find("\r\n", at + 2);
        accept = head.substr(at + 9, end - at - 9);
        while (!accept.empty() && accept.front() == ' ') accept.erase(0, 1);
      }
      Response r;
      {
        // The response is copied and the lock released before the next co_await. A lock held
        // across a suspension could block the test thread, or the io thread itself when another
        // session wants it.
        std::lock_guard<std::mutex> g(m_);
        seen_.push_back({path, accept});
        auto it = routes_.find(path);
        r = it != routes_.end() ? it->second : Response{404, "not found"};
      }
      std::string status = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
      // Takes a view, so the bytes must live until the write completes. The strings built in the
      // calls below do, because a temporary lasts to the end of the full co_await expression.
      auto send = [&](std::string_view bytes) -> asio::awaitable<void> {
        co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
      };
      switch (r.framing) {
        case Framing::Silent: {
          // This wait has no end of its own: the client has to give up, and the suspended session
          // lasts until the server is destroyed.
          asio::steady_timer never(io_, asio::steady_timer::time_point::max());
          co_await never.async_wait(asio::use_awaitable);
          co_return;
        }
        case Framing::Chunked: {
          co_await send(status + "Transfer-Encoding: chunked\r\n\r\n");
          // A 50,000-byte body goes out as six pieces of 8192 bytes and a last one of 848. An
          // empty body skips the loop and sends just the end marker.
          for (std::size_t i = 0; i < r.body.size(); i += 8192) {
            std::string piece = r.body.substr(i, 8192);
            char size[32];
            // Chunk sizes are written in hexadecimal: 8192 becomes "2000" and 848 becomes "350".
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            co_await send(size + piece + "\r\n");
          }
          // The zero-size chunk marks the end of the body; without it the client would take the
          // closed connection for a broken download.
          co_await send("0\r\n\r\n");
          break;
        }
        case Framing::Truncated:
          co_await send(status + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" +
                        r.body.substr(0, r.body.size() / 2));
          // Closing the TCP socket directly skips the TLS shutdown too, so the client sees the
          // connection break in the middle of the body.
          s.next_layer().close();
          co_return;
        case Framing::Gated: {
          // Sending the first half before waiting lets the client report progress, which is how a
          // test learns that the download is under way.
          co_await send(status + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" +
                        r.body.substr(0, r.body.size() / 2));
          // Nothing else runs on the io thread between this test and the start of the wait, so an
          // opening of the gate cannot slip in between and be missed.
          if (!gate_open_) {
            boost::system::error_code ec;
            // Cancelling the timer ends the wait with an error code. Redirecting it into ec keeps
            // it from being thrown, which would end the session before the second half is sent.
            co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
          // The split point is the same size() / 2 as above, so an odd body loses nothing: 5 bytes
          // go out as 2 and then 3.
          co_await send(r.body.substr(r.body.size() / 2));
          break;
        }
        case Framing::Length:
          // A 204 answer has no body, so it is sent without a Content-Length.
          if (r.status == 204) {
            co_await send(status + "\r\n");
          } else {
            co_await send(status + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
          }
          break;
      }
      boost::system::error_code ec;
      // Sends the TLS close notice. A client that has already gone makes this fail, and the error
      // is dropped since the response has been written.
      co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    } catch (const std::exception&) {
    }
  }

  // Declared before io_ and so destroyed after it, which keeps the context alive while io_
  // destroys suspended sessions whose streams were built from it.
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer gate_;
  bool gate_open_ = false;  // io thread only
  std::thread thread_;
  // Guards routes_ and seen_, which the test thread and the io thread both use.
  std::mutex m_;
  std::map<std::string, Response> routes_;
  std::vector<Seen> seen_;
};

using RecordingSink = halvane::testing::LogLines;

// The same size and seed give the same bytes on every run, so a failure can be repeated. Unsigned
// arithmetic wraps by definition, and the output is taken from bit 16 upwards because the low bits
// of such a generator repeat quickly.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// The order of the members matters: home comes first because the paths, certificates and keys are
// made under it, and peer loads the files pki has written. Tests change `settings` between
// commands to set up their cases.
class Updater : public ::testing::Test {
 protected:
  halvane::testing::TempHome home;
  TestPki pki{home.path() / "pki"};
  SigningKey key{home.path() / "key"};
  HttpsPeer peer{pki};
  fs::path record_dir = home.path() / "installed";
  fs::path recorder = home.path() / "record-install.sh";
  app::UpdaterSettings settings;
  // Counts the requests to end the process, which the fixture records instead of obeying. It is
  // atomic because the hook may be called from a thread other than the test's.
  std::atomic<int> ends{0};
  std::unique_ptr<halvane::testing::CommandHarness> h;
  std::mutex events_m;
  std::vector<json> progress;

  // NO_PROXY keeps a proxy configured in the environment out of requests to the local server.
  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    fs::create_directories(record_dir);
    // The script writes its arguments one per line, copies its second argument, the package, and
    // renames args.tmp to args last. A test that sees args therefore knows that both the list and
    // the copy are finished.
    write_file(recorder, "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (record_dir / "args.tmp").string() + "'\n"
                         "cp \"$2\" '" + (record_dir / "package").string() + "'\n"
                         "mv '" + (record_dir / "args.tmp").string() + "' '" + (record_dir / "args").string() + "'\n");
    // The script has to be executable because the updater starts it as a program.
    fs::permissions(recorder, fs::perms::owner_all);
    settings.endpoint = peer.url("/updates/latest.json");
    settings.public_key = key.public_key();
    // With this command the script gets --passive as $1 and the package path, put in place of
    // {file}, as $2.
    settings.install_command = recorder.string() + " --passive {file}";
    // Listed in order of preference: the Debian package entry is chosen over the general one when
    // a manifest has both.
    settings.platform_keys = {"linux-x86_64-deb", "linux-x86_64"};
    // The client has to know the throwaway CA, or the TLS handshake with the test server would
    // fail.
    settings.ca_file = pki.ca.string();
    settings.current_version = "2.5.11";
    app::UpdaterHooks hooks;
    // Hands out a copy of the fixture's current settings, so a change made by a test reaches the
    // next command without registering the commands again.
    hooks.settings = [this] { return settings; };
    hooks.end_process = [this] { ++ends; };
    ipc::CommandTable t;
    app::register_updater_commands(t, hooks);
    h = std::make_unique<halvane::testing::CommandHarness>(std::move(t));
    // This state holds the slot that a check fills and an install reads.
    h->states.add(std::make_shared<app::PendingUpdate>(), "PendingUpdate");
    h->events.add_listener([this](const std::string& name, const json& payload) {
      // Events can arrive while the test thread reads the list, so both sides take events_m.
      std::lock_guard<std::mutex> g(events_m);
      if (name == "app-update-progress") progress.push_back(payload);
    });
  }

  // Returns the shared pointer itself. Comparing two results therefore asks whether the slot still
  // holds the very same object, not merely an equal release.
  std::shared_ptr<const app::UpdatePackage> remembered() {
    return h->states.get<app::PendingUpdate>().slot.value;
  }
  std::vector<json> events() {
    std::lock_guard<std::mutex> g(events_m);
    return progress;
  }

  // Serves a manifest offering `version` whose package is `package` at /pkg/<name>.
  void offer(const std::string& version, const std::string& package, const std::string& signature,
             HttpsPeer::Framing framing = HttpsPeer::Framing::Length, const std::string& name = "halvane_2.6.0_amd64.deb") {
    // The package is put in place before the manifest that points to it. The last part of its URL
    // also becomes the name of the downloaded file, which the install test checks.
    peer.set("/pkg/" + name, {200, package, framing});
    json m = {{"version", version},
              {"notes", "Fixes"},
              {"pub_date", "2025-01-31T12:00:00Z"},
              {"platforms", {{"linux-x86_64-deb", {{"url", peer.url("/pkg/" + name)}, {"signature", signature}}}}}};
    peer.set("/updates/latest.json", {200, m.dump()});
  }
};

}  // namespace

// Numeric parts may not have leading zeros, while build metadata such as +001 may. The last two
// cases sit on the edge of a 64-bit unsigned number: 18446744073709551615 fits and one more is
// refused instead of wrapping.
TEST(SemanticVersion, ParsingIsStrict) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"2.5.11", true},        {"0.0.0", true},          {"1.0.0-alpha.1", true},   {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true}, {"1.0.0+001", true},     {"1.0.0-rc.1+build.5", true},
      {"v1.0.0", false},       {"1.0", false},           {"1.0.0.0", false},        {"01.0.0", false},
      {"1.00.0", false},       {"1.0.0-", false},        {"1.0.0-01", false},       {"1.0.0-a..b", false},
      {"1.0.0+", false},       {"1.0.0-a_b", false},     {" 1.0.0", false},         {"", false},
      {"18446744073709551615.0.0", true},                {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) {
    auto v = app::parse_semantic_version(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      // Turning a parsed version back into text must give the input exactly, pre-release and build
      // parts included.
      EXPECT_EQ(v->text(), c.text);
    }
  }
}

// Pairs such as beta.2 before beta.11 and 1.9.0 before 1.10.0 would come out reversed if numbers
// were compared as text.
TEST(SemanticVersion, PrecedenceOrdersPreReleasesBeforeTheirRelease) {
  const std::vector<std::string> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",            "1.9.0",      "1.10.0",       "2.5.11-rc.1",
      "2.5.11",      "2.5.12",        "2.6.0-beta.1",     "2.6.0",      "10.0.0"};
  // Compares all 17 × 17 = 289 pairs, in both directions and with themselves. Since the list is
  // ascending, comparing the two indexes gives the expected ordering.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = *app::parse_semantic_version(ascending[i]);
      auto b = *app::parse_semantic_version(ascending[j]);
      EXPECT_EQ(app::compare_precedence(a, b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata takes no part in precedence, so a rebuild of the same version does not count as
  // newer.
  EXPECT_EQ(app::compare_precedence(*app::parse_semantic_version("2.5.11+ci.7"), *app::parse_semantic_version("2.5.11")),
            std::strong_ordering::equal);
}

// The whole text must match, so a trailing space is an error. Days depend on month and year: 29
// February passes in 2024 and fails in 2025. A second of 60 passes at 23:59 UTC but not at 12:30.
TEST(UpdateManifest, Rfc3339DateTimes) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"2025-01-31T12:00:00Z", true},       {"2025-01-31t12:00:00z", true},      {"2024-02-29T00:00:00+09:00", true},
      {"2025-01-31T12:00:00.123456Z", true}, {"2016-12-31T23:59:60Z", true},     {"2025-01-31T12:00:00-23:59", true},
      {"2025-02-29T00:00:00Z", false},      {"2025-13-01T00:00:00Z", false},     {"2025-01-32T00:00:00Z", false},
      {"2025-01-31T24:00:00Z", false},      {"2025-01-31T12:60:00Z", false},     {"2025-01-31T12:30:60Z", false},
      {"2025-01-31 12:00:00Z", false},      {"2025-01-31T12:00:00", false},      {"2025-01-31T12:00:00.Z", false},
      {"2025-01-31T12:00:00+0900", false},  {"2025-01-31T12:00:00+24:00", false}, {"2025-01-31", false},
      {"yesterday", false},                 {"2025-01-31T12:00:00Z ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::is_rfc3339_date_time(c.text), c.ok) << c.text;
}

// The version is judged before the rest: a manifest offering 2.5.10 with no URL at all means "no
// update", while the same gap in 2.6.0 is an error.
TEST(UpdateManifest, ReadingAndPlatformChoice) {
  app::UpdaterSettings s;
  s.current_version = "2.5.11";
  s.platform_keys = {"linux-x86_64-deb", "linux-x86_64"};
  // The signature is derived from the URL, so a case shows that both values came from the same
  // platform entry.
  auto entry = [](const std::string& url) { return json{{"url", url}, {"signature", "sig-" + url}}; };
  struct Case {
    json manifest;
    std::string error_has;           // empty: no error
    std::optional<std::string> url;  // nothing: no update
    std::string signature;
  } cases[] = {
      {{{"version", "2.6.0"}, {"platforms", {{"linux-x86_64-deb", entry("a")}, {"linux-x86_64", entry("b")}}}}, "", "a", "sig-a"},
      {{{"version", "2.6.0"}, {"platforms", {{"linux-x86_64", entry("b")}, {"windows-x86_64", entry("w")}}}}, "", "b", "sig-b"},
      {{{"version", "2.6.0"}, {"url", "top"}, {"signature", "s"}, {"extra", 1}}, "", "top", "s"},
      {{{"version", "2.5.12-rc.1"}, {"url", "pre"}, {"signature", "s"}}, "", "pre", "s"},
      {{{"version", "2.5.11"}, {"platforms", json::object()}}, "", std::nullopt, ""},
      {{{"version", "2.5.10"}}, "", std::nullopt, ""},
      {{{"version", "2.5.11-rc.2"}}, "", std::nullopt, ""},
      {{{"version", "2.5.11+build.3"}, {"url", "u"}, {"signature", "s"}}, "", std::nullopt, ""},
      {{{"version", "2.6.0"}, {"platforms", {{"windows-x86_64-nsis", entry("w")}}}},
       "the manifest has no entry for this platform (linux-x86_64-deb, linux-x86_64)", std::nullopt, ""},
      {{{"version", "2.6.0"}, {"platforms", {{"linux-x86_64", {{"url", "u"}}}}}}, "has no `signature`", std::nullopt, ""},
      {{{"version", "2.6.0"}, {"signature", "s"}}, "has no `url`", std::nullopt, ""},
      {{{"version", "2.6.0"}, {"pub_date", "2025-02-30T00:00:00Z"}, {"url", "u"}, {"signature", "s"}},
       "is not an RFC 3339 date-time", std::nullopt, ""},
      {{{"version", "2.6.0"}, {"pub_date", 20250131}, {"url", "u"}, {"signature", "s"}}, "`pub_date` is not text",
       std::nullopt, ""},
      {{{"version", "2.6.0"}, {"notes", 5}, {"url", "u"}, {"signature", "s"}}, "`notes` is not text", std::nullopt, ""},
      {{{"version", "v2.6.0"}, {"url", "u"}, {"signature", "s"}}, "is not a semantic version", std::nullopt, ""},
      {{{"notes", "x"}}, "no `version`", std::nullopt, ""},
      {json::array(), "not a JSON object", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = app::parse_release_manifest(c.manifest.dump(), s);
    if (!c.error_has.empty()) {
      ASSERT_FALSE(r.ok()) << c.manifest;
      EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.manifest << ": " << r.error();
    // The result has two levels: an error, or success holding either a release or nothing. Here
    // just the presence of a release is compared.
    ASSERT_EQ(r->has_value(), c.url.has_value()) << c.manifest;
    if (c.url) {
      EXPECT_EQ((*r)->url, *c.url);
      EXPECT_EQ((*r)->signature, c.signature);
      // The manifest text is kept exactly as received, not written out again.
      EXPECT_EQ((*r)->raw_manifest, c.manifest.dump());
    }
  }
  // The second text is well-formed, but 1e999 does not fit a double. The JSON library reports that
  // differently from a syntax error, and both have to end in the same message.
  for (std::string text : {"{\"version\":", "{\"version\":\"1.0.0\",\"size\":1e999}"}) {
    auto bad = app::parse_release_manifest(text, s);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_NE(bad.error().find("not valid JSON"), std::string::npos) << text;
  }
}

TEST(Minisign, SignaturesFromTheMinisignTool) {
  halvane::testing::TempHome home;
  SigningKey good(home.path() / "good");
  SigningKey other(home.path() / "other");
  auto key = app::decode_minisign_public_key(good.public_key());
  ASSERT_TRUE(key.ok()) << key.error();
  // The key id is the one minisign names in the public key's comment (minisign writes
  // it without leading zeros; ours is always sixteen digits).
  std::string id_text = app::minisign_key_id_text(key->key_id);
  ASSERT_EQ(id_text.size(), 16u);
  // Removes leading zeros but leaves at least one digit: for sixteen zeros the search finds
  // nothing and the limit of size() - 1 = 15 keeps the last one.
  id_text.erase(0, std::min(id_text.find_first_not_of('0'), id_text.size() - 1));
  EXPECT_NE(read_file(good.pub).find("minisign public key " + id_text + "\n"), std::string::npos) << read_file(good.pub);

  const std::string data = random_bytes(100'000, 1);
  const std::string prehashed = good.sign(data);
  const std::string legacy = good.sign(data, true);
  // The trusted comment altered after signing: the signature over the data still holds.
  std::string altered = *app::decode_base64(prehashed);
  // The replaced text is 24 characters long and only the "l" becomes a "1", so the layout of the
  // signature file is unchanged. The earlier "untrusted comment" line does not match because
  // "release" does not follow it.
  altered.replace(altered.find("trusted comment: release"), 24, "trusted comment: re1ease");

  // Each failing case has its own message, which shows which stage refused it: decoding the
  // Base64, reading the text, comparing key ids, checking the data or checking the comment.
  struct Case {
    std::string name, signature, data, error_has;
  } cases[] = {
      {"prehashed", prehashed, data, ""},
      {"legacy", legacy, data, ""},
      {"other bytes", prehashed, data + "x", "the signature does not match the package"},
      {"legacy, other bytes", legacy, "x" + data, "the signature does not match the package"},
      {"another key", other.sign(data), data, "the signature was made with key"},
      {"altered trusted comment", base64(altered), data, "the trusted comment's signature does not verify"},
      {"not Base64", "@@@@", data, "not Base64"},
      {"the bare signature file", read_file(home.path() / "good" / "signed-1.minisig"), data, "not Base64"},
      {"not a signature", base64("hello\n"), data, "not a minisign signature text"},
  };
  for (const auto& c : cases) {
    auto r = app::verify_minisign_signature(*key, c.signature, std::span(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size()));
    if (c.error_has.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().find(c.error_has), std::string::npos) << c.name << ": " << r.error();
    }
  }

  // The rejected forms are no text at all, a file with just its comment line, a file with just its
  // key line, and a public-key file that was not Base64-encoded.
  for (const std::string& bad : {std::string(""), base64("untrusted comment: x\n"),
                                  base64(read_file(good.pub).substr(read_file(good.pub).find('\n') + 1)),
                                  read_file(good.pub)}) {
    EXPECT_FALSE(app::decode_minisign_public_key(bad).ok()) << bad;
  }
  // 152 characters are 38 groups of four, which corresponds to a key file of 112 to 114 bytes.
  EXPECT_EQ(good.public_key().size(), 152u);
}

// The path has to match exactly, so an extra directory, a query or a fragment is refused even on
// an HTTPS URL.
TEST(UpdaterSettings, PreparationChecksEndpointAndKey) {
  halvane::testing::TempHome home;
  SigningKey good(home.path() / "good");
  const std::string k = good.public_key();
  struct Case {
    std::string endpoint, key;
    bool ok;
    std::string error_has;
  } cases[] = {
      {"https://updates.example.test/updates/latest.json", k, true, ""},
      {"https://127.0.0.1:8443/updates/latest.json", k, true, ""},
      {"http://updates.example.test/updates/latest.json", k, false, "is not an HTTPS URL"},
      {"https://updates.example.test/latest.json", k, false, "must have the path /updates/latest.json"},
      {"https://updates.example.test/updates/latest.json?target=x", k, false, "must have the path"},
      {"https://updates.example.test/updates/latest.json#x", k, false, "must have the path"},
      {"https://updates.example.test/{{target}}/updates/latest.json", k, false, ""},
      {"not a url", k, false, ""},
      {"https://updates.example.test/updates/latest.json", "", false, "no update signing key is configured"},
      {"https://updates.example.test/updates/latest.json", "AAAA", false, "the update public key cannot be used"},
  };
  for (const auto& c : cases) {
    app::UpdaterSettings s;
    s.endpoint = c.endpoint;
    s.public_key = c.key;
    auto r = app::check_updater_settings(s);
    EXPECT_EQ(r.ok(), c.ok) << c.endpoint;
    if (!r.ok()) {
      // A search for an empty text succeeds at position 0, so cases without an expected message
      // accept any error.
      EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
    }
  }
}

// The four variables are cleared first so that values from the shell running the tests cannot hide
// the defaults.
TEST(UpdaterSettings, EnvironmentOverridesTheDefaults) {
  ::unsetenv("HALVANE_UPDATE_ENDPOINT");
  ::unsetenv("HALVANE_UPDATE_PUBKEY");
  ::unsetenv("HALVANE_INSTALL_COMMAND");
  ::unsetenv("SSL_CERT_FILE");
  auto d = app::load_updater_settings();
  EXPECT_EQ(d.endpoint, app::kDefaultUpdateEndpoint);
  // No release key is built in: the check says so instead of trusting anything.
  EXPECT_EQ(app::check_updater_settings(d).error(), "no update signing key is configured");
  EXPECT_EQ(d.install_command, "pkexec apt-get install -y {file}");
  EXPECT_EQ(d.current_version, "2.5.11");
  EXPECT_EQ(d.check_timeout, std::chrono::seconds(20));
  EXPECT_EQ(d.ca_file, "");

  ::setenv("HALVANE_UPDATE_ENDPOINT", "https://127.0.0.1:1/updates/latest.json", 1);
  ::setenv("HALVANE_UPDATE_PUBKEY", "KEY", 1);
  ::setenv("HALVANE_INSTALL_COMMAND", "/bin/true {file}", 1);
  ::setenv("SSL_CERT_FILE", "/tmp/ca.pem", 1);
  // A second load in the same process has to see the new values, so the environment must be read
  // on each call and not kept from the first.
  auto e = app::load_updater_settings();
  EXPECT_EQ(e.endpoint, "https://127.0.0.1:1/updates/latest.json");
  EXPECT_EQ(e.public_key, "KEY");
  EXPECT_EQ(e.install_command, "/bin/true {file}");
  EXPECT_EQ(e.ca_file, "/tmp/ca.pem");
}

TEST_F(Updater, CheckAnswersTheSummaryAndRemembersTheRelease) {
  offer("2.6.0", "pkg", key.sign("pkg"));
  auto a = h->call("update_check");
  ASSERT_TRUE(a.ok) << a.text;
  // The answer is compared as text, which fixes the names and order of the fields as well as their
  // values.
  EXPECT_EQ(a.text, R"({"version":"2.6.0","currentVersion":"2.5.11","date":"2025-01-31T12:00:00Z","notes":"Fixes"})");
  ASSERT_TRUE(remembered());
  EXPECT_EQ(remembered()->version, "2.6.0");
  auto seen = peer.seen();
  // One request shows that a check fetches the manifest and leaves the package for the install.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/updates/latest.json");
  EXPECT_EQ(seen[0].accept, "application/json");

  // This manifest has its URL at the top level and no date or notes, which must be answered as
  // null. Its signature is a dummy: the check does not verify it, and the newer release replaces
  // the remembered one.
  peer.set("/updates/latest.json",
           {200, json{{"version", "2.7.0"}, {"url", peer.url("/pkg/x")}, {"signature", "s"}}.dump()});
  a = h->call("update_check");
  EXPECT_EQ(a.text, R"({"version":"2.7.0","currentVersion":"2.5.11","date":null,"notes":null})");
  EXPECT_EQ(remembered()->version, "2.7.0");
}

TEST_F(Updater, NoNewerReleaseEmptiesTheSlot) {
  struct Case {
    std::string name;
    HttpsPeer::Response manifest;
  } cases[] = {
      {"204", {204, ""}},
      {"equal version", {200, json{{"version", "2.5.11"}, {"url", "u"}, {"signature", "s"}}.dump()}},
      {"older version", {200, json{{"version", "2.5.9"}}.dump()}},
  };
  for (const auto& c : cases) {
    // Every round first remembers 2.6.0 again; otherwise the slot would already be empty after the
    // first case and the later ones would prove nothing.
    offer("2.6.0", "pkg", key.sign("pkg"));
    ASSERT_TRUE(h->call("update_check").ok);
    ASSERT_TRUE(remembered());
    peer.set("/updates/latest.json", c.manifest);
    auto a = h->call("update_check");
    EXPECT_TRUE(a.ok) << c.name << ": " << a.text;
    EXPECT_EQ(a.text, "null") << c.name;
    EXPECT_FALSE(remembered()) << c.name;
    // With the slot empty, the install has nothing to work from and asks for a check.
    auto i = h->call("update_install");
    EXPECT_EQ(i.message(), "Check for updates first.") << c.name;
  }
}

TEST_F(Updater, CheckFailuresLeaveTheSlotAsItWas) {
  offer("2.6.0", "pkg", key.sign("pkg"));
  ASSERT_TRUE(h->call("update_check").ok);
  // Kept to show that a failed check neither clears the slot nor puts a new object in it.
  auto before = remembered();
  struct Case {
    std::string name;
    HttpsPeer::Response manifest;
    // Optional change to the settings for one case; an empty function converts to false and is
    // skipped.
    std::function<void(app::UpdaterSettings&)> change;
    std::string error_has;
  } cases[] = {
      {"server error", {500, "oops"}, {}, "HTTP status 500"},
      {"not JSON", {200, "<html>"}, {}, "not valid JSON"},
      {"no entry for this platform",
       {200, json{{"version", "2.7.0"}, {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}}.dump()},
       {}, "no entry for this platform"},
      {"bad date", {200, json{{"version", "2.7.0"}, {"pub_date", "soon"}, {"url", "u"}, {"signature", "s"}}.dump()}, {},
       "RFC 3339"},
      {"too large", {200, std::string(2 << 20, ' ')}, {}, "larger than the limit"},
      {"time-out", {200, "", HttpsPeer::Framing::Silent},
       // Long enough for the TLS handshake on a loaded machine: the limit must end the
       // wait for the silent answer, not the handshake (which curl words differently).
       [](app::UpdaterSettings& s) { s.check_timeout = std::chrono::seconds(2); }, "timed out"},
      {"untrusted certificate", {200, "{}"}, [](app::UpdaterSettings& s) { s.ca_file = "/etc/ssl/certs/ca-certificates.crt"; },
       "certificate"},
      {"nothing listening", {200, "{}"},
       [](app::UpdaterSettings& s) { s.endpoint = "https://127.0.0.1:1/updates/latest.json"; }, "127.0.0.1"},
  };
  const auto base = settings;
  for (const auto& c : cases) {
    // Starts every case from the same settings, so a short time-out or another CA file does not
    // carry over to the next one.
    settings = base;
    if (c.change) c.change(settings);
    peer.set("/updates/latest.json", c.manifest);
    auto a = h->call("update_check");
    ASSERT_FALSE(a.ok) << c.name;
    EXPECT_TRUE(a.message().starts_with("Could not reach the update server: ")) << a.message();
    EXPECT_NE(a.message().find(c.error_has), std::string::npos) << c.name << ": " << a.message();
    EXPECT_EQ(remembered(), before) << c.name;
  }

  // Bad settings are reported with a different opening from network failures, so the user can tell
  // a misconfigured updater from an unreachable server.
  settings = base;
  settings.endpoint = "http://127.0.0.1:1/updates/latest.json";
  auto a = h->call("update_check");
  EXPECT_TRUE(a.message().starts_with("Update check is not available: ")) << a.message();
  settings = base;
  settings.public_key.clear();
  a = h->call("update_check");
  EXPECT_EQ(a.message(), "Update check is not available: no update signing key is configured");
  EXPECT_EQ(remembered(), before);
}

TEST_F(Updater, InstallDownloadsVerifiesAndStartsTheInstallerOnTheVerifiedFile) {
  auto sink = std::make_shared<RecordingSink>();
  log::reset_for_tests();
  log::install_sink(sink);
  const std::string package = random_bytes(300'000, 7);
  offer("2.6.0", package, key.sign(package));
  ASSERT_TRUE(h->call("update_check").ok);
  auto a = h->call("update_install");
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");  // the process end was only recorded here
  EXPECT_EQ(ends.load(), 1);

  auto ev = events();
  ASSERT_FALSE(ev.empty());
  // Starting from 0 and demanding growth rules out empty and repeated reports, and the last one
  // must reach the full package size.
  std::uint64_t last = 0;
  for (const auto& e : ev) {
    EXPECT_EQ(e.size(), 2u);
    EXPECT_GT(e["downloaded"].get<std::uint64_t>(), last);
    last = e["downloaded"].get<std::uint64_t>();
    EXPECT_EQ(e["total"], package.size());
  }
  EXPECT_EQ(last, package.size());
  EXPECT_EQ(peer.seen().back().accept, "application/octet-stream");

  // The installer is a separate process that the command does not wait for, so the test polls for
  // the file the script renames last.
  ASSERT_TRUE(eventually([&] { return fs::exists(record_dir / "args"); }));
  std::string args = read_file(record_dir / "args");
  ASSERT_EQ(args.substr(0, 10), "--passive\n");
  // The recorded text is "--passive", a newline, the path and a newline. Skipping 10 characters
  // and taking size() - 11 leaves the bare path.
  fs::path file = args.substr(10, args.size() - 11);
  EXPECT_EQ(file.filename(), "halvane_2.6.0_amd64.deb");
  // The download sits in a directory of its own below a per-user one, hence the two steps up. The
  // name of the inner directory is left unchecked.
  EXPECT_EQ(file.parent_path().parent_path(), home.path() / "run" / ("halvane-" + std::to_string(::getuid())));
  EXPECT_EQ(read_file(record_dir / "package"), package);
  // The file must still exist after the command has answered, because the installer may not have
  // finished reading it.
  EXPECT_EQ(read_file(file), package);
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  // The directory must be open to its owner alone, so that other users cannot swap the file
  // between verification and installation. The file itself may carry no group or other
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  bool logged = false;
  for (const auto& l : sink->lines)
    logged |= l.ends_with(" INFO tidewell_lib::commands::update_cmd] Installing update 2.6.0 (from 2.5.11)");
  EXPECT_TRUE(logged);
  log::reset_for_tests();
}

// Without a Content-Length the total is unknown and must be reported as null. The package is
// signed in the legacy form here, so a whole install also covers that kind of signature.
TEST_F(Updater, ChunkedDownloadReportsNoTotal) {
  const std::string package = random_bytes(1 << 20, 3);
  offer("2.6.0", package, key.sign(package, true), HttpsPeer::Framing::Chunked);
  ASSERT_TRUE(h->call("update_check").ok);
  auto a = h->call("update_install");
  EXPECT_TRUE(a.ok) << a.text;
  auto ev = events();
  ASSERT_GT(ev.size(), 1u);
  std::uint64_t last = 0;
  for (const auto& e : ev) {
    EXPECT_TRUE(e["total"].is_null());
    EXPECT_GT(e["downloaded"].get<std::uint64_t>(), last);
    last = e["downloaded"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, package.size());
  ASSERT_TRUE(eventually([&] { return fs::exists(record_dir / "args"); }));
  EXPECT_EQ(read_file(record_dir / "package"), package);
}

// Every failure must keep the release remembered, so that the install can be tried again without a
// new check.
TEST_F(Updater, DownloadFailuresInstallNothingAndKeepTheRelease) {
  SigningKey wrong(home.path() / "wrong");
  const std::string package = random_bytes(50'000, 9);
  struct Case {
    std::string name, signature;
    HttpsPeer::Framing framing;
    int status;
    std::string error_has;
  } cases[] = {
      {"another key", wrong.sign(package), HttpsPeer::Framing::Length, 200, "the signature was made with key"},
      {"other bytes", key.sign(package + "!"), HttpsPeer::Framing::Length, 200, "does not match the package"},
      {"no signature", "", HttpsPeer::Framing::Length, 200, "not a minisign signature text"},
      {"not found", key.sign(package), HttpsPeer::Framing::Length, 404, "HTTP status 404"},
      {"body cut short", key.sign(package), HttpsPeer::Framing::Truncated, 200, ""},
  };
  for (const auto& c : cases) {
    offer("2.6.0", package, c.signature, c.framing);
    // offer() publishes the package with status 200; this second call replaces it with the status
    // of the case.
    peer.set("/pkg/halvane_2.6.0_amd64.deb", {c.status, package, c.framing});
    // The check passes even with a wrong signature, since the signature is verified once the
    // package has been downloaded.
    ASSERT_TRUE(h->call("update_check").ok) << c.name;
    auto before = remembered();
    auto a = h->call("update_install");
    ASSERT_FALSE(a.ok) << c.name;
    EXPECT_TRUE(a.message().starts_with("Download failed or its signature did not verify: ")) << a.message();
    EXPECT_NE(a.message().find(c.error_has), std::string::npos) << c.name << ": " << a.message();
    EXPECT_EQ(remembered(), before) << c.name;
  }

  // Over the size cap, with and without a Content-Length that announces it.
  settings.max_package_bytes = 10'000;
  // With a length the excess can be seen from the headers; with chunks it shows up only while
  // counting received bytes. The 50,000-byte package breaks the 10,000-byte limit either way.
  for (auto framing : {HttpsPeer::Framing::Length, HttpsPeer::Framing::Chunked}) {
    offer("2.6.0", package, key.sign(package), framing);
    ASSERT_TRUE(h->call("update_check").ok);
    auto a = h->call("update_install");
    EXPECT_NE(a.message().find("larger than the limit of 10000 bytes"), std::string::npos) << a.message();
  }

  // A package URL that leaves HTTPS.
  settings.max_package_bytes = 1 << 20;
  peer.set("/updates/latest.json",
           {200, json{{"version", "2.6.0"}, {"url", "http://127.0.0.1:1/pkg"}, {"signature", key.sign(package)}}.dump()});
  // The check accepts the manifest with a plain HTTP package URL; the refusal comes when the
  // install is about to download.
  ASSERT_TRUE(h->call("update_check").ok);
  auto a = h->call("update_install");
  EXPECT_TRUE(a.message().starts_with("Download failed or its signature did not verify: ")) << a.message();

  // Checked once after all the cases, so none of them may have started the installer or asked the
  // process to end.
  EXPECT_EQ(ends.load(), 0);
  EXPECT_FALSE(fs::exists(record_dir / "args"));
}

// The package downloads and verifies here, and the failure comes at the last step. The process
// must not be ended then, since no installer has taken over. A command of blanks contains no
// program and gets its own message.
TEST_F(Updater, InstallerThatCannotStart) {
  const std::string package = "pkg-bytes";
  offer("2.6.0", package, key.sign(package));
  struct Case {
    std::string command, message;
  } cases[] = {
      {home.path().string() + "/no-such-installer {file}",
       "The installer could not start: cannot run " + home.path().string() + "/no-such-installer: No such file or directory"},
      {"   ", "The installer could not start: no install command is configured"},
  };
  for (const auto& c : cases) {
    settings.install_command = c.command;
    ASSERT_TRUE(h->call("update_check").ok);
    auto a = h->call("update_install");
    EXPECT_EQ(a.message(), c.message);
    EXPECT_TRUE(remembered());
  }
  EXPECT_EQ(ends.load(), 0);
}

TEST_F(Updater, AnInstallInFlightRefusesASecondOneButNotALaterOne) {
  const std::string package = random_bytes(200'000, 5);
  offer("2.6.0", package, key.sign(package), HttpsPeer::Framing::Gated);
  ASSERT_TRUE(h->call("update_check").ok);
  auto before = remembered();
  // start() returns without waiting for the answer, so the first install stays in flight while the
  // test makes the second call.
  auto first = h->start("update_install");
  // The first progress event shows that the first install is in its download. Without this wait
  // the second call could arrive first and be the one accepted.
  ASSERT_TRUE(eventually([&] { return !events().empty(); }));
  auto second = h->call("update_install");
  EXPECT_EQ(second.message(), "An update is already being installed.");
  EXPECT_EQ(remembered(), before);
  // The server still holds back half the package, so the first install cannot have finished before
  // the gate opens.
  EXPECT_FALSE(first.answered());
  peer.open_gate();
  auto a = first.wait();
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(ends.load(), 1);

  // One after another: the same remembered release is downloaded again.
  a = h->call("update_install");
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(ends.load(), 2);
  // Two downloads belong to the first and the last install; the refused call made no request.
  EXPECT_EQ(peer.count("/pkg/halvane_2.6.0_amd64.deb"), 2);
  EXPECT_EQ(remembered(), before);
}

// The signature covers the zip file as downloaded, not the installer in it, so verification has to
// come before unpacking.
TEST_F(Updater, ZipPackageInstallsTheInstallerInside) {
  const std::string installer = random_bytes(120'000, 11);
  write_file(home.path() / "inner.deb", installer);
  fs::path zip = home.path() / "package.zip";
  // The archive begins with an entry for the directory itself, so picking the first entry blindly
  // would not find the installer.
  run_ok({"/usr/bin/python3", "-c",
          "import sys, zipfile\n"
          "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
          "    z.writestr('bundle/', '')\n"
          "    z.write(sys.argv[2], 'bundle/Halvane_2.6.0_amd64.deb')\n",
          zip.string(), (home.path() / "inner.deb").string()});
  const std::string package = read_file(zip);
  offer("2.6.0", package, key.sign(package), HttpsPeer::Framing::Length, "halvane.deb.zip");
  ASSERT_TRUE(h->call("update_check").ok);
  auto a = h->call("update_install");
  EXPECT_TRUE(a.ok) << a.text;
  ASSERT_TRUE(eventually([&] { return fs::exists(record_dir / "args"); }));
  std::string args = read_file(record_dir / "args");
  // The installer must be started on the file from the archive, under its own name and not that of
  // the zip.
  EXPECT_TRUE(args.ends_with("/Halvane_2.6.0_amd64.deb\n")) << args;
  // The script's copy must equal the unpacked installer, which shows that the archive itself was
  // not handed over.
  EXPECT_EQ(read_file(record_dir / "package"), installer);
}
