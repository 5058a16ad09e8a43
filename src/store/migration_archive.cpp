/*
 * Seals a zip body under a password into a migration archive and opens it again, and holds the
 * manifest's JSON form and the path rules for what goes into or comes out of such an archive.
 * Sealing writes magic, iteration count, salt, nonce, ciphertext and tag in that order, and
 * opening reads them back from the same offsets, so a change to one needs the same change in the
 * other. Both derive the key through derive_migration_key. The path tests work on text alone and
 * never look at the disk.
 */
#include "store/migration_archive.h"

#include "core/crypto.h"
#include "core/json/record.h"
#include "core/text.h"
#include "platform/system_info.h"
#include "store/envelope.h"
#include "store/store_files.h"


#include <climits>
#include <cstring>

namespace halvane::store {

namespace {

namespace json = core::json;

// The local settings map: a JSON object of strings, a later duplicate key replacing an
// earlier one.
struct LocalStorageMap {
  std::map<std::string, std::string> values;
};

// The manifest as it is read: the same fields, with the map in its own codec.
struct ManifestRecord {
  std::uint32_t format_version = 0;
  std::string app_version;
  std::string exported_at;
  std::string source_hostname;
  std::string source_username;
  LocalStorageMap local_storage;
  std::vector<std::string> excluded_runtime_state;
};

// Both characters count on every platform, so `a\b` splits the same way as `a/b`.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The component that follows `from` up to the next separator.
std::string_view component_at(std::string_view s, std::size_t from) {
  std::size_t end = from;
  while (end < s.size() && !is_separator(s[end])) ++end;
  // `from` may equal s.size(), which gives an empty view; one past that, substr would throw.
  return s.substr(from, end - from);
}

}  // namespace

}  // namespace halvane::store

namespace halvane::core::json {

// This specialisation and the one below have to stand before parse_manifest, whose read_text call
// instantiates them. They sit outside the store namespace because a specialisation must be
// declared in a namespace that encloses its template.
template <>
struct Codec<store::LocalStorageMap> {
  static void read(Reader& r, store::LocalStorageMap& v) {
    if (r.peek() != '{') r.fail_invalid_type(kExpectMap);
    r.enter_object();
    v.values.clear();
    std::string_view key;
    for (bool first = true; r.next_key(first, key); first = false) {
      // `key` is only a view, so it is copied before the reader moves on to the value.
      std::string k(key);
      r.colon();
      std::string value;
      r.read_string(value);
      v.values[std::move(k)] = std::move(value);
    }
  }
};

template <>
struct Record<store::ManifestRecord> {
  using M = store::ManifestRecord;
  static constexpr std::string_view name = "MigrationManifest";
  // These names mirror the keys that manifest_to_json writes. A key renamed in only one of the two
  // places makes parse_manifest refuse the manifests written here.
  static constexpr auto fields = std::tuple{
      required("formatVersion", &M::format_version),
      required("appVersion", &M::app_version),
      required("exportedAt", &M::exported_at),
      required("sourceHostname", &M::source_hostname),
      required("sourceUsername", &M::source_username),
      required("localStorage", &M::local_storage),
      required("excludedRuntimeState", &M::excluded_runtime_state)};
};

}  // namespace halvane::core::json

