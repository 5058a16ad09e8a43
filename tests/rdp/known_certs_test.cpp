// Server-certificate trust: fingerprints, the known-certificates file and the decision
// taken before credentials are sent, with its approval requests and pending offers.
#include "rdp/known_certs.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "support/log_capture.h"
#include "support/scoped_home.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvane::rdp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A self-signed P-256 certificate made with the openssl command; its fingerprint was
// taken with `openssl x509 -outform DER | sha256sum`, the display form with
// `openssl x509 -noout -fingerprint -sha256`.
constexpr char kPem[] = R"(-----BEGIN CERTIFICATE-----
MIIBnDCCAUOgAwIBAgIUayYgMKj73d0fu6DQbKRax3ESdsgwCgYIKoZIzj0EAwIw
IzEhMB8GA1UEAwwYcmRwLXRlc3QuaGFsdmFuZS5pbnZhbGlkMCAXDTI2MTIxNzAz
MDEzMloYDzIxMjYxMTIzMDMwMTMyWjAjMSEwHwYDVQQDDBhyZHAtdGVzdC5oYWx2
YW5lLmludmFsaWQwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQnqmGCrtdp9712
M3Kkclma9mPlFooqqkq43vq7H6ABC577NhFteVmnHNcMjVEHeaReEacTcYX1O0WT
5k996goko1MwUTAdBgNVHQ4EFgQUg/SmDsYPYN1HOim0IQ+RHRqb0aQwHwYDVR0j
BBgwFoAUg/SmDsYPYN1HOim0IQ+RHRqb0aQwDwYDVR0TAQH/BAUwAwEB/zAKBggq
hkjOPQQDAgNHADBEAiBaMYqAH8r1vd2F8hfXVuhpymDk7ojqHLA/BJDYztzkWQIg
LjKrS/dzFl1Q8HU7D5yBv7urRbbbLdWQgcPCpwFa2Qc=
-----END CERTIFICATE-----
)";
constexpr char kFpA[] = "a39927f5a02b54cf3afa40c6aad1fef50e5ea2c0d3fbf5cf9f7cf33fd8bc4b08";
// The same bytes as kFpA in the form shown to people: a39927 becomes SHA256:A3:99:27. The file
// stores the plain form, while error texts and trust answers use this one.
constexpr char kShownA[] =
    "SHA256:A3:99:27:F5:A0:2B:54:CF:3A:FA:40:C6:AA:D1:FE:F5:0E:5E:A2:C0:D3:FB:F5:CF:9F:7C:F3:3F:D8:BC:4B:08";
// Stand for other certificates. The decision takes the fingerprint as text, so 64 equal hex digits
// do and no second certificate is needed.
const std::string kFpB(64, 'b');
const std::string kFpC(64, 'c');

// Lets a before-and-after comparison also prove that no file was created: both sides then read as
// this text.
constexpr char kMissing[] = "<missing>";

