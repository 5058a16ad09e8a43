// SFTP transfer throughput against OpenSSH's `sftp` client side by side, on one real
// sshd (tests/peers/sshd; needs root and openssh-server), both forced to the same
// cipher. Both ends are folders next to the benchmark's executable (in its build tree),
// or under HALVANE_BENCH_DIR when set, removed at the end.
//
// Ours: the transfer commands' bodies (run_download, run_upload, run_upload_dir) on a
// handle opened beforehand, with the 128 KiB chunk loop and its progress records.
// OpenSSH's: `sftp -b` with one get, `put -f` or `put -r -f` (-f: each file synced on
// the server with fsync@openssh.com, as our uploads' flush does, which on a disk is
// much of an upload's time); the time of a batch that only
// logs in (`pwd`) is taken off each of its runs, so both sides are timed on an open
// session. Every copy of every round, ours and OpenSSH's, is checked against the
// original's SHA-256 after the round (outside the timings). Medians of interleaved
// rounds. Ratios are our throughput over OpenSSH's (above 1: faster).
//
//   bench_sftp_transfer [ROUNDS] [CIPHER] [MIB] [WORK]
//     (defaults: 3, aes256-gcm@openssh.com, 1024, all; WORK "get", "put" or "tree" runs
//     that alone, both sides, for a profile of one direction)

#include "bench_failure.h"
#include "core/runtime.h"
#include "peers/sshd/sshd_peer.h"
#include "process_timing.h"
#include "sftp/file_transfer.h"
#include "sftp/handle.h"
#include "sftp/state.h"
#include "sftp/working_dir.h"
#include "support/pattern_file.h"
#include "support/temp_home.h"

#include <fmt/format.h>

#include <openssl/evp.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace halvane;
namespace fs = std::filesystem;
using bench::median;
using bench::run;
using bench::run_to_end;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

void chown_tree(const fs::path& p, uid_t uid, gid_t gid) {
  ::lchown(p.c_str(), uid, gid);
  if (fs::is_directory(p))
    for (const auto& e : fs::recursive_directory_iterator(p)) ::lchown(e.path().c_str(), uid, gid);
}

// The SHA-256 of a file's bytes, as hex; empty when it cannot be read.
std::string sha256_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, block.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Every file of `copy` has the bytes of its twin in `original` (and there are as many).
bool same_tree(const fs::path& original, const fs::path& copy) {
  std::size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(original)) {
    if (!e.is_regular_file()) continue;
    ++count;
    const fs::path twin = copy / fs::relative(e.path(), original);
    if (sha256_of(e.path()) != sha256_of(twin)) return false;
  }
  std::size_t copied = 0;
  for (const auto& e : fs::recursive_directory_iterator(copy))
    if (e.is_regular_file()) ++copied;
  return copied == count;
}

}  // namespace