namespace halvane::store {

MigrationEnvironment MigrationEnvironment::current() {
  // The storage key is not fetched here but when the lambda is called. The spelled-out return type
  // hands the reference on; a deduced one would return a copy.
  return MigrationEnvironment{app_data_dir(), [] () -> const StorageKeyOutcome& { return storage_key(); }, {}};
}

std::string manifest_to_json(const MigrationManifest& m) {
  std::string out;
  json::PrettyWriter w(out);
  // The 7 is the number of top-level keys written below and is given again to the closing
  // end_object, so a new field changes both.
  w.begin_object(7);
  w.plain_key("formatVersion", true);
  w.integer(m.format_version);
  w.plain_key("appVersion", false);
  w.string(m.app_version);
  w.plain_key("exportedAt", false);
  w.string(m.exported_at);
  w.plain_key("sourceHostname", false);
  w.string(m.source_hostname);
  w.plain_key("sourceUsername", false);
  w.string(m.source_username);
  w.plain_key("localStorage", false);
  w.begin_object(m.local_storage.size());
  bool first = true;
  for (const auto& [k, v] : m.local_storage) {
    w.key(k, first);
    first = false;
    w.string(v);
  }
  w.end_object(m.local_storage.size());
  w.plain_key("excludedRuntimeState", false);
  w.begin_array(m.excluded_runtime_state.size());
  // Set again because the map loop leaves it false once it has written an entry, and the array's
  // first element must be announced as the first.
  first = true;
  for (const auto& s : m.excluded_runtime_state) {
    w.element(first);
    first = false;
    w.string(s);
  }
  w.end_array(m.excluded_runtime_state.size());
  w.end_object(7);
  return out;
}

// Only the shape is checked, not the values: `format_version` is handed on as read, and accepting
// or refusing it is left to the caller.
core::Result<MigrationManifest> parse_manifest(std::string_view text) {
  auto read = json::read_text<ManifestRecord>(text);
  if (!read) return core::err(read.error());
  ManifestRecord& r = read.value();
  MigrationManifest m;
  m.format_version = r.format_version;
  m.app_version = std::move(r.app_version);
  m.exported_at = std::move(r.exported_at);
  m.source_hostname = std::move(r.source_hostname);
  m.source_username = std::move(r.source_username);
  m.local_storage = std::move(r.local_storage.values);
  m.excluded_runtime_state = std::move(r.excluded_runtime_state);
  return m;
}

// Joins with '/' on every platform, as zip entry names require. Components `a` and `b.txt` give
// the prefix followed by `a/b.txt`; without components the name is the bare prefix.
std::string MigrationEntry::entry_name() const {
  std::string name(is_protected ? kProtectedPrefix : kPortablePrefix);
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) name.push_back('/');
    name += components[i];
  }
  return name;
}

core::Result<core::WipedBytes> derive_migration_key(std::string_view password,
                                               std::span<const std::uint8_t, kMigrationSaltSize> salt,
                                               std::uint32_t iterations) {
  // Characters, not bytes: ten Korean syllables are thirty bytes and pass.
  if (core::char_count(password) < 10) return core::err(std::string(kShortPasswordText));
  if (iterations == 0) return core::err(std::string(kZeroIterationsText));
  // OpenSSL takes the password length and the iteration count as int, so larger values are turned
  // away before they could be narrowed.
  if (iterations > INT_MAX || password.size() > INT_MAX)
    return core::err(std::string(kZeroIterationsText));
  // 32 bytes is the AES-256 key length that gcm_seal and gcm_open take as a fixed-size span.
  std::vector<std::uint8_t> key(32);
  if (!core::pbkdf2_hmac_sha256(password, salt, iterations, key))
    return core::err("Migration key derivation failed: " + core::openssl_error_text("unspecified error"));
  return core::WipedBytes(std::move(key));
}

// Matches the name itself and anything that continues it with a dot, in any ASCII case:
// `Storage-Key.dpapi.bak` matches, `storage-key.dpapi2` does not. It expects a bare file name,
// since a folder in front prevents the match.
bool is_storage_key_file(std::string_view file_name) {
  static constexpr std::string_view kName = "storage-key.dpapi";
  std::string lower = core::ascii_lower(file_name);
  return lower == kName || (lower.size() > kName.size() && lower.starts_with(kName) &&
                            lower[kName.size()] == '.');
}

bool is_bridge_auth_path(std::string_view relative_path) {
  // A leading separator is a root and a leading "X:" a drive: neither is a plain name.
  if (relative_path.empty() || is_separator(relative_path.front())) return false;
  std::string_view first = component_at(relative_path, 0);
  // The whole first component has to match, so `Bridge-Auth/x` is one while `bridge-auth-old/x`
  // and `a/bridge-auth` are not. `C:bridge-auth` fails the same comparison, so a drive needs no
  // test of its own.
  return core::ascii_lower(first) == "bridge-auth";
}

