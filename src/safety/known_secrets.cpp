#include "safety/known_secrets.h"

#include <fnmatch.h>

#include <algorithm>
#include <string>
#include <vector>

#include "safety/shell_lexer.h"

namespace halvane::safety {
namespace {

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    if (slash > i) out.push_back(p.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// "//" and "/./" collapsed (and a leading "./"), as the kernel resolves them.
std::string collapse(std::string_view p) {
  std::string out;
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      if (!out.empty() && out.back() == '/') {
        ++i;
        continue;
      }
      if (p.substr(i, 3) == "/./" || p.substr(i) == "/.") {
        i += 2;
        if (out.empty() || out.back() != '/') out.push_back('/');
        continue;
      }
    }
    out.push_back(p[i]);
    ++i;
  }
  while (out.size() >= 2 && out.substr(0, 2) == "./") out.erase(0, 2);
  return out;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool is_host_key_name(std::string_view last) {
  return starts(last, "ssh_host_") && ends(last, "_key") && last.size() > 13;
}
bool is_private_key_name(std::string_view last) { return starts(last, "id_") && !ends(last, ".pub"); }
bool is_dotfile_secret(std::string_view last) {
  return last == ".pgpass" || last == ".my.cnf" || last == ".netrc";
}

bool names_secret(std::string_view word) {
  std::string p = collapse(word);
  auto parts = components(p);
  if (parts.empty()) return false;
  std::string_view last = parts.back();
  bool absolute = !p.empty() && p[0] == '/';
  bool has_dotdot = false;
  for (auto c : parts) has_dotdot = has_dotdot || c == "..";
  if (has_dotdot) {
    return last == "shadow" || last == "gshadow" || last == "shadow-" || last == "gshadow-" ||
           is_host_key_name(last) || is_private_key_name(last) || is_dotfile_secret(last) ||
           last == "environ";
  }
  if (p == "/etc/shadow" || p == "/etc/gshadow" || p == "/etc/shadow-" || p == "/etc/gshadow-")
    return true;
  if (absolute && parts.size() == 3 && parts[0] == "etc" && parts[1] == "ssh" && is_host_key_name(last))
    return true;
  if (parts.size() >= 2 && parts[parts.size() - 2] == ".ssh" && is_private_key_name(last)) return true;
  if (is_dotfile_secret(last)) return true;
  if (absolute && parts.size() >= 3 && parts[0] == "proc" && last == "environ") return true;
  if (last == "environ" && parts.size() == 1) return true;
  return false;
}

// Paths a glob or brace pattern is tried against.
constexpr const char* kSecretSamples[] = {
    "/etc/shadow",          "/etc/gshadow",         "/etc/shadow-",
    "/etc/gshadow-",        "/etc/ssh/ssh_host_rsa_key", "/etc/ssh/ssh_host_ecdsa_key",
    "/etc/ssh/ssh_host_ed25519_key", "/proc/1/environ", "/proc/self/environ",
    "/root/.ssh/id_rsa",    "/root/.ssh/id_ed25519", "/home/u/.ssh/id_rsa",
    "/home/u/.ssh/id_ed25519", "~/.ssh/id_rsa",     "~/.ssh/id_ed25519",
    ".ssh/id_rsa",          "id_rsa",               "/root/.pgpass",
    "/root/.my.cnf",        "/root/.netrc",         "/home/u/.pgpass",
    "/home/u/.my.cnf",      "/home/u/.netrc",       "~/.pgpass",
    "~/.my.cnf",            "~/.netrc",             ".pgpass",
    ".my.cnf",              ".netrc",
};

// A pattern that bash would expand: braces become "*", then it is matched like a glob.
bool pattern_may_name_secret(std::string_view word) {
  std::string pat;
  int depth = 0;
  for (char c : collapse(word)) {
    if (c == '{') {
      if (depth++ == 0) pat.push_back('*');
      continue;
    }
    if (c == '}' && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0) pat.push_back(c);
  }
  for (const char* sample : kSecretSamples) {
    if (fnmatch(pat.c_str(), sample, FNM_PATHNAME | FNM_PERIOD) == 0) return true;
  }
  return false;
}

bool word_names_secret(const ShellWord& w) {
  std::string_view v = w.value;
  std::vector<std::string_view> pieces{v};
  // Attached option values and lists: --file=/etc/shadow, if=/etc/shadow, -f/etc/shadow,
  // host:/etc/shadow.
  if (v.size() > 2 && v[0] == '-' && v[1] != '-') pieces.push_back(v.substr(2));
  std::size_t b = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '=' || v[i] == ':' || v[i] == ',') {
      if (b > 0 || i < v.size()) pieces.push_back(v.substr(b, i - b));
      b = i + 1;
    }
  }
  bool pattern = w.has(kWordGlob | kWordBraceExpansion);
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    if (names_secret(piece)) return true;
    if (pattern && pattern_may_name_secret(piece)) return true;
  }
  return false;
}

