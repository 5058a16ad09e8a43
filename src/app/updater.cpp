/*
 * Looks for a newer release, downloads it, checks its signature and starts its installer, behind
 * two commands. update_check fetches the manifest through https_get, parses it and leaves the
 * package it found, or nothing, in the PendingUpdate slot. update_install takes its package from
 * that slot, so a check must have found one first; it streams the download into a new folder,
 * verifies it, unpacks it when it is a zip, hands it to a helper shell and ends the process.
 * Network and file work runs on the blocking pool while the command coroutines wait. Failures
 * travel as core::Result until a command throws them as a CommandError.
 */
#include "app/updater.h"

#include "app/commands.h"

#include "app/minisign.h"
#include "app/pending_update.h"
#include "app/startup.h"
#include "app/semantic_version.h"
#include "app/version.h"
#include "core/log.h"
#include "app/blocking_job.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "platform/known_folders.h"

#include <curl/curl.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace halvane::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A variable that is set but empty wins over the fallback: an empty HALVANE_INSTALL_COMMAND, for
// example, ends in "no install command is configured".
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// ---- HTTPS GET -------------------------------------------------------------------

void init_curl_once() {
  // libcurl wants its global set-up done before other calls. With call_once, a thread that arrives
  // while another is still initialising waits for it to finish.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Takes each received piece of a body that is not kept in memory; answers an error
// text to stop the transfer.
using BodySink = std::function<std::optional<std::string>(std::string_view piece)>;

// on_chunk and sink are borrowed pointers, so what they point to must outlive the https_get call.
// A max_bytes left at 0 refuses the first body byte, so both callers set a limit.
struct HttpsGet {
  std::string url;
  std::string accept;
  std::string ca_file;
  std::optional<std::chrono::milliseconds> timeout;
  std::uint64_t max_bytes = 0;
  const ProgressFn* on_chunk = nullptr;
  // When set, the body goes here instead of into the reply.
  const BodySink* sink = nullptr;
  // Ends the transfer when raised (the application is closing).
  std::stop_token stop;
};

struct HttpsReply {
  long status = 0;
  std::string body;
};

// State shared by the libcurl callbacks during one https_get call, handed to each as its user
// pointer. It lives on that call's stack, and a non-empty failure takes precedence over libcurl's
// own result.
struct Transfer {
  const HttpsGet& request;
  CURL* handle;
  std::string body;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> content_length;
  std::string failure;  // set by a callback that stopped the transfer
};

constexpr std::string_view kClosingText = "the application is closing";

// The Content-Length value when it is a plain decimal number that fits; else nothing.
std::optional<std::uint64_t> plain_decimal(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // Header lines arrive with their line ending, which has to go before the digits are checked.
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With n = 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Header names ignore case, but only the line's letters are folded here, so name must be given in
// lower case: "Content-Length: 5" matches "content-length:".
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != name[i]) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Every response (each redirect too) starts with its status line; only the last
  // response's length counts.
  if (line.starts_with("HTTP/")) {
    t->content_length.reset();
  } else if (iequals_prefix(line, "content-length:")) {
    // 15 is the length of "content-length:". A value that is not a plain number leaves the length
    // unknown, and on_body then relies on its running count alone.
    t->content_length = plain_decimal(line.substr(15));
  }
  // libcurl aborts the transfer unless the callback returns the full byte count, so lines of no
  // interest are acknowledged too.
  return size * n;
}

// Runs for each piece of the body as it arrives. Returning 0 for a non-empty piece makes libcurl
// stop with a write error; the reason is left in failure, which https_get reports instead.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  long status = 0;
  // The status is tested before the piece is used, so the text of an error page does not reach the
  // sink and end up in the installer file.
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) {
    t->failure = fmt::format("the server answered with HTTP status {}", status);
    return 0;
  }
  const std::uint64_t cap = t->request.max_bytes;
  // A declared length over the cap stops the transfer at the first piece, before anything is
  // stored. The running count covers a missing or wrong length: with a cap of 10 and 8 bytes
  // received, a piece of 2 passes and a piece of 3 is refused.
  if ((t->content_length && *t->content_length > cap) || t->received + len > cap) {
    t->failure = fmt::format("the response is larger than the limit of {} bytes", cap);
    return 0;
  }
  if (t->request.sink) {
    if (auto failed = (*t->request.sink)(std::string_view(data, len))) {
      t->failure = std::move(*failed);
      return 0;
    }
  } else {
    t->body.append(data, len);
  }
  t->received += len;
  // Reported after the piece is stored, so the count covers only bytes that the sink or the body
  // has taken. The total is empty when the server gave no usable length.
  if (t->request.on_chunk) (*t->request.on_chunk)(t->received, t->content_length);
  return len;
}

