/*
 * Sends HTTP requests for coroutines over libcurl's multi interface, with one engine thread per
 * client. `send` checks the headers, prepares a Transfer on the calling thread, attaches the
 * completion handler and stop callbacks, and queues it. The engine thread moves it to `active`,
 * drives it while the header and body callbacks fill its Response, and posts the Outcome back to
 * the coroutine's executor. Cancelling merely sets an atomic flag and wakes the engine, so once a
 * transfer is queued its libcurl handle is touched by that thread alone.
 */
#include "core/http/http_client.h"

#include "core/runtime.h"
#include "core/text.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace halvane::core::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStoppingText = "the application is closing";

void global_init() {
  // Library-wide setup has to run once before any handle is made, however many clients start at
  // the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The explicit length 3 brings the NUL into the set; built from the bare literal, the view would
// end before it.
bool holds_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// A header line is written as given, so a CR or LF would end it early and start a
// header (or a body) of the sender's choosing; libcurl would cut a value at a NUL.
std::optional<std::string> refused_header(const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    if (holds_line_break_or_nul(h.name)) return std::string(kHeaderNameRefused);
    // The value is never quoted: headers carry tokens and cookies.
    if (holds_line_break_or_nul(h.value)) return std::string(kHeaderValueRefused) + h.name;
  }
  return std::nullopt;
}

// Holds either a response or, when `response` is empty, the error text.
struct Outcome {
  std::optional<Response> response;
  std::string error;
};

// The awaiting coroutine's completion handler, type-erased so the engine thread can
// hold it; completing posts it to the executor it is associated with.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Outcome outcome) = 0;
};

// Keeps tracked work on the handler's executor, so an io_context does not run dry and return while
// the transfer is out on the engine thread. `complete` moves the handler away and may therefore be
// called only once.
template <class H>
class CompletionImpl final : public Completion {
 public:
  explicit CompletionImpl(H&& h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_, asio::system_executor()),
                           asio::execution::outstanding_work.tracked)) {}
  void complete(Outcome outcome) override {
    // Fetched before the handler is moved into the closure below.
    auto ex = asio::get_associated_executor(handler_, asio::system_executor());
    // Posting keeps the coroutine off the engine thread, where it would hold up every other
    // transfer. The work guard travels along, so the executor stays busy until the handler has
    // run.
    asio::post(ex, [h = std::move(handler_), o = std::move(outcome), w = std::move(work_)]() mutable {
      std::move(h)(std::move(o));
    });
  }

 private:
  H handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<H, asio::system_executor>>(),
                        asio::execution::outstanding_work.tracked)) work_;
};

