/*
 * Finds shell commands in free text and returns them in order of first appearance, without
 * duplicates. Three sources are tried in turn, and the first that yields anything ends the search:
 * lines marked NEED_CMD, then lines of fenced code blocks, then inline code spans. Marked lines
 * are taken as they stand, together with a heredoc body, while the other two sources pass through
 * looks_like_command, which drops output, stack traces and unknown words. Commands are masked
 * before they reach a log text. The patterns and the name table are built on first use and shared
 * by later calls.
 */
#include "safety/command_extraction.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "core/valid_utf8.h"
#include "core/white_space.h"
#include "safety/secret_redaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <optional>
#include <stdexcept>

namespace halvane::safety {

namespace {

// These limits count bytes of the masked text before control characters are escaped, so a logged
// preview can come out longer.
constexpr std::size_t kRejectionPreviewBytes = 80;
constexpr std::size_t kSkippedPreviewBytes = 100;
constexpr std::size_t kExtractPreviewBytes = 80;

// For patterns written in this source only: one that does not compile is a programming error and
// throws at its first use. With dollar_endonly, `$` matches at the very end of the text and not
// before a final line feed.
core::Pattern compile_fixed(std::string_view pattern) {
  core::PatternOptions options;
  options.dollar_endonly = true;
  auto compiled = core::Pattern::compile(pattern, options);
  if (!compiled) throw std::logic_error("fixed pattern does not compile: " + compiled.error());
  return std::move(compiled).value();
}

// Group 1 carries the wanted text wherever a pattern has a group. The command marker is
// case-insensitive and may have a bracketed part, so `need_cmd[x]: ls` gives `ls`. The heredoc
// opener drops quotes round the delimiter, so `<<'EOF'` gives `EOF`. The fenced block runs across
// lines but is lazy; a greedy match would swallow everything up to the last fence in the text.
struct ExtractionPatterns {
  core::Pattern command_line = compile_fixed(R"((?i)^\s*NEED_CMD(?:\[[^\]]*\])?:\s*(.+)$)");
  core::Pattern heredoc_opener = compile_fixed(R"(<<\s*['"]?(\w+)['"]?)");
  core::Pattern fenced_block = compile_fixed(R"((?s)```(?:bash|sh|shell|command)?\s*\n(.*?)```)");
  core::Pattern inline_code = compile_fixed(R"(`([^`\n]+)`)");
  core::Pattern assignment_prefix = compile_fixed(R"(^[A-Za-z_][A-Za-z0-9_]*=\S+\s+)");
};

// Compiled once, on the first call; the language makes that initialization thread-safe.
const ExtractionPatterns& patterns() {
  static const ExtractionPatterns p;
  return p;
}

// The views point into `text`, which must outlive them. A final line feed adds no empty last line,
// and empty text gives no lines: "a\r\n\nb\n" becomes "a", "" and "b". A carriage return is
// removed only where a line feed follows it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    std::string_view line = lf == std::string_view::npos ? text.substr(at) : text.substr(at, lf - at);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return lines;
}

// Group 1 of the first match; nothing on no match and on a limit hit (extraction only
// proposes commands, each is checked again before it runs).
std::optional<std::string_view> first_group(const core::Pattern& p, std::string_view s) {
  core::Match m;
  if (p.search(s, m) != core::MatchStatus::Matched) return std::nullopt;
  return m.group(s, 1);
}

// The set decides whether a command is new and the vector keeps the order. The insert copies the
// string, so moving it into the vector afterwards is sound.
void take(std::string command, std::vector<std::string>& result, std::unordered_set<std::string>& taken) {
  if (taken.insert(command).second) result.push_back(std::move(command));
}

// Commands go to the log masked, and masked before they are cut: a cut inside a quoted
// value would leave a tail the pattern no longer sees as part of the value.
std::string log_preview(std::string_view command, std::size_t max_bytes) {
  std::string masked = redact_command_for_log(command);
  return std::string(core::cut_at_char_boundary(masked, max_bytes));
}

void log_rejection(std::string_view reason, std::string_view command) {
  log::debug(legacy::kCommandSafetyLog, "[safety] looks_like_command rejected ({}): {}", reason,
             core::escape_control_chars(log_preview(command, kRejectionPreviewBytes)));
  log::info(legacy::kCommandSafetyLog, "[safety] skipped non-command text: {}",
            core::escape_control_chars(log_preview(command, kSkippedPreviewBytes)));
}

// next_code_point advances `i`, so the start of the character is kept in `at` to cut in front of
// it, however many bytes the white space takes. Text without white space is returned whole.
std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (core::is_white_space(core::next_code_point(s, i))) return s.substr(0, at);
  }
  return s;
}

