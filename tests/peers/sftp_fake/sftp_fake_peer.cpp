/*
 * Prepares a scripted SFTP server for sshd to run and reads back what it saw.
 * sftp_fake_subsystem() checks the folders, puts the program and a JSON script side by side and
 * returns a command line; it starts nothing itself. From then on files are the only link: the
 * script goes out, and the record comes back as JSON lines, which read_sftp_fake_record() parses
 * and wait_for_sftp_fake_record() polls for. The folder must exist before the command is made and
 * stay while sessions run.
 */
#include "peers/sftp_fake/sftp_fake_peer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef HALVANE_SFTP_FAKE_PROGRAM
#error "HALVANE_SFTP_FAKE_PROGRAM must name the halvane-sftp-fake program"
#endif

namespace fs = std::filesystem;
using nlohmann::json;

namespace halvane::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kProgramName = "halvane-sftp-fake";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("sftp fake: " + what); }

// sshd splits the Subsystem line at blanks (and strips quotes), then hands the words
// to the user's shell; a path made of these survives both unchanged.
void require_plain_path(const fs::path& p) {
  // Plain ASCII ranges, so a blank, a quote or any byte of a non-ASCII letter is refused: "/tmp/a
  // b" fails at the blank.
  for (char ch : p.string()) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '/' || ch == '.' || ch == '_' || ch == '+' || ch == '-';
    if (!plain) fail("the path " + p.string() + " holds a character sshd or the shell would take apart");
  }
}

// The test users reach a file through every folder above it: each must be
// searchable by others.
void require_reachable(const fs::path& folder) {
  // Made absolute first, so that parent_path() climbs to the root: /tmp/x checks /tmp/x, /tmp and
  // then /. The root is its own parent, so the test at the end of the body is what stops the loop,
  // after the root has been checked too.
  for (fs::path p = fs::absolute(folder);; p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) fail("cannot stat " + p.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) fail(p.string() + " is not a folder");
    if ((st.st_mode & S_IXOTH) == 0)
      fail(p.string() + " is not searchable by other users, so the test users cannot reach " + folder.string());
    if (p == p.root_path()) return;
  }
}

// Writes `text` to `file` with exactly `mode`, whatever the umask.
void write_file(const fs::path& file, const std::string& text, mode_t mode) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write " + file.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write() may take only part of the text, so each round goes on from `done`. Empty text skips
  // the loop and leaves an empty file.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close(), which may change errno.
      int e = errno;
      ::close(fd);
      fail("cannot write " + file.string() + ": " + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // open() applies the umask, and ignores the mode of a file that exists already: under umask 022
  // a wanted 0666 would come out as 0644. fchmod() sets it outright.
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) fail("cannot finish " + file.string());
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program, copied beside the script: the source tree may lie where the test
// users cannot read.
fs::path install_program(const fs::path& folder) {
  const fs::path target = folder / kProgramName;
  const std::string text = slurp(HALVANE_SFTP_FAKE_PROGRAM);
  std::error_code ec;
  // A later call for the same folder finds equal bytes and keeps the file.
  if (fs::exists(target, ec) && slurp(target) == text) return target;
  // Beside, then renamed over: a fake of an earlier call may be starting from it.
  const fs::path draft = folder / (std::string(kProgramName) + ".draft");
  // The draft gets its mode before the rename, so the final name never shows a partly written or
  // non-executable program.
  write_file(draft, text, 0755);
  fs::rename(draft, target);
  return target;
}

const char* realpath_word(SftpFakeRealpath mode) {
  switch (mode) {
    case SftpFakeRealpath::Pass: return "pass";
    case SftpFakeRealpath::Fail: return "fail";
    case SftpFakeRealpath::Empty: return "empty";
  }
  return "pass";
}

// Unset options are written as null, except that an unset record leaves its key out.
json script_json(const SftpFakeScript& s) {
  json j;
  j["stall_init"] = s.stall_init;
  j["stall_after_requests"] = s.stall_after_requests ? json(*s.stall_after_requests) : json(nullptr);
  j["realpath"] = realpath_word(s.realpath);
  j["realpath_delay_ms"] = s.realpath_delay.count();
  j["strip_readdir_attrs"] = s.strip_readdir_attrs;
  // Hex, so that any byte (NUL, a line feed, bytes that are not UTF-8) can be sent.
  json names = json::array();
  for (const std::string& name : s.readdir_extra_names) {
    std::string hex;
    // The bytes must be unsigned here: as a signed char, 0xff would be formatted as a negative
    // number. "a/" becomes "612f".
    for (unsigned char c : name) hex += fmt::format("{:02x}", c);
    names.push_back(hex);
  }
  j["readdir_extra_names"] = names;
  if (s.announce_limits) {
    j["announce_limits"] = {{"max_packet", s.announce_limits->max_packet},
                            {"max_read", s.announce_limits->max_read},
                            {"max_write", s.announce_limits->max_write},
                            {"max_open_handles", s.announce_limits->max_open_handles}};
  } else {
    j["announce_limits"] = nullptr;
  }
  // Absolute, because the fake runs in another process whose working directory may differ.
  if (s.record) j["record"] = fs::absolute(*s.record).string();
  return j;
}