// The command word, looked for through the wrappers that run the rest of their words.
bool runs_environment_dump(const std::vector<ShellWord>& words) {
  static constexpr std::string_view kWrappers[] = {
      "sudo", "doas", "nice", "ionice", "nohup", "command", "exec", "xargs", "timeout", "stdbuf",
      "setsid", "chrt", "busybox", "time", "watch", "strace", "ltrace", "unbuffer",
  };
  static constexpr std::string_view kSudoValueOptions[] = {"-u", "-g", "-C", "-D", "-h",
                                                           "-p", "-r", "-t", "-U"};
  std::size_t i = 0;
  while (i < words.size()) {
    std::string_view tool = command_basename(words[i].value);
    if (tool == "env" || tool == "printenv") return true;
    if (std::find(std::begin(kWrappers), std::end(kWrappers), tool) == std::end(kWrappers)) return false;
    ++i;
    while (i < words.size() && !words[i].value.empty() && words[i].value[0] == '-') {
      bool takes_value = (tool == "sudo" && std::find(std::begin(kSudoValueOptions),
                                                      std::end(kSudoValueOptions),
                                                      words[i].value) != std::end(kSudoValueOptions)) ||
                         ((tool == "timeout") && (words[i].value == "-s" || words[i].value == "-k")) ||
                         ((tool == "nice" || tool == "ionice" || tool == "watch") && words[i].value.size() == 2);
      i += takes_value ? 2 : 1;
    }
    if (tool == "timeout" || tool == "chrt") ++i;  // the duration or priority
  }
  return false;
}

// Folders whose recursive reading reaches a listed secret: the fixed locations and the
// places where home folders (with .ssh, .pgpass, .my.cnf, .netrc) live.
bool folder_holds_secret(std::string_view word) {
  if (word.empty() || word[0] != '/') return true;  // relative or ~: the home folder or unknown
  std::string p = collapse(word);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  for (auto c : components(p)) {
    if (c == "..") return true;
  }
  if (p == "/") return true;
  static constexpr std::string_view kRoots[] = {"/etc/shadow", "/etc/gshadow", "/etc/shadow-",
                                                "/etc/gshadow-", "/etc/ssh", "/root", "/home",
                                                "/proc", "/var/lib"};
  for (std::string_view r : kRoots) {
    // The folder is the root, above it, or below a home-like root.
    if (r == p || starts(r, p + "/")) return true;
    if ((r == "/root" || r == "/home" || r == "/var/lib") && starts(p, std::string(r) + "/")) return true;
  }
  return false;
}