bool is_non_command_line(std::string_view command) {
  for (const auto& p : non_command_line_patterns()) {
    core::Match m;
    // An undecided pattern counts as a hit: the line is not offered as a command.
    if (p.search(command, m) != core::MatchStatus::NoMatch) return true;
  }
  return false;
}

// Where each trimmed line text occurs, so that finding the line that closes a heredoc
// costs a lookup instead of a scan of the rest of the text.
class LineIndex {
 public:
  // Indices are appended in rising order, which the binary search in `next` relies on. The keys
  // are views of the lines' text, so that text must outlive the index.
  explicit LineIndex(const std::vector<std::string_view>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) at_[core::trim_white_space(lines[i])].push_back(i);
  }
  // The first line after `after` whose trimmed text is `text`.
  std::optional<std::size_t> next(std::string_view text, std::size_t after) const {
    auto it = at_.find(text);
    if (it == at_.end()) return std::nullopt;
    // Strictly greater than `after`, so the line that opens a heredoc can never close it.
    auto pos = std::upper_bound(it->second.begin(), it->second.end(), after);
    if (pos == it->second.end()) return std::nullopt;
    return *pos;
  }

 private:
  std::unordered_map<std::string_view, std::vector<std::size_t>> at_;
};

// Both bounds are inclusive, and `last` may lie past the end: passing lines.size() takes all that
// remains. Body lines are copied untrimmed, since indentation can matter inside a heredoc.
std::string join_lines(const std::vector<std::string_view>& lines, std::string_view head, std::size_t first,
                       std::size_t last) {
  std::string command(head);
  for (std::size_t j = first; j <= last && j < lines.size(); ++j) {
    command += '\n';
    command += lines[j];
  }
  return command;
}

void extract_command_lines(const std::vector<std::string_view>& lines, std::vector<std::string>& result,
                           std::unordered_set<std::string>& taken) {
  const auto& p = patterns();
  const LineIndex index(lines);
  // An unclosed heredoc takes every remaining line, and the walk goes on inside it so
  // that the command lines there count on their own. A later unclosed heredoc lies
  // wholly inside the first one's command; taking the rest of the text again for each
  // would make the answer grow with the square of the text (a few thousand such lines
  // come to gigabytes), so from the second one on the command is its own line.
  bool rest_taken = false;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::size_t next = i + 1;
    auto group = first_group(p.command_line, lines[i]);
    std::string_view head = group ? core::trim_white_space(*group) : std::string_view();
    // A marker followed only by blanks still matches, because the group can take a blank itself;
    // trimming then leaves nothing and the line is skipped.
    if (!head.empty()) {
      std::string command(head);
      if (auto delimiter = first_group(p.heredoc_opener, head)) {
        // With the lines `NEED_CMD: cat <<EOF`, `hi` and `EOF`, i is 0 and close is 2: the command
        // becomes those three lines without the marker, and the walk resumes at 3. Jumping past
        // the body keeps a marked line inside a closed heredoc from being proposed as a command of
        // its own.
        if (auto close = index.next(*delimiter, i)) {
          command = join_lines(lines, head, i + 1, *close);
          next = *close + 1;
        } else if (!rest_taken) {
          command = join_lines(lines, head, i + 1, lines.size());
          rest_taken = true;
        }
      }
      take(std::move(command), result, taken);
    }
    i = next;
  }
}

}  // namespace

