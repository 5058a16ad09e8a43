// What the command checks cost over the shared shell lexer they all read through.
//
// 1. Real shell lines: this machine's maintainer and init scripts
//    (/var/lib/dpkg/info/*.{preinst,postinst,prerm,postrm,config}, /etc/init.d/*), one
//    line each, cut to at most 400 bytes at a character boundary (the checks see
//    commands of that size). All checks together (risk classification, unattended
//    style policy, read-only analysis) and each alone run over the same lines as the
//    lexer alone, in the same run; the ratio is the checks' time over the lexer's.
// 2. Adversarial lines of 16 KiB and 64 KiB (deep nesting, runs of quotes, separators,
//    substitution openers, redirections, ...) against a benign line of the same length,
//    a plain command with many words. Two figures per kind: its time over the benign
//    line's at 64 KiB, and its growth from 16 to 64 KiB: the time ratio over the byte
//    ratio, 1 for linear cost and about 4 for quadratic. The benign line's growth is
//    shown per check, since a check that is super-linear on plain words would hide in
//    a ratio to it.
//
// Each figure comes from the fastest of several interleaved rounds, since the machine
// may be shared and interference only ever adds time.

#include "safety/command_risk.h"
#include "safety/command_style.h"
#include "safety/read_only.h"
#include "safety/shell_lexer.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace halvane::safety;
using Clock = std::chrono::steady_clock;

std::size_t sink = 0;  // keeps the results alive, so no call is optimised away

void lex_only(std::string_view line) {
  const auto lexed = lex_shell_line(line);
  sink += lexed.commands.size() + (lexed.ok ? 1 : 0);
}
void risk_only(std::string_view line) { sink += classify_command_risk(line).level.size(); }
void style_only(std::string_view line) { sink += check_auto_exec_command_style(line).has_value() ? 1 : 0; }
void read_only_only(std::string_view line) { sink += is_read_only_command(line) ? 1 : 0; }
void all_checks(std::string_view line) {
  risk_only(line);
  style_only(line);
  read_only_only(line);
}

// Cuts `line` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cut(std::string_view line, std::size_t limit) {
  if (line.size() <= limit) return line;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end);
}

std::vector<std::string> script_lines() {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/var/lib/dpkg/info", ec)) {
    const auto ext = entry.path().extension();
    if (ext == ".preinst" || ext == ".postinst" || ext == ".prerm" || ext == ".postrm" || ext == ".config")
      files.push_back(entry.path());
  }
  for (const auto& entry : fs::directory_iterator("/etc/init.d", ec))
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      lines.emplace_back(cut(line, 400));
    }
  }
  return lines;
}

// Seconds for one pass of `check` over `lines`, the fastest of `rounds`.
double fastest_pass(const std::function<void(std::string_view)>& check, const std::vector<std::string>& lines,
                    int rounds) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (const auto& line : lines) check(line);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Seconds per call on one line: calls repeated until a round lasts 20 ms, fastest round.
double per_call(const std::function<void(std::string_view)>& check, std::string_view line) {
  int calls = 1;
  for (;;) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) check(line);
    if (std::chrono::duration<double>(Clock::now() - start).count() >= 0.02 || calls >= (1 << 20)) break;
    calls *= 2;
  }
  double best = 1e300;
  for (int r = 0; r < 7; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) check(line);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
  }
  return best;
}

