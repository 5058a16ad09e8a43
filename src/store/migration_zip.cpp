/*
 * Packs named byte ranges into a zip held in memory and unpacks such a zip by entry index. On the
 * writing side, add appends a local header and its deflated data to one growing body and notes a
 * Record, and finish turns those records into the central directory and end records before moving
 * the body out. Offsets and sizes are therefore fixed as the entries arrive, so add calls come
 * first and finish last, once. The reading side owns a libzip handle over the caller's bytes:
 * open, then info for a name and declared size, then read under a cap. Buffers that held plaintext
 * or packed data are wiped when they are replaced.
 */
#include "store/migration_zip.h"

#include "core/text.h"

#include <zip.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace halvane::store::detail {

namespace {

constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kVersion45 = 45;      // Zip64 end records
// The high byte names the host system (3 is Unix) and the low byte takes the zip version, so with
// kVersion20 the field becomes 0x0314. Without the Unix host value, readers would not take the
// upper external attributes as a file mode.
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// Octal 0100600 is a regular file with mode 0600, or 0x8180; shifted into the upper half it gives
// 0x81800000.
constexpr std::uint32_t kUnixRegular0600 = 0100600u << 16;
constexpr std::size_t kFirstReadMax = 16 * 1024 * 1024;

// Little-endian fields appended to a growing buffer.
struct Out {
  std::vector<std::uint8_t>& b;
  void u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void text(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
};

// Overwrites four bytes that must already exist at `at`; unlike the Out methods it does not grow
// the buffer.
void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool plain_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Grows `out` to hold at least `need` bytes. The old buffer is wiped rather than freed
// with (compressed) plaintext in it.
void reserve_wiped(std::vector<std::uint8_t>& out, std::size_t need) {
  if (need <= out.capacity()) return;
  std::vector<std::uint8_t> bigger;
  // At least doubling keeps the number of copies low when the output grows in small steps: with
  // capacity 100 and need 101, the new buffer holds 200.
  bigger.reserve(std::max(need, out.capacity() * 2));
  bigger.assign(out.begin(), out.end());
  core::wipe(out);
  out.swap(bigger);
}

// Deflates `data` onto the end of `out` as the output grows, a slice at a time, so the
// body never holds more than the stream itself; answers the compressed length. Stops
// with `*over` set once `out` passes `max_size`.
core::Result<std::size_t> deflate_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data,
                                       std::uint64_t max_size, bool* over) {
  constexpr std::size_t kSlice = 256 * 1024;
  z_stream z{};
  // Negative window bits ask zlib for a raw stream without its own header and checksum, which is
  // what a zip entry holds; the CRC is kept in the zip headers instead.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return core::err(z.msg ? z.msg : "deflateInit2 failed");
  const std::size_t start = out.size();
  std::size_t fed = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && fed < data.size()) {
      // avail_in is a uInt, narrower than size_t on 64-bit builds, so large input is handed over
      // in pieces that fit it.
      const std::size_t n = std::min<std::size_t>(data.size() - fed, std::numeric_limits<uInt>::max() / 2);
      z.next_in = const_cast<Bytef*>(data.data() + fed);
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    const std::size_t at = out.size();
    reserve_wiped(out, at + kSlice);
    // Room for a full slice is opened at the end, then the unused part is cut off after the call.
    // If deflate leaves 200,000 of the 262,144 bytes free, the buffer keeps 62,144 new ones.
    out.resize(at + kSlice);
    z.next_out = out.data() + at;
    z.avail_out = static_cast<uInt>(kSlice);
    // Z_FINISH is passed once the last input piece has been handed over, and again each round
    // until the stream ends. Empty data starts with it, so an empty entry still gets a valid,
    // short stream.
    rc = deflate(&z, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
    out.resize(at + (kSlice - z.avail_out));
    // Z_BUF_ERROR only means that no progress was possible with the current buffers, so the loop
    // goes on with a fresh slice.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    // Tested after each slice, so the output passes the limit by at most one slice before the work
    // stops.
    if (out.size() > max_size) {
      *over = true;
      break;
    }
  }
  // The message is copied before deflateEnd releases the stream's state.
  std::string text = z.msg ? z.msg : "";
  deflateEnd(&z);
  // When the limit is passed on the very slice that ends the stream, this branch is not taken and
  // a length is returned with `*over` set. The caller must therefore look at `over` before the
  // result.
  if (rc != Z_STREAM_END) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), 0);
    out.resize(start);
    if (*over) return core::err("over");
    return core::err(text.empty() ? fmt::format("deflate failed ({})", rc) : text);
  }
  return out.size() - start;
}

std::string libzip_text(zip_error_t* e) {
  const char* s = zip_error_strerror(e);
  return s ? s : "zip error";
}

}  // namespace

