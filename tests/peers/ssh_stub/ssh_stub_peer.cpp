/*
 * Runs a scripted SSH server as a child process and lets a test wait for what it reports. The
 * constructor copies a shared host key into a fresh folder, turns the behaviour into command line
 * flags, spawns Python and blocks until the child has printed its port and a banner check
 * succeeds. A reader thread sorts the child's stdout into events_, listening_ and ended_, which
 * mutex_ guards and changed_ announces; the waiting methods sleep on these. stop() takes
 * everything down in a fixed order, from the destructor or after a failed start.
 */
#include "peers/ssh_stub/ssh_stub_peer.h"

#include "peers/sshd/sshd_peer.h"

#include "platform/child_process.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace halvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Python and paramiko start in well under a second, but a loaded CI machine running
// sanitized tests beside it may take far longer.
constexpr auto kStartLimit = std::chrono::seconds(60);

const char* key_type_name(StubHostKey type) {
  switch (type) {
    case StubHostKey::Ed25519: return "ed25519";
    case StubHostKey::Ecdsa: return "ecdsa";
    case StubHostKey::Rsa: return "rsa";
  }
  return "ed25519";
}

// A refusal carries its details in the word itself: reason 4 with description "no" gives
// "refuse:4:no". The accepting word differs by channel, "relay" for direct-tcpip and "accept" for
// a session, so the caller supplies it.
std::string open_spec(const StubChannelOpen& open, const char* accept_word) {
  switch (open.mode) {
    case StubChannelOpen::Mode::Accept: return accept_word;
    case StubChannelOpen::Mode::Silent: return "silent";
    case StubChannelOpen::Mode::Refuse: return "refuse:" + std::to_string(open.reason) + ":" + open.description;
  }
  return accept_word;
}

const char* reply_spec(StubReply reply) {
  switch (reply) {
    case StubReply::Accept: return "accept";
    case StubReply::Refuse: return "refuse";
    case StubReply::Silent: return "silent";
    case StubReply::Close: return "close";
  }
  return "accept";
}

// Splits at whitespace and joins with single blanks: "ssh-ed25519 AAAA note" with n = 2 gives
// "ssh-ed25519 AAAA". Fewer fields than n give just those, and an empty line gives an empty
// string.
std::string first_fields(const std::string& line, int n) {
  std::istringstream in(line);
  std::string out, field;
  for (int i = 0; i < n && in >> field; ++i) out += (i ? " " : "") + field;
  return out;
}


// One host key per key type for the whole test process. A test that starts stubs one
// after another may get a port again that an earlier stub had; with a key of its own
// each time the client would see a changed server key there, which no test means.
struct HostKeyFiles {
  std::filesystem::path private_key;
  std::string line;         // "ssh-ed25519 AAAA..."
  std::string fingerprint;  // "SHA256:..."
};

