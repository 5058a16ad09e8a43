/*
 * Holds reply bodies that a page fetches later in parts, each part under a random id. park splits
 * a body and starts a timer; claim hands a part to its owner and stops the timer while parts are
 * being read, and read_done starts it again. parts_ leads from an id to bytes and a reply number,
 * and replies_ keeps the owner, counts and timer, so a part must not outlive its reply's entry.
 * Expiry, drop_owner and the destructor go through forget to keep the two in step.
 */
#include "shell/parked_replies.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

namespace halvane::shell {

namespace {

// Sixteen random bytes become 32 hex digits, two for each byte: 0xA7 gives "a7". getrandom may
// return fewer bytes than asked or be interrupted by a signal, hence the loop.
std::string fresh_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("secure random source failed");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
  return id;
}

}  // namespace

ParkedReplies::ParkedReplies(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {}

// The timers hold a plain pointer to this object, so they must be removed before it goes.
ParkedReplies::~ParkedReplies() {
  while (!replies_.empty()) forget(replies_.begin()->first);
}

std::vector<std::string> ParkedReplies::park(const void* owner, std::string body, std::size_t part_size) {
  // Ids first: a failing random source leaves nothing behind.
  const std::size_t size = body.size();
  // A part size of 0 means one part for the whole body; at least 1 keeps the division below valid
  // for an empty body.
  if (part_size == 0) part_size = std::max<std::size_t>(size, 1);
  // Rounds up: 10 bytes in parts of 4 give (10 + 3) / 4 = 3 ids, for 4, 4 and 2 bytes. An empty
  // body still gets one id, for an empty part.
  std::vector<std::string> ids(std::max<std::size_t>(1, (size + part_size - 1) / part_size));
  for (auto& id : ids) id = fresh_id();

  // The bytes stay in the string the reply arrived in; the parts are views of it, and
  // the last part to go frees it.
  auto* text = new std::string(std::move(body));
  GBytes* whole = g_bytes_new_with_free_func(text->data(), text->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  const std::uint64_t reply = next_reply_++;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::size_t at = i * part_size;
    parts_.emplace(ids[i], Part{reply, g_bytes_new_from_bytes(whole, at, std::min(part_size, size - at))});
  }
  // Each part holds its own reference to the whole, so this one can go.
  g_bytes_unref(whole);
  replies_.emplace(reply, Reply{owner, ids.size(), 0});
  arm(reply);
  return ids;
}

// An id works once. An unknown id and a wrong owner both give null, and the latter leaves the part
// in place. The caller owns the returned bytes.
GBytes* ParkedReplies::claim(std::string_view id, const void* owner) {
  auto part = parts_.find(id);
  if (part == parts_.end()) return nullptr;
  auto reply = replies_.find(part->second.reply);
  if (reply->second.owner != owner) return nullptr;
  GBytes* bytes = part->second.bytes;
  parts_.erase(part);
  if (--reply->second.parts_left == 0) {
    if (reply->second.expiry) g_source_remove(reply->second.expiry);
    replies_.erase(reply);
    return bytes;
  }
  // The page reads the parts a few at a time; the rest waits, with no lifetime
  // running, until the reader lets go of this one, so a slow transfer of a large
  // reply never loses its tail.
  Reply& r = reply->second;
  if (r.expiry) g_source_remove(r.expiry);
  r.expiry = 0;
  ++r.reading;
  struct Reading {
    std::weak_ptr<ParkedReplies*> parking;
    std::uint64_t reply;
    GBytes* bytes;
  };
  // alive_ is held weakly, so a reader that outlasts the parking finds nothing to call back.
  auto* reading = new Reading{alive_, reply->first, bytes};
  gsize size = 0;
  gconstpointer data = g_bytes_get_data(bytes, &size);
  return g_bytes_new_with_free_func(
      data, size,
      [](gpointer p) {
        auto* reading = static_cast<Reading*>(p);
        g_bytes_unref(reading->bytes);
        reading->bytes = nullptr;
        // Back on the main thread (at once when this is it).
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
              auto* reading = static_cast<Reading*>(p);
              if (auto parking = reading->parking.lock()) (*parking)->read_done(reading->reply);
              return G_SOURCE_REMOVE;
            },
            reading, [](gpointer p) { delete static_cast<Reading*>(p); });
      },
      reading);
}

void ParkedReplies::read_done(std::uint64_t reply) {
  auto it = replies_.find(reply);
  // The reply may have been dropped, or its last part claimed, while this part was being read.
  if (it == replies_.end()) return;
  if (--it->second.reading == 0) arm(reply);
}

void ParkedReplies::drop_owner(const void* owner) {
  // Numbers are collected first because forget erases from replies_, which would upset the loop
  // over it.
  std::vector<std::uint64_t> gone;
  for (const auto& [reply, r] : replies_)
    if (r.owner == owner) gone.push_back(reply);
  for (auto reply : gone) forget(reply);
}

void ParkedReplies::arm(std::uint64_t reply) {
  Reply& r = replies_.at(reply);
  if (r.expiry) g_source_remove(r.expiry);
  // The timer source owns this record and frees it when the source is removed or ends.
  auto* expiry = new Expiry{this, reply};
  r.expiry = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(lifetime_.count()),
      [](gpointer p) -> gboolean {
        auto* e = static_cast<Expiry*>(p);
        auto it = e->self->replies_.find(e->reply);
        if (it != e->self->replies_.end()) {
          it->second.expiry = 0;  // this source ends by returning, not by removal
          e->self->forget(e->reply);
        }
        return G_SOURCE_REMOVE;
      },
      expiry, [](gpointer p) { delete static_cast<Expiry*>(p); });
}

// Releases the parts not yet claimed. Claimed ones have left parts_ already, so their readers keep
// valid bytes.
void ParkedReplies::forget(std::uint64_t reply) {
  auto it = replies_.find(reply);
  if (it == replies_.end()) return;
  if (it->second.expiry) g_source_remove(it->second.expiry);
  replies_.erase(it);
  for (auto part = parts_.begin(); part != parts_.end();) {
    if (part->second.reply == reply) {
      g_bytes_unref(part->second.bytes);
      part = parts_.erase(part);
    } else {
      ++part;
    }
  }
}

}  // namespace halvane::shell
