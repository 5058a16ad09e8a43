/*
 * Turns a question into results by cutting them out of HTML: the query is narrowed and
 * form-encoded, the answer is matched against a link and a snippet pattern, and the first hits are
 * fetched for an excerpt. Links and snippets come from two separate passes over the same body and
 * are joined by position. html_to_text() serves titles, snippets and whole pages alike. A failing
 * search ends the call with an error, while a failing target page leaves its result as it was.
 */
#include "store/web_search.h"

#include "core/http/http_client.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/white_space.h"


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace halvane::store {

namespace {

// The class has to stand before the href, as the pattern is ordered, and [^>]* keeps both inside
// one tag. The lazy title ends at the first </a>, and (?s) lets it run over several lines.
constexpr std::string_view kLinkPattern =
    R"re((?s)<a[^>]*class="result__a"[^>]*href="(?P<href>[^"]+)"[^>]*>(?P<title>.*?)</a>)re";
// A snippet may be a link or a div; its text ends at the first </a> or </div>, whichever comes
// first.
constexpr std::string_view kSnippetPattern =
    R"re((?s)(?:<a[^>]*class="result__snippet"[^>]*>|<div[^>]*class="result__snippet"[^>]*>)(?P<snippet>.*?)(?:</a>|</div>))re";
constexpr std::string_view kTagPattern = "(?s)<[^>]+>";
constexpr std::string_view kWhiteSpacePattern = R"(\s+)";

using core::Pattern;

// Compiled on first use and then shared; C++ makes the initialisation of a local static
// thread-safe. value() relies on the constant pattern being valid.
const Pattern& tag_pattern() {
  static const Pattern p = Pattern::compile(kTagPattern).value();
  return p;
}
const Pattern& white_space_pattern() {
  static const Pattern p = Pattern::compile(kWhiteSpacePattern).value();
  return p;
}

// Lower case for the containment tests of search_text_for, whose needles are ASCII.
// A full Unicode lower-casing changes those outcomes only through the characters whose
// lower case holds ASCII: A-Z, U+0130 (→ "i" + U+0307) and U+212A KELVIN SIGN (→ "k").
// Every other character lower-cases to non-ASCII text and can neither make nor break
// an ASCII match, so it is kept as it is.
std::string lower_for_matching(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // next_code_point moves i past the character, so start and i bound its original bytes for the
    // unchanged copy.
    std::size_t start = i;
    char32_t cp = core::next_code_point(s, i);
    if (cp >= 'A' && cp <= 'Z')
      out.push_back(static_cast<char>(cp - 'A' + 'a'));
    else if (cp == 0x130)
      out.append("i\xCC\x87");
    else if (cp == 0x212A)
      out.push_back('k');
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

// Goes on behind each hit, so inserted text is not searched again: "&amp;amp;" becomes "&amp;" in
// one call. `from` must not be empty, or the search would find the same place forever.
void replace_every(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t hit = s.find(from, at);
    if (hit == std::string::npos) break;
    out.append(s, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(s, at);
  s = std::move(out);
}

// Returns -1 for anything but a hex digit, since 0 is a valid value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// --- HTTP ------------------------------------------------------------------------

// One GET of a page or of the results: redirects followed (a result link often
// redirects, to http as well), the body read at most `cap` far.
core::Result<core::http::Response> fetch(core::http::HttpClient& client, const std::string& url,
                                         std::chrono::milliseconds timeout, std::size_t cap) {
  core::http::Request r;
  r.url = url;
  r.timeout = timeout;
  r.redirects = core::http::Redirects::follow;
  // Reaching the cap is not an error here; it is marked in body_capped, and the caller decides
  // whether a cut body will do.
  r.max_body = cap;
  r.headers = {{"User-Agent", std::string(kSearchUserAgent)}, {"Accept", "*/*"}};
  return core::http::send_and_wait(client, std::move(r));
}

bool success_status(int s) { return s >= 200 && s <= 299; }

}  // namespace

std::string search_text_for(std::string_view query, std::string_view documentation_host) {
  const std::string_view t = core::trim_white_space(query);
  const std::string l = lower_for_matching(t);
  const auto has = [&](std::string_view needle) { return l.find(needle) != std::string::npos; };
  // "VyrCloud quota" becomes "site:docs.vyrcloud.com VyrCloud quota": matching uses the lowered
  // copy, but the text sent keeps its letter case. The Korean needle is looked up in the original,
  // as Hangul has no case.
  const bool names_cloud = has("vyr cloud") || has("vyrcloud") || has("openapi") ||
                           t.find("사용자 가이드") != std::string_view::npos;
  // The host is compared with the lowered query, so it has to be passed in lower case to be found.
  const bool filtered = has("site:") || has(documentation_host);
  if (names_cloud && !filtered) return fmt::format("site:{} {}", documentation_host, t);
  return std::string(t);
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so that bytes from 0x80 up give table indexes 8 to 15 in the shift below. "가" is EA
  // B0 80 in UTF-8 and comes out as "%EA%B0%80".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  // Tags go before entities are decoded, or the text "&lt;b&gt;" would turn into a tag and vanish.
  // The space put in their place keeps the words of "one<br>two" apart.
  std::string text = tag_pattern().replace_all(html, " ");
  replace_every(text, "&amp;", "&");
  replace_every(text, "&quot;", "\"");
  replace_every(text, "&#39;", "'");
  replace_every(text, "&lt;", "<");
  replace_every(text, "&gt;", ">");
  return white_space_pattern().replace_all(core::trim_white_space(text), " ");
}

std::string decode_search_result_link(std::string_view href) {
  if (auto at = href.find("uddg="); at != std::string_view::npos) {
    std::string_view value = href.substr(at + 5);
    value = value.substr(0, value.find('&'));
    if (value.find('%') == std::string_view::npos) return std::string(value);
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
      int hi = 0, lo = 0;
      // Both digits must lie inside the value: for a closing "%2F", i + 2 is the last index, and 2
      // * 16 + 15 gives 47, a slash. A broken escape such as "%zz" is copied as it stands.
      if (value[i] == '%' && i + 2 < value.size() && (hi = hex_value(value[i + 1])) >= 0 &&
          (lo = hex_value(value[i + 2])) >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else {
        decoded.push_back(value[i]);
      }
    }
    // A value that does not decode to UTF-8 is dropped, and the whole href is treated below as if
    // it had no such parameter.
    if (core::is_valid_utf8(decoded)) return decoded;
  }
  if (href.starts_with("//")) return fmt::format("https:{}", href);
  return std::string(href);
}

core::Result<std::vector<WebSearchResult>> web_search(std::string_view query, const WebSearchSettings& settings) {
  const std::string text = search_text_for(query, settings.documentation_host);
  core::http::HttpClient client;

  const std::string url = settings.endpoint + "?q=" + form_urlencode(text);
  auto answer = fetch(client, url, settings.search_timeout, settings.max_search_body);
  if (!answer) return core::err("Search request failed: " + answer.error());  // no answer, or a redirect not followed
  const bool whole = !answer->body_error;
  if (!whole && answer->status >= 300 && answer->status <= 399)
    return core::err("Search request failed: " + *answer->body_error);
  if (!success_status(answer->status)) {
    // A body that broke off reads as none; one cut at the cap is shown as far as read.
    return core::err(fmt::format("Search request failed ({}): {}", core::http::status_text(answer->status),
                                 whole ? core::lossy_utf8(answer->body) : std::string()));
  }
  // Tested after the status, so an oversized error page is still reported by its status.
  if (answer->body_capped)
    return core::err(fmt::format("Failed to read search response: the response is larger than {} bytes",
                                 settings.max_search_body));
  if (!whole) return core::err("Failed to read search response: " + *answer->body_error);
  // Matching in UTF mode needs valid UTF-8, so broken bytes are replaced first.
  const std::string body = core::lossy_utf8(answer->body);
  answer->body.clear();

  auto link = Pattern::compile(kLinkPattern);
  if (!link) return core::err("Search parser init failed: " + link.error());
  auto snippet = Pattern::compile(kSnippetPattern);
  if (!snippet) return core::err("Search parser init failed: " + snippet.error());

  std::vector<std::string> snippets;
  const int snippet_group = snippet->group_number("snippet");
  // All snippets are gathered before the links, because the link pass looks them up by index.
  snippet->each(body, [&](const core::Match& m) {
    snippets.push_back(html_to_text(m.group(body, snippet_group)));
    return true;
  });

  std::vector<WebSearchResult> results;
  const int href_group = link->group_number("href");
  const int title_group = link->group_number("title");
  std::size_t index = 0;
  // The callback checks the limit only after adding a result, so a limit of 0 would still yield
  // one.
  if (settings.result_limit > 0) {
    link->each(body, [&](const core::Match& m) {
      const std::size_t i = index++;
      std::string target = decode_search_result_link(m.group(body, href_group));
      if (target.empty()) return true;
      std::string title = html_to_text(m.group(body, title_group));
      if (title.empty()) return true;
      // Paired by position only: a skipped link still uses up its snippet.
      results.push_back({std::move(title), std::move(target), i < snippets.size() ? snippets[i] : std::string()});
      return results.size() < settings.result_limit;
    });
  }

  for (std::size_t i = 0; i < results.size() && i < settings.pages_enriched; ++i) {
    auto page = fetch(client, results[i].url, settings.page_timeout, settings.max_page_body);
    // body_capped is not looked at: a page cut at the cap still supplies its opening.
    if (!page || !success_status(page->status) || page->body_error) continue;
    const std::string page_text = html_to_text(core::lossy_utf8(page->body));
    if (page_text.empty()) continue;
    std::string excerpt(core::first_chars(page_text, settings.excerpt_chars));
    // An existing snippet stays in front, as "snippet | opening text"; only an empty one is
    // replaced.
    results[i].snippet = results[i].snippet.empty() ? std::move(excerpt) : results[i].snippet + " | " + excerpt;
  }
  return results;
}

std::string web_search_results_json(const std::vector<WebSearchResult>& results) {
  // ordered_json keeps the order of insertion, where plain json would sort the keys. Starting from
  // array() makes an empty list come out as "[]" instead of "null".
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    nlohmann::ordered_json o;
    o["title"] = r.title;
    o["url"] = r.url;
    o["snippet"] = r.snippet;
    a.push_back(std::move(o));
  }
  return a.dump();
}

}  // namespace halvane::store
