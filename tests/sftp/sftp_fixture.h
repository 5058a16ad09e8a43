#pragma once
// What the SFTP tests share: a private HOME, the log lines, the states the application
// registers, the SFTP and terminal commands behind a real dispatcher, the events they
// emit, the real sshd's test users, and a private folder in the test user's home that
// plays the remote side (the server runs on this machine, so the test reads what it
// wrote directly on disk).

#include "remote/remote_fixture.h"
#include "sftp/commands.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvane::testing {

// A folder owned by `user` in the user's home, removed at the end.
class RemoteFolder {
 public:
  explicit RemoteFolder(const std::string& user) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw) throw std::runtime_error("no such user " + user);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    static std::atomic<int> n{0};
    path_ = std::filesystem::path(pw->pw_dir) /
            ("sftp-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(path_);
    own(path_);
  }
  ~RemoteFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Hands a path made by the test to the user, so the server may change it.
  void own(const std::filesystem::path& p) const {
    if (::lchown(p.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown failed: " + p.string());
  }
  void write(const std::string& rel, const std::string& content) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    own(p);
  }
  void mkdir(const std::string& rel) const {
    std::filesystem::create_directories(path_ / rel);
    own(path_ / rel);
  }

 private:
  std::filesystem::path path_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SftpTest : public RemoteTest {
 protected:
  SftpTest() : RemoteTest(table()) {}

  void TearDown() override {
    // The SFTP handles of retargeted sessions go before the servers; the terminal
    // sessions go in RemoteTest's own tear-down.
    for (const auto& id : retargeted_) call("sftp_reset", {{"sessionId", id}});
    RemoteTest::TearDown();
  }

  static ipc::CommandTable table() {
    ipc::CommandTable t;
    remote::register_remote_commands(t);
    sftp::register_sftp_commands(t);
    return t;
  }

  const TestUser& user() const { return users->at(0); }

  // The terminal's connect: the session's own connection carries the SFTP channel.
  CallAnswer connect(const std::string& session_id, std::uint16_t port) {
    return call("ssh_connect", connect_args(session_id, port, user()));
  }
  // A recorded target without a terminal: every handle is a dedicated connection.
  CallAnswer retarget(const std::string& session_id, std::uint16_t port, nlohmann::json extra = {}) {
    retargeted_.push_back(session_id);
    nlohmann::json args = {{"sessionId", session_id}, {"host", "127.0.0.1"}, {"port", port},
                           {"username", user().name}, {"password", user().password}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return call("sftp_retarget", args);
  }
  PendingCall start(const std::string& name, nlohmann::json args) { return harness.start(name, std::move(args)); }

  // The "sftp-transfer-progress" payloads so far, all or of one transfer.
  std::vector<nlohmann::json> progress() {
    std::vector<nlohmann::json> out;
    for (auto& e : recorder.named("sftp-transfer-progress")) out.push_back(e.payload);
    return out;
  }
  std::vector<nlohmann::json> progress_of(const std::string& transfer_id) {
    std::vector<nlohmann::json> out;
    for (auto& p : progress())
      if (p["transferId"] == transfer_id) out.push_back(p);
    return out;
  }

 private:
  std::vector<std::string> retargeted_;
};

}  // namespace halvane::testing
