/*
 * Turns the collected command outputs of one host, or of each host in a store, into plain text of
 * bounded size for a model. A render masks the outputs first, writes the manifest and the anomaly
 * lines, then places output blocks in three passes. Two classifications meet in those passes: one
 * sorts entries by section and cmd id, the other routes the question by keywords, and both yield
 * EvidenceTopic values to compare. Entries are read through pointers into the store, which must
 * stay unchanged until the call returns.
 */
#include "diag/evidence_factsheet.h"

#include "core/text.h"
#include "core/white_space.h"
#include "diag/preflight_types.h"
#include "safety/secret_redaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace halvane::diag {

namespace {

// The lines of a text: split at line feeds, one carriage return before each removed,
// no empty last line after a final line feed.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\n\nb" gives "a", "" and "b": blank
  // lines are kept. An empty text gives no lines.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// An unsigned 32-bit decimal with at most one leading "+"; a lone sign is no number.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // std::from_chars accepts no plus sign, so one is removed by hand; a second one makes the parse
  // fail.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Characters after the digits and values above 4294967295 both give nothing, so "85x" is refused
  // rather than read as 85.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Adds six bytes of its own around the three parts; the 64 bytes per entry in the size estimate of
// render_collector_manifest cover them.
std::string block_of(const EvidenceEntry& e, std::string_view stdout_text) {
  return fmt::format("[{}:{}]\n{}\n\n", e.section, e.cmd_id, stdout_text);
}

// floor(budget * 3 / 4) without overflow.
std::uint64_t three_quarters(std::uint64_t budget) { return (budget / 4) * 3 + (budget % 4) * 3 / 4; }

// Keywords must be written in lower case, because they are sought in the lowercased question. They
// match as substrings, so "디스크를", with its particle attached, still hits "디스크".
struct KeywordGroup {
  std::vector<std::string_view> keywords;
  std::vector<EvidenceTopic> topics;
};

const std::vector<KeywordGroup>& keyword_groups() {
  using T = EvidenceTopic;
  // Built once, at the first call. The order of the groups sets the order of the routed topics and
  // with it the order of coverage gaps; blocks in a factsheet follow the order of the entries
  // instead.
  static const std::vector<KeywordGroup> groups = {
      {{"백업", "backup", "cron", "스케줄", "schedule", "timer", "batch", "정기", "예약"},
       {T::Scheduler, T::Disk, T::Service, T::User}},
      {{"ssh", "sshd", "authorized", "key", "보안", "security", "방화벽", "firewall", "sudo", "selinux"},
       {T::Security, T::User}},
      {{"디스크", "disk", "용량", "storage", "mount", "마운트", "파일시스템", "filesystem", "lvm", "파티션"},
       {T::Disk, T::Log}},
      {{"네트워크", "network", "포트", "port", "listen", "ip", "dns", "라우팅", "route"}, {T::Network, T::Security}},
      {{"docker", "container", "컨테이너", "podman"}, {T::Container}},
      {{"패키지", "package", "rpm", "update", "업데이트", "설치"}, {T::Package}},
      {{"프로세스", "process", "서비스", "service", "oracle", "mysql", "postgres", "nginx", "apache", "java", "tomcat"},
       {T::Process, T::Service}},
      {{"로그", "log", "에러", "error", "dmesg", "journal", "오류"}, {T::Log}},
      {{"시간", "time", "ntp", "chrony", "동기화", "sync"}, {T::Ntp}},
      {{"계정", "user", "account", "사용자", "홈", "home", "권한"}, {T::User}},
  };
  return groups;
}

// Used when no keyword hits. Container, Package and Ntp are not in this row, so for such a
// question their outputs can enter a factsheet only through the last, room-filling pass.
constexpr EvidenceTopic kDefaultTopics[] = {EvidenceTopic::Disk,      EvidenceTopic::Network, EvidenceTopic::Service,
                                            EvidenceTopic::Security,  EvidenceTopic::Scheduler,
                                            EvidenceTopic::Process,   EvidenceTopic::Log,     EvidenceTopic::User};

}  // namespace

// The names also appear as "section" in the coverage answers, so changing one changes that output.
// With no default case, compilers can warn when a new enumerator is not handled; the last return
// serves values outside the enum.
std::string_view evidence_topic_name(EvidenceTopic topic) {
  switch (topic) {
    case EvidenceTopic::AlwaysInclude: return "AlwaysInclude";
    case EvidenceTopic::Disk: return "Disk";
    case EvidenceTopic::Network: return "Network";
    case EvidenceTopic::Service: return "Service";
    case EvidenceTopic::Security: return "Security";
    case EvidenceTopic::Scheduler: return "Scheduler";
    case EvidenceTopic::Container: return "Container";
    case EvidenceTopic::Package: return "Package";
    case EvidenceTopic::User: return "User";
    case EvidenceTopic::Log: return "Log";
    case EvidenceTopic::Ntp: return "Ntp";
    case EvidenceTopic::Process: return "Process";
  }
  return "AlwaysInclude";
}