ZipWriter::ZipWriter(std::uint64_t max_size) : max_size_(max_size) {}

core::Result<void> ZipWriter::too_big() {
  too_large_ = true;
  return core::err(fmt::format("the zip body would exceed {} bytes", max_size_));
}

core::Result<void> ZipWriter::add(std::string_view name, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t>& out = body_.get();
  if (name.size() > 0xFFFF) return core::err(fmt::format("zip entry name too long: {}", name));
  // Sizes and the header offset are stored in 32-bit fields, so both are checked before the
  // narrowing casts below.
  if (data.size() > std::numeric_limits<std::uint32_t>::max() || out.size() > 0xFFFFFFFFull) return too_big();
  Record rec{std::string(name), plain_ascii(name) ? std::uint16_t{0} : kFlagUtf8,
             static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data.data(), data.size())), 0,
             static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(out.size())};
  // 30 is the fixed length of a local header. Reserving it with the name up front keeps the
  // appends below from reallocating and freeing an unwiped buffer.
  reserve_wiped(out, out.size() + 30 + name.size());
  Out w{out};
  w.u32(0x04034b50);
  w.u16(kVersion20);
  w.u16(rec.flags);
  w.u16(kMethodDeflate);
  w.u16(kDosTime);
  w.u16(kDosDate);
  w.u32(rec.crc);
  // The compressed length is known only after deflating, so its position is kept as an index; a
  // pointer would dangle once the buffer grows.
  const std::size_t sizes_at = out.size();
  w.u32(0);  // compressed size, filled in below
  w.u32(rec.size);
  w.u16(static_cast<std::uint16_t>(name.size()));
  w.u16(0);
  w.text(name);
  bool over = false;
  auto packed = deflate_into(out, data, max_size_, &over);
  if (over) return too_big();
  if (!packed) return core::err(packed.error());
  if (*packed > std::numeric_limits<std::uint32_t>::max()) return too_big();
  rec.compressed = static_cast<std::uint32_t>(*packed);
  put_u32(out, sizes_at, rec.compressed);
  if (out.size() > max_size_) return too_big();
  // The record joins the directory only after its data is complete, so central_ lists finished
  // entries in the order they were added.
  central_.push_back(std::move(rec));
  return {};
}

core::Result<core::WipedBytes> ZipWriter::finish() {
  std::vector<std::uint8_t>& out = body_.get();
  const auto too_big_now = [&]() -> core::Result<core::WipedBytes> { return core::err(too_big().error()); };
  const std::uint64_t cd_offset = out.size();
  // Fixed lengths of the end record (22), the Zip64 end record (56) and its locator (20); each
  // directory header takes 46 plus the name. The Zip64 part is reserved even when it is not
  // written, so no append below reallocates.
  std::size_t cd_need = 22 + 56 + 20;
  for (const Record& r : central_) cd_need += 46 + r.name.size();
  reserve_wiped(out, out.size() + cd_need);
  Out w{out};
  for (const Record& r : central_) {
    w.u32(0x02014b50);
    w.u16(kMadeByUnix | kVersion20);
    w.u16(kVersion20);
    w.u16(r.flags);
    w.u16(kMethodDeflate);
    w.u16(kDosTime);
    w.u16(kDosDate);
    w.u32(r.crc);
    w.u32(r.compressed);
    w.u32(r.size);
    w.u16(static_cast<std::uint16_t>(r.name.size()));
    w.u16(0);  // extra
    w.u16(0);  // comment
    w.u16(0);  // disk
    w.u16(0);  // internal attributes
    w.u32(kUnixRegular0600);
    w.u32(r.offset);
    w.text(r.name);
  }
  const std::uint64_t cd_size = out.size() - cd_offset;
  const std::uint64_t count = central_.size();
  if (cd_offset > 0xFFFFFFFFull || cd_size > 0xFFFFFFFFull) return too_big_now();
  // Only the entry count can call for Zip64, since larger offsets and sizes were refused above.
  // 65,535 entries still use the plain record; 65,536 do not.
  const bool zip64 = count > 0xFFFF;
  if (zip64) {
    const std::uint64_t record_at = out.size();
    w.u32(0x06064b50);
    // The record's length without its signature and this field: 56 - 4 - 8 = 44.
    w.u64(44);
    w.u16(kMadeByUnix | kVersion45);
    w.u16(kVersion45);
    w.u32(0);
    w.u32(0);
    w.u64(count);
    w.u64(count);
    w.u64(cd_size);
    w.u64(cd_offset);
    w.u32(0x07064b50);
    w.u32(0);
    w.u64(record_at);
    w.u32(1);
  }
  w.u32(0x06054b50);
  w.u16(0);
  w.u16(0);
  // 0xFFFF in both counts sends the reader to the Zip64 record for the real number.
  w.u16(zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  w.u16(zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  w.u32(static_cast<std::uint32_t>(cd_size));
  w.u32(static_cast<std::uint32_t>(cd_offset));
  w.u16(0);
  if (out.size() > max_size_) return too_big_now();
  return std::move(body_);
}

// `*too_large` is written only on failure, so the caller must set it to false beforehand to read
// it after a success.
core::Result<core::WipedBytes> write_zip(std::span<const ZipInput> entries, std::uint64_t max_size, bool* too_large) {
  ZipWriter writer(max_size);
  for (const ZipInput& e : entries) {
    if (auto added = writer.add(e.name, e.data); !added) {
      if (too_large) *too_large = writer.too_large();
      return core::err(added.error());
    }
  }
  auto body = writer.finish();
  if (!body && too_large) *too_large = writer.too_large();
  return body;
}

core::Result<ZipReader> ZipReader::open(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer; it still belongs to the caller.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!src) {
    std::string text = libzip_text(&error);
    zip_error_fini(&error);
    return core::err(text);
  }
  // No ZIP_CHECKCONS: it refuses a name given twice, and a later "manifest.json"
  // must be able to replace an earlier one. Entries are read by index.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!za) {
    std::string text = libzip_text(&error);
    // A failed open leaves the source with the caller, so it is freed here; after a successful
    // open the archive owns it.
    zip_source_free(src);
    zip_error_fini(&error);
    return core::err(text);
  }
  zip_error_fini(&error);
  return ZipReader(za);
}

