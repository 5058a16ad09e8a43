// The shell's decisions that need no window: the navigation guard, the access rules,
// the application context and its policy, the asset host, the setup hook's summary.

#include "app/setup_hook.h"
#include "support/log_capture.h"
#include "core/log.h"
#include "shell/access_control.h"
#include "shell/app_context.h"
#include "shell/assets.h"
#include "shell/desktop_shell.h"
#include "shell/navigation_guard.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <regex>

using namespace halvane;
using namespace halvane::shell;

namespace {

using Captured = halvane::testing::LogLines;

// A string that does not parse counts as refused, and the && keeps *parsed from being read when
// there is nothing in it.
bool allowed(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && is_app_url(*parsed);
}

}  // namespace

// The scheme is matched in any letter case, but the path of about: is not, so about:BLANK is
// refused. A query or fragment does not change the verdict on about:blank. A blob: URL is judged
// by the URL inside it, one level deep: a blob inside a blob is refused even when the innermost
// URL is the app's own.
TEST(NavigationGuard, KeepsViewsOnTheAppsOwnPages) {
  struct Case {
    const char* url;
    bool allow;
  } cases[] = {
      {"halvane://app/index.html", true},
      {"HALVANE://anything/at/all?x#y", true},
      {"halvane:opaque", true},
      {"about:blank", true},
      {"about:blank?x=1#frag", true},
      {"about:BLANK", false},
      {"about:srcdoc", false},
      {"blob:halvane://app/3f1c", true},
      {"blob:halvane://app/3f1c?q#f", true},
      {"blob:http://127.0.0.1:8080/3f1c", false},
      {"blob:blob:halvane://app/x", false},
      {"blob:not a url", false},
      {"blob:/relative", false},
      // http(s) never carries the app's pages: they come only from the asset scheme.
      {"http://app/index.html", false},
      {"https://app/", false},
      {"http://127.0.0.1:1420/", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,hi", false},
      {"javascript:alert(1)", false},
      {"mailto:a@b.c", false},
      {"ws://127.0.0.1/", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.url), c.allow) << c.url;
}

// Surrounding white space is dropped and the scheme and host come out in lower case, which lets
// later checks compare them directly. The user name and password stay out of the host, the port
// stays text, and the query and fragment lose their ? and # marks.
TEST(NavigationGuard, ParsesTheUrlPartsItReads) {
  auto u = parse_url("  HTTP://User:Pw@Example.COM:8080/a/b?q=1#f \n");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, "8080");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "f");
  // With no // after the scheme there is no authority, so the host is absent rather than an empty
  // string, and what stands before the # becomes the path.
  auto about = parse_url("about:blank#x");
  ASSERT_TRUE(about);
  EXPECT_FALSE(about->host);
  EXPECT_EQ(about->path, "blank");
  // Each of these fails for its own reason: an empty host, a port above 65535, a space in the
  // host, and a scheme that starts with a digit.
  EXPECT_FALSE(parse_url("http://"));
  EXPECT_FALSE(parse_url("http://host:99999/"));
  EXPECT_FALSE(parse_url("halvane://bad host/"));
  EXPECT_FALSE(parse_url("1abc:x"));
}

// Three calls leave two lines, because an allowed navigation logs nothing. For a blob: URL the
// outer scheme is logged, not the https inside it. Both refused hosts contain a marker word, so
// finding it in a line means part of the address reached the log.
TEST(NavigationGuard, RefusalLogsOnlyTheScheme) {
  log::reset_for_tests();
  auto sink = std::make_shared<Captured>();
  log::install_sink(sink);
  EXPECT_TRUE(block_external_navigation("halvane://app/index.html"));
  EXPECT_FALSE(block_external_navigation("https://secret.example/path?token=abc"));
  EXPECT_FALSE(block_external_navigation("blob:https://secret.example/x"));
  // This has to stop the test on a mismatch, since the lines are indexed right after it.
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_NE(sink->lines[0].find("WARN tidewell_lib::ui_local] [navigation] blocked a navigation away from the app (https)"),
            std::string::npos)
      << sink->lines[0];
  EXPECT_TRUE(sink->lines[1].ends_with("(blob)"));
  for (auto& l : sink->lines) EXPECT_EQ(l.find("secret"), std::string::npos);
  log::reset_for_tests();
}