std::string read_text(const fs::path& p) {
  // Checked first because opening a folder for reading can succeed on Linux, and it would then
  // look like an empty file.
  if (fs::is_directory(p)) return "<folder>";
  std::ifstream in(p, std::ios::binary);
  if (!in) return kMissing;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// One private world: a temporary folder holding the file, a clock the test moves, and
// the tables on them. Never the real profile.
struct Bench {
  fs::path root;
  fs::path file;
  TimePoint now = TimePoint{} + 24h;
  // Both lambdas go through this at the time of the call, so they pick up the path set in the
  // constructor body and each change a test makes to now.
  KnownCertificates certs{[this] { return file; }, [this] { return now; }};

  Bench() {
    std::string pattern = (fs::temp_directory_path() / "halvane-certs-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the folder's
    // real name is read back from it. Without a folder no case can run, hence the abort.
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    file = root / ".tidewell" / "rdp_known_certs.json";
  }
  ~Bench() {
    // With an error code passed in, neither call throws out of the destructor, and a failed
    // cleanup does not hide the result of the test.
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  // The lambdas in certs point at this object, so a copy would go on reading the file and clock of
  // the original.
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  std::string contents() const { return read_text(file); }
  // This and aside() repeat the names that save_known_certs uses beside the file. They have to
  // change together with it, or checks that no temporary file is left would pass without looking
  // at the right place.
  fs::path temp() const { return root / ".tidewell" / "rdp_known_certs.json.tmp"; }
  fs::path aside() const { return root / ".tidewell" / "rdp_known_certs.json.corrupt"; }
  // Writes through the real save, so the seeded file has the form and permissions that later calls
  // expect. A failed ASSERT leaves only this function, not the test.
  void seed(const std::map<std::string, std::string>& m) { ASSERT_TRUE(save_known_certs(file, m).ok()); }
};

// Records every log line of the test; the logger allows one sink per process, so it is
// reset around each test.
class KnownCerts : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    ASSERT_TRUE(log::install_sink(lines));
  }
  void TearDown() override { log::reset_for_tests(); }

  // Compares the end of each line, so whatever the logger puts before the level is ignored, while
  // level, log name and the full message have to match up to the last character.
  bool logged(std::string_view level, std::string_view message) {
    const auto tail = fmt::format(" {} {}] {}", level, legacy::kRdpSessionLog, message);
    for (const auto& l : lines->all())
      if (l.ends_with(tail)) return true;
    return false;
  }

  std::shared_ptr<halvane::testing::LogLines> lines = std::make_shared<halvane::testing::LogLines>();
  Bench b;
};

// The host comes in as finished JSON with its quotes, because the message repeats it as the caller
// typed it, blanks included. The previous list is empty since this stop concerns hosts with no
// entry. Doubled braces are how fmt writes a single one.
std::string approval_stop(std::string_view host_json, std::uint16_t port, std::string_view offered) {
  return fmt::format(
      "RDP_CERT_APPROVAL_REQUIRED: no credentials sent. {{\"host\":{},\"port\":{},\"offered\":\"{}\",\"previous\":[]}}",
      host_json, port, offered);
}

// ---- fingerprints and their forms ----

TEST(CertificateFingerprint, IsSha256OfTheDerEncodingInLowerCaseHex) {
  auto from_pem = certificate_sha256_hex_pem(kPem);
  ASSERT_TRUE(from_pem.ok()) << from_pem.error();
  EXPECT_EQ(*from_pem, kFpA);

  // A length of -1 makes OpenSSL measure the text up to its final zero. The two owners free the
  // BIO and the certificate even when an ASSERT leaves the test early.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(kPem, -1), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  ASSERT_TRUE(cert);
  // The same certificate by the other entry point: text and parsed object have to give one
  // fingerprint, or an entry saved through one would look changed through the other.
  auto from_cert = certificate_sha256_hex(cert.get());
  ASSERT_TRUE(from_cert.ok()) << from_cert.error();
  EXPECT_EQ(*from_cert, kFpA);
  EXPECT_EQ(display_fingerprint(*from_cert), kShownA);
}

TEST(CertificateFingerprint, TextWithoutACertificateFailsWithTheEncodingText) {
  std::string pem = kPem;
  // Half the text still has the opening line but lacks the closing one.
  std::string truncated = pem.substr(0, pem.size() / 2);
  std::string damaged = pem;
  // The opening line with its line break takes 28 characters, so position 100 falls in the second
  // line of the base64 body, where '!' is not a legal character.
  damaged[100] = '!';
  for (const std::string& text : {std::string(), std::string("not a certificate"), truncated, damaged}) {
    auto r = certificate_sha256_hex_pem(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().starts_with("Certificate encoding failed: ")) << r.error();
    // Being longer than the prefix shows that a reason follows it.
    EXPECT_GT(r.error().size(), std::strlen("Certificate encoding failed: ")) << "the reason is missing";
  }
  // A null certificate has to come back as an error of the same form, not be passed on and
  // dereferenced.
  auto none = certificate_sha256_hex(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().starts_with("Certificate encoding failed: ")) << none.error();
}

// Pairs are counted from the left and an odd last digit stands alone, so 0a1 gives 0A:1. Empty
// input leaves just the prefix.
TEST(CertificateFingerprint, DisplayFormGroupsUpperCasedPairs) {
  struct Case {
    std::string_view hex, shown;
  } cases[] = {
      {"", "SHA256:"},
      {"a", "SHA256:A"},
      {"0a1", "SHA256:0A:1"},
      {"abcdef09", "SHA256:AB:CD:EF:09"},
      {kFpA, kShownA},
  };
  for (const auto& c : cases) EXPECT_EQ(display_fingerprint(c.hex), c.shown) << c.hex;
}

// Trimming covers the no-break space as well as tabs and line ends, but a blank inside the name
// stays. Letters outside ASCII keep their case: the capital A with two dots survives while BC
// beside it becomes bc. The port is added even when it is 0 or the host is empty.
TEST(KnownCertKey, TrimsWhiteSpaceAndLowerCasesAsciiOnly) {
  struct Case {
    std::string_view host;
    std::uint16_t port;
    std::string_view key;
  } cases[] = {
      {" Srv01 ", 3389, "srv01:3389"},
      {"\u00a0HOST.Example\t\n", 3390, "host.example:3390"},
      {"\u00c4BC", 0, "\u00c4bc:0"},
      {"a B", 65535, "a b:65535"},
      {"", 1, ":1"},
  };
  for (const auto& c : cases) EXPECT_EQ(known_cert_key(c.host, c.port), c.key) << c.host;
}

TEST(KnownCertsPath, LivesInTheDataFolderOfTheProfile) {
  // Has to exist before the path is asked for, so that the answer falls in the temporary home.
  halvane::testing::ScopedHome home;
  EXPECT_EQ(known_certs_path(), home.home / ".tidewell" / "rdp_known_certs.json");
}

TEST(CertificateErrorMessage, EscapesTheHostAndDropsAnObjectThatIsNotUtf8) {
  auto changed = certificate_error_message("RDP_CERT_CHANGED", "a\"b\\c", 1, kFpA, kFpB);
  const std::string prefix = "RDP_CERT_CHANGED: no credentials sent. ";
  ASSERT_TRUE(changed.starts_with(prefix)) << changed;
  // Parsing the object and comparing its members proves that quote and backslash come back
  // unharmed, whatever order or spacing the writer uses.
  auto payload = nlohmann::json::parse(changed.substr(prefix.size()));
  EXPECT_EQ(payload["host"], "a\"b\\c");
  EXPECT_EQ(payload["port"], 1);
  EXPECT_EQ(payload["offered"], kShownA);
  // The earlier fingerprint goes in as plain hex and comes out in display form, as a list of one.
  EXPECT_EQ(payload["previous"], nlohmann::json::array({display_fingerprint(kFpB)}));

  // The byte ff never occurs in UTF-8, so the host cannot be written as JSON. The message then
  // ends after the prefix, with its trailing blank, and the error code still reaches the caller.
  EXPECT_EQ(certificate_error_message("RDP_CERT_CHANGED", "bad\xff", 1, kFpA, kFpB), prefix);
}

// ---- the file ----

TEST_F(KnownCerts, FileIsIndentedSortedAndPrivate) {
  // Under this mask a plain create would give 0755 and 0644, so the 0700 and 0600 expected below
  // can only come from the save itself. The old mask returns before the first ASSERT, which could
  // otherwise leave the test with it changed.
  const mode_t old_mask = ::umask(022);
  auto saved = save_known_certs(b.file, {{"b:2", kFpB}, {"Z:3", kFpC}, {"a:1", kFpA}});
  ::umask(old_mask);
  ASSERT_TRUE(saved.ok()) << saved.error();

  // Keys are in byte order, where capital Z comes before small a. There is no line break after the
  // closing brace.
  EXPECT_EQ(b.contents(), fmt::format("{{\n  \"Z:3\": \"{}\",\n  \"a:1\": \"{}\",\n  \"b:2\": \"{}\"\n}}", kFpC,
                                      kFpA, kFpB));
  EXPECT_EQ(load_known_certs(b.file), (std::map<std::string, std::string>{{"b:2", kFpB}, {"Z:3", kFpC}, {"a:1", kFpA}}));

  struct stat st {};
  ASSERT_EQ(::stat(b.file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder made for the file";
  ASSERT_EQ(::stat(b.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(b.temp()));

  // A temporary file that an earlier save could not rename is simply reused.
  write_text(b.temp(), "left by a rename that failed, longer than what comes next ......................");
  // The leftover is longer than the two characters written now, so any text not cut off would show
  // up behind them.
  ASSERT_TRUE(save_known_certs(b.file, {}).ok());
  EXPECT_EQ(b.contents(), "{}");
  EXPECT_FALSE(fs::exists(b.temp()));
}

// One bad member spoils the whole file: with a:1 good and b:2 a number, nothing is read, not even
// a:1. White space around the object is accepted, other text after it is not. Reading changes
// nothing on disk; the move happens in the save.
TEST_F(KnownCerts, MalformedFileReadsAsEmptyAndIsMovedAsideByTheNextSave) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: no file
    std::map<std::string, std::string> read;
    bool moved;
  } cases[] = {
      {"missing", std::nullopt, {}, false},
      {"empty object", "{}", {}, false},
      {"white space around", " {\"a:1\": \"x\"}\n\t", {{"a:1", "x"}}, false},
      {"empty file", "", {}, true},
      {"array", "[\"a:1\"]", {}, true},
      {"string", "\"a:1\"", {}, true},
      {"garbage", "not json at all", {}, true},
      {"number member", "{\"a:1\": \"x\", \"b:2\": 5}", {}, true},
      {"object member", "{\"a:1\": {}}", {}, true},
      {"trailing text", "{\"a:1\": \"x\"} {}", {}, true},
      {"cut short", "{\"a:1\": \"x\"", {}, true},
      {"not UTF-8", "{\"a:1\": \"\xff\"}", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench w;
    // Tells the two outcomes apart: a malformed file replaces this older copy, and a readable or
    // missing file leaves it as it was.
    write_text(w.aside(), "an older one");
    if (c.text) write_text(w.file, *c.text);
    EXPECT_EQ(load_known_certs(w.file), c.read);

    ASSERT_TRUE(save_known_certs(w.file, {{"new:1", kFpA}}).ok());
    EXPECT_EQ(load_known_certs(w.file), (std::map<std::string, std::string>{{"new:1", kFpA}}));
    EXPECT_EQ(read_text(w.aside()), c.moved ? *c.text : "an older one");
    // The log lines of earlier cases are still there, but each case has its own folder in the
    // paths, so an earlier warning cannot match.
    EXPECT_EQ(logged("WARN", fmt::format("[rdp] {} could not be read as known certificates; moved it to {} before "
                                         "saving",
                                         w.file.string(), w.aside().string())),
              c.moved);
  }
}

// ---- the connect decision ----

TEST_F(KnownCerts, FirstConnectionRemembersTheLowerCaseFingerprintAndProceeds) {
  // The blanks and the capital are there to separate two uses of the host: the entry and the first
  // log line use the trimmed lower-case key, and the session's line repeats the host as typed,
  // which puts two blanks after "to".
  auto r = b.certs.decide("s1", " Srv01 ", 3389, kFpA);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(load_known_certs(b.file), (std::map<std::string, std::string>{{"srv01:3389", kFpA}}));
  EXPECT_TRUE(logged("INFO", fmt::format("[rdp] remembered the certificate of srv01:3389 on first connection: {}",
                                         kShownA)));
  EXPECT_TRUE(logged("INFO", fmt::format("[rdp] s1 first connection to  Srv01 :3389, certificate {}", kShownA)));

  const auto before = b.contents();
  EXPECT_TRUE(b.certs.decide("s2", "srv01", 3389, kFpA).ok()) << "the same certificate again";
  // A match has to leave the file as it is, since a write would be one more chance to fail.
  EXPECT_EQ(b.contents(), before);
}

// The request is recorded at one moment and judged at a later one: 299.9 s still stops the
// connection, exactly 300 s no longer does, and a negative age counts as fresh. The connection is
// made by s1 in each case, so a request from S1 does not touch it.
TEST_F(KnownCerts, ApprovalRequestStopsNewHostsOfTheSessionFor300Seconds) {
  struct Case {
    const char* what;
    const char* asking;
    std::chrono::milliseconds after;
    bool stops;
  } cases[] = {
      {"at once", "s1", 0ms, true},
      {"299 s", "s1", 299s, true},
      {"299.9 s is 299 whole seconds", "s1", 299s + 900ms, true},
      {"300 s: trust on first use", "s1", 300s, false},
      {"clock went back", "s1", -5s, true},
      {"another session (ids are exact)", "S1", 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench w;
    // Gives the session one server that is already known, for the last check, and a file whose
    // text can be compared after a stop.
    w.seed({{"other:1", kFpB}});
    w.certs.require_approval(c.asking);
    w.now += c.after;
    const auto before = w.contents();

    auto first = w.certs.decide("s1", " Srv01 ", 3389, kFpA);
    if (!c.stops) {
      EXPECT_TRUE(first.ok()) << first.error();
      EXPECT_EQ(load_known_certs(w.file).at("srv01:3389"), kFpA);
      // Without a stop the host was remembered on this first call, so the repeated stop below does
      // not apply.
      continue;
    }
    ASSERT_FALSE(first.ok());
    // The error repeats the blanks around the host, although the lookup ignored them.
    EXPECT_EQ(first.error(), approval_stop("\" Srv01 \"", 3389, kShownA));
    auto again = w.certs.decide("s1", "srv01", 3389, kFpA);
    ASSERT_FALSE(again.ok()) << "a stop does not use the request up";
    EXPECT_EQ(again.error(), approval_stop("\"srv01\"", 3389, kShownA));
    EXPECT_EQ(w.contents(), before);
    EXPECT_TRUE(w.certs.decide("s1", "other", 1, kFpB).ok()) << "a known server is not held up";
  }
}

TEST_F(KnownCerts, ChangedCertificateStopsWithThePreviousOneAndKeepsTheFile) {
  b.seed({{"srv01:3389", kFpA}});
  // With a request open as well, the changed certificate has to win: the answer is
  // RDP_CERT_CHANGED with the old fingerprint, not the approval text with an empty list.
  b.certs.require_approval("s1");
  const auto before = b.contents();

  auto r = b.certs.decide("s1", "SRV01", 3389, kFpB);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("RDP_CERT_CHANGED: no credentials sent. "
                                   "{{\"host\":\"SRV01\",\"port\":3389,\"offered\":\"{}\",\"previous\":[\"{}\"]}}",
                                   display_fingerprint(kFpB), kShownA));
  EXPECT_EQ(b.contents(), before);
  EXPECT_TRUE(logged("WARN", "[rdp] certificate changed for srv01:3389; connection stopped before credentials"));

  // The stop left B as an offer under the trimmed lower-case key, so another spelling of the host
  // finds it. Trusting it replaces A in the file.
  auto trusted = b.certs.trust_pending(" srv01", 3389, display_fingerprint(kFpB));
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_TRUE(logged("INFO", fmt::format("[rdp] the person trusted the certificate of srv01:3389: {}",
                                         display_fingerprint(kFpB))));
  EXPECT_EQ(load_known_certs(b.file).at("srv01:3389"), kFpB);
  EXPECT_TRUE(b.certs.decide("s1", "srv01", 3389, kFpB).ok());
  // The roles are now swapped: A is the certificate that differs from the stored one.
  EXPECT_FALSE(b.certs.decide("s1", "srv01", 3389, kFpA).ok()) << "the old certificate is no longer trusted";
}

TEST_F(KnownCerts, HostsDifferingInAsciiCaseShareAnEntryAndPortsDoNot) {
  ASSERT_TRUE(b.certs.decide("s1", "SRV01", 3389, kFpA).ok());
  // No approval was requested, so a spelling treated as a new host would have been remembered and
  // let through.
  auto other_case = b.certs.decide("s1", "srv01", 3389, kFpB);
  ASSERT_FALSE(other_case.ok());
  EXPECT_TRUE(other_case.error().starts_with("RDP_CERT_CHANGED: ")) << other_case.error();
  EXPECT_NE(other_case.error().find(kShownA), std::string::npos) << other_case.error();

  // Another port makes another key, so B counts as a first connection here and not as a change.
  ASSERT_TRUE(b.certs.decide("s1", "srv01", 3390, kFpB).ok());
  EXPECT_EQ(load_known_certs(b.file),
            (std::map<std::string, std::string>{{"srv01:3389", kFpA}, {"srv01:3390", kFpB}}));
}

TEST_F(KnownCerts, MalformedFileCountsAsEmptyAndIsKeptAsideByTheFirstUse) {
  // Valid JSON, but not an object, so it reads as no entries at all.
  write_text(b.file, "[]");
  b.certs.require_approval("s1");
  ASSERT_FALSE(b.certs.decide("s1", "srv01", 3389, kFpA).ok());
  EXPECT_EQ(b.contents(), "[]") << "a stop writes nothing";

  // Session s2 has no open request, so the host is remembered. This is the first save, and it
  // moves the old file aside before writing the new one.
  ASSERT_TRUE(b.certs.decide("s2", "srv01", 3389, kFpA).ok());
  EXPECT_EQ(load_known_certs(b.file), (std::map<std::string, std::string>{{"srv01:3389", kFpA}}));
  EXPECT_EQ(read_text(b.aside()), "[]");
}

// ---- trusting what was offered ----

TEST_F(KnownCerts, TrustTakesOnlyTheShownFormOfAnOfferYoungerThan600Seconds) {
  // Trusted stores the certificate. Gone means no offer for that host and port, or one of 600 s or
  // more. Mismatch means there is an offer, but the text given is not exactly its display form.
  enum class Answer { Trusted, Gone, Mismatch };
  struct Case {
    const char* what;
    std::string_view host;
    std::chrono::milliseconds after;
    std::string shown;
    Answer answer;
  } cases[] = {
      {"at once", "srv01", 0ms, kShownA, Answer::Trusted},
      {"599.9 s", "srv01", 599s + 900ms, kShownA, Answer::Trusted},
      {"600 s", "srv01", 600s, kShownA, Answer::Gone},
      {"clock went back", "srv01", -10s, kShownA, Answer::Trusted},
      {"other case and blanks", " SRV01\t", 0ms, kShownA, Answer::Trusted},
      {"nothing offered for the host", "srv02", 0ms, kShownA, Answer::Gone},
      {"the lower-case fingerprint", "srv01", 0ms, kFpA, Answer::Mismatch},
      {"lower-case display form", "srv01", 0ms, core::ascii_lower(kShownA), Answer::Mismatch},
      {"another certificate", "srv01", 0ms, display_fingerprint(kFpB), Answer::Mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench w;
    // An offer arises when a connection is stopped, and for a new host that takes an open request.
    w.certs.require_approval("s1");
    ASSERT_FALSE(w.certs.decide("s1", "srv01", 3389, kFpA).ok());
    w.now += c.after;
    const auto before = w.contents();

    auto r = w.certs.trust_pending(c.host, 3389, c.shown);
    // The text is compared character by character: the plain fingerprint and the lower-case
    // display form name the right certificate and are still refused.
    switch (c.answer) {
      case Answer::Trusted:
        ASSERT_TRUE(r.ok()) << r.error();
        // The request of s1 is still open, but the host is now known, so it no longer stops the
        // connection.
        EXPECT_TRUE(w.certs.decide("s1", "srv01", 3389, kFpA).ok());
        ASSERT_FALSE(w.certs.trust_pending(c.host, 3389, c.shown).ok()) << "an offer is trusted once";
        break;
      case Answer::Gone:
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "The certificate is no longer available; connect again to see it.");
        // The stop wrote no file either, so both sides are the text for a missing one.
        EXPECT_EQ(w.contents(), before);
        break;
      case Answer::Mismatch:
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "The server sent a different certificate than the one shown; connect again.");
        EXPECT_EQ(w.contents(), before);
        // A wrong answer does not use the offer up; the right one still works afterwards.
        EXPECT_TRUE(w.certs.trust_pending(c.host, 3389, kShownA).ok()) << "the offer stays pending";
        break;
    }
  }
}

TEST_F(KnownCerts, ANewerOfferReplacesTheOlder) {
  b.certs.require_approval("s1");
  ASSERT_FALSE(b.certs.decide("s1", "srv01", 3389, kFpA).ok());
  b.now += 10s;
  // Only 10 s have passed, so the request still stops the session, and B takes the one place for
  // this host and port.
  ASSERT_FALSE(b.certs.decide("s1", "srv01", 3389, kFpB).ok());
  // Refused as a mismatch with B, which leaves B's offer pending for the next step.
  EXPECT_FALSE(b.certs.trust_pending("srv01", 3389, kShownA).ok());
  b.now += 595s;  // 605 s after the first offer, 595 s after the second
  // Age counts from the second offer: 595 s is under the limit, while 605 s would have been too
  // old had the first offer's time been kept.
  ASSERT_TRUE(b.certs.trust_pending("srv01", 3389, display_fingerprint(kFpB)).ok());
  EXPECT_EQ(load_known_certs(b.file).at("srv01:3389"), kFpB);
}

// ---- failed saves ----

TEST_F(KnownCerts, AFailedSaveIsTheStopTextAndLeavesThePinsAlone) {
  struct Case {
    const char* what;
    bool pins;  // a file of pins stands before the arrangement
    // Puts the obstacle in place after the seeding, which needs a folder that can still be
    // written.
    std::function<void(Bench&)> arrange;
    std::string_view host;
    // The save fails at a different step each time: making the folder, opening the temporary file,
    // renaming it onto the final name, and turning the host into JSON. The caller receives the
    // system's text for this code.
    int error;
  } cases[] = {
      {"a file stands where the folder should be", false,
       [](Bench& w) { write_text(w.root / ".tidewell", "not a folder"); }, "srv01", ENOTDIR},
      {"a folder stands at the temporary name", true, [](Bench& w) { fs::create_directories(w.temp()); }, "srv01",
       EISDIR},
      {"a folder stands at the file's name", false, [](Bench& w) { fs::create_directories(w.file / "inside"); },
       "srv01", EISDIR},
      {"a host that is not UTF-8", true, [](Bench&) {}, "srv\xff", EILSEQ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench w;
    if (c.pins) w.seed({{"other:1", kFpB}});
    c.arrange(w);
    const auto before = w.contents();
    // Copied at once, because a later strerror call may reuse the buffer it returned.
    const std::string text = std::strerror(c.error);

    // With no request open this would be trust on first use, but a certificate that cannot be
    // stored stops the connection instead of being accepted unrecorded.
    auto first_use = w.certs.decide("s1", c.host, 3389, kFpA);
    ASSERT_FALSE(first_use.ok());
    EXPECT_EQ(first_use.error(), text);
    EXPECT_EQ(w.contents(), before);
    EXPECT_FALSE(logged("INFO", fmt::format("[rdp] remembered the certificate of srv01:3389 on first connection: {}",
                                            kShownA)));

    // Now the other route to a save. The failed first use stored nothing, so the host is still
    // new; the request stops it and leaves an offer to trust.
    w.certs.require_approval("s1");
    ASSERT_FALSE(w.certs.decide("s1", c.host, 3389, kFpA).ok());
    auto trusted = w.certs.trust_pending(c.host, 3389, kShownA);
    ASSERT_FALSE(trusted.ok());
    EXPECT_EQ(trusted.error(), text);
    // The offer is gone although nothing was stored, so the person has to connect again before
    // another try.
    EXPECT_EQ(w.certs.trust_pending(c.host, 3389, kShownA).error(),
              "The certificate is no longer available; connect again to see it.")
        << "the offer was used up by the attempt";
  }
}

TEST_F(KnownCerts, UnwritableFolderFailsTheSaveAndKeepsThePins) {
  // Permission bits do not hold root back, so the save would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  b.seed({{"other:1", kFpB}});
  const auto before = b.contents();
  // Read and execute still let the existing file be found and read, but no new entry can be made
  // in the folder, so the temporary file cannot be created.
  fs::permissions(b.file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);

  auto r = b.certs.decide("s1", "srv01", 3389, kFpA);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::strerror(EACCES));
  EXPECT_EQ(b.contents(), before);
}

// ---- threads ----

TEST_F(KnownCerts, ConcurrentFirstConnectionsAllLandInTheFile) {
  constexpr int kThreads = 8, kHostsEach = 6;
  std::vector<std::thread> threads;
  // One place per thread, made before the threads start, so each writes its own string without a
  // lock. They are compared after the joins, on the main thread.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int h = 0; h < kHostsEach; ++h) {
        // Each call names its own host, so each is a first connection that rewrites the whole
        // file. If two overlapped between load and save, the later would drop the other's entry
        // and fewer than 8 * 6 = 48 would remain.
        auto r = b.certs.decide(fmt::format("s{}", t), fmt::format("host-{}-{}", t, h), 3389, kFpA);
        if (!r.ok()) failures[t] = r.error();
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(load_known_certs(b.file).size(), static_cast<std::size_t>(kThreads * kHostsEach))
      << "every load-change-save must see the one before it";
}

}  // namespace
}  // namespace halvane::rdp
