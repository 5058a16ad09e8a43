#pragma once
// The SSH wire encoding (RFC 4251) as the key formats use it: big-endian 32-bit
// numbers and strings with a 32-bit length prefix. Internal to the key library.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace halvane::keys::wire {

// Reads from a byte span; every read checks that its length fits in what remains.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  std::optional<std::uint32_t> u32() {
    if (b_.size() - at_ < 4) return std::nullopt;
    std::uint32_t v = (std::uint32_t{b_[at_]} << 24) | (std::uint32_t{b_[at_ + 1]} << 16) |
                      (std::uint32_t{b_[at_ + 2]} << 8) | std::uint32_t{b_[at_ + 3]};
    at_ += 4;
    return v;
  }
  // The content of one string.
  std::optional<std::span<const std::uint8_t>> string() {
    auto n = u32();
    if (!n || b_.size() - at_ < *n) return std::nullopt;
    auto s = b_.subspan(at_, *n);
    at_ += *n;
    return s;
  }
  // One string with its length prefix, as it stands in the input.
  std::optional<std::span<const std::uint8_t>> string_with_prefix() {
    const std::size_t start = at_;
    if (!string()) return std::nullopt;
    return b_.subspan(start, at_ - start);
  }
  std::optional<std::span<const std::uint8_t>> raw(std::size_t n) {
    if (b_.size() - at_ < n) return std::nullopt;
    auto s = b_.subspan(at_, n);
    at_ += n;
    return s;
  }
  std::size_t remaining() const { return b_.size() - at_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
};

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_raw(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void put_string(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_raw(out, bytes);
}

inline void put_string(std::vector<std::uint8_t>& out, std::string_view text) {
  put_string(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace halvane::keys::wire
