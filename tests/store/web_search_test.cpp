// Web search: the query rewrite and encoding, the result-page parsing, and the whole
// exchange against a loopback HTTP server serving a stored results page and the pages
// it links to.

#include "store/web_search.h"

#include "store/store_test_support.h"
#include "support/scoped_home.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace halvane;
using namespace halvane::store;
using namespace halvane::testing;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A small HTTP/1.1 server on 127.0.0.1 (an ephemeral port): one request per
// connection, answered from a table by path, "Connection: close". A route may hang:
// it holds the connection open without answering until the server stops.
class PageServer {
 public:
  // The defaults make a plain 200 with an empty body, so a route names just the fields in which it
  // differs.
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hang = false;
  };
  struct Seen {
    std::string target;  // the request target as sent: path and query
    std::string user_agent;
  };

  // Port 0 lets the system pick a free port. The acceptor already listens once it is constructed,
  // so a client may connect before the thread reaches its first accept.
  PageServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~PageServer() {
    {
      // The flag is set under the mutex so that a hanging connection cannot test it, miss the
      // notification and then sleep for good.
      std::lock_guard g(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    // Wake the blocking accept with one last connection.
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    // The accept thread is joined first because it is the one that adds to connections_; after
    // that the list can be walked without a lock.
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  // The path is stored without a query, as serve looks it up. A second call for the same path
  // replaces the reply.
  void route(const std::string& path, Reply r) {
    std::lock_guard g(m_);
    routes_[path] = std::move(r);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // Returns a copy, because connection threads may still be adding entries.
  std::vector<Seen> seen() {
    std::lock_guard g(m_);
    return seen_;
  }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      {
        // Tested after accept and before its error, so the destructor's last connection ends the
        // loop whether or not the accept succeeded.
        std::lock_guard g(m_);
        if (stopping_) return;
      }
      if (ec) continue;
      // Each connection has its own thread, so a hanging route does not hold up later requests.
      // The lambda is mutable because serve needs a socket it can change.
      connections_.emplace_back([this, sock = std::move(s)]() mutable { serve(sock); });
    }
  }

  void serve(tcp::socket& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    // Reads up to the blank line that ends the headers. A connection that closes before that is
    // dropped without being recorded.
    asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    Seen seen;
    // In "GET /html/?q=x HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
    // from position 4.
    auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    seen.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // 14 is the length of the line break plus "User-Agent: ". The name is matched in exactly this
    // spelling; without a match the field stays empty.
    if (auto ua = head.find("\r\nUser-Agent: "); ua != std::string::npos)
      seen.user_agent = head.substr(ua + 14, head.find("\r\n", ua + 2) - ua - 14);
    Reply reply;
    {
      // The request is recorded before it is answered, so a test that has its result back will
      // find the request in seen(). Hanging requests are recorded as well.
      std::lock_guard g(m_);
      seen_.push_back(seen);
      // Without a question mark, find gives npos and the whole target is the path.
      std::string path = seen.target.substr(0, seen.target.find('?'));
      auto it = routes_.find(path);
      if (it == routes_.end()) {
        reply.status = 404;
        reply.reason = "Not Found";
      } else {
        reply = it->second;
      }
    }
    if (reply.hang) {
      // The block above has released the mutex, so it can be taken again here. The wait gives it
      // up while sleeping, which lets other connections go on.
      std::unique_lock g(m_);
      cv_.wait(g, [this] { return stopping_; });
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    // The error code overload matters: a client may stop reading a large body and close, and an
    // exception leaving this thread would end the whole test program.
    asio::write(s, asio::buffer(out), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  // Declared before the acceptor, which is built from it; members are constructed in this order
  // and destroyed in reverse.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Not guarded by m_: the accept thread fills it, and the destructor reads it after joining that
  // thread.
  std::vector<std::thread> connections_;
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_, as are routes_ and seen_.
  bool stopping_ = false;
  std::map<std::string, Reply> routes_;
  std::vector<Seen> seen_;
};

class WebSearchServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback only: a proxy from the environment must not see these requests.
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    settings.endpoint = server.base() + "/html/";
    // Every page but the hanging one must load within this on a loaded machine; the
    // hanging one costs it once.
    settings.page_timeout = std::chrono::seconds(3);
    settings.search_timeout = std::chrono::seconds(20);
  }

  // The stored page cannot know the server's port, so it carries placeholders that are filled in
  // here.
  std::string results_page() {
    std::string page = text_of(read_raw(std::string(HALVANE_SOURCE_DIR) + "/tests/store/fixtures/search_results.html"));
    // The percent-encoded form of the base address, for links that carry their target inside a
    // query parameter.
    const std::string encoded = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port());
    // The search goes on behind the inserted text, so a replacement is not scanned again.
    for (auto [from, to] : {std::pair<std::string, std::string>{"__ENC_BASE__", encoded}, {"__BASE__", server.base()}}) {
      for (auto at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size()))
        page.replace(at, from.size(), to);
    }
    return page;
  }

  PageServer server;
  WebSearchSettings settings;
};