// The Content-Length value when it is a plain decimal number that fits; else nothing.
std::optional<std::uint64_t> plain_decimal(std::string_view v) {
  v = trim_ows(v);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161 a further 5 gives
    // exactly UINT64_MAX and passes; for a 6 the bound drops to ...160 and the number is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Whether libcurl, told to follow redirects, goes on from this head rather than
// answering with it.
bool is_followed_redirect(const Response& head) {
  const int s = head.status;
  // Without a Location there is nowhere to go, so such a head is the answer itself.
  return (s == 300 || s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && head.header("Location");
}

// A transfer leaves kRunning at most once; the value it moves to selects the error text.
enum : int { kRunning = 0, kClosing = 1, kCancelled = 2 };

// Marks the transfer as ended for `why` unless something ended it already, and wakes
// the engine so it acts at once.
void raise(std::atomic<int>& flag, int why, CURLM* multi) {
  // The exchange succeeds only from kRunning, so of two racing reasons the first stays. The
  // wake-up may be called from any thread.
  int expected = kRunning;
  flag.compare_exchange_strong(expected, why);
  curl_multi_wakeup(multi);
}

// Everything one request needs from preparation to completion. libcurl holds raw pointers to this
// object and its error buffer, so it lives behind a unique_ptr and its address never changes. It
// belongs to the sending thread until it is submitted, then to the engine.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Request request;
  Response response;
  // Set once the final head is complete. From then on a failure is reported inside the response
  // instead of replacing it, and trailer lines are no longer stored.
  bool head_seen = false;
  std::optional<std::uint64_t> announced;  // the final head's Content-Length
  // Counts only bytes passed on, so with a limit set it never exceeds max_body.
  std::uint64_t received = 0;
  std::optional<std::string> refused;  // on_body's reason to stop
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<Completion> completion;
  // Raised by the awaiting side's stop signal (kClosing) or the request's own cancel
  // token (kCancelled), whichever came first; the engine then ends the transfer. Shared
  // with the stop callbacks, which may run on any thread.
  std::shared_ptr<std::atomic<int>> cancelled = std::make_shared<std::atomic<int>>(kRunning);
  // Declared last, so they are released first: their destruction waits for a callback
  // that is running at that moment.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;

  ~Transfer() {
    // The handle goes first because it still refers to the header list.
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// libcurl calls this on the engine thread with one complete header line at a time; an empty line
// closes a head.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx the final one follows); its status line
    // replaces whatever the previous head said.
    auto sp = line.find(' ');
    int code = 0;
    // Needs three digits after the first space; anything else leaves the status at 0. In "HTTP/1.1
    // 200 OK" the space is at 8 and the digits at 9 to 11, so 12 characters suffice.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') {
          code = 0;
          break;
        }
        code = code * 10 + (c - '0');
      }
    }
    t->response.status = code;
    t->response.headers.clear();
  } else if (line.empty()) {
    // A redirect that libcurl will follow is not the final answer, so it must not set head_seen or
    // reach on_head.
    const bool passed_on = t->request.redirects == Redirects::follow && is_followed_redirect(t->response);
    // Interim 1xx heads are skipped, and head_seen keeps trailers from triggering this a second
    // time.
    if (t->response.status >= 200 && !t->head_seen && !passed_on) {
      t->head_seen = true;
      if (const std::string* length = t->response.header("Content-Length")) t->announced = plain_decimal(*length);
      if (t->request.on_head) t->request.on_head(t->response.status);
      const Request& r = t->request;
      if (r.max_body > 0 && r.refuse_announced_over_max && t->announced && *t->announced > r.max_body) {
        t->response.body_capped = true;
        // Accepting fewer bytes than offered makes libcurl abort with an error. body_capped, set
        // just before, tells `finish` to deliver the response all the same.
        return 0;  // ends the transfer
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && !t->head_seen) {
    t->response.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const Request& r = t->request;
  const std::size_t len = size * n;
  std::string_view piece(data, len);
  // Written as a subtraction because received + len could overflow; received never exceeds
  // max_body, so this cannot wrap. With a limit of 10, 8 received and 5 arriving, 2 are passed on
  // and the transfer ends. A body of exactly 10 is not marked as capped.
  if (r.max_body > 0 && len > r.max_body - t->received) {
    piece = piece.substr(0, static_cast<std::size_t>(r.max_body - t->received));
    t->response.body_capped = true;
  }
  if (!piece.empty()) {
    if (r.on_body) {
      if (auto refused = r.on_body(piece)) {
        // The refused piece is not counted, and the reason later takes the place of libcurl's
        // generic write error.
        t->refused = std::move(refused);
        return 0;
      }
    } else {
      t->response.body.append(piece);
    }
    t->received += piece.size();
    if (r.on_progress) r.on_progress(t->received, t->announced);
  }
  // As with the header callback, 0 stops the transfer; the part that fitted has been delivered by
  // now.
  return t->response.body_capped ? 0 : len;
}

bool has_header(const std::vector<Header>& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const Header& h) { return ascii_iequals(h.name, name); });
}

}  // namespace

// Owns the multi handle and the thread that drives it. The mutex guards only `stopping` and
// `incoming`; `options` and `resolve` are fixed before the thread starts and can be read without
// it.
struct HttpClient::Engine {
  explicit Engine(const ClientOptions& o) : options(o) {
    global_init();
    multi = curl_multi_init();
    for (const auto& r : options.resolve) resolve = curl_slist_append(resolve, r.c_str());
    // Started in the constructor body, not in an initialiser, so that the mutex and containers
    // declared after `thread` already exist when run() uses them.
    thread = std::thread([this] { run(); });
  }
  // The order matters: the flag and wake-up make run() fail all its transfers and return, and only
  // after the join is the multi handle unused. The resolve list goes last, since the transfers'
  // handles refer to it.
  ~Engine() {
    {
      std::lock_guard g(m);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    curl_multi_cleanup(multi);
    if (resolve) curl_slist_free_all(resolve);
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard g(m);
      if (!stopping) {
        incoming.push_back(std::move(t));
        t = nullptr;
      }
    }
    // Still holding the transfer means that the engine is stopping. It is failed outside the lock
    // and still completes, so no coroutine is left waiting.
    if (t) {
      fail(std::move(t), "HTTP client closed");
      return;
    }
    // Without this a new request could sit until the current poll times out, up to a second.
    curl_multi_wakeup(multi);
  }