// SYSTEM and SYSTEMD hold outputs on several subjects, so there the cmd id decides; elsewhere the
// section is enough. A section not named here, such as the "SUPPLEMENTARY" that
// ingest_probe_results assigns, becomes AlwaysInclude and is placed in the first pass whatever the
// question.
EvidenceTopic topic_of_entry(std::string_view section, std::string_view cmd_id) {
  using T = EvidenceTopic;
  if (section == "NTP") return T::Ntp;
  if (section == "LOGS") return T::Log;
  if (section == "SYSTEM") {
    if (cmd_id == "df" || cmd_id == "lsblk" || cmd_id == "fstab" || cmd_id == "findmnt" || cmd_id == "file_nr")
      return T::Disk;
    if (cmd_id == "var_log") return T::Log;
    return T::AlwaysInclude;
  }
  if (section == "NETWORK") return T::Network;
  if (section == "PROCESS") return T::Process;
  if (section == "STORAGE") return T::Disk;
  if (section == "PACKAGE") return T::Package;
  if (section == "SYSTEMD") {
    if (cmd_id == "svc_failed") return T::AlwaysInclude;
    if (cmd_id == "journal_err") return T::Log;
    return T::Service;
  }
  if (section == "SECURITY") return T::Security;
  if (section == "IDENTITY") return T::AlwaysInclude;
  if (section == "SCHEDULER") return T::Scheduler;
  if (section == "CONTAINER") return T::Container;
  if (section == "USER_DETAIL") return T::User;
  return T::AlwaysInclude;
}

std::vector<EvidenceTopic> route_question_to_sections(std::string_view question) {
  const std::string lower = core::unicode_lower(question);
  std::vector<EvidenceTopic> topics;
  // Each group with a hit adds its topics in table order: "docker 로그" hits two groups and gives
  // Container, then Log.
  for (const auto& group : keyword_groups()) {
    const bool hit = std::any_of(group.keywords.begin(), group.keywords.end(),
                                 [&](std::string_view k) { return lower.find(k) != std::string::npos; });
    if (hit) topics.insert(topics.end(), group.topics.begin(), group.topics.end());
  }
  if (topics.empty()) topics.assign(std::begin(kDefaultTopics), std::end(kDefaultTopics));
  topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
  return topics;
}

// The rules look only at entries that succeeded and printed something, so partial output of a
// failed command raises no anomaly. Section and cmd id together select the rule.
std::vector<std::string> evidence_anomalies(const std::vector<const EvidenceEntry*>& entries) {
  std::vector<std::string> out;
  for (const EvidenceEntry* e : entries) {
    if (!e->status.is_ok() || e->stdout_text.empty()) continue;
    const auto lines = text_lines(e->stdout_text);
    auto non_blank = [&] {
      std::vector<std::string_view> kept;
      for (auto line : lines)
        if (!core::trim_white_space(line).empty()) kept.push_back(line);
      return kept;
    };
    if (e->section == "LOGS" && e->cmd_id == "dmesg_err") {
      if (!lines.empty()) out.push_back(fmt::format("[ANOMALY] {} kernel warning/error(s) in dmesg", lines.size()));
    } else if (e->section == "SYSTEM" && e->cmd_id == "df") {
      // The row "/dev/sda1 ext4 50G 45G 5G 90% /" has seven fields: field 5, "90%", loses its
      // sign, 90 reaches the limit of 85, and field 6 is the mount point, which gives "Filesystem
      // 90% full at /". A heading such as "Use%" drops out because "Use" is no number.
      for (auto line : lines) {
        const auto fields = core::split_white_space(line);
        if (fields.size() < 6) continue;
        std::string_view use = fields[5];
        if (use.empty() || use.back() != '%') continue;
        use.remove_suffix(1);
        const auto pct = parse_u32(use);
        if (!pct || *pct < 85) continue;
        const std::string_view mount = fields.size() == 6 ? std::string_view("?") : fields[6];
        out.push_back(fmt::format("[ANOMALY] Filesystem {}% full at {}", *pct, mount));
      }
    } else if (e->section == "SYSTEMD" && e->cmd_id == "svc_failed") {
      const auto kept = non_blank();
      if (kept.empty()) continue;
      std::string names;
      // Names stop at five while the count covers all units: seven failed units give "7 failed
      // systemd unit(s):" and the first word of five lines.
      for (std::size_t i = 0; i < std::min<std::size_t>(kept.size(), 5); ++i) {
        if (i) names += ", ";
        const auto words = core::split_white_space(kept[i]);
        if (!words.empty()) names += words.front();
      }
      out.push_back(fmt::format("[ANOMALY] {} failed systemd unit(s): {}", kept.size(), names));
    } else if (e->section == "SYSTEMD" && e->cmd_id == "journal_err") {
      const auto kept = non_blank();
      if (!kept.empty())
        out.push_back(fmt::format("[ANOMALY] {} error-level journal entries in last 24h", kept.size()));
    }
  }
  return out;
}

std::string manifest_line(const CollectorManifest& m) {
  const std::string pkg = m.caps.pkg ? fmt::format("Some({})", quoted_text(*m.caps.pkg)) : std::string("None");
  return fmt::format("[Collector Manifest — {} — {}/{} ok, {}ms — user={} — systemd={} sudo={} docker={} lvm={} pkg={}]",
                     m.host, m.ok, m.total, m.elapsed_ms, m.user, m.caps.systemd, m.caps.sudo, m.caps.docker,
                     m.caps.lvm, pkg);
}