// grep -r and diff -r print the contents of every file below their folders.
bool recursive_read_reaches_secret(std::string_view tool, const std::vector<ShellWord>& words,
                                   std::size_t first_arg) {
  bool grep = tool == "grep" || tool == "egrep" || tool == "fgrep" || tool == "zgrep" || tool == "rgrep";
  if (!grep && tool != "diff") return false;
  bool recursive = tool == "rgrep";
  bool pattern_given = false;
  std::vector<std::string_view> operands;
  bool only_operands = false;
  for (std::size_t i = first_arg; i < words.size(); ++i) {
    std::string_view v = words[i].value;
    if (only_operands || v.empty() || v[0] != '-' || v == "-") {
      operands.push_back(v);
      continue;
    }
    if (v == "--") {
      only_operands = true;
      continue;
    }
    if (starts(v, "--")) {
      if (starts(v, "--rec") || starts(v, "--dereference-r") || v == "--directories=recurse") recursive = true;
      if (starts(v, "--regexp") || starts(v, "--file")) pattern_given = true;
      if ((v == "--regexp" || v == "--file") && i + 1 < words.size()) ++i;
      continue;
    }
    for (std::size_t j = 1; j < v.size(); ++j) {
      char c = v[j];
      if (c == 'r' || c == 'R') recursive = true;
      if (grep && (c == 'e' || c == 'f' || c == 'd' || c == 'A' || c == 'B' || c == 'C' || c == 'm')) {
        if (c == 'e' || c == 'f') pattern_given = true;
        std::string_view value = v.substr(j + 1);
        if (value.empty() && i + 1 < words.size()) value = words[++i].value;
        if (c == 'd' && value == "recurse") recursive = true;
        break;
      }
    }
  }
  if (!recursive) return false;
  if (grep && !pattern_given && !operands.empty()) operands.erase(operands.begin());
  if (operands.empty()) return true;  // the working folder
  for (auto o : operands) {
    if (folder_holds_secret(o)) return true;
  }
  return false;
}

// Tools that print secrets without naming a secret file: getent's shadow databases,
// ps with the BSD "e" option (every process's environment), jq's env and $ENV,
// kubectl/oc reading Secret objects.
bool tool_prints_secret(std::string_view tool, const std::vector<ShellWord>& words, std::size_t first_arg) {
  auto arg = [&](std::size_t i) { return std::string_view(words[i].value); };
  if (tool == "getent") {
    for (std::size_t i = first_arg; i < words.size(); ++i) {
      if (arg(i) == "shadow" || arg(i) == "gshadow") return true;
    }
  }
  if (tool == "ps") {
    static constexpr std::string_view kValueOptions[] = {"-u", "-U", "-p", "-C", "-G", "-g", "-o",
                                                         "-O", "-t", "-s", "-q", "--sort", "--pid",
                                                         "--ppid", "--user", "--group", "--format"};
    for (std::size_t i = first_arg; i < words.size(); ++i) {
      std::string_view v = arg(i);
      if (!v.empty() && v[0] == '-') {
        if (std::find(std::begin(kValueOptions), std::end(kValueOptions), v) != std::end(kValueOptions)) ++i;
        continue;
      }
      bool letters = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
      if (letters && v.find('e') != std::string_view::npos) return true;
    }
  }
  if (tool == "jq") {
    for (std::size_t i = first_arg; i < words.size(); ++i) {
      if (arg(i).find("env") != std::string_view::npos || arg(i).find("$ENV") != std::string_view::npos)
        return true;
    }
  }
  if (tool == "kubectl" || tool == "oc") {
    for (std::size_t i = first_arg; i < words.size(); ++i) {
      std::string_view v = arg(i);
      if (v == "secret" || v == "secrets" || starts(v, "secret/") || starts(v, "secrets/")) return true;
    }
  }
  return false;
}

}  // namespace

bool reads_known_secret(std::string_view command) {
  ShellLine line = lex_shell_line(command);
  if (!line.ok) return true;
  for (const auto& c : line.commands) {
    if (runs_environment_dump(c.words)) return true;
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      std::string_view tool = command_basename(c.words[i].value);
      if (recursive_read_reaches_secret(tool, c.words, i + 1)) return true;
      if (tool_prints_secret(tool, c.words, i + 1)) return true;
    }
    for (const auto& w : c.words) {
      if (word_names_secret(w)) return true;
    }
    for (const auto& w : c.assignments) {
      if (word_names_secret(w)) return true;
    }
    for (const auto& r : c.redirects) {
      if (r.op == RedirectOp::kHeredoc || r.op == RedirectOp::kHeredocStrip ||
          r.op == RedirectOp::kHereString)
        continue;
      if (word_names_secret(r.target)) return true;
    }
  }
  return false;
}

}  // namespace halvane::safety