// The total and the per-group counts have to move together: 7+2+5+1+4+5+22+8+1+11+6+29 = 101.
// Granting one more facility means changing the total here, its group below, and the total in the
// AppContext test.
TEST(AccessRules, GrantEveryFacilityToTheThreeLabelPatternsOnly) {
  auto list = build_frontend_access_list();
  EXPECT_EQ(list.grants.size(), 101u);
  EXPECT_TRUE(list.denied.empty());
  EXPECT_FALSE(list.own_commands_checked);
  for (auto& [id, grants] : list.grants) {
    // One grant per facility is required before grants[0] is read. The empty webview patterns
    // checked below mean that access hangs on the window's label, and local_origin ties the grant
    // to the app's own pages.
    ASSERT_EQ(grants.size(), 1u) << id;
    EXPECT_TRUE(is_builtin_facility(id)) << id;
    ASSERT_EQ(grants[0].window_patterns.size(), 3u);
    EXPECT_EQ(grants[0].window_patterns[0].glob(), "main");
    EXPECT_EQ(grants[0].window_patterns[1].glob(), "monitor-*");
    EXPECT_EQ(grants[0].window_patterns[2].glob(), "session-*");
    EXPECT_TRUE(grants[0].webview_patterns.empty());
    EXPECT_TRUE(grants[0].local_origin);
  }
  std::map<std::string, int> per_group;
  // Cuts the group out of the id. In shell:window|title the prefix "shell:" takes 6 characters and
  // the bar is at index 12, so 12 - 6 = 6 characters from index 6 give "window".
  for (auto id : granted_facilities()) ++per_group[std::string(id.substr(6, id.find('|') - 6))];
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 7}, {"clipboard", 2}, {"dialog", 5}, {"drag", 1}, {"event", 4}, {"image", 5},
                                                   {"menu", 22}, {"path", 8}, {"resources", 1}, {"tray", 11},
                                                   {"webview", 6}, {"window", 29}}));

  PageOrigin local{true, "halvane://app/index.html"};
  struct Case {
    const char* label;
    bool granted;
  } labels[] = {{"main", true},     {"monitor-1", true}, {"monitor-", true},  {"session-7f3a", true},
                {"session-", true}, {"Main", false},     {"main2", false},    {"monitor", false},
                {"Monitor-1", false}, {"session", false}, {"sessions-1", false}, {"", false}};
  // Each of the 12 labels is tried with all 101 facilities. The star may match nothing, so
  // "monitor-" is granted, while "monitor" lacks the dash and "Monitor-1" fails on letter case.
  for (const auto& c : labels) {
    for (auto id : granted_facilities()) {
      auto check = check_frontend_call(list, id, c.label, c.label, local);
      // Stops at the first wrong verdict, as one bad pattern would otherwise repeat the same
      // failure for every facility.
      ASSERT_EQ(check.verdict, c.granted ? CallVerdict::Granted : CallVerdict::Refused) << c.label << " " << id;
      if (c.granted) {
        EXPECT_EQ(check.grants.size(), 1u);
      }
    }
    // Own commands are open to every window.
    EXPECT_EQ(check_frontend_call(list, "ssh_send", c.label, c.label, local).verdict, CallVerdict::OwnCommand);
    // The access check does not look up whether a command exists. A name outside the shell: form
    // is passed on as an own command, so an unknown one has to be turned down by whatever
    // dispatches it.
    EXPECT_EQ(check_frontend_call(list, "no_such_command", c.label, c.label, local).verdict, CallVerdict::OwnCommand);
  }
}