ZipReader::ZipReader(ZipReader&& o) noexcept : archive_(std::exchange(o.archive_, nullptr)) {}
ZipReader& ZipReader::operator=(ZipReader&& o) noexcept {
  if (this != &o) {
    // zip_discard closes the handle without writing anything back.
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(o.archive_, nullptr);
  }
  return *this;
}
ZipReader::~ZipReader() {
  if (archive_) zip_discard(archive_);
}

std::uint64_t ZipReader::entry_count() const {
  zip_int64_t n = zip_get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

core::Result<ZipEntryInfo> ZipReader::info(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // The raw flag returns the name's bytes unconverted, which the UTF-8 check below depends on.
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0) return core::err(libzip_text(zip_get_error(archive_)));
  ZipEntryInfo out;
  // Names are taken as UTF-8 whether or not the writer set the UTF-8 flag; only a name
  // that is not UTF-8 at all falls back to libzip's CP437 reading.
  if (st.valid & ZIP_STAT_NAME) out.name = st.name ? st.name : "";
  if (!core::is_valid_utf8(out.name)) {
    const char* guessed = zip_get_name(archive_, index, ZIP_FL_ENC_GUESS);
    out.name = core::lossy_utf8(guessed ? guessed : out.name);
  }
  out.declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  return out;
}

core::Result<ZipRead> ZipReader::read(std::uint64_t index, std::uint64_t declared, std::uint64_t cap) const {
  zip_file_t* f = zip_fopen_index(archive_, index, 0);
  if (!f) return core::err(libzip_text(zip_get_error(archive_)));
  ZipRead out;
  std::vector<std::uint8_t>& data = out.data.get();
  // A declared size is only a hint: 1 GiB declared reserves 16 MiB, and a small cap lowers that to
  // cap + 1.
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({declared, kFirstReadMax, cap + 1})));
  std::vector<std::uint8_t> chunk(256 * 1024);
  for (;;) {
    zip_int64_t n = zip_fread(f, chunk.data(), chunk.size());
    if (n < 0) {
      std::string text = libzip_text(zip_file_get_error(f));
      zip_fclose(f);
      core::wipe(chunk);
      return core::err(text);
    }
    // libzip compares the CRC when it reaches the end of the data, so a mismatch appears as a
    // negative count above. An entry cut off at the cap has not had that check.
    if (n == 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    // One byte beyond the cap is kept to tell "exactly full" from "too much". With cap 10, 8 bytes
    // held and 5 read, room is 3, the size becomes 11 and over_cap is set.
    const std::size_t room = static_cast<std::size_t>(cap + 1 - data.size());
    const std::size_t take = std::min(got, room);
    if (data.size() + take > data.capacity()) {
      // Grow by hand so the old buffer is wiped rather than freed with plaintext in it.
      std::vector<std::uint8_t> bigger;
      bigger.reserve(std::max<std::size_t>(data.capacity() * 2, data.size() + take));
      bigger.assign(data.begin(), data.end());
      core::wipe(data);
      data.swap(bigger);
    }
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
    if (data.size() > cap) {
      out.over_cap = true;
      break;
    }
  }
  zip_fclose(f);
  core::wipe(chunk);
  return out;
}

}  // namespace halvane::store::detail
