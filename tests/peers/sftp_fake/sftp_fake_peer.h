#pragma once
// A scripted SFTP server behind a real sshd, for the SFTP client's tests.
//
// The server is the program `halvane-sftp-fake` beside this file (its header comment
// describes every behaviour): a filtering proxy in front of OpenSSH's own sftp-server,
// so whatever the script leaves alone behaves exactly as OpenSSH does, while the
// script can stall the version exchange or every request after the first N, refuse,
// empty or delay REALPATH, strip READDIR's attributes, and announce limits@openssh.com
// numbers that it then enforces as a strict server would. It can record every packet
// the client sent as a JSON line.
//
// sshd runs it as the logged-in test user, so its files must be readable (and the
// record writable) by that user: SftpFakeFolder makes a folder that is, and
// sftp_fake_subsystem() refuses one that is not. Use:
//
//   SftpFakeFolder files;
//   SftpFakeScript script;
//   script.realpath = SftpFakeRealpath::Fail;
//   script.record = files.path() / "record.jsonl";
//   SshdOptions options;
//   options.sftp_subsystem = sftp_fake_subsystem(script, files.path());
//   SshdPeer peer(options);  // every sftp session on it gets this script
//   ... then read_sftp_fake_record(*script.record)
//
// The folder must outlive the peer's sessions. Each session runs its own fake, and
// all of them append to the same record file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvane::testing {

enum class SftpFakeRealpath {
  Pass,   // OpenSSH's own answer
  Fail,   // STATUS SSH_FX_FAILURE "realpath refused by test"
  Empty,  // NAME with no entry
};

// limits@openssh.com numbers; 0 announces (and enforces) no limit for that field.
struct SftpFakeLimits {
  // The whole packet, its 4-byte length field included.
  std::uint64_t max_packet = 0;
  std::uint64_t max_read = 0;
  std::uint64_t max_write = 0;
  std::uint64_t max_open_handles = 0;
};

struct SftpFakeScript {
  // Read the INIT packet and never answer anything.
  bool stall_init = false;
  // Pass this many requests through (INIT is not one), then never answer again.
  std::optional<std::uint32_t> stall_after_requests;
  SftpFakeRealpath realpath = SftpFakeRealpath::Pass;
  // No REALPATH answer, OpenSSH's or made up, leaves sooner than this after its
  // request; other replies are not held up.
  std::chrono::milliseconds realpath_delay{0};
  // Every entry of a NAME reply to READDIR gets attribute flags 0.
  bool strip_readdir_attrs = false;
  // Also listed in the first READDIR answer of every directory, as 5-byte regular
  // files that do not exist on the server: any bytes, NUL and "/" included.
  std::vector<std::string> readdir_extra_names;
  // Announced in VERSION (replacing OpenSSH's own entry), answered, and enforced:
  // a request beyond them gets STATUS SSH_FX_FAILURE "limit exceeded: ..." and a
  // violation line in the record.
  std::optional<SftpFakeLimits> announce_limits;
  // Where the fake appends its JSON lines. sftp_fake_subsystem() makes the file empty
  // and writable by everyone, so its folder chain must be searchable by the test users.
  std::optional<std::filesystem::path> record;
};

// A fresh folder under the temporary directory, searchable and readable by every
// user (0755, as is every folder above it), removed with all it holds by the
// destructor.
class SftpFakeFolder {
 public:
  SftpFakeFolder();
  ~SftpFakeFolder();
  SftpFakeFolder(const SftpFakeFolder&) = delete;
  SftpFakeFolder& operator=(const SftpFakeFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Puts the fake program and a new script file (sftp-fake-XXXXXX.json) into `folder`,
// creates the record file empty, and answers the command for SshdOptions::sftp_subsystem:
//   /usr/bin/python3 FOLDER/halvane-sftp-fake --script FOLDER/sftp-fake-XXXXXX.json
// Throws std::runtime_error when `folder` (or the record's folder) cannot be reached
// by other users, or its path holds characters that sshd's configuration parser or
// the login shell would take apart (anything but letters, digits and "/._+-").
std::string sftp_fake_subsystem(const SftpFakeScript& script, const std::filesystem::path& folder);

// One recorded client packet.
struct SftpFakeRequest {
  int type = 0;                       // SSH_FXP_* (1 is INIT)
  std::optional<std::uint32_t> id;    // absent for INIT
  std::uint32_t len = 0;              // the length field: the bytes after it
  // Requests received and not yet answered when this one came, itself included
  // (unanswered ones of a stalled script stay counted). 0 for INIT.
  std::uint32_t outstanding = 0;
  std::optional<std::uint32_t> version;    // INIT
  std::optional<std::uint64_t> offset;     // READ, WRITE
  std::optional<std::uint32_t> read_len;   // READ
  std::optional<std::uint32_t> write_len;  // WRITE
  std::optional<std::string> path;         // requests naming a path (the first of two)
  std::optional<std::string> path2;        // RENAME, SYMLINK, posix-rename, hardlink
  std::optional<std::string> extension;    // EXTENDED
};

// A request the announced limits refused (or a packet too long for sftp-server,
// which ends the session; that one has no type or id).
struct SftpFakeViolation {
  std::string message;  // "limit exceeded: READ of 20000 bytes above max_read 10000"
  std::optional<int> type;
  std::optional<std::uint32_t> id;
};

struct SftpFakeRecord {
  std::vector<SftpFakeRequest> requests;  // in arrival order, every session's
  std::vector<SftpFakeViolation> violations;

  // The requests of one packet type.
  std::vector<SftpFakeRequest> of_type(int type) const;
  // The highest `outstanding` of any request: how far the client pipelined.
  std::uint32_t max_outstanding() const;
};

// What the record file holds now: empty when it does not exist yet. A last line not
// yet ended by a newline is left for the next read; any other line that is not one
// of the fake's throws std::runtime_error.
SftpFakeRecord read_sftp_fake_record(const std::filesystem::path& file);

// Reads the record until `done` holds for it or `timeout` passes, and answers the
// last one read either way.
SftpFakeRecord wait_for_sftp_fake_record(const std::filesystem::path& file,
                                         const std::function<bool(const SftpFakeRecord&)>& done,
                                         std::chrono::milliseconds timeout);

}  // namespace halvane::testing
