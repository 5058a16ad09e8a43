/*
 * Converts bytes to base64 text and back through lookup tables. Standard padded encoding runs in
 * stages, 24-byte vector steps where the processor has AVX2, then 3-byte groups, then the last one
 * or two bytes; every stage before the tail consumes a multiple of 3 bytes, so the pieces join
 * without a seam. The URL-safe and unpadded forms take a plain loop instead. Decoding checks the
 * whole text first and only then converts, so its conversion loop needs no error paths. The tables
 * are function-local statics, built once on first use and only read afterwards.
 */
#include "core/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace halvane::core {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Base64Alphabet a) { return a == Base64Alphabet::Standard ? kStandard : kUrlSafe; }

// Maps each byte value to its 6-bit index, or to -1 outside the alphabet. "=" maps to -1 too, so
// the decoder has to handle it before it looks at the table. The cast to unsigned char keeps the
// subscript from going negative.
std::array<int, 256> reverse_table(Base64Alphabet a) {
  std::array<int, 256> t{};
  t.fill(-1);
  auto s = symbols(a);
  for (std::size_t i = 0; i < s.size(); ++i) t[static_cast<unsigned char>(s[i])] = static_cast<int>(i);
  return t;
}

// Two symbols for every 12 bits: one table look-up per half of a 3-byte group.
struct PairTable {
  std::array<std::array<char, 2>, 4096> pairs;
  PairTable() {
    // The upper six bits of i pick the first symbol, the lower six the second: 1238 is 19 * 64 +
    // 22, which gives "TW".
    for (std::size_t i = 0; i < 4096; ++i) pairs[i] = {kStandard[i >> 6], kStandard[i & 63]};
  }
};
const PairTable& pair_table() {
  static const PairTable t;
  return t;
}

// Whole 3-byte groups; answers the bytes consumed.
std::size_t encode_groups_scalar(const std::uint8_t* in, std::size_t n, char* out) {
  const auto& t = pair_table().pairs;
  const std::size_t groups = n / 3;
  for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
    // The group is read big-endian and cut into two 12-bit halves. "Man" is 0x4D616E: 0x4D6 looks
    // up "TW" and 0x16E looks up "Fu", giving "TWFu".
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, t[v >> 12].data(), 2);
    std::memcpy(out + 2, t[v & 0xfff].data(), 2);
  }
  return groups * 3;
}

#if defined(__x86_64__)
// 24 bytes to 32 symbols per step: each 128-bit lane spreads 12 bytes into sixteen
// 6-bit indices with one shuffle and two multiplies, then maps the indices to the
// alphabet with a 16-entry offset table. Reads 4 bytes beyond the 24 it encodes, so it
// stops 28 bytes before the end; the scalar code does the rest.
__attribute__((target("avx2"))) std::size_t encode_groups_avx2(const std::uint8_t* in, std::size_t n, char* out) {
  // Within a lane, bytes a, b, c of a group become b, a, c, b. Read as little-endian 16-bit words
  // that is a:b and b:c, so each 6-bit index lies whole inside one word.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i mask_hi = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i mul_hi = _mm256_set1_epi32(0x04000040);
  const __m256i mask_lo = _mm256_set1_epi32(0x003f03f0);
  const __m256i mul_lo = _mm256_set1_epi32(0x01000010);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  const __m256i c51 = _mm256_set1_epi8(51), c26 = _mm256_set1_epi8(26), c13 = _mm256_set1_epi8(13);
  std::size_t done = 0;
  // The second load starts at p + 12 and takes 16 bytes, hence 28. With n = 60 the loop runs at 0
  // and 24, stops with 12 bytes left and returns 48. Since done never passes n, the subtraction
  // cannot wrap.
  for (; n - done >= 28; done += 24, out += 32) {
    const std::uint8_t* p = in + done;
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    v = _mm256_shuffle_epi8(v, spread);
    // A multiply stands in for a different shift per word: keeping the high half of x * 0x0040 is
    // x >> 10, and of x * 0x0400 is x >> 6. This yields the first and third index of each group.
    const __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(v, mask_hi), mul_hi);
    // The low half of the product shifts left, by 4 and by 8, which puts the second and fourth
    // index into the odd bytes that `hi` leaves zero; the OR then merges them.
    const __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(v, mask_lo), mul_lo);
    const __m256i idx = _mm256_or_si256(hi, lo);
    // Reduces an index to a slot of `offsets`: 0 to 51 saturate to 0, 52 to 61 give 1 to 10, 62
    // gives 11 and 63 gives 12. The next line moves indices below 26 to slot 13. Index 28 uses
    // slot 0, so 'a' - 26 + 28 is 'c'.
    __m256i shift = _mm256_subs_epu8(idx, c51);
    shift = _mm256_or_si256(shift, _mm256_and_si256(_mm256_cmpgt_epi8(c26, idx), c13));
    const __m256i symbols = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, shift), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), symbols);
  }
  return done;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