// An id that starts with shell: but is not in the list is refused and does not fall through to the
// own commands. That holds for an unknown group and for an empty one, as in "shell:|title".
TEST(AccessRules, RefuseWhatTheListDoesNotNameAndEveryRemotePage) {
  auto list = build_frontend_access_list();
  PageOrigin local{true, "halvane://app/"};
  for (const char* id : {"shell:window|set_title", "shell:window|start_dragging", "shell:window|close",
                         "shell:webview|set_zoom", "shell:app|hide", "shell:updater|check", "shell:nothing",
                         "shell:|title"}) {
    EXPECT_EQ(check_frontend_call(list, id, "main", "main", local).verdict, CallVerdict::Refused) << id;
  }
  EXPECT_EQ(not_allowed_message("shell:window|set_title"), "Command shell:window|set_title not allowed by ACL");
  EXPECT_EQ(check_frontend_call(list, "shell:window|title", "main", "main", local).verdict, CallVerdict::Granted);
  EXPECT_EQ(check_frontend_call(list, "shell:dialog|message", "main", "main", local).verdict, CallVerdict::Granted);
  // The same facility and label were granted just above for a local page, so the origin alone
  // makes the difference here.
  PageOrigin remote{false, "https://example.com/"};
  EXPECT_EQ(check_frontend_call(list, "shell:window|title", "main", "main", remote).verdict, CallVerdict::Refused);
}

// The pattern is anchored at both ends: "mainx" fails on what is left over, "xmonitor-1" on what
// comes first. In a*b*c the pieces must appear in order and the last must end the label, so
// "axxbyy" fails for want of a final c.
TEST(AccessRules, LabelGlobsMatchTheWholeLabel) {
  struct Case {
    const char* glob;
    const char* label;
    bool match;
  } cases[] = {{"main", "main", true},         {"main", "mainx", false},      {"a*b*c", "abc", true},
               {"a*b*c", "axxbyyc", true},     {"a*b*c", "axxbyy", false},    {"*", "", true},
               {"monitor-*", "monitor-", true}, {"monitor-*", "xmonitor-1", false}};
  for (const auto& c : cases) EXPECT_EQ(LabelPattern(c.glob).matches(c.label), c.match) << c.glob << " " << c.label;
  // The helper must agree with the session-* pattern of the access list, including the bare prefix
  // with nothing after it.
  EXPECT_TRUE(is_session_window_label("session-"));
  EXPECT_TRUE(is_session_window_label("session-w1"));
  EXPECT_FALSE(is_session_window_label("sessions-1"));
  EXPECT_FALSE(is_session_window_label("Session-1"));
  EXPECT_FALSE(is_session_window_label("monitor-1"));
}

TEST(AppContext, MainWindowIdentityAndPolicy) {
  AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.config.product_name, "Halvane");
  EXPECT_EQ(ctx.config.version, "2.5.11");
  EXPECT_EQ(ctx.config.identifier, "com.tidewell.app");
  EXPECT_EQ(ctx.package.package_name, "tidewell");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Halvane");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1400, 900));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1000, 600));
  EXPECT_TRUE(w.center && w.resizable && w.visible && w.decorations);
  EXPECT_EQ(ctx.icon.size(), 4096u);
  EXPECT_EQ(ctx.access.grants.size(), 101u);

  // Names are compared in order, not as a set, because the policy text checked below begins with
  // default-src and ends with font-src.
  std::vector<std::string> names;
  for (auto& d : ctx.config.csp.directives) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "connect-src", "img-src",
                                             "font-src"}));
  for (auto& d : ctx.config.csp.directives)
    for (auto& s : d.sources) EXPECT_EQ(s.find("http://"), std::string::npos) << "no plain-HTTP source: " << s;

  // The hash of the injected start-up script, computed here independently.
  std::string_view script = startup_script();
  // A browser runs an inline script under such a policy only if the base64 of its SHA-256 is
  // listed in script-src. The digest covers the exact bytes, so a single changed space in the
  // script gives another hash.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[64];
  // The 32 digest bytes encode to 44 characters plus a closing NUL, which fits the buffer. The
  // returned length leaves the NUL out, so it does not end up in the string.
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
  ASSERT_EQ(ctx.assets.script_hashes, std::vector<std::string>{expected});
  // 8 characters for the opening quote and sha256-, 44 of base64 and the closing quote make 53.
  EXPECT_EQ(expected.size(), 53u);

  // policy_for adds the script hash to script-src, after 'self'. The connect-src sources are left
  // out of both comparisons, so they can change without breaking them.
  std::string policy = ctx.assets.policy_for(ctx.config.csp, "/index.html");
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' " + expected + "; style-src 'self' 'unsafe-inline'; connect-src "))
      << policy;
  EXPECT_TRUE(policy.ends_with("; img-src 'self' data:; font-src 'self' data:")) << policy;
}