// The count is in units, not bytes, which matters for a Korean syllable of three bytes.
std::string repeated(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace

// The site filter goes in front when the query mentions one of the known terms, in upper or lower
// case, unless it already contains "site:" or the host name. The query keeps its own spelling and
// loses just the white space at both ends. The case with U+0130 still matches because its
// lower-case form begins with a plain i. White space alone gives an empty text, without a filter.
TEST(WebSearchText, QueryRewrite) {
  const std::string host = "docs.vyrcloud.com";
  const std::string filtered = "site:docs.vyrcloud.com ";
  struct Case {
    std::string query, expected;
  } cases[] = {
      {"  VYR Cloud VPC  ", filtered + "VYR Cloud VPC"},
      {"vYrClOuD subnet", filtered + "vYrClOuD subnet"},
      {"OpenAPI token", filtered + "OpenAPI token"},
      {"OPENAP\xC4\xB0 token", filtered + "OPENAP\xC4\xB0 token"},  // U+0130 lower-cases to "i" + U+0307
      {"콘솔 사용자 가이드", filtered + "콘솔 사용자 가이드"},
      {"\xE3\x80\x80vyr cloud\xC2\xA0", filtered + "vyr cloud"},  // Unicode white space trimmed
      {"vyr cloud site:example.com", "vyr cloud site:example.com"},
      {"vyr cloud SITE:x", "vyr cloud SITE:x"},
      {"vyr cloud DOCS.VYRCLOUD.COM", "vyr cloud DOCS.VYRCLOUD.COM"},
      {"vyr  cloud", "vyr  cloud"},  // two spaces are not the name
      {"사용자가이드", "사용자가이드"},
      {"linux tips", "linux tips"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(search_text_for(c.query, host), c.expected) << c.query;
}

// A space becomes "+", so a real plus sign has to become %2B. Of the punctuation, * - . _ stay as
// they are and ~ is escaped. Other characters are escaped byte by byte in UTF-8, which turns 가
// into three escapes.
TEST(WebSearchText, FormEncoding) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"a b", "a+b"},
      {"*-._~", "*-._%7E"},
      {"a+b&c=d/e?", "a%2Bb%26c%3Dd%2Fe%3F"},
      {"site:x 가", "site%3Ax+%EA%B0%80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.text), c.expected) << c.text;
}

// The target is taken from the uddg parameter and percent-decoded once. Broken escapes stay as
// written: in "100%25%zz%4" just %25 is decoded, giving "100%%zz%4". If the decoded bytes are not
// UTF-8, as with %FF%FE or a lone %C3, the link itself is kept. A link starting with "//" then
// gets "https:" in front, while one starting with a single slash stays unchanged. An empty
// parameter gives an empty link.
TEST(WebSearchText, ResultLinks) {
  struct Case {
    std::string href, expected;
  } cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fdocs.example.com%2Fa%20b%3Fx%3D1&rut=abc",
       "https://docs.example.com/a b?x=1"},
      {"//duckduckgo.com/l/?uddg=https://plain.example.com/&rut=1", "https://plain.example.com/"},
      {"//duckduckgo.com/l/?uddg=a%2Bb+c", "a+b+c"},  // "+" stays
      {"//duckduckgo.com/l/?uddg=100%25%zz%4", "100%%zz%4"},
      {"//duckduckgo.com/l/?uddg=%ED%95%9C", "한"},
      {"//duckduckgo.com/l/?uddg=%FF%FE&rut=6", "https://duckduckgo.com/l/?uddg=%FF%FE&rut=6"},
      {"/l/?uddg=%C3", "/l/?uddg=%C3"},
      {"//example.com/page", "https://example.com/page"},
      {"https://example.com/?a=1&amp;b=2", "https://example.com/?a=1&amp;b=2"},
      {"//duckduckgo.com/l/?uddg=&rut=1", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_search_result_link(c.href), c.expected) << c.href;
}

// A tag turns into a space, runs of white space shrink to one, and the ends are trimmed. Tags go
// before entities are decoded, otherwise the "<x>" that comes out of "&lt;x&gt;" would be removed
// as a tag. "&amp;lt;" ends as "<" because &amp; is decoded ahead of &lt;. Entities outside the
// handled few stay as text, as does a "<" that is never closed, and the content of a script
// element is kept.
TEST(WebSearchText, HtmlToText) {
  struct Case {
    std::string html, expected;
  } cases[] = {
      {"<b>bold</b>text", "bold text"},
      {"  a \n\t b  ", "a b"},
      {"&amp;lt;tag&amp;gt;", "<tag>"},
      {"&quot;q&quot; &#39;s&#39; &lt;x&gt;", "\"q\" 's' <x>"},
      {"a&nbsp;b &#160; &#x27;", "a&nbsp;b &#160; &#x27;"},
      {"1 < 2 and <no end", "1 < 2 and <no end"},
      {"<script>var x = 1;</script>body", "var x = 1; body"},
      {"\xE3\x80\x80한\xC2\x85글\xE2\x80\xA8", "한 글"},
      {"<a\nhref=x>multi\nline</a>", "multi line"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.expected) << c.html;
}

TEST_F(WebSearchServer, ParsesTheStoredPageAndEnrichesTheFirstThree) {
  server.route("/html/", {.body = results_page()});
  server.route("/page/one", {.body = "<html><head><title>One</title></head><body><p>Page   one\ntext</p></body></html>"});
  // 500 characters, more than the 420 that are kept.
  server.route("/korean", {.body = "<p>" + repeated("한", 500) + "</p>"});
  server.route("/slow", {.hang = true});
  // Would be answered if it were asked for, and the request would then show in the count below.
  server.route("/beyond", {.body = "never fetched"});

  // One query that needs trimming, the site filter and the escaping of + and &; the first recorded
  // target shows the result of all three.
  auto r = web_search("  VYR Cloud 사용 방법 a+b&c ", settings);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 5u);
  const std::string base = server.base();
  EXPECT_EQ((*r)[0].title, "First <Result>");
  EXPECT_EQ((*r)[0].url, base + "/page/one");
  // The page's text follows the snippet after " | ". It includes the page title, and its line
  // break and repeated spaces have become single spaces.
  EXPECT_EQ((*r)[0].snippet, "Snippet one & more&nbsp;text | One Page one text");
  // The second link has no title: it is left out, and its snippet with it.
  EXPECT_EQ((*r)[1].title, "한국어 \"페이지\"");
  EXPECT_EQ((*r)[1].url, base + "/korean");
  // 420 of these take 1260 bytes; a limit in bytes would have left 140.
  EXPECT_EQ((*r)[1].snippet, repeated("한", 420));  // characters, not bytes
  EXPECT_EQ((*r)[2].title, "Slow page");
  EXPECT_EQ((*r)[2].snippet, "slow 'snippet'");  // the page timed out: unchanged
  // From the fourth result on no page is fetched, so the snippets here are those of the results
  // page.
  EXPECT_EQ((*r)[3].url, "https://example.invalid/a%20b");
  EXPECT_EQ((*r)[3].snippet, "fifth snippet");
  // The href is taken as the page writes it: its "&amp;" is not unescaped.
  EXPECT_EQ((*r)[4].url, "https://duckduckgo.com/l/?uddg=%FF%FE&amp;rut=6");
  EXPECT_EQ((*r)[4].snippet, "sixth snippet");

  const auto seen = server.seen();
  // One search request and three page requests, listed in the order in which they arrived.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target,
            "/html/?q=site%3Adocs.vyrcloud.com+VYR+Cloud+%EC%82%AC%EC%9A%A9+%EB%B0%A9%EB%B2%95+a%2Bb%26c");
  EXPECT_EQ(seen[1].target, "/page/one");
  EXPECT_EQ(seen[2].target, "/korean");
  EXPECT_EQ(seen[3].target, "/slow");
  for (const auto& s : seen) EXPECT_EQ(s.user_agent, kSearchUserAgent);

  // The keys come out as title, url, snippet and not in sorted order, and an empty snippet is
  // still written.
  EXPECT_EQ(web_search_results_json({{"t", "u", ""}}), R"([{"title":"t","url":"u","snippet":""}])");
}

