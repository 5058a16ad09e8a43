/*
 * Answers repeated probes from memory or from a protected file while their last output is fresh.
 * lookup tries L1, then L2 for persistent keys, and copies an L2 hit back into L1; store fills L1
 * and, for those keys, rewrites the whole L2 file. Writing goes through serialize_l2_store and
 * platform::protect, reading through platform::unprotect, a UTF-8 check and parse_l2_store. At
 * start-up migrate_legacy_l2 has to run before warm_l1, which reads only the protected file. The
 * free functions at the end forward to one shared ProbeCache.
 */
#include "diag/probe_cache.h"

#include "core/atomic_file.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "core/white_space.h"
#include "platform/data_protection.h"
#include "platform/known_folders.h"

#include <fstream>
#include <iterator>

namespace halvane::diag {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::atomic<std::uint32_t> L1_HIT_COUNT{0};
std::atomic<std::uint32_t> L2_HIT_COUNT{0};

// Decides whether a key touches the file at all: lookup and store both stop at L1 when this
// returns nothing. The views point at string literals, so they stay valid for the whole run.
std::optional<std::string_view> is_persistent_probe_key(std::string_view key) {
  if (key == "id.whoami" || key == "os.release") return "static";
  if (key == "net.routes" || key == "fs.inventory" || key == "net.interfaces") return "semi_static";
  return std::nullopt;
}

std::uint32_t l2_lifetime_s(std::string_view freshness_class) {
  return freshness_class == "static" ? kStaticLifetimeS : kSemiStaticLifetimeS;
}

namespace {

// Returns views into `text`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b": inner
// empty lines are kept, and a final newline adds no empty line. A '\r' is removed only in front of
// a '\n', so an unterminated last line keeps its own.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  // `start` is the byte offset of the field being read, or npos between fields, so runs of white
  // space produce no empty fields.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t at = i;
    if (core::is_white_space(core::next_code_point(line, i))) {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

// Whether the full Unicode upper-casing of `line` begins with the ASCII text `prefix`.
// Besides ASCII letters only four characters upper-case into plain ASCII letters:
// U+0131 (I), U+017F (S) and the ligatures U+FB05 and U+FB06 (both ST); every other
// character's upper case starts with a non-ASCII character, so the walk stops there.
bool upper_starts_with(std::string_view line, std::string_view prefix) {
  std::string upper;
  std::size_t i = 0;
  // Stops as soon as enough characters are there to compare. A ligature adds two at once, so
  // `upper` may end one longer than the prefix, which starts_with accepts. "ips=10" becomes "IPS="
  // after four steps and matches.
  while (upper.size() < prefix.size() && i < line.size()) {
    const char32_t c = core::next_code_point(line, i);
    if (c < 0x80) {
      upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    } else if (c == 0x131) {
      upper.push_back('I');
    } else if (c == 0x17F) {
      upper.push_back('S');
    } else if (c == 0xFB05 || c == 0xFB06) {
      upper.append("ST");
    } else {
      break;
    }
  }
  return upper.starts_with(prefix);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

// Safe to apply twice, which migrate_legacy_l2 relies on when it re-makes stored excerpts: a
// shortened inventory line has two fields and is then kept as it is, and dropped lines stay
// dropped.
std::string make_stdout_excerpt(std::string_view key, std::string_view text) {
  if (key == "fs.inventory") {
    std::vector<std::string> kept;
    for (auto line : split_lines(text)) {
      auto fields = split_fields(line);
      // "/dev/sda1 ext4 /home" becomes "/dev/sda1 /home". A line with fewer than three fields has
      // nothing in between to drop and keeps its original spacing.
      if (fields.size() >= 3)
        kept.push_back(std::string(fields.front()) + " " + std::string(fields.back()));
      else
        kept.emplace_back(line);
    }
    return join_lines(kept);
  }
  if (key == "os.identity" || key == "os.release") {
    std::vector<std::string> kept;
    for (auto line : split_lines(text)) {
      if (upper_starts_with(line, "HOSTNAME=") || upper_starts_with(line, "IPS=")) continue;
      kept.emplace_back(line);
    }
    return join_lines(kept);
  }
  return std::string(text);
}

namespace {

namespace json = core::json;

// The position in this table is the index that read_entry_field switches on, and it is also the
// element order of the array form. A new or moved field must change both places, as well as
// serialize_l2_store.
constexpr std::string_view kEntryFields[] = {"target",   "probe_key",      "stdout_excerpt", "command",
                                             "category", "saved_at_epoch", "freshness_class"};

void read_entry_field(json::Reader& r, L2Entry& e, std::size_t index) {
  switch (index) {
    case 0: r.read_string(e.target); break;
    case 1: r.read_string(e.probe_key); break;
    case 2: r.read_string(e.stdout_excerpt); break;
    case 3: r.read_string(e.command); break;
    case 4: r.read_string(e.category); break;
    case 5: e.saved_at_epoch = r.read_integer<std::uint64_t>(); break;
    case 6: r.read_string(e.freshness_class); break;
  }
}

// Accepts both forms of an entry. The code after each fail call assumes that the call does not
// return; parse_l2_store catches the json::ReadError.
L2Entry read_entry(json::Reader& r) {
  L2Entry e;
  int c = r.peek();
  if (c == '[') {
    r.enter_array();
    for (std::size_t i = 0; i < std::size(kEntryFields); ++i) {
      // i is the number of elements read so far, so an array that ends after three values reports
      // length 3.
      if (!r.next_element(i == 0))
        r.fail_at_token(json::invalid_length(i, "struct L2Entry with 7 elements"));
      read_entry_field(r, e, i);
    }
    r.close_fixed_array();
    return e;
  }
  if (c != '{') r.fail_invalid_type("struct L2Entry");
  r.enter_object();
  bool seen[std::size(kEntryFields)] = {};
  std::string_view key;
  for (bool first = true; r.next_key(first, key); first = false) {
    // An index equal to the table size marks an unknown key. Its value is skipped, so extra fields
    // do not make a file unreadable.
    std::size_t index = std::size(kEntryFields);
    for (std::size_t i = 0; i < std::size(kEntryFields); ++i)
      if (key == kEntryFields[i]) index = i;
    if (index == std::size(kEntryFields)) {
      r.colon();
      r.skip_value();
      continue;
    }
    if (seen[index]) r.fail_at_token(json::duplicate_field(kEntryFields[index]));
    seen[index] = true;
    r.colon();
    read_entry_field(r, e, index);
  }
  // All seven fields are required, and the first one missing in table order is the one reported.
  // No default is filled in for an absent field.
  for (std::size_t i = 0; i < std::size(kEntryFields); ++i)
    if (!seen[i]) r.fail_at_token(json::missing_field(kEntryFields[i]));
  return e;
}

std::vector<L2Entry> read_entries(json::Reader& r) {
  if (r.peek() != '[') r.fail_invalid_type(json::kExpectSequence);
  std::vector<L2Entry> entries;
  r.enter_array();
  for (bool first = true; r.next_element(first); first = false) entries.push_back(read_entry(r));
  return entries;
}

}  // namespace

// Turns the reader's exceptions into an error result, so callers need no try block for malformed
// text. A failure anywhere discards the entries already read: the store is returned whole or not
// at all.
core::Result<L2Store> parse_l2_store(std::string_view text) {
  json::Reader r(text);
  // The reader lives outside the try block because the handler needs it to build the error text.
  try {
    L2Store store;
    int c = r.peek();
    if (c == '[') {
      r.enter_array();
      if (!r.next_element(true)) r.fail_at_token(json::invalid_length(0, "struct L2Store with 2 elements"));
      store.schema_version = r.read_integer<std::uint32_t>();
      if (!r.next_element(false)) r.fail_at_token(json::invalid_length(1, "struct L2Store with 2 elements"));
      store.entries = read_entries(r);
      r.close_fixed_array();
    } else {
      if (c != '{') r.fail_invalid_type("struct L2Store");
      r.enter_object();
      bool seen_version = false, seen_entries = false;
      std::string_view key;
      for (bool first = true; r.next_key(first, key); first = false) {
        if (key == "schema_version") {
          if (seen_version) r.fail_at_token(json::duplicate_field("schema_version"));
          seen_version = true;
          r.colon();
          store.schema_version = r.read_integer<std::uint32_t>();
        } else if (key == "entries") {
          if (seen_entries) r.fail_at_token(json::duplicate_field("entries"));
          seen_entries = true;
          r.colon();
          store.entries = read_entries(r);
        } else {
          r.colon();
          r.skip_value();
        }
      }
      if (!seen_version) r.fail_at_token(json::missing_field("schema_version"));
      if (!seen_entries) r.fail_at_token(json::missing_field("entries"));
    }
    r.finish();
    return store;
  } catch (const json::ReadError& e) {
    return core::err(r.error_text(e));
  }
}

// The key names must match those the parser looks for, since it rejects an entry with a missing
// field. The 2 and the 7 are the numbers of keys written, so a new field changes the count at both
// begin_object and end_object.
std::string serialize_l2_store(const L2Store& store) {
  std::string out;
  json::CompactWriter w(out);
  w.begin_object(2);
  w.plain_key("schema_version", true);
  w.integer(store.schema_version);
  w.plain_key("entries", false);
  w.begin_array(store.entries.size());
  bool first = true;
  for (const auto& e : store.entries) {
    w.element(first);
    first = false;
    w.begin_object(7);
    w.plain_key("target", true);
    w.string(e.target);
    w.plain_key("probe_key", false);
    w.string(e.probe_key);
    w.plain_key("stdout_excerpt", false);
    w.string(e.stdout_excerpt);
    w.plain_key("command", false);
    w.string(e.command);
    w.plain_key("category", false);
    w.string(e.category);
    w.plain_key("saved_at_epoch", false);
    w.integer(e.saved_at_epoch);
    w.plain_key("freshness_class", false);
    w.string(e.freshness_class);
    w.end_object(7);
  }
  w.end_array(store.entries.size());
  w.end_object(2);
  return out;
}

std::optional<fs::path> probe_cache_dir() {
  auto profile = platform::profile_dir();
  // An empty profile path would make the joined path relative to the working directory, so it
  // counts as no profile.
  if (!profile || profile->empty()) return std::nullopt;
  return *profile / legacy::kDataFolderName / "cache";
}

std::uint64_t ProbeCacheClock::unix_seconds() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would become a time far in the future and make stored
  // entries look expired.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Clock::time_point ProbeCacheClock::monotonic() const { return Clock::now(); }

ProbeCache::ProbeCache(DirFn dir, std::shared_ptr<const ProbeCacheClock> clock, std::atomic<std::uint32_t>& l1_hits,
                       std::atomic<std::uint32_t>& l2_hits)
    : dir_(std::move(dir)), clock_(std::move(clock)), l1_hits_(l1_hits), l2_hits_(l2_hits) {}

std::uint64_t ProbeCache::l1_age_s(const L1Entry& e, Clock::time_point now) const {
  // Callers read the clock before they take the lock, so another thread may have put the entry
  // after `now`. Such an entry counts as brand new; the cast would otherwise turn the negative age
  // into a huge one.
  if (e.put_at > now) return 0;
  // Fractions are dropped, so with a ttl_s of 60 an entry aged 60.9 s has age 60 and still counts
  // as fresh.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - e.put_at).count());
}

std::uint64_t ProbeCache::l2_age_s(const L2Entry& e, std::uint64_t now) const {
  // Wall-clock time can be set back. An entry saved at 1000 and read at 900 gets age 0, where the
  // plain subtraction would wrap around to a huge value.
  return now > e.saved_at_epoch ? now - e.saved_at_epoch : 0;
}

// An L2Entry holds no exit code, duration or status, so these get fixed values. stdout_text is the
// stored excerpt, which can be shorter than the output the probe first returned.
ProbeResult ProbeCache::from_l2(const L2Entry& e, std::uint64_t age) const {
  ProbeResult r;
  r.target = e.target;
  r.probe_key = e.probe_key;
  r.command = e.command;
  r.category = e.category;
  r.stdout_text = e.stdout_excerpt;
  r.exit_code = 0;
  r.duration_ms = 0;
  r.cache_age_s = static_cast<std::uint32_t>(std::min<std::uint64_t>(age, UINT32_MAX));
  r.from_cache = true;
  r.status = ProbeStatus::Ok;
  return r;
}

static std::string l1_key(std::string_view target, std::string_view probe_key) {
  std::string k;
  k.reserve(target.size() + probe_key.size() + 2);
  k.append(target).append("::").append(probe_key);
  return k;
}

// Replaces an entry for the same pair and restarts its age. The key is built before the lock is
// taken, to keep the locked part short.
void ProbeCache::put_l1(const std::string& target, const std::string& probe_key, const ProbeResult& result,
                        std::uint32_t ttl_s) {
  auto key = l1_key(target, probe_key);
  auto now = clock_->monotonic();
  std::lock_guard g(l1_m_);
  l1_.insert_or_assign(std::move(key), L1Entry{result, now, ttl_s});
}

// Works in two stages. The L1 stage copies a hit out under the lock; the L2 stage runs without it,
// because it reads a file and because put_l1 locks the same non-recursive mutex. An expired L1
// entry is left in the map and the search goes on to L2.
std::optional<ProbeResult> ProbeCache::lookup(const std::string& target, const std::string& probe_key) {
  auto key = l1_key(target, probe_key);
  std::optional<ProbeResult> hit;
  std::uint64_t age = 0;
  {
    auto now = clock_->monotonic();
    std::lock_guard g(l1_m_);
    auto it = l1_.find(key);
    if (it != l1_.end()) {
      age = l1_age_s(it->second, now);
      if (age <= it->second.ttl_s) {
        hit = it->second.result;
        // The age is computed in 64 bits and capped, so a very large one cannot wrap around to a
        // small number in the 32-bit field.
        hit->cache_age_s = static_cast<std::uint32_t>(std::min<std::uint64_t>(age, UINT32_MAX));
        hit->from_cache = true;
      }
    }
  }
  if (hit) {
    l1_hits_.fetch_add(1);
    log::debug(kProbeCacheTarget, "[probe-cache] L1 HIT {}::{} age={}s", target, probe_key, age);
    return hit;
  }
  auto miss = [&]() -> std::optional<ProbeResult> {
    log::debug(kProbeCacheTarget, "[probe-cache] MISS {}::{}", target, probe_key);
    return std::nullopt;
  };
  auto cls = is_persistent_probe_key(probe_key);
  if (!cls) return miss();
  auto store = read_l2();
  if (!store) return miss();
  std::uint32_t lifetime = l2_lifetime_s(*cls);
  std::uint64_t now = clock_->unix_seconds();
  for (const auto& e : store->entries) {
    if (e.target != target || e.probe_key != probe_key) continue;
    std::uint64_t a = l2_age_s(e, now);
    // Skips a stale match without ending the search, so a later entry for the same pair can still
    // answer.
    if (a > lifetime) continue;
    ProbeResult r = from_l2(e, a);
    r.target = target;
    r.probe_key = probe_key;
    l2_hits_.fetch_add(1);
    log::info(kProbeCacheTarget, "[probe-cache] L2 HIT {}::{} age={}s (promoted to L1)", target, probe_key, a);
    // Promotion uses the class lifetime, not the ttl_s once given to store. If "os.release" was
    // stored with ttl_s 60, a lookup after 61 s misses L1, finds the L2 entry and puts it back
    // into L1 for 604800 s.
    put_l1(target, probe_key, r, lifetime);
    return r;
  }
  return miss();
}

void ProbeCache::store(const std::string& target, const std::string& probe_key, const ProbeResult& result,
                       std::uint32_t ttl_s) {
  // L1 is filled first and on its own, so the result can be served from memory even when the file
  // write below fails.
  put_l1(target, probe_key, result, ttl_s);
  auto cls = is_persistent_probe_key(probe_key);
  if (!cls) return;
  // Held from the read to the write. Two threads storing different keys could otherwise both start
  // from the same file, and the later write would lose the other's entry.
  std::lock_guard g(l2_write_m_);
  L2Store store = read_l2().value_or(L2Store{});
  // The parser accepts any version number, so a store read from the file is stamped again before
  // it is written.
  store.schema_version = 2;
  std::uint64_t now = clock_->unix_seconds();
  // Removes the old entry for this pair, which keeps the pair single once the new one is appended,
  // and drops expired entries of other pairs. The file is thus cleaned on each write and needs no
  // pruning of its own.
  std::erase_if(store.entries, [&](const L2Entry& e) {
    return (e.target == target && e.probe_key == probe_key) || l2_age_s(e, now) > l2_lifetime_s(e.freshness_class);
  });
  store.entries.push_back(L2Entry{target, probe_key, make_stdout_excerpt(probe_key, result.stdout_text), result.command,
                                  result.category, now, std::string(*cls)});
  auto w = write_l2(store);
  if (!w) log::warn(kProbeCacheTarget, "[probe-cache] L2 write failed: {}", w.error());
}

void ProbeCache::prune_l1() {
  auto now = clock_->monotonic();
  std::lock_guard g(l1_m_);
  // Uses the same limit as lookup, so an entry whose age equals its lifetime stays. Since lookup
  // does not erase, expired entries remain in the map until this runs or a new put replaces them.
  std::erase_if(l1_, [&](const auto& kv) { return l1_age_s(kv.second, now) > kv.second.ttl_s; });
}

std::pair<std::size_t, std::size_t> ProbeCache::l1_stats() const {
  auto now = clock_->monotonic();
  std::lock_guard g(l1_m_);
  std::size_t fresh = 0;
  for (const auto& [k, e] : l1_)
    if (l1_age_s(e, now) <= e.ttl_s) ++fresh;
  // The first number includes expired entries that have not been pruned yet; the second counts
  // those that lookup would still serve.
  return {l1_.size(), fresh};
}

namespace {

std::optional<std::string> read_whole(const fs::path& p) {
  // Binary mode matters because the protected file is not text and its bytes must arrive
  // unchanged. A missing file gives nothing, while an empty one gives an empty string.
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

}  // namespace

// Each failing step, from a missing folder to a parse error, gives the same empty answer. store
// then starts from a new L2Store, so a damaged file is replaced at the next write of a persistent
// key.
std::optional<L2Store> ProbeCache::read_l2() const {
  auto dir = dir_();
  if (!dir) return std::nullopt;
  auto blob = read_whole(*dir / kL2FileName);
  if (!blob) return std::nullopt;
  auto plain = platform::unprotect(
      std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size()), {});
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  if (!core::is_valid_utf8(text)) return std::nullopt;
  auto store = parse_l2_store(text);
  if (!store) return std::nullopt;
  return std::move(store).value();
}

// Takes no lock itself: store and migrate_legacy_l2 call it while holding l2_write_m_, and locking
// that mutex again here would deadlock.
core::Result<void> ProbeCache::write_l2(const L2Store& store) const {
  auto dir = dir_();
  if (!dir) return core::err("no home dir");
  (void)core::create_private_directories(*dir);
  std::string text = serialize_l2_store(store);
  auto sealed = platform::protect(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), {});
  if (!sealed) return core::err(legacy::kProtectFailedText + sealed.error());
  return core::write_file_atomic(*dir / kL2FileName, std::span<const std::uint8_t>(*sealed));
}

void ProbeCache::migrate_legacy_l2() {
  auto dir = dir_();
  if (!dir) return;
  fs::path legacy = *dir / kLegacyL2FileName;
  std::error_code ec;
  if (!fs::exists(legacy, ec)) return;
  log::info(kProbeCacheTarget, "[probe-cache] Found legacy plain-text L2 cache, migrating to encrypted format...");
  if (auto text = read_whole(legacy)) {
    if (auto parsed = parse_l2_store(*text)) {
      std::lock_guard g(l2_write_m_);
      L2Store fresh;
      std::uint64_t now = clock_->unix_seconds();
      for (const auto& e : parsed->entries) {
        if (l2_age_s(e, now) > l2_lifetime_s(e.freshness_class)) continue;
        // The copy keeps saved_at_epoch, so migration does not extend an entry's life; only the
        // excerpt is re-made.
        L2Entry copy = e;
        copy.stdout_excerpt = make_stdout_excerpt(e.probe_key, e.stdout_excerpt);
        fresh.entries.push_back(std::move(copy));
      }
      auto w = write_l2(fresh);
      if (!w)
        log::warn(kProbeCacheTarget, "[probe-cache] L2 migration write failed: {}", w.error());
      else
        log::info(kProbeCacheTarget, "[probe-cache] Migrated {} entries to encrypted L2", fresh.entries.size());
    }
  }
  // remove returns false without setting an error when the file is already gone, for example
  // deleted by another process. The warning below therefore supplies its own text for that case.
  if (fs::remove(legacy, ec) && !ec)
    log::info(kProbeCacheTarget, "[probe-cache] Deleted legacy plain-text L2 cache");
  else
    log::warn(kProbeCacheTarget, "[probe-cache] Failed to remove legacy L2 file: {}",
              ec ? ec.message() : std::string("No such file or directory"));
}

// Replaces L1 entries for the same pairs, so it belongs before the first probes of the process.
void ProbeCache::warm_l1() {
  auto store = read_l2();
  if (!store) return;
  std::uint64_t now = clock_->unix_seconds();
  std::size_t put = 0;
  for (const auto& e : store->entries) {
    std::uint32_t lifetime = l2_lifetime_s(e.freshness_class);
    std::uint64_t age = l2_age_s(e, now);
    if (age > lifetime) continue;
    put_l1(e.target, e.probe_key, from_l2(e, age), lifetime);
    ++put;
  }
  if (put > 0) log::info(kProbeCacheTarget, "[probe-cache] Warmed L1 from L2 (encrypted): {} entries loaded", put);
}

ProbeCache& process_probe_cache() {
  // Initialised on the first call, and the language makes that thread-safe. The cache keeps
  // references to the two global counters, so its hits show up there directly.
  static ProbeCache cache([] { return probe_cache_dir(); }, std::make_shared<ProbeCacheClock>(), L1_HIT_COUNT,
                          L2_HIT_COUNT);
  return cache;
}

std::optional<ProbeResult> probe_cache_lookup(const std::string& target, const std::string& probe_key) {
  return process_probe_cache().lookup(target, probe_key);
}
void probe_cache_store(const std::string& target, const std::string& probe_key, const ProbeResult& result,
                       std::uint32_t ttl_s) {
  process_probe_cache().store(target, probe_key, result, ttl_s);
}
void probe_cache_put_l1(const std::string& target, const std::string& probe_key, const ProbeResult& result,
                        std::uint32_t ttl_s) {
  process_probe_cache().put_l1(target, probe_key, result, ttl_s);
}
void prune_probe_cache_l1() { process_probe_cache().prune_l1(); }
std::pair<std::size_t, std::size_t> probe_cache_l1_stats() { return process_probe_cache().l1_stats(); }
std::optional<L2Store> read_l2_store() { return process_probe_cache().read_l2(); }
core::Result<void> write_l2_store(const L2Store& store) { return process_probe_cache().write_l2(store); }
void migrate_legacy_probe_l2() { process_probe_cache().migrate_legacy_l2(); }
void warm_probe_cache_l1() { process_probe_cache().warm_l1(); }

}  // namespace halvane::diag