int run_bench(int argc, char** argv) {
  const std::string why = testing::sshd_unavailable_reason();
  if (!why.empty()) {
    std::fprintf(stderr, "bench_sftp_transfer: %s\n", why.c_str());
    return 1;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string cipher = argc > 2 ? argv[2] : "aes256-gcm@openssh.com";
  testing::TempHome home;
  const auto& user = testing::ensure_test_users()[0];
  const passwd* pw = ::getpwnam(user.name.c_str());
  testing::SshdOptions options;
  options.extra_config = {"Ciphers " + cipher};
  testing::SshdPeer server(options);
  core::Runtime rt(4, 4);
  ssh::AppHandle app{&rt, nullptr};

  const char* chosen = std::getenv("HALVANE_BENCH_DIR");
  const fs::path base = chosen && *chosen ? fs::path(chosen) : fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path work = base / ("halvane-sftp-bench-" + std::to_string(::getpid()));
  const fs::path local = work / "local";
  const fs::path remote = work / "remote";
  fs::create_directories(local);
  fs::create_directories(remote);
  chown_tree(remote, pw->pw_uid, pw->pw_gid);
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{work};

  const std::uint64_t big = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024) << 20;
  testing::write_pattern_file(local / "big.bin", big, 7);
  fs::copy_file(local / "big.bin", remote / "big.bin");
  chown_tree(remote / "big.bin", pw->pw_uid, pw->pw_gid);
  const fs::path tree = local / "tree";
  fs::create_directories(tree);
  {
    const std::string four_k(4096, 'f');
    for (int d = 0; d < 100; ++d) {
      const fs::path sub = tree / fmt::format("d{:03}", d);
      fs::create_directories(sub);
      for (int f = 0; f < 100; ++f) std::ofstream(sub / fmt::format("f{:03}", f), std::ios::binary) << four_k;
    }
  }

  // OpenSSH's client.
  const std::string config = (home.path() / "ssh_config").string();
  std::ofstream(config) << "Host *\n  User " << user.name << "\n  IdentityFile " << user.private_key_file.string()
                        << "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  BatchMode yes\n"
                           "  LogLevel ERROR\n  Ciphers "
                        << cipher << "\n";
  const std::string port = std::to_string(server.port());
  auto openssh = [&](const std::string& batch_text) {
    const std::string batch = (home.path() / "batch").string();
    std::ofstream(batch) << batch_text;
    const auto t0 = Clock::now();
    const bool ok = run({"/usr/bin/sftp", "-q", "-F", config, "-P", port, "-b", batch, "127.0.0.1"});
    const double s = seconds_since(t0);
    if (!ok) bench::fail("sftp failed on: " + batch_text);
    return s;
  };

  // Ours: a recorded target and a handle opened before any timing.
  sftp::SftpState state;
  ssh::SshConnectTarget target;
  target.host = "127.0.0.1";
  target.port = server.port();
  target.username = user.name;
  target.key_content = user.private_key;
  const std::string id = "bench";
  auto retarget = [](sftp::SftpState& s, const std::string& i, const ssh::SshConnectTarget& t) -> boost::asio::awaitable<bool> {
    co_await sftp::sftp_retarget_session(s, i, t);
    co_return true;
  };
  run_to_end(rt, retarget(state, id, target));
  auto opened = run_to_end(rt, sftp::get_or_open_sftp(app, state, id));
  if (!opened) {
    std::fprintf(stderr, "could not open our SFTP handle: %s\n", opened.error().c_str());
    return 1;
  }
  auto ours = [&](auto body, const std::string& from, const std::string& to) {
    sftp::TransferRequest r{id, from, to, std::nullopt, std::nullopt};
    const auto t0 = Clock::now();
    auto done = run_to_end(rt, body(app, state, r));
    const double s = seconds_since(t0);
    if (!done) bench::fail("our transfer failed: " + done.error());
    return s;
  };

  const std::string only = argc > 4 ? argv[4] : "all";
  const bool do_get = only == "all" || only == "get";
  const bool do_put = only == "all" || only == "put";
  const bool do_tree = only == "all" || only == "tree";
  if (!do_get && !do_put && !do_tree) {
    std::fprintf(stderr, "bench_sftp_transfer: WORK is all, get, put or tree\n");
    return 1;
  }
  const std::string original = sha256_of(local / "big.bin");
  std::vector<double> login, get_o, get_r, put_o, put_r, tree_o, tree_r;
  for (int i = 0; i < rounds; ++i) {
    login.push_back(openssh("pwd\n"));
    std::vector<fs::path> copies;
    if (do_get) {
      get_o.push_back(ours(sftp::run_download, (remote / "big.bin").string(), (local / "got-ours.bin").string()));
      get_r.push_back(openssh(fmt::format("get {} {}\n", (remote / "big.bin").string(), (local / "got-ref.bin").string())));
      copies.insert(copies.end(), {local / "got-ours.bin", local / "got-ref.bin"});
    }
    if (do_put) {
      put_r.push_back(openssh(fmt::format("put -f {} {}\n", (local / "big.bin").string(), (remote / "put-ref.bin").string())));
      put_o.push_back(ours(sftp::run_upload, (local / "big.bin").string(), (remote / "put-ours.bin").string()));
      copies.insert(copies.end(), {remote / "put-ours.bin", remote / "put-ref.bin"});
    }
    const std::string tree_ours = (remote / fmt::format("tree-ours-{}", i)).string();
    const std::string tree_ref = (remote / fmt::format("tree-ref-{}", i)).string();
    if (do_tree) {
      tree_o.push_back(ours(sftp::run_upload_dir, tree.string(), tree_ours));
      tree_r.push_back(openssh(fmt::format("put -r -f {} {}\n", tree.string(), tree_ref)));
    }
    // Every copy, ours and OpenSSH's, checked against the original's SHA-256.
    for (const fs::path& copy : copies) {
      if (sha256_of(copy) != original) {
        std::fprintf(stderr, "%s differs from the original\n", copy.c_str());
        return 1;
      }
    }
    if (do_tree && (!same_tree(tree, tree_ours) || !same_tree(tree, tree_ref))) {
      std::fprintf(stderr, "a copied tree differs from the original\n");
      return 1;
    }
    for (const fs::path& copy : copies) fs::remove(copy);
    fs::remove_all(tree_ours);
    fs::remove_all(tree_ref);
  }
  const double session = median(login);
  const double mib = static_cast<double>(big) / (1 << 20);
  auto line = [&](const char* what, const std::vector<double>& o, const std::vector<double>& r, double amount,
                  const char* unit) {
    const double ours_s = median(o);
    const double ref_s = std::max(1e-6, median(r) - session);
    std::printf("%-26s ours %8.1f %s  openssh %8.1f %s  ratio %.2fx\n", what, amount / ours_s, unit, amount / ref_s,
                unit, ref_s / ours_s);
  };
  std::printf("cipher %s, %d rounds, medians; OpenSSH's login (%.0f ms) taken off its runs\n", cipher.c_str(), rounds,
              session * 1000);
  if (do_get) line("get big file", get_o, get_r, mib, "MiB/s");
  if (do_put) line("put big file", put_o, put_r, mib, "MiB/s");
  if (do_tree) line("put -r 10000 x 4 KiB", tree_o, tree_r, 10000, "files/s");
  return 0;
}

int main(int argc, char** argv) {
  return halvane::bench::run_guarded("bench_sftp_transfer", [&] { return run_bench(argc, argv); });
}