  static void fail(std::unique_ptr<Transfer> t, std::string text) {
    // The completion is taken out first so that the transfer, with its stop callbacks and handle,
    // is gone before the coroutine can resume. The caller must already have removed the handle
    // from the multi handle if it was added.
    auto c = std::move(t->completion);
    t.reset();
    c->complete(Outcome{std::nullopt, std::move(text)});
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    // A handle has to leave the multi handle before the Transfer's destructor cleans it up.
    curl_multi_remove_handle(multi, easy);
    Outcome out;
    // Prefers the detailed message in the buffer to the generic text for the code, and copies it
    // because the buffer goes with the transfer.
    std::string text = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
    // Three results are possible: a complete or deliberately capped response; a response whose
    // body broke off, carrying body_error; or, when no final head arrived, only an error.
    if (code == CURLE_OK || (t->head_seen && t->response.body_capped)) {
      out.response = std::move(t->response);
    } else if (t->head_seen) {
      out.response = std::move(t->response);
      out.response->body_error = t->refused ? std::move(*t->refused) : std::move(text);
    } else {
      out.error = std::move(text);
    }
    auto c = std::move(t->completion);
    // Dropping the transfer drops its request (and whatever its on_head holds) before
    // the awaiting coroutine resumes.
    t.reset();
    c->complete(std::move(out));
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      bool stop;
      {
        std::lock_guard g(m);
        // Swapping empties the queue in one step, so senders never wait on libcurl work.
        fresh.swap(incoming);
        stop = stopping;
      }
      // Both queued and running transfers are failed here, which completes every waiting coroutine
      // before the thread ends.
      if (stop) {
        for (auto& t : fresh) fail(std::move(t), "HTTP client closed");
        for (auto& [easy, t] : active) {
          curl_multi_remove_handle(multi, easy);
          fail(std::move(t), "HTTP client closed");
        }
        active.clear();
        return;
      }
      for (auto& t : fresh) {
        // Read before the transfer is moved into the map.
        CURL* e = t->easy;
        active.emplace(e, std::move(t));
        curl_multi_add_handle(multi, e);
      }
      // Runs before the perform call, so a request cancelled while still queued never sends
      // anything.
      for (auto it = active.begin(); it != active.end();) {
        const int why = it->second->cancelled->load();
        if (why == kRunning) {
          ++it;
          continue;
        }
        auto t = std::move(it->second);
        curl_multi_remove_handle(multi, it->first);
        it = active.erase(it);
        fail(std::move(t), std::string(why == kClosing ? kStoppingText : kRequestCancelledText));
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // Removing the handle in `finish` invalidates `msg`; its fields are therefore passed by
        // value and `msg` is not touched again.
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      long wait = -1;
      curl_multi_timeout(multi, &wait);
      // -1 means that libcurl has no timer running. Waits are capped at a second, so 5000 becomes
      // 1000 while 250 stays; 0 means work is due now and skips the poll. Socket activity or a
      // wake-up ends the poll early.
      if (wait < 0 || wait > 1000) wait = 1000;
      if (wait > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
  }

  // Runs on the sending thread and changes nothing but the new transfer. The request is moved in
  // first, so the callbacks later read it at its final address.
  std::unique_ptr<Transfer> prepare(Request req) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(req);
    const Request& r = t->request;
    CURL* e = curl_easy_init();
    t->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    // Keeps libcurl from using signals for time-outs, which do not mix with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (r.redirects == Redirects::follow) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    } else {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    const char* schemes = r.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, schemes);
    // Redirect targets obey the same list, so an https_only request cannot be led on to plain
    // http.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certificates ? 0L : 1L);
    // 2 demands that the certificate match the host name; 0 turns that check off.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options.accept_invalid_certificates ? 0L : 2L);
    // A proxy's reply to CONNECT would otherwise reach on_header and pass for the final head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Zero or less sets no limit on the whole transfer.
    if (r.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    if (!options.trust_anchors_pem.empty()) {
      // The copy flag makes libcurl duplicate the data, so the local struct may go out of scope.
      // PEM text given directly takes precedence over a file.
      curl_blob blob{const_cast<char*>(options.trust_anchors_pem.data()), options.trust_anchors_pem.size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    } else if (!options.trust_anchors_file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, options.trust_anchors_file.c_str());
    }
    // libcurl does not copy this list; all transfers share it and the engine frees it.
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    // "*" matches every host, which also overrides proxies set in the environment.
    if (options.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // The size must come before the copy: libcurl then copies that many bytes, where it would
      // otherwise stop at the first NUL in the body.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, r.body.c_str());
    } else {
      // Replaces just the method word; supplying post fields is what makes libcurl send a body
      // with it.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      if (!r.body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, r.body.c_str());
      }
    }
    for (const auto& h : r.headers) {
      // "Name;" is libcurl's notation for a header with an empty value; "Name:" would remove the
      // header instead.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
    // libcurl's own defaults would add headers nobody asked for.
    if (!has_header(r.headers, "Accept")) t->headers = curl_slist_append(t->headers, "Accept:");
    // "Expect:" suppresses the 100-continue handshake, which can delay larger uploads.
    if (!has_header(r.headers, "Expect")) t->headers = curl_slist_append(t->headers, "Expect:");
    // Otherwise libcurl labels posted bodies as form data.
    if (!has_header(r.headers, "Content-Type"))
      t->headers = curl_slist_append(t->headers, "Content-Type:");
    // The list is used in place, not copied, so the Transfer keeps it until the handle is cleaned
    // up.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    return t;
  }

  ClientOptions options;
  CURLM* multi = nullptr;
  curl_slist* resolve = nullptr;
  std::thread thread;
  std::mutex m;
  // `stopping` and `incoming` are read and written only under `m`.
  bool stopping = false;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;  // engine thread only
};

// Finds the first match, ignoring ASCII case. The pointer refers into `headers` and is valid only
// while that list is unchanged.
const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

HttpClient::HttpClient(ClientOptions options)
    : options_(std::move(options)), engine_(std::make_shared<Engine>(options_)) {}

HttpClient::~HttpClient() = default;

asio::awaitable<Result<Response>> HttpClient::send(Request request) {
  // Refused before a handle exists, so nothing of such a request reaches the network.
  if (auto refused = refused_header(request.headers)) co_return err(std::move(*refused));
  auto transfer = engine_->prepare(std::move(request));
  Outcome out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [&](auto handler) {
        // The stop signal of the context the caller resumes on: when the runtime ends,
        // the transfer ends with it instead of holding the exit until its time-out.
        std::stop_token token = core::stop_token_of(asio::get_associated_executor(handler, asio::system_executor()));
        // The stop token had to be taken from the handler's executor before this line moves the
        // handler away.
        transfer->completion = std::make_unique<CompletionImpl<decltype(handler)>>(std::move(handler));
        // The multi handle outlives every transfer, and so every run of this callback.
        transfer->on_stop.emplace(token, [flag = transfer->cancelled, multi = engine_->multi] {
          raise(*flag, kClosing, multi);
        });
        // A token without a source can never fire and needs no callback. If a stop was requested
        // already, the callback runs right here; the flag is then set before submission and the
        // engine ends the transfer on its first pass.
        if (transfer->request.cancel.stop_possible()) {
          transfer->on_cancel.emplace(transfer->request.cancel, [flag = transfer->cancelled, multi = engine_->multi] {
            raise(*flag, kCancelled, multi);
          });
        }
        // Has to come last: from here on the engine may complete and destroy the transfer at any
        // moment.
        engine_->submit(std::move(transfer));
      },
      asio::use_awaitable);
  // A response with body_error set also counts as a result, so callers must look at that field; an
  // error means that no final head arrived.
  if (out.response) co_return std::move(*out.response);
  co_return err(std::move(out.error));
}

namespace {

// Writes through pointers into the frame of send_and_wait, which stays blocked until this
// coroutine has ended.
asio::awaitable<void> send_into(HttpClient* client, Request request, std::optional<Result<Response>>* out) {
  out->emplace(co_await client->send(std::move(request)));
}

}  // namespace

Result<Response> send_and_wait(HttpClient& client, Request request) {
  asio::io_context loop;
  std::optional<Result<Response>> out;
  asio::co_spawn(loop, send_into(&client, std::move(request), &out), [](std::exception_ptr e) {
    // Rethrown out of loop.run(), so an exception from the coroutine reaches the blocked caller.
    if (e) std::rethrow_exception(e);
  });
  // Returns when no work is left; the completion's work guard keeps it running while the engine
  // has the transfer. `out` is filled by then, since an exception would have left here.
  loop.run();
  return std::move(*out);
}

// The views point to string literals and never expire. An unlisted code yields an empty view,
// which status_text relies on.
std::string_view reason_phrase(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  // The phrase comes from the table, not from the server: 404 gives "404 Not Found", 299 gives
  // "299 <unknown status code>".
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

}  // namespace halvane::core::http
