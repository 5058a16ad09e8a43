#include "shell/parked_replies.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

namespace halvane::shell {

namespace {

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

ParkedReplies::~ParkedReplies() {
  while (!bodies_.empty()) erase(bodies_.begin());
}

std::vector<std::string> ParkedReplies::park(const void* owner, std::string body, std::size_t part_size) {
  // The bytes stay in the string the reply arrived in; the parts are views of it, and
  // the last part to go frees it.
  auto* text = new std::string(std::move(body));
  GBytes* whole = g_bytes_new_with_free_func(text->data(), text->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  const std::size_t size = g_bytes_get_size(whole);
  if (part_size == 0) part_size = size;
  std::vector<std::string> ids;
  try {
    std::size_t at = 0;
    do {
      std::size_t length = std::min(part_size, size - at);
      ids.push_back(park_part(owner, g_bytes_new_from_bytes(whole, at, length)));
      at += length;
    } while (at < size);
  } catch (...) {
    for (const auto& id : ids) erase(bodies_.find(id));
    g_bytes_unref(whole);
    throw;
  }
  g_bytes_unref(whole);
  return ids;
}

std::string ParkedReplies::park_part(const void* owner, GBytes* bytes) {
  std::string id;
  try {
    id = fresh_id();
  } catch (...) {
    g_bytes_unref(bytes);
    throw;
  }
  auto* expiry = new Expiry{this, id};
  guint source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(lifetime_.count()),
      [](gpointer p) -> gboolean {
        auto* e = static_cast<Expiry*>(p);
        auto it = e->self->bodies_.find(e->id);
        if (it != e->self->bodies_.end()) {
          it->second.expiry = 0;  // this source ends by returning, not by removal
          e->self->erase(it);
        }
        return G_SOURCE_REMOVE;
      },
      expiry, [](gpointer p) { delete static_cast<Expiry*>(p); });
  bodies_.emplace(id, Parked{owner, bytes, source});
  return id;
}

GBytes* ParkedReplies::claim(std::string_view id, const void* owner) {
  auto it = bodies_.find(id);
  if (it == bodies_.end() || it->second.owner != owner) return nullptr;
  GBytes* body = g_bytes_ref(it->second.body);
  erase(it);
  return body;
}

void ParkedReplies::drop_owner(const void* owner) {
  for (auto it = bodies_.begin(); it != bodies_.end();) {
    auto next = std::next(it);
    if (it->second.owner == owner) erase(it);
    it = next;
  }
}

void ParkedReplies::erase(std::map<std::string, Parked, std::less<>>::iterator it) {
  if (it->second.expiry) g_source_remove(it->second.expiry);
  g_bytes_unref(it->second.body);
  bodies_.erase(it);
}

}  // namespace halvane::shell