// Names match exactly, case included, and looks_like_command strips any folder before the lookup.
// The views refer to string literals, so they stay valid for the whole run; a name built at run
// time could not be stored here.
const std::unordered_set<std::string_view>& known_command_names() {
  static const std::unordered_set<std::string_view> names = {
      "ls", "ll", "la", "dir", "cd", "pwd", "tree", "find", "locate", "which", "whereis", "file",
      "stat", "readlink", "basename", "dirname", "realpath", "cat", "head", "tail", "less", "more",
      "wc", "sort", "uniq", "cut", "tr", "paste", "diff", "comm", "tee", "xargs", "awk", "sed",
      "grep", "egrep", "fgrep", "rg", "cp", "mv", "rm", "mkdir", "rmdir", "touch", "ln", "chmod",
      "chown", "chgrp", "df", "du", "mount", "umount", "fdisk", "lsblk", "blkid", "parted", "ps",
      "top", "htop", "kill", "killall", "pkill", "pgrep", "nice", "renice", "nohup", "bg", "fg",
      "jobs", "wait", "timeout", "uname", "hostname", "hostnamectl", "uptime", "who", "w", "id",
      "whoami", "groups", "lscpu", "lsmem", "lsmod", "lspci", "lsusb", "dmidecode", "dmesg", "free",
      "vmstat", "mpstat", "iostat", "sar", "pidstat", "ip", "ifconfig", "ss", "netstat", "ping",
      "traceroute", "tracepath", "mtr", "dig", "nslookup", "host", "curl", "wget", "nc", "ncat",
      "nmap", "tcpdump", "iptables", "ip6tables", "nft", "firewall-cmd", "systemctl", "service",
      "journalctl", "loginctl", "timedatectl", "yum", "dnf", "apt", "apt-get", "apt-cache", "dpkg",
      "rpm", "snap", "pip", "pip3", "useradd", "userdel", "usermod", "groupadd", "groupdel",
      "passwd", "su", "sudo", "visudo", "chage", "getent", "tar", "gzip", "gunzip", "bzip2", "xz",
      "zip", "unzip", "zcat", "zgrep", "vi", "vim", "nano", "echo", "printf", "date", "cal",
      "crontab", "at", "batch", "docker", "podman", "crictl", "nerdctl", "kubectl", "helm",
      "kubeadm", "java", "javac", "jps", "jstat", "jstack", "jmap", "jinfo", "jcmd", "jhat",
      "nginx", "httpd", "apache2", "apachectl", "mysql", "mysqldump", "psql", "pg_dump",
      "redis-cli", "mongo", "mongosh", "ssh", "scp", "rsync", "git", "make", "cmake", "gcc", "g++",
      "python", "python3", "node", "npm", "npx", "yarn", "pnpm", "openssl", "certbot", "lsof",
      "strace", "ltrace", "perf", "sysctl", "ethtool", "modprobe", "insmod", "rmmod", "sestatus",
      "getenforce", "setenforce", "aa-status", "logrotate", "cron", "anacron", "vyrcloud",
  };
  return names;
}

const std::vector<core::Pattern>& non_command_line_patterns() {
  static const std::vector<core::Pattern> list = [] {
    static constexpr std::array<std::string_view, 9> kSources = {
        R"(^[a-zA-Z_][a-zA-Z0-9_]*(\.[a-zA-Z_][a-zA-Z0-9_]*){2,}(:\s|$))",
        R"(^\s*at\s+[a-zA-Z_][\w./]*\()",
        R"(^[A-Z][a-zA-Z]*Exception(:\s|$))",
        R"(^[A-Z][a-zA-Z]*Error(:\s|$))",
        R"(^HTTP/[\d.]+\s+\d{3}\b)",
        R"(^\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}:\d{2})",
        R"(^\d[\d.:]+$)",
        R"(^\s*Caused by:\s)",
        R"(^\s*\.\.\.\s*\d+\s+more\s*$)",
    };
    std::vector<core::Pattern> out;
    out.reserve(kSources.size());
    for (std::string_view s : kSources) out.push_back(compile_fixed(s));
    return out;
  }();
  return list;
}