// Judges only the last component, whatever folder it is in. Trailing separators are skipped first,
// so `a/RDP_Background_Policy.enc/` still matches; a text of separators alone leaves nothing and
// answers false.
bool is_rdp_policy_file(std::string_view relative_path) {
  std::size_t end = relative_path.size();
  while (end > 0 && is_separator(relative_path[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && !is_separator(relative_path[begin - 1])) --begin;
  std::string_view last = relative_path.substr(begin, end - begin);
  if (last.empty() || last == "." || last == ".." || !core::is_valid_utf8(last)) return false;
  std::string lower = core::ascii_lower(last);
  return lower == "rdp_background_policy.enc" || lower == "rdp_background_policy.enc.tmp" ||
         lower == "rdp_background_policy.enc.bak";
}

// Splits a relative path into plain components or refuses it. The prefix tests run first and in
// this order, because the kind of prefix decides between the two refusal texts, and only the
// unsafe one quotes the path.
core::Result<std::vector<std::string>> check_migration_path(std::string_view text) {
  const auto invalid = [] { return core::err(std::string(kInvalidPathText)); };
  const auto unsafe = [&] { return core::err(std::string(kUnsafePathPrefix) + std::string(text)); };
  if (text.empty()) return invalid();

  // Prefixes. Those that begin with two separators carry a root of their own.
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    if (text.size() >= 4 && (text[2] == '?' || text[2] == '.') && is_separator(text[3]))
      return invalid();  // \\?\... verbatim, \\.\... device
    std::string_view server = component_at(text, 2);
    std::size_t share_at = 2 + server.size() + 1;
    // In `//server/share` the server takes 6 characters, so the share is looked for at 9.
    // `//server` is 8 long and stops at the bounds test; `//server/` is 9 long, passes it and
    // yields an empty share. Both are then refused as unsafe.
    if (!server.empty() && share_at <= text.size() && !component_at(text, share_at).empty())
      return invalid();  // \\server\share
    return unsafe();      // a bare leading separator pair is a root without a prefix
  }
  const bool drive = text.size() >= 2 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
                     text[1] == ':';
  // `C:\x` is absolute and gets the invalid text; `C:x`, relative to the drive's current folder,
  // gets the unsafe one.
  if (drive) return text.size() >= 3 && is_separator(text[2]) ? invalid() : unsafe();
  if (is_separator(text[0])) return unsafe();

  std::vector<std::string> components;
  std::size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    std::string_view c = component_at(text, i);
    // Steps over the separator too, which may leave `i` one past the end; the loop condition ends
    // it there. Doubled separators give empty components that are skipped, so `a//b/./c` becomes
    // a, b, c.
    i += c.size() + 1;
    if (c.empty()) continue;
    if (c == "..") return unsafe();
    if (c == ".") {
      // Only a leading "." survives as a component of its own; inner ones fold away.
      if (first) return unsafe();
      continue;
    }
    first = false;
    components.emplace_back(c);
  }
  if (components.empty()) return unsafe();
  return components;
}

