#include "safety/read_only.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "safety/shell_lexer.h"
#include "safety/tools/read_only_rules.h"

namespace halvane::safety {
namespace {

using read_only_rules::Arg;
using read_only_rules::Args;
using read_only_rules::is_option_word;
using read_only_rules::Rule;

struct ToolRule {
  std::string_view tool;
  Rule rule;  // kAnyArguments: the tool only reads whatever its arguments
};

// Tools whose arguments never make them write, start anything or act on the system.
constexpr Rule kAnyArguments = nullptr;

// Every tool the analyser knows, sorted by name for the lookup; a tool not here is not
// read-only. "timeout" is no entry: it wraps the command it runs (see check_tool).
constexpr auto kToolRules = [] {
  using namespace read_only_rules;
  return std::to_array<ToolRule>({
      {"[", test_rule},
      {"arch", kAnyArguments},
      {"arp", arp_rule},
      {"awk", awk_rule},
      {"base64", kAnyArguments},
      {"basename", kAnyArguments},
      {"blkid", blkid_rule},
      {"cat", kAnyArguments},
      {"cmp", kAnyArguments},
      {"column", kAnyArguments},
      {"comm", kAnyArguments},
      {"crictl", crictl_rule},
      {"cut", kAnyArguments},
      {"date", date_rule},
      {"df", kAnyArguments},
      {"diff", kAnyArguments},
      {"dig", kAnyArguments},
      {"dirname", kAnyArguments},
      {"dmesg", dmesg_rule},
      {"docker", docker_rule},
      {"dpkg", dpkg_rule},
      {"dpkg-query", kAnyArguments},
      {"du", kAnyArguments},
      {"echo", kAnyArguments},
      {"egrep", kAnyArguments},
      {"env", env_rule},
      {"ethtool", ethtool_rule},
      {"expand", kAnyArguments},
      {"false", kAnyArguments},
      {"fgrep", kAnyArguments},
      {"file", file_rule},
      {"find", find_rule},
      {"findmnt", kAnyArguments},
      {"fold", kAnyArguments},
      {"free", kAnyArguments},
      {"gawk", awk_rule},
      {"getenforce", kAnyArguments},
      {"getent", kAnyArguments},
      {"grep", kAnyArguments},
      {"groups", kAnyArguments},
      {"head", kAnyArguments},
      {"hexdump", kAnyArguments},
      {"host", kAnyArguments},
      {"hostname", hostname_rule},
      {"hostnamectl", systemd_ctl_rule},
      {"id", kAnyArguments},
      {"ifconfig", ifconfig_rule},
      {"iostat", kAnyArguments},
      {"ip", ip_rule},
      {"journalctl", journalctl_rule},
      {"jq", kAnyArguments},
      {"kubectl", kubectl_rule},
      {"last", kAnyArguments},
      {"lastlog", lastlog_rule},
      {"localectl", systemd_ctl_rule},
      {"locate", kAnyArguments},
      {"loginctl", systemd_ctl_rule},
      {"ls", kAnyArguments},
      {"lsattr", kAnyArguments},
      {"lsblk", kAnyArguments},
      {"lscpu", kAnyArguments},
      {"lsmem", kAnyArguments},
      {"lsmod", kAnyArguments},
      {"lsof", kAnyArguments},
      {"lspci", kAnyArguments},
      {"lsusb", kAnyArguments},
      {"mawk", awk_rule},
      {"md5sum", kAnyArguments},
      {"modinfo", kAnyArguments},
      {"mount", mount_rule},
      {"mpstat", kAnyArguments},
      {"namei", kAnyArguments},
      {"netstat", kAnyArguments},
      {"networkctl", systemd_ctl_rule},
      {"nl", kAnyArguments},
      {"nproc", kAnyArguments},
      {"nslookup", kAnyArguments},
      {"oc", kubectl_rule},
      {"od", kAnyArguments},
      {"pgrep", kAnyArguments},
      {"pidof", kAnyArguments},
      {"pidstat", pidstat_rule},
      {"ping", ping_rule},
      {"ping6", ping_rule},
      {"podman", docker_rule},
      {"printenv", kAnyArguments},
      {"printf", printf_rule},
      {"ps", kAnyArguments},
      {"pwd", kAnyArguments},
      {"readlink", kAnyArguments},
      {"realpath", kAnyArguments},
      {"resolvectl", systemd_ctl_rule},
      {"rev", kAnyArguments},
      {"route", route_rule},
      {"rpm", rpm_rule},
      {"sed", sed_rule},
      {"service", service_rule},
      {"sestatus", kAnyArguments},
      {"sha1sum", kAnyArguments},
      {"sha256sum", kAnyArguments},
      {"sha512sum", kAnyArguments},
      {"sleep", kAnyArguments},
      {"sort", sort_rule},
      {"ss", ss_rule},
      {"stat", kAnyArguments},
      {"strings", kAnyArguments},
      {"sysctl", sysctl_rule},
      {"systemctl", systemctl_rule},
      {"tac", kAnyArguments},
      {"tail", kAnyArguments},
      {"test", test_rule},
      {"timedatectl", systemd_ctl_rule},
      {"top", top_rule},
      {"tr", kAnyArguments},
      {"tracepath", kAnyArguments},
      {"traceroute", kAnyArguments},
      {"tree", tree_rule},
      {"true", kAnyArguments},
      {"uname", kAnyArguments},
      {"uniq", uniq_rule},
      {"uptime", kAnyArguments},
      {"vmstat", kAnyArguments},
      {"w", kAnyArguments},
      {"wc", kAnyArguments},
      {"whereis", kAnyArguments},
      {"which", kAnyArguments},
      {"who", kAnyArguments},
      {"whoami", kAnyArguments},
      {"xxd", xxd_rule},
      {"zcat", kAnyArguments},
      {"zgrep", kAnyArguments},
      {"zless", zless_rule},
  });
}();

static_assert(std::is_sorted(kToolRules.begin(), kToolRules.end(),
                             [](const ToolRule& a, const ToolRule& b) { return a.tool < b.tool; }),
              "the tool table is searched by halving and must stay sorted");

const ToolRule* find_tool_rule(std::string_view tool) {
  auto it = std::lower_bound(kToolRules.begin(), kToolRules.end(), tool,
                             [](const ToolRule& r, std::string_view t) { return r.tool < t; });
  return it != kToolRules.end() && it->tool == tool ? &*it : nullptr;
}

// The folders a tool word may name it in. A word with a slash runs exactly that file,
// so "./ls" or "/tmp/x/cat" is whatever program was put there, not ls or cat.
constexpr std::string_view kSystemToolFolders[] = {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/bin",
                                                   "/usr/local/sbin"};

// The tool a command word runs: the word itself when it has no slash (looked up in the
// server's PATH), or the file name of an absolute path into one of the system folders
// after "//" and "/./" are collapsed. Anything else (relative paths, other folders,
// "..", a trailing "/" or "/.") gives an empty name, which no rule knows.
std::string_view tool_name(std::string_view word) {
  if (word.find('/') == std::string_view::npos) return word;
  if (word.front() != '/') return {};
  std::string folder;
  std::string_view name;
  std::size_t i = 0;
  while (i < word.size()) {
    while (i < word.size() && word[i] == '/') ++i;
    std::size_t end = word.find('/', i);
    if (end == std::string_view::npos) end = word.size();
    std::string_view part = word.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    if (!name.empty()) {
      folder += '/';
      folder += name;
    }
    name = part;
  }
  if (word.back() == '/' || word.ends_with("/.") || name.empty()) return {};
  if (folder.empty()) return {};
  bool system_folder = std::find(std::begin(kSystemToolFolders), std::end(kSystemToolFolders), folder) !=
                       std::end(kSystemToolFolders);
  return system_folder ? name : std::string_view{};
}

// Where the command that "timeout" runs begins, or nothing. The scanner's reading takes
// the first positional word as the duration; getopt's reading lets -s and -k take their
// values. Both must agree, or the line is not read-only.
std::optional<std::size_t> timeout_command_start(const Args& w, std::size_t first_arg) {
  std::size_t i = first_arg;
  while (i < w.size() && is_option_word(w[i].value)) ++i;
  if (i >= w.size()) return std::nullopt;
  std::size_t scanner = i + 1;
  std::size_t j = first_arg;
  while (j < w.size()) {
    std::string_view v = w[j].value;
    if (v == "--") {
      ++j;
      break;
    }
    if (!is_option_word(v) || v == "-") break;
    j += (v == "-s" || v == "-k" || v == "--signal" || v == "--kill-after") ? 2 : 1;
  }
  if (j + 1 != scanner || scanner >= w.size()) return std::nullopt;
  return scanner;
}

bool check_tool(const Args& all) {
  // "sudo" and "timeout" run the rest of the words as a command of its own; walk them in
  // place rather than recursing, so a long chain costs linear time.
  std::size_t start = 0;
  bool checked_static = false;  // every word after the first conditional tool
  for (;;) {
    if (start >= all.size()) return false;
    std::size_t i = start;
    if (all[i].value == "sudo") {
      if (!all[i].is_static) return false;
      ++i;
      while (i < all.size() && (all[i].value == "-n" || all[i].value == "--non-interactive")) {
        if (!all[i].is_static) return false;
        ++i;
      }
      if (i < all.size() && is_option_word(all[i].value)) return false;
      if (i >= all.size()) return false;
    }
    // The tool word itself must be what it looks like.
    if (!all[i].is_static) return false;
    std::string_view tool = tool_name(all[i].value);
    if (tool.empty()) return false;
    const bool wraps = tool == "timeout";
    const ToolRule* rule = wraps ? nullptr : find_tool_rule(tool);
    if (!wraps && rule == nullptr) return false;
    if (rule != nullptr && rule->rule == kAnyArguments) return true;
    // The verdict rests on the arguments, so they must not change at run time (an
    // expansion could supply -delete to find or -o to sort).
    if (!checked_static) {
      for (std::size_t k = i + 1; k < all.size(); ++k) {
        if (!all[k].is_static) return false;
      }
      checked_static = true;
    }
    if (wraps) {
      auto next = timeout_command_start(all, i + 1);
      if (!next) return false;
      start = *next;
      continue;
    }
    Args args(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end());
    return rule->rule(tool, args);
  }
}

// ---- the character scan -----------------------------------------------------------

// Splits the line into simple commands the way the analyser always has, refusing the
// constructs it cannot see through. The lexer's reading is checked as well; both must
// agree that the line only reads.
std::optional<std::vector<Args>> scan_simple_commands(std::string_view s) {
  std::vector<Args> commands;
  Args cmd;
  std::string word;
  bool in_word = false;
  auto end_word = [&] {
    if (in_word) cmd.push_back({word, true});
    word.clear();
    in_word = false;
  };
  auto end_command = [&] {
    if (!cmd.empty()) commands.push_back(std::move(cmd));
    cmd.clear();
  };
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      end_word();
      ++i;
    } else if (c == '\n' || c == '\r' || c == ';') {
      end_word();
      end_command();
      ++i;
    } else if (c == '|') {
      end_word();
      if (i + 1 < n && s[i + 1] == '|') ++i;
      if (cmd.empty()) return std::nullopt;
      end_command();
      ++i;
    } else if (c == '&') {
      if (i + 1 < n && s[i + 1] == '>') {
        end_word();
        DevNullTarget t = redirect_target_is_dev_null(s, i + 2);
        if (!t.is_dev_null) return std::nullopt;
        i = t.end;
      } else if (i + 1 < n && s[i + 1] == '&') {
        end_word();
        if (cmd.empty()) return std::nullopt;
        end_command();
        i += 2;
      } else if (i > 0 && s[i - 1] == '>') {
        ++i;
      } else {
        return std::nullopt;
      }
    } else if (c == '>') {
      if (i + 1 < n && s[i + 1] == '(') return std::nullopt;
      if (in_word && !word.empty() &&
          std::all_of(word.begin(), word.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        word.clear();
        in_word = false;
      } else {
        end_word();
      }
      std::size_t j = i + 1;
      if (j < n && s[j] == '>') ++j;
      if (j < n && s[j] == '&') {
        ++j;
        std::size_t d = j;
        while (j < n && s[j] >= '0' && s[j] <= '9') ++j;
        if (j == d) return std::nullopt;
        i = j;
      } else {
        DevNullTarget t = redirect_target_is_dev_null(s, j);
        if (!t.is_dev_null) return std::nullopt;
        i = t.end;
      }
    } else if (c == '<') {
      if (i + 1 < n && (s[i + 1] == '(' || s[i + 1] == '<')) return std::nullopt;
      end_word();
      std::size_t j = i + 1;
      while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
      while (j < n && s[j] != '\t' && s[j] != '\n' && s[j] != ' ' && s[j] != '&' && s[j] != ';' &&
             s[j] != '|')
        ++j;
      i = j;
    } else if (c == '"') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        char d = s[j];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\' && j + 1 < n) {
          word.push_back(s[j + 1]);
          j += 2;
          continue;
        }
        if (d == '`' || (d == '$' && j + 1 < n && s[j + 1] == '(')) return std::nullopt;
        word.push_back(d);
        ++j;
      }
      if (!closed) return std::nullopt;
      in_word = true;
      i = j + 1;
    } else if (c == '\'') {
      std::size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '$') {
      if (i + 1 < n && s[i + 1] == '(') return std::nullopt;
      word.push_back('$');
      in_word = true;
      ++i;
    } else if (c == '\\') {
      if (i + 1 < n) {
        word.push_back(s[i + 1]);
        i += 2;
      } else {
        ++i;
      }
      in_word = true;
    } else if (c == '`') {
      return std::nullopt;
    } else {
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  end_word();
  end_command();
  return commands;
}

