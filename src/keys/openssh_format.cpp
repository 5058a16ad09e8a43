#include "keys/openssh_format.h"

#include "core/base64.h"
#include "core/secret.h"
#include "keys/wire.h"

namespace halvane::keys {

namespace {
constexpr std::size_t kLineWidth = 70;
}

std::string write_openssh_private_key(std::string_view algorithm, std::span<const std::uint8_t> public_blob,
                                      std::span<const std::uint8_t> key_fields, std::string_view comment) {
  core::WipedBytes section;
  std::vector<std::uint8_t>& s = section.get();
  s.reserve(8 + 4 + algorithm.size() + key_fields.size() + 4 + comment.size() + 8);
  wire::put_u32(s, 0);
  wire::put_u32(s, 0);
  wire::put_string(s, algorithm);
  wire::put_raw(s, key_fields);
  wire::put_string(s, comment);
  for (std::uint8_t pad = 1; s.size() % 8 != 0; ++pad) s.push_back(pad);

  core::WipedBytes body;
  std::vector<std::uint8_t>& b = body.get();
  b.reserve(15 + 4 * 4 + 12 + public_blob.size() + s.size());
  static constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  wire::put_raw(b, {reinterpret_cast<const std::uint8_t*>(kMagic.data()), kMagic.size()});
  wire::put_string(b, "none");
  wire::put_string(b, "none");
  wire::put_string(b, "");
  wire::put_u32(b, 1);
  wire::put_string(b, public_blob);
  wire::put_string(b, s);

  core::WipedText encoded(core::base64_encode(b));
  std::string out;
  out.reserve(encoded.get().size() + encoded.get().size() / kLineWidth + 80);
  out += "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < encoded.get().size(); i += kLineWidth) {
    out.append(encoded.get(), i, kLineWidth);
    out.push_back('\n');
  }
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  return out;
}

}  // namespace halvane::keys