TEST_F(WebSearchServer, PagesOnlyOverHttpAndHttps) {
  ScopedHome home;
  // The file really exists, so if it were read, its content would show up in a snippet.
  write_raw(home.root / "secret.txt", bytes_of("FILE CONTENT"));
  const std::string file_url = "file://" + (home.root / "secret.txt").string();
  // The snippet is a div here and a link in the next test; the parser has to accept both, going by
  // the class.
  const auto link = [](const std::string& href, const std::string& title) {
    return "<a class=\"result__a\" href=\"" + href + "\">" + title + "</a><div class=\"result__snippet\">s-" + title +
           "</div>\n";
  };
  // Three ways to a page: an http address that redirects to a file, a file address in the result
  // itself, and an ordinary redirect.
  server.route("/html/", {.body = link(server.base() + "/to-file", "redirect") + link(file_url, "direct") +
                                  link(server.base() + "/moved", "moved")});
  server.route("/to-file", {.status = 302, .reason = "Found", .headers = {{"Location", file_url}}});
  // A Location without a host is resolved against the address that was asked for.
  server.route("/moved", {.status = 301, .reason = "Moved Permanently", .headers = {{"Location", "/final"}}});
  server.route("/final", {.body = "final page"});

  auto r = web_search("plain query", settings);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].snippet, "s-redirect");
  // The result stays in the list with its address; what is left out is fetching the page.
  EXPECT_EQ((*r)[1].url, file_url);
  EXPECT_EQ((*r)[1].snippet, "s-direct");
  EXPECT_EQ((*r)[2].snippet, "s-moved | final page");
  EXPECT_EQ(server.seen()[0].target, "/html/?q=plain+query");
}