namespace {

// size goes in as the room available in out and comes back as the number of bytes written, which
// is why out is cut to it afterwards.
std::string brotli(const std::string& s) {
  std::size_t size = BrotliEncoderMaxCompressedSize(s.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                        reinterpret_cast<const uint8_t*>(s.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

}  // namespace

// An exact match wins, so "/about" gives the file without an extension and not "/about.html". A
// folder gives its index.html, and an unknown path gives the entry page. The query and fragment
// are cut off before the lookup, and the type follows the served file's extension, not the
// request's.
TEST(AssetHost, ServesTheExactPathThenItsFallbacks) {
  struct File {
    std::string path, body, packed;
  };
  std::vector<File> files = {{"/about", "plain about", ""},      {"/about.html", "<p>about</p>", ""},
                             {"/docs/index.html", "<p>docs</p>", ""}, {"/index.html", "<p>entry</p>", ""},
                             {"/logo.svg", "<svg/>", ""},        {"/site.css", "p{}", ""},
                             {"/x.ico", "ico", ""},              {"/x.js", "1", ""}};
  std::vector<EmbeddedAsset> table;
  // The table entries point into the packed strings, so every body is packed first, and files must
  // stay unchanged for as long as table is used.
  for (auto& f : files) f.packed = brotli(f.body);
  for (auto& f : files)
    table.push_back({f.path, reinterpret_cast<const unsigned char*>(f.packed.data()), f.packed.size(), f.body.size()});
  struct Case {
    const char* request;
    const char* served;
    const char* type;
  } cases[] = {
      {"/about", "/about", "application/octet-stream"},
      {"/about.html", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/no/such/page", "/index.html", "text/html"},
      {"/x.js?v=2#top", "/x.js", "text/javascript"},
      {"/site.css", "/site.css", "text/css"},
      {"/logo.svg", "/logo.svg", "image/svg+xml"},
      {"/x.ico", "/x.ico", "image/vnd.microsoft.icon"},
  };
  for (const auto& c : cases) {
    auto s = serve_asset(table, c.request);
    ASSERT_TRUE(s) << c.request;
    EXPECT_EQ(s->path, c.served) << c.request;
    EXPECT_EQ(s->content_type, c.type) << c.request;
    for (auto& f : files)
      if (f.path == c.served) {
        EXPECT_EQ(s->body, f.body);
      }
  }
  // The first three entries stop short of "/index.html", so the last fallback has nothing to find
  // and the answer is empty.
  std::vector<EmbeddedAsset> no_entry(table.begin(), table.begin() + 3);
  EXPECT_FALSE(serve_asset(no_entry, "/missing"));
  // A stored entry that does not decode is not served half.
  EmbeddedAsset broken{"/index.html", reinterpret_cast<const unsigned char*>("xx"), 2, 10};
  // The path "/" does lead to this entry, so the empty answer comes from the decoding and not from
  // a failed lookup.
  EXPECT_FALSE(serve_asset(std::span(&broken, 1), "/"));
}

TEST(AssetHost, EmbedsTheFrontEndBuild) {
  namespace fs = std::filesystem;
  // The front end's build output is what ships, whenever it has been built.
  const fs::path folder = FRONTEND_DIR;
  // Checked only when a build exists; without one the rest of the test still compares the table
  // with whatever folder was configured. Both sides are made canonical so that two spellings of
  // one path compare equal.
  if (fs::exists(fs::path(HALVANE_SOURCE_DIR) / "frontend/dist/index.html")) {
    EXPECT_EQ(fs::weakly_canonical(folder), fs::weakly_canonical(fs::path(HALVANE_SOURCE_DIR) / "frontend/dist"));
  }

  // Every file of the folder, byte for byte, and nothing else.
  std::vector<std::string> on_disk, embedded;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) on_disk.push_back("/" + fs::relative(e.path(), folder).generic_string());
  // Directory iteration has no defined order, while the table is sorted by path. Sorting here lets
  // the final comparison catch a missing, an extra and a misplaced file at once.
  std::sort(on_disk.begin(), on_disk.end());
  auto table = embedded_assets();
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(), [](auto& a, auto& b) { return a.path < b.path; }));
  for (const auto& e : table) {
    embedded.emplace_back(e.path);
    auto body = decompress_asset(e);
    ASSERT_TRUE(body) << e.path;
    // The leading slash has to go: joining an absolute path to folder would replace folder instead
    // of extending it.
    EXPECT_EQ(*body, halvane::testing::read_file(folder / std::string(e.path).substr(1))) << e.path;
  }
  EXPECT_EQ(embedded, on_disk);

  // The entry page, and every asset it loads, are in the table.
  auto entry = serve_asset(table, "/");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, "/index.html");
  EXPECT_NE(entry->body.find("<title>Halvane</title>"), std::string::npos);
  EXPECT_NE(entry->body.find("lang=\"ko\""), std::string::npos);
  EXPECT_NE(entry->body.find("id=\"root\""), std::string::npos);
  // Takes only double-quoted src and href values that start with a slash; the first group is the
  // path. Each is looked up with find_asset, because serve_asset would answer a missing file with
  // the entry page and hide the gap.
  std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
  std::size_t references = 0;
  for (std::sregex_iterator it(entry->body.begin(), entry->body.end(), reference), end; it != end; ++it, ++references)
    EXPECT_TRUE(find_asset(table, (*it)[1].str())) << (*it)[1].str() << " is loaded by the entry page";
  // Without a lower bound the loop above would pass on a page in which the pattern matched
  // nothing.
  EXPECT_GE(references, 2u) << "a script module and a style sheet at least";
}