// Rounds up to whole groups: 0 bytes need 0 characters, 1 to 3 need 4, and 4 need 8.
std::size_t base64_encoded_size(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

char* base64_encode_into(std::span<const std::uint8_t> bytes, char* out) {
  const std::uint8_t* in = bytes.data();
  std::size_t n = bytes.size();
#if defined(__x86_64__)
  // Below 28 bytes the vector loop would not run even once.
  if (has_avx2() && n >= 28) {
    const std::size_t done = encode_groups_avx2(in, n, out);
    in += done;
    n -= done;
    // `done` is a multiple of 24 here, so the division is exact and `out` stays on a group
    // boundary.
    out += done / 3 * 4;
  }
#endif
  const std::size_t done = encode_groups_scalar(in, n, out);
  in += done;
  n -= done;
  out += done / 3 * 4;
  // At most two bytes are left now; none means that no padding is due.
  if (n == 0) return out;
  // in[1] is read only when it exists; with a single byte its place is filled with zero bits.
  const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (n == 2 ? std::uint32_t{in[1]} << 8 : 0);
  out[0] = kStandard[(v >> 18) & 63];
  out[1] = kStandard[(v >> 12) & 63];
  out[2] = n == 2 ? kStandard[(v >> 6) & 63] : '=';
  out[3] = '=';
  return out + 4;
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool pad) {
  if (alphabet == Base64Alphabet::Standard && pad) {
    std::string out(base64_encoded_size(bytes.size()), '\0');
    base64_encode_into(bytes, out.data());
    return out;
  }
  const char* s = symbols(alphabet).data();
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  // Without padding, one leftover byte needs two symbols and two need three. Five bytes therefore
  // make 4 + 3 = 7 characters, or 8 when padded.
  const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  // Sized once and written through a pointer: push_back's capacity check on every
  // character made a desktop frame (megabytes) several times slower.
  std::string out(whole * 4 + tail, '\0');
  char* o = out.data();
  const std::uint8_t* in = bytes.data();
  for (std::size_t n = 0; n < whole; ++n, in += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = s[(v >> 18) & 63];
    o[1] = s[(v >> 12) & 63];
    o[2] = s[(v >> 6) & 63];
    o[3] = s[v & 63];
  }
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16;
    o[0] = s[(v >> 18) & 63];
    o[1] = s[(v >> 12) & 63];
    // Unpadded output was sized to end at o[1], so these positions exist only when `pad` is set.
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
    o[0] = s[(v >> 18) & 63];
    o[1] = s[(v >> 12) & 63];
    o[2] = s[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  static const auto standard = reverse_table(Base64Alphabet::Standard);
  static const auto url_safe = reverse_table(Base64Alphabet::UrlSafe);
  const auto& table = alphabet == Base64Alphabet::Standard ? standard : url_safe;

  // Symbols first: anything outside the alphabet, or an "=" with data after it.
  std::size_t data_len = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // data_len equal to text.size() doubles as "no padding seen yet", so only the first "="
      // moves it.
      if (data_len == text.size()) data_len = i;
      continue;
    }
    // A byte outside the alphabet is the fault; an alphabet symbol after padding makes
    // the padding the fault.
    if (table[c] < 0 || data_len != text.size()) {
      // In "AB=C" the C is a valid symbol, so the report names the "=" at offset 2; in "AB=!" it
      // names the "!" at offset 3.
      const std::size_t at = table[c] < 0 ? i : data_len;
      return err(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[at]), at));
    }
  }
  // Tested after the symbols, so a bad symbol is reported even when the length is wrong as well.
  if (text.size() % 4 != 0) return err("Invalid input length.");
  const std::size_t padding = text.size() - data_len;
  const std::size_t tail = data_len % 4;
  // Only tails of 0, 2 and 3 symbols can pass, with 0, 2 and 1 "=" respectively; a single symbol
  // carries 6 bits, too few for a byte. Empty text passes and decodes to no bytes.
  if (padding > 2 || (padding == 0 && tail != 0) || (padding == 1 && tail != 3) || (padding == 2 && tail != 2))
    return err("Invalid padding");
  if (tail != 0) {
    const std::size_t last = data_len - 1;
    const int v = table[static_cast<unsigned char>(text[last])];
    // Two symbols hold 12 bits for 8 of data, three hold 18 for 16, leaving 4 or 2 unused. "QQ=="
    // ends in 16 and passes; "QR==" ends in 17, whose lowest bit is set, and is refused.
    const int unused_mask = tail == 2 ? 0x0f : 0x03;
    if ((v & unused_mask) != 0)
      return err(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // The first pass has ruled out -1 for these symbols. Bits already written out drift off the
    // top of the unsigned accumulator harmlessly, as no more than 12 are pending at once.
    acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace halvane::core