// ---- the lexer's reading ------------------------------------------------------------

constexpr std::uint32_t kRefusedLineFeatures =
    kLineSubshell | kLineGroup | kLineCompound | kLineFunction | kLineConditional |
    kLineArithmeticCommand | kLineNegation | kLineTime | kLineCoproc | kLineHeredoc |
    kLineSubstitution | kLineProcessSubstitution;

// Quoting forms and expansions no read-only word may hold: they run code (substitutions,
// arithmetic and subscripts), hide what the word is ($'…', $"…", brace expansion), or
// evaluate more than a plain parameter (${x/…}, ${!x}, ${x:…}).
constexpr std::uint32_t kRefusedWordFlags =
    kWordAnsiCQuoted | kWordLocaleQuoted | kWordUnquotedSubstitution | kWordQuotedSubstitution |
    kWordArithmetic | kWordProcessSubstitution | kWordBraceExpansion | kWordSubscript |
    kWordComplexParameter;

bool word_acceptable(const ShellWord& w) { return !w.has(kRefusedWordFlags); }

bool is_digits(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Bash opens "/dev/tcp/HOST/PORT" and "/dev/udp/HOST/PORT" as network sockets, both
// ways, whatever the redirection's direction. Spellings the kernel would resolve to the
// same path ("//dev/tcp", "/dev/./udp", "/x/../dev/tcp") are refused with them: no read
// needs them, and what bash treats as special is not worth matching byte for byte.
bool names_network_device(std::string_view target) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < target.size()) {
    std::size_t end = target.find('/', i);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return parts.size() >= 2 && parts[0] == "dev" && (parts[1] == "tcp" || parts[1] == "udp");
}

