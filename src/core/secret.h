#pragma once
// Wiping of secrets: private key blobs, derived keys, passphrase copies, decrypted
// store data and tokens are overwritten (OPENSSL_cleanse, which the optimiser may not
// drop) before their memory is released. One implementation for the whole program.

#include <openssl/crypto.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvane::core {

inline void wipe(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

inline void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Wipes the wrapped value when dropped. Move-only, so no copy escapes the wipe.
template <class T>
class Wiped {
 public:
  Wiped() = default;
  explicit Wiped(T v) : v_(std::move(v)) {}
  // The buffer moves, so a large value is never held twice. A moved short string
  // leaves its characters in the source's inline buffer, which clear() does not touch:
  // that buffer is zeroed after the move.
  Wiped(Wiped&& o) noexcept : v_(std::move(o.v_)) { scrub_moved(o.v_); }
  Wiped& operator=(Wiped&& o) noexcept {
    if (this != &o) {
      wipe(v_);
      v_ = std::move(o.v_);
      scrub_moved(o.v_);
    }
    return *this;
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe(v_); }
  T& get() { return v_; }
  const T& get() const { return v_; }

 private:
  // Whatever storage the moved-from value still has (a string's inline buffer; a
  // vector has none left) is filled with zeros, then wiped.
  static void scrub_moved(T& v) {
    v.resize(v.capacity());
    wipe(v);
  }

  T v_{};
};

using WipedBytes = Wiped<std::vector<std::uint8_t>>;
using WipedText = Wiped<std::string>;

}  // namespace halvane::core
