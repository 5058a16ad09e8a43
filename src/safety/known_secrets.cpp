#include "safety/known_secrets.h"

#include <fnmatch.h>

#include <algorithm>
#include <initializer_list>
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

// One component of a path word: a name, or (in a glob word) a pattern bash matches
// against the names of a folder. A pattern counts when it could match a listed name; a
// leading "*" does not reach a dot file, as in bash without dotglob.
struct Name {
  std::string_view text;
  bool pattern = false;

  bool is(std::string_view name) const {
    if (!pattern) return text == name;
    return fnmatch(std::string(text).c_str(), std::string(name).c_str(), FNM_PERIOD) == 0;
  }
  bool any_of(std::initializer_list<std::string_view> names) const {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return is(n); });
  }
};

bool is_shadow_name(const Name& n) { return n.any_of({"shadow", "gshadow", "shadow-", "gshadow-"}); }
bool is_host_key_name(const Name& n) {
  if (n.pattern)
    return n.any_of({"ssh_host_rsa_key", "ssh_host_dsa_key", "ssh_host_ecdsa_key", "ssh_host_ed25519_key"});
  return starts(n.text, "ssh_host_") && ends(n.text, "_key") && n.text.size() > 13;
}
bool is_private_key_name(const Name& n) {
  if (n.pattern) return n.any_of({"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "id_ecdsa_sk", "id_ed25519_sk"});
  return starts(n.text, "id_") && !ends(n.text, ".pub");
}
// Files that hold passwords or tokens wherever they are.
bool is_dotfile_secret(const Name& n) {
  if (n.any_of({".pgpass", ".my.cnf", ".netrc", ".git-credentials", ".env"})) return true;
  return n.pattern ? n.is(".env.production") : starts(n.text, ".env.");
}
// Files that hold credentials in a folder of that name: ~/.aws/credentials,
// ~/.kube/config, ~/.docker/config.json.
bool is_credential_file(const Name& folder, const Name& file) {
  return (folder.is(".aws") && file.is("credentials")) || (folder.is(".kube") && file.is("config")) ||
         (folder.is(".docker") && file.is("config.json"));
}
// A last component that names a secret in any folder, for paths whose folder is not
// known here (through "..", or relative to another process's working folder).
bool last_names_secret(const Name& last) {
  return is_shadow_name(last) || is_host_key_name(last) || is_private_key_name(last) || is_dotfile_secret(last) ||
         last.is("environ");
}

bool names_secret_parts(const std::vector<Name>& parts, bool absolute);

// /proc/PID/root/..., /proc/PID/task/TID/root/... (PID also self or thread-self) are the
// path below them in that process's root; .../cwd/... is relative to its working folder,
// which is unknown here; .../fd/N and .../map_files/... are whatever files it holds open,
// and .../mem its memory.
bool proc_link_names_secret(const std::vector<Name>& parts) {
  if (parts.size() < 3 || !parts[0].is("proc")) return false;
  for (std::size_t k : {std::size_t{2}, std::size_t{4}}) {
    if (k >= parts.size() || (k == 4 && !parts[2].is("task"))) continue;
    const Name& link = parts[k];
    const std::vector<Name> rest(parts.begin() + static_cast<std::ptrdiff_t>(k) + 1, parts.end());
    if (link.is("root") && names_secret_parts(rest, true)) return true;
    if (link.is("cwd") && !rest.empty() && last_names_secret(rest.back())) return true;
    if (link.any_of({"fd", "map_files"}) && !rest.empty()) return true;
    if (link.is("mem") && rest.empty()) return true;
  }
  return false;
}

bool names_secret_parts(const std::vector<Name>& parts, bool absolute) {
  if (parts.empty()) return false;
  const Name& last = parts.back();
  const bool has_dotdot = std::any_of(parts.begin(), parts.end(), [](const Name& n) { return n.text == ".."; });
  if (has_dotdot) return last_names_secret(last);
  if (absolute && proc_link_names_secret(parts)) return true;
  const std::size_t n = parts.size();
  if (absolute && n == 2 && parts[0].is("etc") && is_shadow_name(last)) return true;
  if (absolute && n == 3 && parts[0].is("etc") && parts[1].is("ssh") && is_host_key_name(last)) return true;
  // Private keys of the TLS services: /etc/ssl/private, /etc/pki/tls/private.
  if (absolute && n >= 4 && parts[0].is("etc") &&
      ((parts[1].is("ssl") && parts[2].is("private")) ||
       (n >= 5 && parts[1].is("pki") && parts[2].is("tls") && parts[3].is("private"))))
    return true;
  if (n >= 2 && parts[n - 2].is(".ssh") && is_private_key_name(last)) return true;
  if (n >= 2 && is_credential_file(parts[n - 2], last)) return true;
  // A GnuPG home holds the private keyring.
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (parts[i].is(".gnupg")) return true;
  if (is_dotfile_secret(last)) return true;
  if (absolute && n >= 3 && parts[0].is("proc") && last.is("environ")) return true;
  if (n == 1 && last.is("environ")) return true;
  return false;
}

bool names_secret(std::string_view word, bool pattern = false) {
  std::string p = collapse(word);
  std::vector<Name> parts;
  for (auto c : components(p)) parts.push_back({c, pattern && c.find_first_of("*?[") != std::string_view::npos});
  return names_secret_parts(parts, !p.empty() && p[0] == '/');
}

// The words bash makes of `word` by brace expansion, left to right; false when a group
// is a sequence ({1..9}) or there would be more than `room` words, which are not
// worked out here.
bool expand_braces(const std::string& word, std::vector<std::string>& out, std::size_t room) {
  std::size_t open = word.find('{');
  while (open != std::string::npos) {
    int depth = 0;
    std::size_t close = std::string::npos;
    std::vector<std::size_t> commas;
    for (std::size_t i = open; i < word.size(); ++i) {
      if (word[i] == '{') ++depth;
      if (word[i] == '}' && --depth == 0) {
        close = i;
        break;
      }
      if (word[i] == ',' && depth == 1) commas.push_back(i);
    }
    if (close == std::string::npos) break;
    const std::string body = word.substr(open + 1, close - open - 1);
    if (commas.empty()) {
      if (body.find("..") != std::string::npos) return false;
      open = word.find('{', open + 1);  // "{x}" stays as written
      continue;
    }
    const std::string head = word.substr(0, open), tail = word.substr(close + 1);
    std::size_t from = open + 1;
    commas.push_back(close);
    for (std::size_t comma : commas) {
      if (!expand_braces(head + word.substr(from, comma - from) + tail, out, room)) return false;
      from = comma + 1;
    }
    return true;
  }
  if (out.size() >= room) return false;
  out.push_back(word);
  return true;
}

// A word that bash expands with braces and globs, judged as each word it becomes. What
// cannot be expanded here counts as a pattern with each group made "*", and a group
// holding a "/" then spans components, so it counts.
bool pattern_may_name_secret(std::string_view word) {
  constexpr std::size_t kMaxExpansions = 256;
  std::vector<std::string> words;
  if (expand_braces(std::string(word), words, kMaxExpansions)) {
    return std::any_of(words.begin(), words.end(), [](const std::string& w) { return names_secret(w, true); });
  }
  std::string pat;
  int depth = 0;
  for (char c : word) {
    if (c == '{') {
      if (depth++ == 0) pat.push_back('*');
      continue;
    }
    if (c == '}' && depth > 0) {
      --depth;
      continue;
    }
    if (depth > 0 && c == '/') return true;
    if (depth == 0) pat.push_back(c);
  }
  return names_secret(pat, true);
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
  // Every process's environ, root and open files lie below /proc.
  if (starts(p, "/proc/")) return true;
  static constexpr std::string_view kRoots[] = {"/etc/shadow", "/etc/gshadow", "/etc/shadow-", "/etc/gshadow-",
                                                "/etc/ssh",    "/etc/ssl/private", "/etc/pki/tls/private", "/root",
                                                "/home",       "/proc",       "/var/lib"};
  for (std::string_view r : kRoots) {
    // The folder is the root, above it, or below a root whose every part may hold one.
    if (r == p || starts(r, p + "/")) return true;
    const bool whole = r == "/root" || r == "/home" || r == "/var/lib" || r == "/etc/ssl/private" ||
                       r == "/etc/pki/tls/private";
    if (whole && starts(p, std::string(r) + "/")) return true;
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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The Kubernetes resource list of a kubectl/oc word names Secret objects
// ("secret", "secrets/x", "pods,secrets", "Secrets.v1.").
bool names_secret_resource(std::string_view word) {
  const std::string lowered = ascii_lower(word);
  std::string_view rest = lowered;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    item = item.substr(0, item.find('/'));
    item = item.substr(0, item.find('.'));
    if (item == "secret" || item == "secrets") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Tools that print secrets without naming a secret file: getent's shadow databases;
// process environments (ps with the BSD "e" option, awk's ENVIRON, the interpreters'
// environment tables, jq's env and $ENV, systemd's manager environment, the shell's own
// variable listings); kubectl/oc reading Secret objects, the raw API or the full client
// configuration; container inspection, which prints each container's environment.
bool tool_prints_secret(std::string_view tool, const std::vector<ShellWord>& words, std::size_t first_arg) {
  auto arg = [&](std::size_t i) { return std::string_view(words[i].value); };
  auto any_arg = [&](auto pred) {
    for (std::size_t i = first_arg; i < words.size(); ++i)
      if (pred(arg(i))) return true;
    return false;
  };
  const std::size_t argc = words.size() - first_arg;
  if (tool == "getent") return any_arg([](std::string_view v) { return v == "shadow" || v == "gshadow"; });
  if (tool == "ps") {
    static constexpr std::string_view kValueOptions[] = {"-u", "-U", "-p", "-C", "-G", "-g", "-o",
                                                         "-O", "-t", "-s", "-q", "--sort", "--pid",
                                                         "--ppid", "--user", "--group", "--format"};
    for (std::size_t i = first_arg; i < words.size(); ++i) {
      std::string_view v = arg(i);
      if (!v.empty() && v[0] == '-') {
        // "-o x" and clusters ending in a value option ("-eo x") take the next word.
        const bool value_next =
            std::find(std::begin(kValueOptions), std::end(kValueOptions), v) != std::end(kValueOptions) ||
            (v.size() > 2 && v[1] != '-' && std::string_view("uUpCGgoOtsq").find(v.back()) != std::string_view::npos);
        if (value_next) ++i;
        continue;
      }
      // A BSD option word ("e", "auxe", "ewwp1"): letters and digits without a dash,
      // beginning with a letter, with an "e" among them.
      auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
      bool bsd = !v.empty() && !(v[0] >= '0' && v[0] <= '9') && std::all_of(v.begin(), v.end(), alnum);
      if (bsd && contains(v, "e")) return true;
    }
  }
  if (tool == "awk" || tool == "gawk" || tool == "mawk" || tool == "nawk") {
    // A program from a file is not seen here.
    return any_arg([](std::string_view v) {
      return contains(v, "ENVIRON") || starts(v, "-f") || starts(v, "--file");
    });
  }
  if (tool == "perl" || starts(tool, "python") || tool == "ruby" || tool == "node" || starts(tool, "php")) {
    return any_arg([](std::string_view v) {
      return contains(v, "ENV") || contains(v, "environ") || contains(v, "getenv") || contains(v, "process.env");
    });
  }
  if (tool == "jq") return any_arg([](std::string_view v) { return contains(v, "env") || contains(v, "$ENV"); });
  if (tool == "systemctl") return any_arg([](std::string_view v) { return v == "show-environment"; });
  // Shell builtins run only as the command word: "ip link set" is not "set".
  if (first_arg == 1 && (tool == "export" || tool == "declare" || tool == "typeset" || tool == "readonly")) {
    // Without names they list variables (bar -f and -F, the functions); -p prints the
    // named ones with their values.
    if (any_arg([](std::string_view v) { return v.size() > 1 && v[0] == '-' && contains(v, "p"); })) return true;
    const bool names = any_arg([](std::string_view v) { return v.empty() || v[0] != '-'; });
    return !names && !any_arg([](std::string_view v) { return v == "-f" || v == "-F"; });
  }
  if (first_arg == 1 && tool == "set") return argc == 0;
  if (tool == "kubectl" || tool == "oc") {
    bool config = false;
    for (std::size_t i = first_arg; i < words.size(); ++i) {
      std::string_view v = arg(i);
      if (names_secret_resource(v) || v == "--raw" || starts(v, "--raw=")) return true;
      if (v == "config") config = true;
      if (config && (v == "--flatten" || starts(v, "--raw"))) return true;
    }
  }
  if (tool == "docker" || tool == "podman" || tool == "nerdctl" || tool == "crictl") {
    return any_arg([](std::string_view v) {
      return v == "inspect" || v == "inspectp" || v == "config";  // "compose config" prints the environment too
    });
  }
  return false;
}

// Expansions whose value only the run knows (parameters, substitutions, arithmetic):
// ‘/etc/sh${X}adow’ may be any file. Globs, braces and a leading tilde are judged as
// the patterns they are.
constexpr std::uint32_t kRunTimeValue = kWordExpanding & ~(kWordGlob | kWordBraceExpansion | kWordTilde);

bool known_only_at_run_time(const SimpleCommand& c) {
  auto run_time = [](const ShellWord& w) { return w.has(kRunTimeValue); };
  if (std::any_of(c.words.begin(), c.words.end(), run_time)) return true;
  if (std::any_of(c.assignments.begin(), c.assignments.end(), run_time)) return true;
  return std::any_of(c.redirects.begin(), c.redirects.end(), [&](const ShellRedirect& r) {
    // A here-document's body with ‘$DB_PASSWORD’ in it prints that variable.
    const bool here = r.op == RedirectOp::kHeredoc || r.op == RedirectOp::kHeredocStrip;
    return here ? (r.body_flags & kRunTimeValue) != 0 : run_time(r.target);
  });
}

}  // namespace

bool reads_known_secret(std::string_view command) {
  ShellLine line = lex_shell_line(command);
  if (!line.ok) return true;
  for (const auto& c : line.commands) {
    if (known_only_at_run_time(c)) return true;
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