// `>&N` copies descriptor N for output. Descriptor 0, or one the command opened with
// `N<`, is an input: over an exec channel or a socket it can carry what is written back
// to whoever is at the other end.
bool redirect_acceptable(const ShellRedirect& r, const std::vector<int>& input_fds) {
  const ShellWord& t = r.target;
  if (!t.is_static() || t.has(kRefusedWordFlags) || !r.fd_var.empty()) return false;
  if (names_network_device(t.value)) return false;
  switch (r.op) {
    case RedirectOp::kOut:
    case RedirectOp::kAppend:
    case RedirectOp::kOutErr:
    case RedirectOp::kAppendOutErr:
      return t.value == "/dev/null";
    case RedirectOp::kDupOut: {
      if (!is_digits(t.value)) return false;
      const std::size_t first = t.value.find_first_not_of('0');
      if (first == std::string::npos) return false;
      const std::string_view number = std::string_view(t.value).substr(first);
      return std::none_of(input_fds.begin(), input_fds.end(),
                          [&](int fd) { return number == std::to_string(fd); });
    }
    case RedirectOp::kIn:
      return !t.value.empty();
    default:
      return false;
  }
}

bool lexed_line_reads_only(std::string_view command) {
  ShellLine line = lex_shell_line(command);
  if (!line.ok || line.has(kRefusedLineFeatures) || line.commands.empty()) return false;
  for (const auto& c : line.commands) {
    if (c.kind != CommandKind::kSimple || c.depth != 0 || c.in_compound) return false;
    if (!c.assignments.empty() || c.words.empty()) return false;
    if (c.separator == ShellSeparator::kBackground || c.separator == ShellSeparator::kPipeBoth ||
        c.separator == ShellSeparator::kCaseEnd)
      return false;
    std::vector<int> input_fds = {0};
    for (const auto& r : c.redirects) {
      if (r.op == RedirectOp::kIn) input_fds.push_back(r.fd.value_or(0));
    }
    for (const auto& r : c.redirects) {
      if (!redirect_acceptable(r, input_fds)) return false;
    }
    Args words;
    for (const auto& w : c.words) {
      if (!word_acceptable(w)) return false;
      words.push_back({w.value, w.is_static()});
    }
    if (!check_tool(words)) return false;
  }
  return true;
}

}  // namespace

DevNullTarget redirect_target_is_dev_null(std::string_view chars, std::size_t start) {
  std::size_t i = start;
  while (i < chars.size() && (chars[i] == ' ' || chars[i] == '\t')) ++i;
  std::size_t b = i;
  while (i < chars.size()) {
    char c = chars[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '&' || c == ';' || c == '|') break;
    ++i;
  }
  return {chars.substr(b, i - b) == "/dev/null", i};
}

bool check_read_only_tool(const std::vector<std::string>& words) {
  Args args;
  args.reserve(words.size());
  for (const auto& w : words) args.push_back({w, true});
  return check_tool(args);
}

bool is_read_only_command(std::string_view command) {
  auto commands = scan_simple_commands(command);
  if (!commands || commands->empty()) return false;
  for (const auto& c : *commands) {
    if (!check_tool(c)) return false;
  }
  return lexed_line_reads_only(command);
}

}  // namespace halvane::safety