TEST_F(WebSearchServer, PageFailuresLeaveTheSnippet) {
  const auto link = [&](const std::string& path) {
    return "<a class=\"result__a\" href=\"" + server.base() + path + "\">" + path +
           "</a><a class=\"result__snippet\">kept</a>";
  };
  server.route("/html/", {.body = link("/missing") + link("/blank") + link("/huge")});
  // The text of this page is empty once tags and white space are gone, so not even the separator
  // is added.
  server.route("/blank", {.body = "<html><body> <br/> </body></html>"});
  // 3 MiB of body. Of its text 420 characters are used: "start " makes 6, which leaves 414 times
  // x. The snippet "kept" in front does not count toward the limit.
  server.route("/huge", {.body = "<p>start</p>" + std::string(3 << 20, 'x')});
  auto r = web_search("q", settings);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].snippet, "kept");  // 404
  EXPECT_EQ((*r)[1].snippet, "kept");  // no text
  // Read only up to its cap, the opening is still used.
  EXPECT_EQ((*r)[2].snippet, "kept | start " + std::string(414, 'x'));
}

TEST_F(WebSearchServer, SearchFailures) {
  // The last byte is not valid UTF-8 and shows up in the message as U+FFFD, the bytes EF BF BD.
  server.route("/busy/", {.status = 503, .reason = "Service Unavailable", .body = "try later \xff"});
  // The message takes its wording from the status number and not from the reason the server sent,
  // so "Whatever" does not appear.
  server.route("/odd/", {.status = 599, .reason = "Whatever", .body = "odd"});
  server.route("/hang/", {.hang = true});
  server.route("/big/", {.body = std::string(5000, 'b')});
  server.route("/to-file/", {.status = 302, .reason = "Found", .headers = {{"Location", "file:///etc/hostname"}}});
  server.route("/empty/", {.body = "<html><body>No results.</body></html>"});

  // A port that nobody listens on.
  std::uint16_t closed_port;
  {
    // Binding to port 0 yields a free port number; the acceptor closes at the end of this block,
    // and a later connection to that port is refused.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    std::string endpoint;
    // Largest search body in bytes. 1 << 20 is 1 MiB, far above the replies used here; the /big/
    // case sets 1000 against a body of 5000. A search reply over its limit is an error, while a
    // linked page is merely cut short.
    std::size_t cap;
    std::string expected;  // the message, or its beginning when it ends in "…"
  } cases[] = {
      {server.base() + "/busy/", 1 << 20, "Search request failed (503 Service Unavailable): try later \xEF\xBF\xBD"},
      {server.base() + "/odd/", 1 << 20, "Search request failed (599 <unknown status code>): odd"},
      {server.base() + "/hang/", 1 << 20, "Search request failed: …"},
      {server.base() + "/big/", 1000, "Failed to read search response: the response is larger than 1000 bytes"},
      {server.base() + "/to-file/", 1 << 20, "Search request failed: …"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/html/", 1 << 20, "Search request failed: …"},
  };
  for (const auto& c : cases) {
    // A copy for each case, so the short timeout of one does not carry over to the next.
    WebSearchSettings s = settings;
    s.endpoint = c.endpoint;
    // Short only where the server never answers: the others must fail on their answer.
    if (c.endpoint.ends_with("/hang/")) s.search_timeout = std::chrono::milliseconds(300);
    s.max_search_body = c.cap;
    auto r = web_search("q", s);
    ASSERT_FALSE(r.ok()) << c.endpoint;
    // The ellipsis takes three bytes in UTF-8, hence the 3 cut off below. What follows the fixed
    // beginning depends on the cause of the failure and is not compared.
    if (c.expected.ends_with("…"))
      EXPECT_TRUE(r.error().starts_with(c.expected.substr(0, c.expected.size() - 3))) << r.error();
    else
      EXPECT_EQ(r.error(), c.expected);
  }

  // A query of white space only is sent with an empty q; no hit is no failure.
  WebSearchSettings s = settings;
  s.endpoint = server.base() + "/empty/";
  auto r = web_search(" \t ", s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());
  // The page has no results, so no page request follows and the last recorded request is the
  // search.
  EXPECT_EQ(server.seen().back().target, "/empty/?q=");
}