// Salt and nonce are drawn afresh for each archive, so the same password gives a different key
// each time and no nonce is reused under one key. For the result to open again, `iterations` has
// to lie within the bounds that open_migration_archive checks.
core::Result<std::vector<std::uint8_t>> seal_migration_archive(std::string_view password,
                                                               std::span<const std::uint8_t> zip_body,
                                                               std::uint32_t iterations) {
  std::array<std::uint8_t, kMigrationSaltSize> salt{};
  std::array<std::uint8_t, kMigrationNonceSize> nonce{};
  if (!platform::secure_random(salt.data(), salt.size()))
    return core::err("Random salt generation failed: secure random source failed");
  if (!platform::secure_random(nonce.data(), nonce.size()))
    return core::err("Random nonce generation failed: secure random source failed");
  auto key = derive_migration_key(password, salt, iterations);
  if (!key) return core::err(key.error());

  std::vector<std::uint8_t> out(kMigrationHeaderSize + zip_body.size() + kMigrationTagSize);
  std::memcpy(out.data(), kMigrationMagic.data(), kMigrationMagic.size());
  // Big-endian on every host: 600000 is 0x000927C0 and is stored as 00 09 27 C0.
  out[8] = static_cast<std::uint8_t>(iterations >> 24);
  out[9] = static_cast<std::uint8_t>(iterations >> 16);
  out[10] = static_cast<std::uint8_t>(iterations >> 8);
  out[11] = static_cast<std::uint8_t>(iterations);
  std::memcpy(out.data() + 12, salt.data(), salt.size());
  std::memcpy(out.data() + 28, nonce.data(), nonce.size());
  // GCM output is as long as its input, so the ciphertext fills zip_body.size() bytes and the tag
  // follows directly.
  auto failure = core::gcm_seal(std::span<const std::uint8_t, 32>(key->get().data(), 32), nonce,
                                  as_bytes(kMigrationMagic), zip_body, out.data() + kMigrationHeaderSize,
                                  out.data() + kMigrationHeaderSize + zip_body.size());
  if (failure) {
    core::wipe(out);
    return core::err((failure->stage == core::GcmFailure::Stage::Key ? "Migration key initialization failed: "
                                                                        : "Migration encryption failed: ") +
                     failure->reason("unspecified error"));
  }
  return out;
}

core::Result<core::WipedBytes> open_migration_archive(std::span<const std::uint8_t> file, std::string_view password) {
  // Has to come first: the fixed offsets below and the subtraction for `n` rely on it, and a
  // shorter file would wrap `n` around. A file of exactly header plus tag passes, with an empty
  // body.
  if (file.size() <= kMigrationHeaderSize + kMigrationTagSize - 1)
    return core::err("유효한 Halvane 이관 파일이 아닙니다.");
  if (std::memcmp(file.data(), kMigrationMagic.data(), kMigrationMagic.size()) != 0)
    return core::err("지원하지 않는 Halvane 이관 파일입니다.");
  const std::uint32_t iterations = (std::uint32_t{file[8]} << 24) | (std::uint32_t{file[9]} << 16) |
                                   (std::uint32_t{file[10]} << 8) | std::uint32_t{file[11]};
  // The count comes from the file and nothing has vouched for it yet, so it is bounded before the
  // derivation; a huge one would keep PBKDF2 running for a very long time.
  if (iterations < kMinImportIterations || iterations > kMaxImportIterations)
    return core::err("지원하지 않는 이관 파일 키 형식입니다.");
  auto key = derive_migration_key(password, std::span<const std::uint8_t, kMigrationSaltSize>(file.data() + 12, 16),
                                  iterations);
  if (!key) return core::err(key.error());

  const std::size_t n = file.size() - kMigrationHeaderSize - kMigrationTagSize;
  core::WipedBytes body{std::vector<std::uint8_t>(n)};
  auto failure = core::gcm_open(std::span<const std::uint8_t, 32>(key->get().data(), 32),
                                  std::span<const std::uint8_t, kMigrationNonceSize>(file.data() + 28, 12),
                                  as_bytes(kMigrationMagic), file.subspan(kMigrationHeaderSize, n),
                                  std::span<const std::uint8_t, kMigrationTagSize>(file.data() + file.size() - 16, 16),
                                  body.get().data());
  if (failure) {
    if (failure->stage == core::GcmFailure::Stage::Key)
      return core::err("Migration key initialization failed: " + failure->reason("unspecified error"));
    // A wrong password and a damaged file both show up only as a tag mismatch, so one text covers
    // both. A changed salt or iteration count ends here too, because it leads to another key.
    return core::err("비밀번호가 틀렸거나 이관 파일이 손상되었습니다.");
  }
  return body;
}

}  // namespace halvane::store