// Makes each key on first demand and keeps it until the process exits. A filled slot is not
// replaced, so the references get() hands out stay valid as long as the folder object.
class HostKeyFolder {
 public:
  ~HostKeyFolder() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  const HostKeyFiles& get(StubHostKey type) {
    // Held while ssh-keygen runs, so that two stubs asking for the same type at once cannot both
    // generate it.
    std::lock_guard lock(mutex_);
    const int slot = static_cast<int>(type);
    if (keys_[slot]) return *keys_[slot];
    if (folder_.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "halvane-ssh-stub-keys-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("ssh stub: mkdtemp failed");
      folder_ = tmpl;
    }
    HostKeyFiles files;
    files.private_key = folder_ / (std::string("host_key_") + key_type_name(type));
    std::vector<std::string> keygen{"/usr/bin/ssh-keygen", "-q", "-t", key_type_name(type), "-N", "", "-C",
                                    "halvane-ssh-stub", "-f", files.private_key.string()};
    // paramiko reads RSA and ECDSA keys most reliably in PEM form; Ed25519 exists only
    // in OpenSSH's own form.
    if (type != StubHostKey::Ed25519) keygen.insert(keygen.end() - 2, {"-m", "PEM"});
    if (auto r = run_process(keygen); r.exit_code != 0)
      throw std::runtime_error("ssh stub: ssh-keygen failed: " + r.err);
    const std::string pub = files.private_key.string() + ".pub";
    files.line = first_fields(read_file(pub), 2);
    auto fp = run_process({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", pub});
    files.fingerprint = first_fields(fp.out, 2);
    // ssh-keygen -l prints the key's size first: "256 SHA256:abc" is cut to "SHA256:abc". With no
    // blank, find() gives npos, npos + 1 wraps to 0 and nothing is erased, which leaves bad output
    // to the prefix check below.
    files.fingerprint.erase(0, files.fingerprint.find(' ') + 1);
    if (fp.exit_code != 0 || files.fingerprint.rfind("SHA256:", 0) != 0)
      throw std::runtime_error("ssh stub: cannot read the host key's fingerprint: " + fp.out + fp.err);
    // Stored only once the key, its public line and its fingerprint have all been obtained, so a
    // failure leaves the slot empty.
    keys_[slot] = std::make_unique<HostKeyFiles>(std::move(files));
    return *keys_[slot];
  }

 private:
  std::mutex mutex_;
  std::filesystem::path folder_;
  // Indexed by the numeric value of StubHostKey, so a further key type needs a larger array.
  std::unique_ptr<HostKeyFiles> keys_[3];
};

const HostKeyFiles& host_key_files(StubHostKey type) {
  // Built on the first call, with initialisation that is thread-safe in C++, and destroyed at
  // normal exit, which removes the key folder.
  static HostKeyFolder folder;
  return folder.get(type);
}

}  // namespace

SshStubPeer::SshStubPeer(SshStubBehaviour b) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "halvane-ssh-stub-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("ssh stub: mkdtemp failed");
  folder_ = tmpl;
  try {
    const HostKeyFiles& shared = host_key_files(b.host_key);
    // Each stub gets its own copy, so that stop() can delete folder_ without touching the key that
    // later stubs share.
    auto key = folder_ / "host_key";
    std::filesystem::copy_file(shared.private_key, key);
    std::filesystem::copy_file(shared.private_key.string() + ".pub", key.string() + ".pub");
    host_key_line_ = shared.line;
    host_key_fingerprint_ = shared.fingerprint;

    std::vector<std::string> argv{"/usr/bin/python3", HALVANE_SSH_STUB_PROGRAM, "--user", b.user, "--host-key",
                                  key.string()};
    if (b.password) argv.insert(argv.end(), {"--password", *b.password});
    if (!b.authorized_keys.empty()) {
      std::string lines;
      for (const auto& k : b.authorized_keys) lines += k + "\n";
      write_file(folder_ / "authorized_keys", lines);
      argv.insert(argv.end(), {"--authorized-keys", (folder_ / "authorized_keys").string()});
    }
    if (b.stall_auth) argv.push_back("--stall-auth");
    argv.insert(argv.end(), {"--direct-tcpip", open_spec(b.direct_tcpip, "relay"), "--session",
                             open_spec(b.session, "accept"), "--pty-req", reply_spec(b.pty_req), "--shell",
                             reply_spec(b.shell), "--exec", reply_spec(b.exec), "--answer-stdout", b.answer_stdout,
                             "--answer-stderr", b.answer_stderr, "--answer-exit-status",
                             b.answer_exit_status ? std::to_string(*b.answer_exit_status) : "none",
                             "--answer-ext-type", std::to_string(b.answer_ext_type)});
    if (b.answer_exit_signal) {
      // Joined with "=", so a text that begins with "-" is not taken for a flag.
      argv.insert(argv.end(), {"--answer-exit-signal=" + b.answer_exit_signal->name,
                               "--answer-error-message=" + b.answer_exit_signal->error_message});
      if (b.answer_exit_signal->core_dumped) argv.push_back("--answer-core-dumped");
    }
    if (b.answer_hold) argv.push_back("--answer-hold");

    int out[2];
    // Close-on-exec keeps other programs this process starts from inheriting the write end, which
    // would hold back the end of file that read_output() waits for.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("ssh stub: pipe failed");
    out_fd_ = out[0];
    int log_fd = ::open((folder_ / "stub.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::ChildOptions options;
    options.stdout_fd = out[1];
    options.stderr_fd = log_fd;
    // stop() collects this child itself with waitpid().
    options.caller_waits = true;
    // The parent's copy of the write end is closed right after the spawn; while it stayed open,
    // the reader would not see end of file when the child exits.
    auto pid = platform::spawn_child(argv, options);
    ::close(out[1]);
    if (log_fd >= 0) ::close(log_fd);
    if (!pid) throw std::runtime_error("ssh stub: cannot start /usr/bin/python3: " + pid.error());
    pid_ = *pid;
    reader_ = std::thread([this] { read_output(); });

    // One deadline covers both the port line and the banner, so the two waits share the 60
    // seconds.
    auto deadline = Clock::now() + kStartLimit;
    {
      std::unique_lock lock(mutex_);
      // ended_ cuts the wait short when the child dies early, for example on a failed import.
      changed_.wait_until(lock, deadline, [&] { return listening_ || ended_; });
      if (!listening_)
        throw std::runtime_error("ssh stub did not start (python3-paramiko is installed by scripts/install-deps): " +
                                 log_text());
      port_ = *listening_;
    }
    if (!ssh_banner_answers(port_, deadline)) throw std::runtime_error("ssh stub sent no SSH banner: " + log_text());
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the cleanup is called
    // here. The messages above have already copied the log, which stop() deletes, and unwinding
    // has released mutex_, which the reader needs in order to finish.
    stop();
    throw;
  }
}

SshStubPeer::~SshStubPeer() { stop(); }

// The order matters: the child's end closes the pipe's write side, that lets the reader finish,
// and only after the join may out_fd_ be closed, since the reader uses it without a lock. Each
// step resets or tests its own state, so a second call does nothing.
void SshStubPeer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  folder_.clear();
}

void SshStubPeer::read_output() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t eol;
    // A read may end inside a line or hold several; the unfinished rest stays in pending for the
    // next read. "listening 40123" sets the port to 40123, "event x" stores "x", and other lines
    // are dropped.
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      std::lock_guard lock(mutex_);
      if (line.rfind("event ", 0) == 0) {
        events_.push_back(line.substr(6));
      } else if (line.rfind("listening ", 0) == 0) {
        listening_ = static_cast<std::uint16_t>(std::stoul(line.substr(10)));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Set on end of file or a read error, so that waiters wake instead of sitting out their timeout.
  ended_ = true;
  changed_.notify_all();
}

std::string SshStubPeer::known_hosts_line() const {
  // The bracketed form is how known_hosts names a host on a port other than 22.
  return "[127.0.0.1]:" + std::to_string(port_) + " " + host_key_line_;
}

std::vector<std::string> SshStubPeer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Counts the events containing `needle` that come after the first one containing `after`; that one
// is not counted itself. For events a, b, a, b, after "a" and needle "b" give 2. An empty `after`
// counts from the start, and one not found gives 0. It takes no lock: wait_for_event_after() calls
// it with mutex_ held.
std::size_t SshStubPeer::count_events(std::string_view after, std::string_view needle) const {
  std::size_t i = 0;
  if (!after.empty()) {
    while (i < events_.size() && events_[i].find(after) == std::string::npos) ++i;
    if (i == events_.size()) return 0;
    ++i;
  }
  std::size_t n = 0;
  for (; i < events_.size(); ++i)
    if (events_[i].find(needle) != std::string::npos) ++n;
  return n;
}

bool SshStubPeer::wait_for_event(std::string_view needle, std::chrono::milliseconds timeout,
                                 std::size_t count) const {
  return wait_for_event_after({}, needle, timeout, count);
}

bool SshStubPeer::wait_for_event_after(std::string_view after, std::string_view needle,
                                       std::chrono::milliseconds timeout, std::size_t count) const {
  std::unique_lock lock(mutex_);
  // The wait also ends when the child's output does, so the count is taken again: events that
  // arrived before the end still satisfy it, too few give false.
  return changed_.wait_for(lock, timeout, [&] { return count_events(after, needle) >= count || ended_; }) &&
         count_events(after, needle) >= count;
}

std::string SshStubPeer::log_text() const { return read_file(folder_ / "stub.log"); }

}  // namespace halvane::testing
