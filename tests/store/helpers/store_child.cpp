// A second process for the store tests.
//
//   store_child race <data dir> <ready file> <go file> <out file>
//     Announces itself through <ready file>, waits for <go file>, then opens or makes
//     the storage key of <data dir> and writes one envelope sealed with it, in hex, to
//     <out file>.
//   store_child start
//     Runs the desktop's store step and prints the report and the log, one item a line:
//     "moved <label>", "unreadable <label>", "failed <label>", "log <line>".

#include "core/log.h"
#include "store/envelope.h"
#include "store/storage_key.h"
#include "store/upgrade.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "race") return race(args[1], args[2], args[3], args[4]);
  if (args.size() == 1 && args[0] == "start") return start();
  std::cerr << "usage: store_child race <data dir> <ready> <go> <out> | start\n";
  return 2;
}
