// A second process for the store tests.
//
//   store_child race <data dir> <ready file> <go file> <out file>
//     Announces itself through <ready file>, waits for <go file>, then opens or makes
//     the storage key of <data dir> and writes one envelope sealed with it, in hex, to
//     <out file>.
//   store_child start
//     Runs the desktop's store step and prints the report and the log, one item a line:
//     "moved <label>", "unreadable <label>", "failed <label>", "log <line>".
//   store_child save-as <uid>
//     Drops to user and group <uid>, runs one save of every store file that keeps
//     entries, and prints "<file>: ok" or "<file>: <error>" for each, one a line.
//   store_child export <archive> <entry limit>
//     Exports this home's data folder to <archive> with the per-file limit set to
//     <entry limit> bytes and prints "ok" or the failure text (its peak memory is what
//     the parent measures).

#include "core/log.h"
#include "store/access_key.h"
#include "store/ai_keys.h"
#include "store/aliases.h"
#include "store/envelope.h"
#include "store/key_profiles.h"
#include "store/migration_export.h"
#include "store/ssh_settings.h"
#include "store/storage_key.h"
#include "store/upgrade.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace halvane;

namespace {

int race(const fs::path& data_dir, const fs::path& ready, const fs::path& go, const fs::path& out) {
  std::ofstream(ready).put('!');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(go)) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  auto key = store::load_or_create_storage_key(data_dir);
  if (!key) {
    std::cerr << "storage key: " << key.error() << "\n";
    return 1;
  }
  std::string text = "sealed by child";
  auto sealed = store::seal_envelope(*key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!sealed) return 1;
  std::ofstream f(out);
  static const char* digits = "0123456789abcdef";
  for (auto b : *sealed) f << digits[b >> 4] << digits[b & 15];
  f << "\n";
  return f ? 0 : 1;
}

struct Lines : log::Sink {
  void write_line(const std::string& line) override {
    std::lock_guard g(m);
    lines.push_back(line);
  }
  std::mutex m;
  std::vector<std::string> lines;
};

int start() {
  auto sink = std::make_shared<Lines>();
  log::install_sink(sink);
  auto report = store::init_store_at_start();
  for (const auto& l : report.moved) std::cout << "moved " << l << "\n";
  for (const auto& l : report.unreadable) std::cout << "unreadable " << l << "\n";
  for (const auto& l : report.failed) std::cout << "failed " << l << "\n";
  std::lock_guard g(sink->m);
  for (const auto& l : sink->lines) std::cout << "log " << l << "\n";
  return 0;
}

int save_as(const std::string& uid_text) {
  const auto id = static_cast<uid_t>(std::stoul(uid_text));
  if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
    std::cerr << "cannot drop privileges: " << std::strerror(errno) << "\n";
    return 1;
  }
  const auto report = [](std::string_view file, const core::Result<void>& r) {
    std::cout << file << ": " << (r ? std::string("ok") : r.error()) << "\n";
  };
  report(store::kAliasesFileName, store::set_alias("t", "a"));
  report(store::kAiKeysFileName, store::save_ai_key("OpenAI", "sk-new"));
  report(store::kSshKeysFileName, store::delete_ssh_key_profile("none"));
  report(store::kRoutingConfigsFileName, store::save_routing_configs(nlohmann::json::object()));
  report(store::kAccessKeyFileName, store::save_vyr_access_key("id", "secret"));
  report(store::kSshDefaultsFileName, store::write_ssh_defaults(store::SSHSettings{}));
  report(store::kSshInstancesFileName, store::save_instance_ssh("i-new", store::SSHSettings{}));
  return 0;
}

int export_data(const std::string& archive, const std::string& entry_limit) {
  auto env = store::MigrationEnvironment::current();
  env.limits.entry = std::stoull(entry_limit);
  auto r = store::build_migration_archive(archive, "export-password-1", {}, env);
  std::cout << (r ? std::string("ok") : r.error()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "save-as") return save_as(args[1]);
  if (args.size() == 3 && args[0] == "export") return export_data(args[1], args[2]);
  if (args.size() == 5 && args[0] == "race") return race(args[1], args[2], args[3], args[4]);
  if (args.size() == 1 && args[0] == "start") return start();
  std::cerr << "usage: store_child race <data dir> <ready> <go> <out> | start | save-as <uid> | "
               "export <archive> <entry limit>\n";
  return 2;
}