template <typename T>
std::optional<T> optional_field(const json& j, const char* key) {
  // A missing key and a null both give nullopt, while a present 0 stays a value. A value of the
  // wrong type throws a json::exception, which read_sftp_fake_record() turns into its own error.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

SftpFakeFolder::SftpFakeFolder() {
  std::string tmpl = (fs::temp_directory_path() / "halvane-sftp-fake-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) fail(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = tmpl;
  // mkdtemp() makes the folder 0700, which would shut the test users out.
  if (::chmod(path_.c_str(), 0755) != 0) fail("cannot open up " + path_.string());
}

SftpFakeFolder::~SftpFakeFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string sftp_fake_subsystem(const SftpFakeScript& script, const fs::path& folder) {
  const fs::path dir = fs::absolute(folder);
  require_plain_path(dir);
  require_reachable(dir);
  // The record's path need not be plain: it travels inside the JSON script, not on the command
  // line. Lines left there by an earlier script are dropped.
  if (script.record) {
    const fs::path record = fs::absolute(*script.record);
    require_reachable(record.parent_path());
    // Made here, as root, for whichever user sshd runs the fake as.
    write_file(record, "", 0666);
  }
  const fs::path program = install_program(dir);

  std::string tmpl = (dir / "sftp-fake-XXXXXX.json").string();
  // The 5 is the length of ".json", which must follow the X's. Each call gets a new name, so
  // scripts handed to earlier peers stay as they were.
  int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) fail("cannot make a script file in " + dir.string() + ": " + std::strerror(errno));
  ::close(fd);
  // mkstemps() makes the file 0600; rewriting it with 0644 lets the test user read it.
  write_file(tmpl, script_json(script).dump(2) + "\n", 0644);

  // Needs no quoting, since both paths extend the folder that require_plain_path() accepted.
  return std::string(kPython) + " " + program.string() + " --script " + tmpl;
}

std::vector<SftpFakeRequest> SftpFakeRecord::of_type(int type) const {
  std::vector<SftpFakeRequest> out;
  for (const auto& r : requests)
    if (r.type == type) out.push_back(r);
  return out;
}

std::uint32_t SftpFakeRecord::max_outstanding() const {
  std::uint32_t most = 0;
  for (const auto& r : requests) most = std::max(most, r.outstanding);
  return most;
}

SftpFakeRecord read_sftp_fake_record(const fs::path& file) {
  SftpFakeRecord record;
  std::ifstream in(file, std::ios::binary);
  if (!in) return record;
  std::ostringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::size_t start = 0;
  // Only text up to a newline is parsed: of "A\nB" just A is read, since the fake may still be
  // writing B.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.empty()) continue;
    try {
      const json j = json::parse(line);
      if (j.contains("violation")) {
        SftpFakeViolation v;
        v.message = j.at("violation").get<std::string>();
        v.type = optional_field<int>(j, "type");
        v.id = optional_field<std::uint32_t>(j, "id");
        record.violations.push_back(std::move(v));
        continue;
      }
      SftpFakeRequest r;
      // at() makes type and len mandatory; a line without either is reported as not the fake's.
      r.type = j.at("type").get<int>();
      r.len = j.at("len").get<std::uint32_t>();
      r.id = optional_field<std::uint32_t>(j, "id");
      r.outstanding = optional_field<std::uint32_t>(j, "outstanding").value_or(0);
      r.version = optional_field<std::uint32_t>(j, "version");
      r.offset = optional_field<std::uint64_t>(j, "offset");
      r.read_len = optional_field<std::uint32_t>(j, "read_len");
      r.write_len = optional_field<std::uint32_t>(j, "write_len");
      r.path = optional_field<std::string>(j, "path");
      r.path2 = optional_field<std::string>(j, "path2");
      r.extension = optional_field<std::string>(j, "extension");
      record.requests.push_back(std::move(r));
    } catch (const json::exception& e) {
      fail("a line of " + file.string() + " is not the fake's: " + line + " (" + e.what() + ")");
    }
  }
  return record;
}

SftpFakeRecord wait_for_sftp_fake_record(const fs::path& file, const std::function<bool(const SftpFakeRecord&)>& done,
                                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    SftpFakeRecord record = read_sftp_fake_record(file);
    // Tested after the read, so even a zero timeout looks at the record once. A timeout is not
    // reported: the caller has to check the returned record itself.
    if (done(record) || std::chrono::steady_clock::now() >= deadline) return record;
    // The fake writes from another process; this is the interval of the poll, the
    // deadline bounds it.
    ::poll(nullptr, 0, 10);
  }
}

}  // namespace halvane::testing
