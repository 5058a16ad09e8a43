// Path calls: the base folders a page may name and lexical path operations.

#include "platform/known_folders.h"
#include "shell/facility_call.h"
#include "shell/facility_groups.h"

#include <filesystem>

namespace halvane::shell {

namespace fs = std::filesystem;

namespace {

// Empty both for a name the list does not hold and for a folder the system cannot supply, so the
// caller has a single failure to report. `app_id` matters only to the names that start with "App".
std::optional<fs::path> base_directory(std::string_view name, const std::string& app_id) {
  auto special = [](GUserDirectory d) -> std::optional<fs::path> {
    // GLib owns this string and gives null when the user has no such folder set up; the path takes
    // a copy, so nothing is freed here.
    const char* p = g_get_user_special_dir(d);
    if (!p) return std::nullopt;
    return fs::path(p);
  };
  auto home = platform::profile_dir();
  if (name == "Home") return home;
  if (name == "Audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "Desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "Document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "Download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "Picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "Public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "Template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "Video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "Cache") return fs::path(g_get_user_cache_dir());
  if (name == "Config") return fs::path(g_get_user_config_dir());
  if (name == "Data" || name == "LocalData") return platform::local_app_data_dir();
  if (name == "Runtime") {
    const char* r = g_getenv("XDG_RUNTIME_DIR");
    return r ? std::optional<fs::path>(r) : std::nullopt;
  }
  if (name == "Temp") return platform::private_temp_dir().path;
  if (name == "Font") {
    auto data = platform::local_app_data_dir();
    return data ? std::optional<fs::path>(*data / "fonts") : std::nullopt;
  }
  if (name == "Executable" || name == "Resource") {
    std::error_code ec;
    // This link points at the running binary. Reading it with an error code turns a failure into
    // an empty answer rather than an exception, and the folder holding the binary is answered, not
    // the binary.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::nullopt : std::optional<fs::path>(exe.parent_path());
  }
  if (name == "AppConfig") return fs::path(g_get_user_config_dir()) / app_id;
  if (name == "AppData" || name == "AppLocalData") {
    auto data = platform::local_app_data_dir();
    return data ? std::optional<fs::path>(*data / app_id) : std::nullopt;
  }
  if (name == "AppCache") return fs::path(g_get_user_cache_dir()) / app_id;
  if (name == "AppLog") {
    auto data = platform::local_app_data_dir();
    return data ? std::optional<fs::path>(*data / app_id / "logs") : std::nullopt;
  }
  return std::nullopt;
}

// Works on the text alone: symlinks are not followed and the path need not exist. "a/b/../c/"
// normalizes to "a/c/" and loses its last slash to give "a/c"; the size test keeps the root "/"
// whole, and an empty path becomes ".".
std::string normalized(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

// Each handler either answers once through `c.reply` or throws ArgFailure.
void add_path_facilities(FacilityTable& t) {
  t["shell:path|resolve_directory"] = [](FacilityCall& c, std::string_view) {
    auto dir = base_directory(arg<std::string>(c, "directory"), c.shell.context().config.identifier);
    if (!dir) throw ArgFailure("unknown or unavailable base folder");
    auto sub = opt_arg<std::string>(c, "path");
    c.reply->ok(normalized(sub ? *dir / *sub : *dir));
  };
  t["shell:path|resolve"] = [](FacilityCall& c, std::string_view) {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    // Appending an absolute part discards what came before it: from "/w", the parts "a", "/b", "c"
    // give "/b/c". With no parts the answer is the working directory.
    for (const auto& part : arg<std::vector<std::string>>(c, "paths")) p /= part;
    c.reply->ok(normalized(p));
  };
  t["shell:path|normalize"] = [](FacilityCall& c, std::string_view) { c.reply->ok(normalized(arg<std::string>(c, "path"))); };
  t["shell:path|join"] = [](FacilityCall& c, std::string_view) {
    // Starts empty rather than at the working directory, so relative parts stay relative: "a",
    // "..", "b" give "b", and an empty list gives ".".
    fs::path p;
    for (const auto& part : arg<std::vector<std::string>>(c, "paths")) p /= part;
    c.reply->ok(normalized(p));
  };
  t["shell:path|dirname"] = [](FacilityCall& c, std::string_view) {
    fs::path p = arg<std::string>(c, "path");
    // A bare name such as "file" fails here, while "/" passes because the root is its own parent.
    if (!p.has_parent_path()) throw ArgFailure("path has no parent");
    c.reply->ok(p.parent_path().string());
  };
  t["shell:path|extname"] = [](FacilityCall& c, std::string_view) {
    fs::path p = arg<std::string>(c, "path");
    std::string ext = p.extension().string();
    // The extension comes with its dot. A name ending in a dot gives just ".", and one like
    // ".profile" gives nothing; both are too short and fail. "a.tar.gz" answers "gz".
    if (ext.size() < 2) throw ArgFailure("path has no extension");
    c.reply->ok(ext.substr(1));
  };
  t["shell:path|basename"] = [](FacilityCall& c, std::string_view) {
    std::string name = fs::path(arg<std::string>(c, "path")).filename().string();
    // The suffix is compared as plain text, dot included: "report.txt" with ".txt" gives "report",
    // with "txt" it gives "report.". A suffix that does not match leaves the name as it is.
    if (auto ext = opt_arg<std::string>(c, "ext"); ext && name.ends_with(*ext)) name.resize(name.size() - ext->size());
    c.reply->ok(name);
  };
  t["shell:path|is_absolute"] = [](FacilityCall& c, std::string_view) {
    c.reply->ok(fs::path(arg<std::string>(c, "path")).is_absolute());
  };
}

}  // namespace halvane::shell