std::string redact_evidence_text(std::string_view text) { return safety::redact_embedded_secret_assignments(text); }

// The budget counts bytes of masked text. The closing markers are added after the size checks, so
// the result can run past the budget by their length.
std::string render_collector_manifest(std::string_view question, const CollectorManifest& manifest,
                                      const std::vector<const EvidenceEntry*>& entries, std::uint64_t budget) {
  // The masked output of each entry, measured and placed as it will be sent.
  std::vector<std::string> masked;
  masked.reserve(entries.size());
  // An estimate for the reserve below and nothing else; a wrong figure costs a reallocation, not
  // correctness.
  std::uint64_t needed = UNTRUSTED_DATA_PREAMBLE.size() + 512;
  for (const EvidenceEntry* e : entries) {
    masked.push_back(e->stdout_text.empty() ? std::string() : redact_evidence_text(e->stdout_text));
    needed += masked.back().size() + e->section.size() + e->cmd_id.size() + 64;
  }

  std::string out;
  // The smaller of the two keeps a huge budget from reserving far more memory than the entries can
  // fill.
  out.reserve(static_cast<std::size_t>(std::min(budget, needed)) + 64);
  out += UNTRUSTED_DATA_PREAMBLE;
  out += manifest_line(manifest);
  out += '\n';
  const auto anomalies = evidence_anomalies(entries);
  if (anomalies.empty()) {
    out += kNoAnomalies;
  } else {
    for (std::size_t i = 0; i < anomalies.size(); ++i) {
      if (i) out += '\n';
      out += anomalies[i];
    }
  }
  out += "\n\n";

  // Index i means the same entry in `entries`, `masked` and `topic`; the three passes rely on
  // that.
  std::vector<EvidenceTopic> topic(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) topic[i] = topic_of_entry(entries[i]->section, entries[i]->cmd_id);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (topic[i] == EvidenceTopic::AlwaysInclude && !masked[i].empty()) out += block_of(*entries[i], masked[i]);
    // The check stands outside the condition above, so a preamble and anomaly list that already
    // exceed the budget are cut as well. The cut falls on a character boundary to keep the text
    // valid UTF-8, and this early return leaves out the end marker.
    if (out.size() > budget) {
      out.resize(core::cut_at_char_boundary(out, static_cast<std::size_t>(budget)).size());
      out += kFactsheetCutMarker;
      return out;
    }
  }

  const auto wanted = route_question_to_sections(question);
  auto in_wanted = [&](EvidenceTopic t) { return std::find(wanted.begin(), wanted.end(), t) != wanted.end(); };

  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Nothing from the first pass is repeated here, since the routed topics do not contain
    // AlwaysInclude.
    if (!in_wanted(topic[i]) || masked[i].empty()) continue;
    std::string block = block_of(*entries[i], masked[i]);
    if (out.size() + block.size() <= budget) {
      out += block;
      continue;
    }
    // The 50 bytes held back go towards the block's heading and cut marker. With a budget of
    // 10,000 and 9,000 used, up to 950 bytes of the output are placed; with 9,750 used, 200
    // remain, which is not above the limit, and nothing is added. The comparisons keep the
    // unsigned subtractions from wrapping.
    std::uint64_t room = budget > out.size() ? budget - out.size() : 0;
    room = room > 50 ? room - 50 : 0;
    if (room > 200) {
      const std::string_view cut = core::cut_at_char_boundary(masked[i], static_cast<std::size_t>(room));
      out += fmt::format("[{}:{}]\n{}\n[...truncated...]\n\n", entries[i]->section, entries[i]->cmd_id, cut);
    }
    // The first block that does not fit ends this pass, so the order of entries decides which
    // outputs on the topic get in.
    break;
  }

  // Off-topic outputs fill up the text only while it is under three quarters of the budget: below
  // 45,000 bytes for 60,000. They are placed whole or not at all, and the first that is too large
  // ends the pass.
  if (out.size() < three_quarters(budget)) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (topic[i] == EvidenceTopic::AlwaysInclude || in_wanted(topic[i]) || masked[i].empty()) continue;
      std::string block = block_of(*entries[i], masked[i]);
      if (out.size() + block.size() > budget) break;
      out += block;
    }
  }

  out += kFactsheetEndMarker;
  return out;
}

std::string render_store_index(const EvidenceStore& store, std::string_view question, std::uint64_t budget) {
  const auto groups = group_entries_by_host(store);
  // Four hosts on 60,000 bytes get 15,000 each; what a host leaves unused is not passed on, and
  // separators come on top. The lower bound of 1 avoids a division by zero when the store has no
  // readable entry.
  const std::uint64_t share = budget / std::max<std::uint64_t>(groups.size(), 1);
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i) out += kHostSeparator;
    out += render_collector_manifest(question, groups[i].manifest, groups[i].entries, share);
  }
  return out;
}

}  // namespace halvane::diag