// libcurl calls this about once a second even while nothing arrives, so a stalled
// download notices the stop request too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request.stop.stop_requested()) return 0;
  // The non-zero return makes libcurl abort with a generic code; this text is what the caller gets
  // to see.
  t->failure = std::string(kClosingText);
  return 1;
}

// Blocks the calling thread until the transfer ends. Any final 2xx status is a success, including
// 204 with its empty body; everything else comes back as an error text.
core::Result<HttpsReply> https_get(const HttpsGet& req) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return core::err("the HTTP client could not be created");
  Transfer t{req, h.get(), {}, 0, {}, {}};
  // curl_easy_perform writes its message here, so the buffer must live until after that call. A
  // first byte still zero means no message was left, and curl_easy_strerror supplies one.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string accept = "Accept: " + req.accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, accept.c_str()),
                                                                     &curl_slist_free_all);
  const std::string agent = fmt::format("Halvane/{}", kVersion);
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // HTTPS only, also after a redirect; certificate and host name checks stay on.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Transfers run on pool threads, and libcurl's signal-based time-outs do not work well in a
  // process with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // A default-made stop token can never be raised, so a request without one, such as the manifest
  // check, skips the progress callback altogether.
  if (req.stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  // An empty path leaves libcurl's own choice of certificate store in place.
  if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
  if (req.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
  CURLcode rc = curl_easy_perform(c);
  // Checked before rc: when a callback stopped the transfer, rc only says that a callback did so,
  // while failure says why.
  if (!t.failure.empty()) return core::err(t.failure);
  if (rc != CURLE_OK) return core::err(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  HttpsReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  // on_body sees the status only when a body arrives; an error reply without a body is caught
  // here.
  if (!is_success(reply.status)) return core::err(fmt::format("the server answered with HTTP status {}", reply.status));
  reply.body = std::move(t.body);
  return reply;
}

// ---- Dates ------------------------------------------------------------------------

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // The bounds test lets callers pass any offset: a two-digit read at offset 1 of "12" fails
  // instead of running past the end. On failure out can hold a partial value, such as 1 for "1x".
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// month must be 1 to 12, as it indexes the table; is_rfc3339_date_time tests the month first for
// that reason. The century rule gives February 28 days in the year 1900 and 29 in 2000.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// ---- Installer --------------------------------------------------------------------

// A file name from untrusted text: letters, digits and ". _ + -" only, never starting
// with a dot or a dash, at most 100 bytes.
std::string safe_file_name(std::string_view raw) {
  std::string s;
  for (char c : raw) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '+' || c == '-';
    // Replaces byte by byte, so a character of two UTF-8 bytes becomes two underscores.
    s += ok ? c : '_';
  }
  while (!s.empty() && (s.front() == '.' || s.front() == '-')) s.erase(0, 1);
  // The cut comes after the leading characters are stripped, so it cannot bring a dot or dash back
  // to the front. A name with nothing left, such as "...", gets the fixed one below.
  if (s.size() > 100) s.resize(100);
  return s.empty() ? std::string("halvane-update") : s;
}

std::string url_file_name(std::string_view url) {
  // The query and fragment go first because they may hold slashes of their own: "/a/b.deb?x=1/2"
  // gives "b.deb", where searching the whole text would give "2". A path ending in a slash falls
  // back to the fixed name.
  url = url.substr(0, url.find_first_of("?#"));
  std::size_t slash = url.rfind('/');
  return safe_file_name(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// The download sink records the first bytes of the package, and start_installer compares them with
// these to choose between running the file as it is and unpacking it.
constexpr std::uint8_t kZipMagic[4] = {'P', 'K', 3, 4};

// Writes everything to `fd`; false with errno set on failure.
bool write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    // write may take only part of the data: with 100 bytes left and 60 accepted, the next round
    // starts 60 bytes further on with 40 left.
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

// A new file that nobody else can have opened: created exclusively (never through a
// link) in a folder only this user can write. Mode 0700: it may be a program.
int create_new_file(const std::string& path) {
  // Open for reading as well as writing, because download_and_verify maps the file through this
  // same descriptor and mmap needs a readable one.
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
}

// Owns one file descriptor and closes it when destroyed; a negative value means there is none.
// Code that must know whether the close worked calls close() itself, since the destructor drops
// the result.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // close(2)'s outcome, errno set on failure.
  bool close() {
    // Given up before the call, so the destructor does not close the same number again after a
    // failed close; by then another thread may have been given it. Without a descriptor this
    // counts as a success.
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The read-only mapping of a whole file: the bytes a legacy signature covers, read
// from the page cache rather than copied onto the heap.
class MappedFile {
 public:
  MappedFile(int fd, std::size_t size) : size_(size) {
    if (size_ > 0) {
      // A mapping does not depend on its descriptor staying open, so download_and_verify can close
      // the file while this object still exists.
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      data_ = p == MAP_FAILED ? nullptr : p;
    }
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // An empty file is never mapped, since mmap refuses a length of zero. It still counts as ok and
  // gives an empty span, so the signature check decides about it.
  bool ok() const { return size_ == 0 || data_; }
  std::span<const std::uint8_t> bytes() const {
    return data_ ? std::span(static_cast<const std::uint8_t*>(data_), size_) : std::span<const std::uint8_t>();
  }

 private:
  void* data_ = nullptr;
  std::size_t size_;
};

// The first file (not folder) entry of the zip package `zip_path`, streamed to a new
// file in `folder`; answers its path.
core::Result<std::string> installer_from_zip(const std::string& zip_path, const std::string& folder, std::uint64_t cap) {
  int zfd = ::open(zip_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (zfd < 0) return core::err(fmt::format("the update archive cannot be read: {}", std::strerror(errno)));
  // The archive is read through its descriptor; its name is free for the installer.
  ::unlink(zip_path.c_str());
  int zerr = 0;
  zip_t* za = zip_fdopen(zfd, ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  // On failure libzip has not taken over the descriptor, so it is still this function's to close.
  if (!za) {
    ::close(zfd);
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    std::string m = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return core::err("the update archive cannot be read: " + m);
  }
  // zip_fdopen has closed zfd and reads through a copy of its own.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(za, &zip_discard);
  // Reading a discarded or broken archive can give -1 here; the loop then runs no rounds and the
  // function ends with "holds no installer".
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    // An entry that cannot be described or has no name is passed over rather than failing the
    // whole archive. Names ending in a slash are folders.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    std::string_view name(st.name);
    if (name.empty() || name.back() == '/') continue;
    // A first test on the size the archive declares, made before a file is created. That size may
    // be missing or wrong, so the copy loop below counts the real bytes against the same cap.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > cap)
      return core::err(fmt::format("the installer in the update archive is larger than {} bytes", cap));
    // Declared after archive, so it is closed before the archive it reads from is discarded.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0),
                                                        &zip_fclose);
    if (!f) return core::err(std::string("the update archive cannot be read: ") + zip_strerror(za));
    // Only the last part of the entry's name is used, so an entry "a/../../x.deb" is written as
    // "x.deb" directly in folder.
    std::size_t slash = name.rfind('/');
    std::string path = folder + "/" + safe_file_name(slash == std::string_view::npos ? name : name.substr(slash + 1));
    Descriptor out(create_new_file(path));
    if (out.get() < 0) return core::err(fmt::format("cannot write the installer {}: {}", path, std::strerror(errno)));
    std::vector<char> buf(65536);
    std::uint64_t written = 0;
    // Lives outside the loop so that its last value can tell the end of the entry (0) from a read
    // error (negative).
    zip_int64_t n;
    while ((n = zip_fread(f.get(), buf.data(), buf.size())) > 0) {
      written += static_cast<std::uint64_t>(n);
      if (written > cap)
        return core::err(fmt::format("the installer in the update archive is larger than {} bytes", cap));
      if (!write_all(out.get(), buf.data(), static_cast<std::size_t>(n)))
        return core::err(fmt::format("cannot write the installer {}: {}", path, std::strerror(errno)));
    }
    // libzip also reports a checksum mismatch found at the end of the entry this way, so the test
    // must come before the file is accepted.
    if (n < 0) return core::err("the update archive cannot be read: " + std::string(zip_file_strerror(f.get())));
    // The file is closed before its path is handed on: Linux refuses to run a program that is
    // still open for writing. Closing can also report a write error that came late.
    if (::fsync(out.get()) != 0 || !out.close())
      return core::err(fmt::format("cannot write the installer {}: {}", path, std::strerror(errno)));
    return path;
  }
  return core::err("the update archive holds no installer");
}

// Splits the command at spaces and tabs, with no quoting, and puts file where "{file}" stands, or
// at the end when it stands nowhere. "dpkg -i {file}" and "dpkg -i" both give dpkg, -i and the
// path. An empty or blank command gives an empty list.
std::vector<std::string> install_argv(std::string_view command, const std::string& file) {
  std::vector<std::string> argv;
  bool placed = false;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    if (i >= command.size()) break;
    std::size_t j = i;
    while (j < command.size() && command[j] != ' ' && command[j] != '\t') ++j;
    // The word is cut out before the path goes in, so a path with spaces stays one argument.
    std::string arg(command.substr(i, j - i));
    for (std::size_t at; (at = arg.find("{file}")) != std::string::npos;) {
      arg.replace(at, 6, file);
      placed = true;
    }
    argv.push_back(std::move(arg));
    i = j;
  }
  if (!argv.empty() && !placed) argv.push_back(file);
  return argv;
}

// The parent the install command runs under: a shell of its own session that waits
// for the command and writes "<version> <exit code>" to the outcome file (through a
// temporary file, so a half-written outcome is never read). It outlives the
// application, which ends right after starting it: an authorisation agent such as
// pkexec refuses to act for a command whose parent is gone.
constexpr const char* kInstallHelperScript =
    "umask 077\n"
    "outcome=$1\n"
    "version=$2\n"
    "shift 2\n"
    "\"$@\"\n"
    "code=$?\n"
    "printf '%s %s\\n' \"$version\" \"$code\" > \"$outcome.tmp\" && mv -f \"$outcome.tmp\" \"$outcome\"\n";

// argv must hold at least one word; start_installer makes sure of it. Success means that the
// helper shell has started, not that the install worked: that result is read later by
// log_update_install_outcome.
core::Result<void> start_install_helper(std::vector<std::string> argv, const std::string& version) {
  // Found here, so a command that cannot run is reported now rather than after exit.
  auto program = platform::find_program(argv[0]);
  if (!program) return core::err(fmt::format("cannot run {}: {}", argv[0], program.error()));
  fs::path outcome = update_install_outcome_file();
  std::error_code ec;
  // Only a folder made here gets its permissions set; one that exists keeps its own. Errors stay
  // in ec, so a missing folder costs the outcome report but does not stop the install.
  if (!fs::exists(outcome.parent_path(), ec)) {
    fs::create_directories(outcome.parent_path(), ec);
    fs::permissions(outcome.parent_path(), fs::perms::owner_all, ec);
  }
  // After the script, sh takes "halvane-install" as $0, the outcome file as $1 and the version as
  // $2; the script shifts those two away and runs the rest. As arguments, these values are not
  // parsed as shell code.
  std::vector<std::string> helper = {"/bin/sh", "-c", kInstallHelperScript, "halvane-install", outcome.string(),
                                     version, program->string()};
  // argv[0] is left out because the path found for it already stands in the list.
  helper.insert(helper.end(), std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  auto started = platform::spawn_child(helper);
  if (!started) return core::err(fmt::format("cannot run /bin/sh: {}", started.error()));
  return {};
}

// ---- Commands ---------------------------------------------------------------------

class InFlight {
 public:
  // Only clears the flag; the caller has already set it. It must therefore be made after the
  // exchange has succeeded, or a refused second install would clear the flag of the one still
  // running.
  explicit InFlight(std::atomic<bool>& flag) : flag_(flag) {}
  ~InFlight() { flag_.store(false); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<bool>& flag_;
};

nlohmann::ordered_json summary_of(const UpdatePackage& p) {
  nlohmann::ordered_json s;
  s["version"] = p.version;
  s["currentVersion"] = p.current_version;
  // Missing values are sent as null, so a receiver finds the same four keys in each summary.
  s["date"] = p.date ? nlohmann::ordered_json(*p.date) : nlohmann::ordered_json(nullptr);
  s["notes"] = p.notes ? nlohmann::ordered_json(*p.notes) : nlohmann::ordered_json(nullptr);
  return s;
}

}  // namespace

std::vector<std::string> default_platform_keys() {
#if defined(__x86_64__)
  const std::string platform = "linux-x86_64";
#elif defined(__aarch64__)
  const std::string platform = "linux-aarch64";
#else
  const std::string platform = "linux-unknown";
#endif
  // Order matters: parse_release_manifest takes the first key the manifest has, so the "-deb"
  // entry is preferred over the plain one.
  return {platform + "-deb", platform};
}

// Fields not set here keep the values UpdaterSettings starts with. Setting a variable replaces one
// default and leaves the others in place.
UpdaterSettings load_updater_settings() {
  UpdaterSettings s;
  s.endpoint = env_or("HALVANE_UPDATE_ENDPOINT", kDefaultUpdateEndpoint);
  s.public_key = env_or("HALVANE_UPDATE_PUBKEY", kDefaultUpdatePublicKey);
  s.install_command = env_or("HALVANE_INSTALL_COMMAND", kDefaultInstallCommand);
  s.ca_file = env_or("SSL_CERT_FILE", "");
  s.current_version = kVersion;
  return s;
}

bool is_rfc3339_date_time(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test stands before the first direct index, so s[4] to s[19] exist for all that
  // follows. The shortest accepted form has 20 characters: 19 up to the seconds, then a Z.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59)
    return false;
  // A leap second can only be the last second of a minute.
  if (second > 60 || (second == 60 && minute != 59)) return false;
  // Index 19 is the first character after the seconds: a dot with a fraction, a Z or the sign of
  // an offset.
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A dot needs at least one digit after it.
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  int oh, om;
  // The offset must be exactly the last six characters, like "+02:00". The length test comes
  // first, so a text that ends after its fraction is refused before s[i] is read.
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !digits(s, i + 1, 2, oh) || s[i + 3] != ':' ||
      !digits(s, i + 4, 2, om))
    return false;
  return oh <= 23 && om <= 59;
}

// Has three outcomes: an error for a manifest that cannot be used, an empty optional when nothing
// newer is offered, and a filled package otherwise.
core::Result<std::optional<UpdatePackage>> parse_release_manifest(std::string_view text,
                                                                  const UpdaterSettings& settings) {
  nlohmann::json m;
  try {
    m = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return core::err(fmt::format("the manifest is not valid JSON: {}", e.what()));
  }
  if (!m.is_object()) return core::err("the manifest is not a JSON object");

  auto running = parse_semantic_version(settings.current_version);
  if (!running) return core::err(fmt::format("the running version `{}` is not a semantic version", settings.current_version));
  auto v = m.find("version");
  if (v == m.end() || !v->is_string()) return core::err("the manifest has no `version` text");
  auto offered = parse_semantic_version(v->get<std::string>());
  if (!offered) return core::err(fmt::format("the manifest's version `{}` is not a semantic version", v->get<std::string>()));

  UpdatePackage p;
  p.version = offered->text();
  p.current_version = settings.current_version;
  p.raw_manifest = std::string(text);
  // A null `notes` counts as absent, like `pub_date` below; any other type but text is an error.
  // Both are checked before the versions are compared, so a malformed one is reported even when
  // there is no update.
  if (auto n = m.find("notes"); n != m.end() && !n->is_null()) {
    if (!n->is_string()) return core::err("the manifest's `notes` is not text");
    p.notes = n->get<std::string>();
  }
  if (auto d = m.find("pub_date"); d != m.end() && !d->is_null()) {
    if (!d->is_string()) return core::err("the manifest's `pub_date` is not text");
    if (!is_rfc3339_date_time(d->get<std::string>()))
      return core::err(fmt::format("the manifest's `pub_date` `{}` is not an RFC 3339 date-time", d->get<std::string>()));
    p.date = d->get<std::string>();
  }
  // An equal or older version ends here, before the platform entry is looked at. A manifest that
  // offers the running version but lacks this platform therefore means "no update", not an error.
  if (compare_precedence(*offered, *running) <= 0) return std::optional<UpdatePackage>();

  // Without `platforms`, the manifest itself carries `url` and `signature`. With it, entry points
  // at the chosen member of m, which must stay unchanged while the pointer is in use.
  const nlohmann::json* entry = &m;
  std::string where = "the manifest";
  if (auto platforms = m.find("platforms"); platforms != m.end()) {
    if (!platforms->is_object()) return core::err("the manifest's `platforms` is not an object");
    // Null marks "no key matched"; falling back to the top level would offer a package not listed
    // for this platform.
    entry = nullptr;
    for (const auto& key : settings.platform_keys) {
      if (auto e = platforms->find(key); e != platforms->end()) {
        entry = &*e;
        where = fmt::format("the manifest's entry `{}`", key);
        break;
      }
    }
    if (!entry) {
      std::string keys;
      for (const auto& k : settings.platform_keys) keys += (keys.empty() ? "" : ", ") + k;
      return core::err(fmt::format("the manifest has no entry for this platform ({})", keys));
    }
    if (!entry->is_object()) return core::err(fmt::format("{} is not an object", where));
  }
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string()) return core::err(fmt::format("{} has no `url`", where));
  auto sig = entry->find("signature");
  if (sig == entry->end() || !sig->is_string()) return core::err(fmt::format("{} has no `signature`", where));
  p.url = url->get<std::string>();
  p.signature = sig->get<std::string>();
  // The settings travel with the package, so the download and install use the key, limits and
  // command of the check that found it, even if the hooks would give others by then.
  p.settings = settings;
  return std::optional<UpdatePackage>(std::move(p));
}

// Tests the settings without any network traffic, so update_check can tell a wrong configuration
// from an unreachable server.
core::Result<void> check_updater_settings(const UpdaterSettings& settings) {
  init_curl_once();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  // With no flags set, libcurl does not guess a scheme, so a bare host name is refused here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, settings.endpoint.c_str(), 0) != CURLUE_OK)
    return core::err(fmt::format("the update endpoint `{}` is not a URL", settings.endpoint));
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* p = nullptr;
    if (curl_url_get(u.get(), which, &p, 0) != CURLUE_OK || !p) return std::nullopt;
    std::string s(p);
    // curl_url_get allocates the text and the caller has to free it, hence the copy into s.
    curl_free(p);
    return s;
  };
  // A part that is missing comes back empty, and an empty optional differs from any text, so a
  // missing scheme or path is refused as well.
  if (part(CURLUPART_SCHEME) != "https")
    return core::err(fmt::format("the update endpoint `{}` is not an HTTPS URL", settings.endpoint));
  if (part(CURLUPART_PATH) != kUpdateEndpointPath || part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT))
    return core::err(fmt::format("the update endpoint `{}` must have the path {} and nothing after it",
                                 settings.endpoint, kUpdateEndpointPath));
  if (settings.public_key.empty()) return core::err("no update signing key is configured");
  if (auto key = decode_minisign_public_key(settings.public_key); !key)
    return core::err("the update public key cannot be used: " + key.error());
  return {};
}

core::Result<std::optional<UpdatePackage>> check_for_update(const UpdaterSettings& settings) {
  HttpsGet req;
  req.url = settings.endpoint;
  req.accept = "application/json";
  req.ca_file = settings.ca_file;
  req.timeout = settings.check_timeout;
  req.max_bytes = settings.max_manifest_bytes;
  auto reply = https_get(req);
  if (!reply) return core::err(reply.error());
  // 204 is the server's way to say that there is no update; its body is empty and would fail as
  // JSON.
  if (reply->status == 204) return std::optional<UpdatePackage>();
  return parse_release_manifest(reply->body, settings);
}

// Removes the folder with all it holds unless keep was set. This cleans up after each early return
// in download_and_verify and after a failed start_installer; removal errors are ignored, as a
// destructor has nowhere to report them.
VerifiedPackage::~VerifiedPackage() {
  if (!keep && !folder.empty()) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

core::Result<std::unique_ptr<VerifiedPackage>> download_and_verify(const UpdatePackage& package,
                                                                   const ProgressFn& on_chunk, std::stop_token stop) {
  // Decoded first, so a key that cannot be used fails before anything is downloaded.
  auto key = decode_minisign_public_key(package.settings.public_key);
  if (!key) return core::err("the update public key cannot be used: " + key.error());
  auto temp = platform::private_temp_dir();
  if (!temp.path) return core::err("no private temporary folder: " + temp.error);
  std::string folder = (*temp.path / "update-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so folder holds the real name afterwards.
  if (!::mkdtemp(folder.data()))  // mode 0700
    return core::err(fmt::format("cannot create a folder for the installer: {}", std::strerror(errno)));
  auto verified = std::make_unique<VerifiedPackage>();
  // Set as soon as the folder exists: from here on, the destructor removes it on each return that
  // fails.
  verified->folder = folder;
  verified->file = fs::path(folder) / url_file_name(package.url);
  const std::string path = verified->file.string();
  // Declared after verified, so on an early return the file is closed before its folder is
  // removed.
  Descriptor fd(create_new_file(path));
  if (fd.get() < 0) return core::err(fmt::format("cannot write the installer {}: {}", path, std::strerror(errno)));

  // The package goes to its file as it arrives and is hashed on the way, so no copy of
  // it is ever held in memory; the file is checked against that digest.
  Blake2b512 hash;
  std::uint64_t written = 0;
  BodySink sink = [&](std::string_view piece) -> std::optional<std::string> {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    // Collects the first four bytes however they are split. With pieces of 3 and 5 bytes, the
    // first fills magic[0] to magic[2]; then written is 3 and only one more byte is taken. This
    // needs written to be raised after the loop, not before.
    for (std::size_t i = 0; i < bytes.size() && written + i < sizeof kZipMagic; ++i)
      verified->magic[written + i] = bytes[i];
    hash.update(bytes);
    if (!write_all(fd.get(), piece.data(), piece.size()))
      return fmt::format("cannot write the installer {}: {}", path, std::strerror(errno));
    written += piece.size();
    return std::nullopt;
  };
  HttpsGet req;
  req.url = package.url;
  req.accept = "application/octet-stream";
  req.ca_file = package.settings.ca_file;
  req.max_bytes = package.settings.max_package_bytes;
  req.on_chunk = &on_chunk;
  req.sink = &sink;
  req.stop = stop;
  auto reply = https_get(req);
  if (!reply) return core::err(reply.error());
  if (::fsync(fd.get()) != 0)
    return core::err(fmt::format("cannot write the installer {}: {}", path, std::strerror(errno)));
  // Finished only after https_get has returned, when the sink has hashed the last piece.
  auto digest = hash.finish();
  if (!digest) return core::err(digest.error());
  MappedFile mapped(fd.get(), static_cast<std::size_t>(written));
  if (!mapped.ok()) return core::err(fmt::format("cannot read the installer {}: {}", path, std::strerror(errno)));
  // Both forms are passed because minisign has two kinds of signature: the prehashed kind covers
  // the BLAKE2b-512 digest and the legacy kind covers the file's bytes.
  if (auto ok = verify_minisign_signature(*key, package.signature, *digest, mapped.bytes()); !ok)
    return core::err(ok.error());
  verified->size = written;
  // Closed explicitly to catch a late write error, and because a file still open for writing could
  // not be run as a program.
  if (!fd.close()) return core::err(fmt::format("cannot write the installer {}: {}", path, std::strerror(errno)));
  return verified;
}

// Answers the path that was given to the install command: the downloaded file, or the one unpacked
// from it. It does not wait for the install to finish.
core::Result<std::string> start_installer(const UpdatePackage& package, VerifiedPackage& verified) {
  // A trial split with no file name, made so that a missing command is reported before the archive
  // is unpacked. The number of words does not depend on the path.
  std::vector<std::string> probe = install_argv(package.settings.install_command, "");
  if (probe.empty()) return core::err("no install command is configured");
  std::string path = verified.file.string();
  // The size test comes first because a package of fewer than four bytes has not filled magic.
  if (verified.size >= sizeof kZipMagic && std::equal(std::begin(kZipMagic), std::end(kZipMagic), verified.magic.begin())) {
    // The unpacked installer is held to the same size limit as the download.
    auto inner = installer_from_zip(path, verified.folder.string(), package.settings.max_package_bytes);
    if (!inner) return core::err(inner.error());
    path = std::move(*inner);
  }
  if (auto s = start_install_helper(install_argv(package.settings.install_command, path), package.version); !s)
    return core::err(s.error());
  // The installer now owns the file.
  verified.keep = true;
  return path;
}

fs::path update_install_outcome_file() { return startup_data_dir() / kUpdateInstallOutcomeFile; }

// data_dir must be the folder startup_data_dir() gives, where the helper shell writes; with
// another one the outcome is not found. No file means there is nothing to report.
void log_update_install_outcome(const fs::path& data_dir) {
  fs::path file = data_dir / kUpdateInstallOutcomeFile;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  std::string text;
  {
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char buf[256];
    // A failed open or read leaves text empty, which is then logged as an unreadable outcome.
    ssize_t n = fd.get() < 0 ? -1 : ::read(fd.get(), buf, sizeof buf);
    if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
  }
  // Removed before it is judged, so that an outcome is logged once, even one that cannot be read.
  fs::remove(file, ec);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // "1.4.0 0" splits into version "1.4.0" and code "0". Without a space the version stays empty,
  // which sends the text to the unreadable branch below.
  auto space = text.find(' ');
  std::string version = space == std::string::npos ? std::string() : text.substr(0, space);
  std::string code = space == std::string::npos ? text : text.substr(space + 1);
  if (version.empty() || code.empty() || code.find_first_not_of("0123456789") != std::string::npos) {
    log::warn(kUpdateLogTarget, "The last update's install left an unreadable outcome: {}",
              core::escape_control_chars(text));
  } else if (code == "0") {
    log::info(kUpdateLogTarget, "The install of update {} ended with exit code 0", version);
  } else {
    log::warn(kUpdateLogTarget, "The install of update {} failed with exit code {}", version, code);
  }
}

void register_updater_commands(ipc::CommandTable& t, UpdaterHooks hooks) {
  // The handlers outlive this call, so the hooks are shared between them rather than borrowed.
  auto shared = std::make_shared<UpdaterHooks>(std::move(hooks));
  // _exit ends the process at once, without running static destructors or exit handlers.
  if (!shared->end_process) shared->end_process = [] { ::_exit(0); };

  t.add_task("update_check", [shared](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
    // A lambda's captures live in the lambda, not in the coroutine it starts. This copy sits in
    // the coroutine's frame and keeps the hooks alive across each co_await.
    auto h = shared;
    auto& pending = c.state<PendingUpdate>();
    UpdaterSettings settings = h->settings();
    if (auto ok = check_updater_settings(settings); !ok)
      throw ipc::CommandError("Update check is not available: " + ok.error());
    // The jobs capture by reference only (see blocking_job.h).
    auto found =
        co_await run_blocking_job(c.runtime().blocking_pool(), [&settings] { return check_for_update(settings); });
    if (!found) throw ipc::CommandError("Could not reach the update server: " + found.error());
    std::shared_ptr<const UpdatePackage> package;
    if (*found) package = std::make_shared<const UpdatePackage>(std::move(**found));
    {
      auto lock = co_await pending.slot.lock.lock();
      // Stored even when it is null, so a check that finds nothing also clears an older offer. The
      // lock is held only for this step, not during the request.
      pending.slot.value = package;
    }
    if (!package) co_return ipc::Answer::null();
    co_return ipc::Answer::json(summary_of(*package));
  });

  t.add_task("update_install", [shared](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
    auto h = shared;
    auto& pending = c.state<PendingUpdate>();
    std::shared_ptr<const UpdatePackage> package;
    {
      auto lock = co_await pending.slot.lock.lock();
      package = pending.slot.value;
    }
    // Tested before the flag is touched, so this refusal leaves nothing to undo. The coroutine's
    // own reference keeps the package alive even if another check replaces the slot during the
    // download.
    if (!package) throw ipc::CommandError("Check for updates first.");
    // exchange sets the flag and answers its old value in one step, so of two simultaneous calls
    // only one sees false and goes on.
    if (pending.install_in_flight.exchange(true)) throw ipc::CommandError("An update is already being installed.");
    InFlight in_flight(pending.install_in_flight);

    core::EventSink& events = c.events();
    // A download has no time limit of its own; the application's end stops it.
    std::stop_token stop = c.runtime().stop_token();
    // The references point into this coroutine's frame, which must stay suspended until the job is
    // done. Progress events are emitted from the thread that runs the download.
    auto verified = co_await run_blocking_job(c.runtime().blocking_pool(), [&package, &events, &stop] {
      ProgressFn progress = [&events](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        // A null total tells the receiver that the size is unknown.
        nlohmann::json payload = {{"downloaded", downloaded},
                                  {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}};
        events.emit(kUpdateProgressEvent, payload);
      };
      return download_and_verify(*package, progress, stop);
    });
    if (!verified) throw ipc::CommandError("Download failed or its signature did not verify: " + verified.error());

    log::info(kUpdateLogTarget, "Installing update {} (from {})", package->version, package->current_version);
    // verified stays owned by this coroutine, so a failed start still removes the download folder
    // when the exception ends it.
    auto started = co_await run_blocking_job(c.runtime().blocking_pool(), [&package, &verified] {
      return start_installer(*package, **verified);
    });
    if (!started) throw ipc::CommandError("The installer could not start: " + started.error());
    // Reached only once the helper shell runs. The default hook does not return, so the answer
    // below is sent only when a hook that returns was supplied.
    h->end_process();
    co_return ipc::Answer::null();
  });
}

void register_updater_commands(ipc::CommandTable& t) { register_updater_commands(t, UpdaterHooks{}); }

}  // namespace halvane::app