TEST(AppContext, ProgramExportsNoSymbolsOfItsOwn) {
  // JavaScriptCore and GTK call std:: template code they carry themselves; an exported
  // copy in the program would take its place (and its sanitizer checks stop the program
  // when JavaScriptCore frees a context).
  auto nm = halvane::testing::run_process({"/usr/bin/nm", "-D", "--defined-only", "--demangle", HALVANE_EXE});
  // A failed nm could print nothing, and both searches below would then pass on empty output.
  ASSERT_EQ(nm.exit_code, 0) << nm.err;
  EXPECT_EQ(nm.out.find("std::_Sp_counted_base"), std::string::npos) << nm.out;
  EXPECT_EQ(nm.out.find("halvane::"), std::string::npos) << nm.out;
}

TEST(SetupHook, StoreSummaryLine) {
  using std::chrono::nanoseconds;
  // The report holds the moved, unreadable and failed files and then the time taken. Moved files
  // are only counted, while the other two are listed by name, quoted and with quotes, backslashes
  // and line breaks escaped, so the summary stays on one line. The time uses the largest unit that
  // leaves at least one whole: 2,345,000 ns reads 2.345ms.
  struct Case {
    app::StartupUpgradeReport report;
    std::optional<std::string> line;
  } cases[] = {
      {{{}, {}, {}, nanoseconds(5)}, std::nullopt},
      {{{"projects.json"}, {}, {}, std::chrono::milliseconds(1500)},
       "[storage] moved 1 file(s) to the storage key in 1.5s; unreadable: []; failed: []"},
      {{{}, {"a\"b.json", "c\\d"}, {"e\nf"}, nanoseconds(2'345'000)},
       "[storage] moved 0 file(s) to the storage key in 2.345ms; unreadable: [\"a\\\"b.json\", \"c\\\\d\"]; failed: "
       "[\"e\\nf\"]"},
      {{{"a", "b"}, {}, {"x"}, nanoseconds(800)},
       "[storage] moved 2 file(s) to the storage key in 800ns; unreadable: []; failed: [\"x\"]"},
  };
  // An empty optional equals only another empty one, so the first case demands no line at all, and
  // an empty string would fail it.
  for (const auto& c : cases) EXPECT_EQ(app::store_upgrade_summary(c.report), c.line);
}
