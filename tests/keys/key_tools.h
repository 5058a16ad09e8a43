#pragma once
// Real keys from real tools for the key tests: ssh-keygen, puttygen and openssl write
// into a private temporary folder that is removed afterwards.

#include "support/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace halvane::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class KeyTools {
 public:
  KeyTools() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvane-keys-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
  }
  ~KeyTools() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  KeyTools(const KeyTools&) = delete;
  KeyTools& operator=(const KeyTools&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  // Runs a tool; a failure stops the test with the tool's own error output.
  std::string run(const std::vector<std::string>& argv) {
    auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << argv[0] << " failed: " << r.err;
    return r.out;
  }

  // An OpenSSH key from ssh-keygen: type "ed25519", "rsa" or "ecdsa" (with bits).
  std::filesystem::path ssh_keygen(const std::string& name, const std::string& type, int bits = 0,
                                   const std::string& passphrase = "", const std::string& comment = "test key") {
    auto p = path(name);
    std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", comment,
                                     "-f", p.string()};
    if (bits) {
      argv.push_back("-b");
      argv.push_back(std::to_string(bits));
    }
    run(argv);
    return p;
  }

  // `source` as a PuTTY key file; `params` goes to --ppk-param (e.g. "version=2").
  std::string puttygen_ppk(const std::filesystem::path& source, const std::string& out_name,
                           const std::string& passphrase, const std::string& params) {
    auto out = path(out_name);
    std::vector<std::string> argv = {"/usr/bin/puttygen", source.string(), "-O", "private", "-o", out.string()};
    if (!passphrase.empty()) {
      auto pass = write(out_name + ".pass", passphrase);
      argv.push_back("--new-passphrase");
      argv.push_back(pass.string());
    }
    if (!params.empty()) {
      argv.push_back("--ppk-param");
      argv.push_back(params);
    }
    run(argv);
    return slurp(out);
  }

  // "<type> <base64>" of the key file, as ssh-keygen -y reads it.
  std::string public_of(const std::filesystem::path& key, const std::string& passphrase = "") {
    ::chmod(key.c_str(), 0600);
    std::string line = run({"/usr/bin/ssh-keygen", "-y", "-P", passphrase, "-f", key.string()});
    auto sp = line.find(' ');
    auto sp2 = line.find_first_of(" \n", sp + 1);
    return line.substr(0, sp2);
  }

  // "SHA256:..." as ssh-keygen -l -E sha256 prints it.
  std::string fingerprint_of(const std::filesystem::path& key) {
    ::chmod(key.c_str(), 0600);
    std::string line = run({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", key.string()});
    auto a = line.find("SHA256:");
    return line.substr(a, line.find(' ', a) - a);
  }

  std::filesystem::path openssl_genpkey(const std::string& name, const std::vector<std::string>& algorithm_args) {
    auto p = path(name);
    std::vector<std::string> argv = {"/usr/bin/openssl", "genpkey"};
    argv.insert(argv.end(), algorithm_args.begin(), algorithm_args.end());
    argv.push_back("-out");
    argv.push_back(p.string());
    run(argv);
    return p;
  }

  // `openssl pkey -in source` with extra arguments (-traditional, -aes256, -passout).
  std::filesystem::path openssl_pkey(const std::filesystem::path& source, const std::string& name,
                                     const std::vector<std::string>& args) {
    auto p = path(name);
    std::vector<std::string> argv = {"/usr/bin/openssl", "pkey", "-in", source.string(), "-out", p.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    run(argv);
    return p;
  }

  std::filesystem::path write(const std::string& name, const std::string& content) {
    auto p = path(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), 0600);
    return p;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace halvane::testing