// `unit` repeated to exactly `size` bytes (the last copy cut), after `prefix`.
std::string repeated(std::string_view prefix, std::string_view unit, std::size_t size) {
  std::string out(prefix);
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

struct Adversary {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

const std::vector<Adversary>& adversaries() {
  static const std::vector<Adversary> list = {
      {"nested $(", [](std::size_t n) { return repeated("echo ", "$(echo ", n); }},
      {"nested (", [](std::size_t n) { return repeated("", "(", n); }},
      {"nested ${", [](std::size_t n) { return repeated("echo ", "${x:-", n); }},
      {"nested $((", [](std::size_t n) { return repeated("echo ", "$((1+", n); }},
      {"nested `", [](std::size_t n) { return repeated("echo ", "`echo \\", n); }},
      {"nested \"$(\"", [](std::size_t n) { return repeated("echo ", "\"$(echo ", n); }},
      {"single quotes", [](std::size_t n) { return repeated("echo ", "'a' ", n); }},
      {"double quotes", [](std::size_t n) { return repeated("echo ", "\"a\"", n); }},
      {"unclosed quote", [](std::size_t n) { return repeated("echo '", "a\"b", n); }},
      {"$'...' words", [](std::size_t n) { return repeated("echo ", "$'\\x41' ", n); }},
      {"backslashes", [](std::size_t n) { return repeated("echo ", "\\a", n); }},
      {"; separators", [](std::size_t n) { return repeated("ls", ";ls", n); }},
      {"| separators", [](std::size_t n) { return repeated("ls", "|ls", n); }},
      {"&& separators", [](std::size_t n) { return repeated("ls", "&&ls", n); }},
      {"newlines", [](std::size_t n) { return repeated("ls", "\nls", n); }},
      {"bare ;", [](std::size_t n) { return repeated("ls ", "; ", n); }},
      {"$( openers", [](std::size_t n) { return repeated("", "$(", n); }},
      {"$( closed", [](std::size_t n) { return repeated("echo ", "$(a) ", n); }},
      {"redirections", [](std::size_t n) { return repeated("ls", " >/dev/null", n); }},
      {"2>/dev/null", [](std::size_t n) { return repeated("ls", " 2>/dev/null", n); }},
      {"here-documents", [](std::size_t n) { return repeated("cat", " <<E", n); }},
      {"braces", [](std::size_t n) { return repeated("echo ", "{a,b}", n); }},
      {"globs", [](std::size_t n) { return repeated("ls ", "*?[a]", n); }},
      {"sudo -x runs", [](std::size_t n) { return repeated("sudo", " -x", n); }},
      {"spaces", [](std::size_t n) { return repeated("ls", " ", n) + "x"; }},
      {"tabs and dashes", [](std::size_t n) { return repeated("ls", "\t-", n); }},
      {"assignments", [](std::size_t n) { return repeated("", "a=b ", n); }},
      {"if nesting", [](std::size_t n) { return repeated("", "if true; then ", n); }},
      {"echo banner", [](std::size_t n) { return repeated("echo ", "=", n); }},
      {"echo arrow", [](std::size_t n) { return repeated("echo ", "-", n) + ">"; }},
      {"dd of", [](std::size_t n) { return repeated("dd ", "if=x ", n); }},
      {"/proc paths", [](std::size_t n) { return repeated("ls ", "/proc/x/fd/", n); }},
      {"array subscripts", [](std::size_t n) { return repeated("echo ", "${a[1]}", n); }},
  };
  return list;
}

// A plain command of `size` bytes: one tool and many ordinary words.
std::string benign(std::size_t size) { return repeated("ls -la", " /var/log/app", size); }

}  // namespace

int main() {
  // glibc hands blocks above its mmap threshold back to the kernel on free and
  // page-faults them in again on the next call; a 64 KiB line's words and commands
  // cross that threshold where a 16 KiB line's do not, and the growth figures would
  // show the allocator instead of the checks. Keep freed memory in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  const auto lines = script_lines();
  if (lines.empty()) {
    std::fprintf(stderr, "no maintainer or init scripts found under /var/lib/dpkg/info or /etc/init.d\n");
    return 1;
  }
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  std::printf("script lines: %zu (%.1f KB) from this machine's maintainer and init scripts\n", lines.size(),
              static_cast<double>(bytes) / 1e3);

  // Interleaved rounds, so that both sides of a ratio meet the same machine.
  struct Side {
    const char* name;
    void (*check)(std::string_view);
    double seconds = 1e300;
  };
  Side sides[] = {{"lexer", lex_only}, {"all checks", all_checks}, {"risk", risk_only},
                  {"style", style_only}, {"read-only", read_only_only}};
  for (auto& side : sides) fastest_pass(side.check, lines, 1);  // warm-up: patterns compiled on first use
  for (int round = 0; round < 7; ++round)
    for (auto& side : sides) side.seconds = std::min(side.seconds, fastest_pass(side.check, lines, 1));
  const double lexer = sides[0].seconds;
  std::printf("  %-11s %8.2f us/line\n", "lexer", lexer / lines.size() * 1e6);
  for (std::size_t i = 1; i < std::size(sides); ++i)
    std::printf("  %-11s %8.2f us/line  %6.2f x lexer\n", sides[i].name, sides[i].seconds / lines.size() * 1e6,
                sides[i].seconds / lexer);

  // Growth: the time at 64 KiB over the time at 16 KiB, over 4, the growth in bytes;
  // 1 for linear cost, about 4 for quadratic.
  constexpr std::size_t kSmall = 16 * 1024, kLarge = 64 * 1024;
  const auto growth = [&](void (*check)(std::string_view), const std::string& small, const std::string& large,
                          double* large_seconds) {
    const double s = per_call(check, small), l = per_call(check, large);
    if (large_seconds != nullptr) *large_seconds = l;
    return l / s / 4;
  };
  const std::string benign_small = benign(kSmall), benign_large = benign(kLarge);
  std::printf("\nbenign %zu KiB line (one command, many words), growth 16 -> 64 KiB (1 linear, 4 quadratic)\n",
              kLarge / 1024);
  double benign_large_s = 0;
  for (const auto& side : sides) {
    double l = 0;
    const double g = growth(side.check, benign_small, benign_large, &l);
    if (side.check == all_checks) benign_large_s = l;
    std::printf("  %-11s %10.1f us  growth %5.2f\n", side.name, l * 1e6, g);
  }
  std::printf("\nadversarial lines: all checks at 64 KiB against the benign line, and growth 16 -> 64 KiB\n");
  std::printf("  %-18s %10s %9s %8s %13s\n", "kind", "64 KiB us", "x benign", "growth", "lexer growth");
  double worst_ratio = 0, worst_growth = 0;
  for (const auto& a : adversaries()) {
    const std::string small = a.make(kSmall), large = a.make(kLarge);
    double l = 0;
    const double g = growth(all_checks, small, large, &l);
    const double lexer_g = growth(lex_only, small, large, nullptr);
    worst_ratio = std::max(worst_ratio, l / benign_large_s);
    worst_growth = std::max(worst_growth, g);
    std::printf("  %-18s %10.1f %9.2f %8.2f %13.2f\n", a.name, l * 1e6, l / benign_large_s, g, lexer_g);
  }
  std::printf("worst: %.2f x benign at 64 KiB, growth %.2f\n", worst_ratio, worst_growth);
  return sink == 0 ? 2 : 0;
}
