#pragma once
// Web search without an account: the query goes to DuckDuckGo's HTML-only page, the
// first results are cut out of the returned HTML with PCRE2 patterns (UTF, Unicode
// classes, a match limit), and the first three are enriched with the opening text of
// the pages they point to. Questions about the VYR Cloud are narrowed to its online
// documentation with a "site:" filter.
//
// web_search() blocks (it waits for core's HTTP client, requests strictly one after
// another: the search, then each page): run it on the blocking pool. Each call builds
// its own client and patterns and keeps nothing; calls may run side by side. Only http
// and https are spoken, on redirects too (at most 10 in a row), and every body is capped.
// The other functions are pure and thread-safe.

#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::store {

inline constexpr std::string_view kSearchUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/136.0 Safari/537.36";
static_assert(kSearchUserAgent.size() == 107);

struct WebSearchResult {
  std::string title;    // never empty
  std::string url;      // never empty
  std::string snippet;  // may be empty
};

struct WebSearchSettings {
  std::string endpoint = "https://html.duckduckgo.com/html/";
  std::string documentation_host = "docs.vyrcloud.com";
  std::chrono::milliseconds search_timeout{20'000};
  std::chrono::milliseconds page_timeout{12'000};
  std::size_t result_limit = 5;
  std::size_t pages_enriched = 3;
  std::size_t excerpt_chars = 420;
  // A result page larger than this fails the search; a target page is read only this
  // far (its opening is all that is used).
  std::size_t max_search_body = 8 * 1024 * 1024;
  std::size_t max_page_body = 2 * 1024 * 1024;
};

// The text sent as `q`: "site:<host> <trimmed query>" when the query names the VYR
// Cloud ("vyr cloud", "vyrcloud", "openapi" in any case, or "사용자 가이드") and carries
// neither "site:" nor the host; otherwise the trimmed query.
std::string search_text_for(std::string_view query, std::string_view documentation_host);

// application/x-www-form-urlencoded of UTF-8 text: space → "+", ASCII letters, digits
// and "*-._" kept, every other byte "%XX" in upper-case hex.
std::string form_urlencode(std::string_view text);

// Tags to spaces, the five entities &amp; &quot; &#39; &lt; &gt; decoded one after
// another (so "&amp;lt;" ends as "<"), white space trimmed and runs folded to one space.
std::string html_to_text(std::string_view html);

// The target of a result link: the percent-decoded "uddg=" value when it decodes to
// UTF-8, else "https:" + a protocol-relative href, else the href unchanged.
std::string decode_search_result_link(std::string_view href);

// Failures: "Search request failed: {}",
// "Search request failed ({status} {reason}): {body}", "Failed to read search
// response: {}", "Search parser init failed: {}". Target pages that fail are passed
// by in silence.
core::Result<std::vector<WebSearchResult>> web_search(std::string_view query, const WebSearchSettings& settings = {});

// The results as a JSON array of {"title","url","snippet"}.
std::string web_search_results_json(const std::vector<WebSearchResult>& results);

}  // namespace halvane::store