// Adds the candidate to `result` if it plausibly is a command, and otherwise leaves both
// containers alone. What is stored is the trimmed text without backticks or a leading `$` prompt;
// assignments and sudo stay in it. Empty text and `#` comments are dropped without a log entry,
// other refusals are logged.
void looks_like_command(std::string_view candidate, std::vector<std::string>& result,
                        std::unordered_set<std::string>& taken) {
  std::string_view command = core::trim_white_space(core::trim_ascii(core::trim_white_space(candidate), "`"));
  if (command.empty()) return;
  if (command.starts_with('$')) {
    command = core::trim_white_space(core::trim_ascii_start(command, "$"));
    if (command.empty()) return;
  }
  if (command.starts_with('#')) return;

  if (is_non_command_line(command)) {
    log_rejection("non-cmd pattern", command);
    return;
  }

  // `work` is only for judging and shrinks, while `command` stays whole. `LANG=C TZ=UTC date`
  // loses two prefixes and is judged by `date`, yet is stored in full. The loop ends because every
  // match removes at least a name, an equals sign, a value character and a blank.
  std::string_view work = command;
  for (core::Match m; patterns().assignment_prefix.search(work, m) == core::MatchStatus::Matched;)
    work.remove_prefix(m.end());
  if (work.starts_with("sudo ")) work = core::trim_white_space_start(work.substr(4));

  std::string_view word = first_word(work);
  // A path need not be in the name table, but on its own it may just be a file mentioned in the
  // text. `/etc/hosts` is refused, `/usr/bin/python3` passes by its folder, and `/opt/app/run
  // --all` passes because the blank suggests arguments.
  if (word.starts_with('/') || word.starts_with("./") || word.starts_with("../")) {
    static constexpr std::array<std::string_view, 6> kToolFolders = {"/usr/bin/", "/usr/sbin/", "/bin/",
                                                                     "/sbin/",    "/usr/local/bin/", "./"};
    bool in_tool_folder = false;
    for (std::string_view f : kToolFolders) in_tool_folder = in_tool_folder || word.starts_with(f);
    bool has_shell_syntax = work.find_first_of(" |><;") != std::string_view::npos ||
                            work.find("&&") != std::string_view::npos;
    if (!in_tool_folder && !has_shell_syntax) {
      log_rejection("bare path", command);
      return;
    }
  } else {
    // Other words are judged by what follows the last slash, so `tools/git` is looked up as `git`.
    std::size_t slash = word.rfind('/');
    std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
    if (!known_command_names().contains(name)) {
      log_rejection("unknown cmd", command);
      return;
    }
  }
  take(std::string(command), result, taken);
}

std::vector<std::string> extract_shell_commands(std::string_view text) {
  // Front-end text is UTF-8 already; anything else is read with replacement characters
  // rather than skipped whole by the matcher.
  std::string repaired;
  // `text` may now refer to `repaired`, which therefore has to live as long as the views below.
  // The returned commands are strings of their own and do not depend on it.
  text = core::valid_utf8_view(text, repaired);
  std::vector<std::string> result;
  std::unordered_set<std::string> taken;

  extract_command_lines(split_lines(text), result, taken);
  if (!result.empty()) return result;

  const auto& p = patterns();
  p.fenced_block.each(text, [&](const core::Match& m) {
    // Each line of a block is a candidate by itself: a block holding `$ ls`, `# note` and `ls`
    // yields just `ls`, once. If every line is refused, the result is still empty and the inline
    // spans get their turn.
    for (std::string_view line : split_lines(m.group(text, 1))) looks_like_command(line, result, taken);
    return true;
  });
  if (!result.empty()) return result;

  p.inline_code.each(text, [&](const core::Match& m) {
    looks_like_command(m.group(text, 1), result, taken);
    return true;
  });
  return result;
}

// Builds the text of a log entry and writes nothing itself. For an input length of 20 and the
// commands `ls` and `pwd` the result is `[ai:extract] input_len=20 extracted_count=2
// commands=["ls", "pwd"]`.
std::string extraction_log_message(std::size_t input_len, const std::vector<std::string>& commands) {
  std::string list = "[";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i) list += ", ";
    // Masked before the cut, for the reason given at log_preview. The cut may fall a little short
    // of 80 bytes so that no UTF-8 character is split, and the dots come on top of the limit.
    std::string preview = redact_command_for_log(commands[i]);
    if (preview.size() > kExtractPreviewBytes) {
      preview.resize(core::cut_at_char_boundary(preview, kExtractPreviewBytes).size());
      preview += "...";
    }
    std::string escaped;
    for (char c : preview) {
      if (c == '"' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    // Control characters are escaped after quotes and backslashes; in the other order, backslashes
    // added for them would be doubled.
    list += '"' + core::escape_control_chars(escaped) + '"';
  }
  list += ']';
  return fmt::format("[ai:extract] input_len={} extracted_count={} commands={}", input_len, commands.size(), list);
}

}  // namespace halvane::safety
