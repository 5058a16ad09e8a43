#include "ai/document_text.h"

#include "core/base64.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/network_path.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "core/white_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace halvane::ai {

namespace {

using core::err;
using core::Result;

// ---- files ----------------------------------------------------------------------

// A FIFO or a device at the path: reading one may never end (/dev/zero, a FIFO whose
// writer never comes) or act on hardware. Follows symbolic links, as the open would.
bool is_fifo_or_device(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

// Opens a regular file for reading; the cause of the failure otherwise. What stands at
// the path is checked again on the open descriptor, in case it was replaced after
// parse_document looked.
Result<core::UniqueFd> open_regular(std::string_view path) {
  // The system would open the path cut at the NUL: another file than the one named.
  if (path.find('\0') != std::string_view::npos) return err(std::strerror(EINVAL));
  const std::string p(path);
  // O_NONBLOCK: the open of a FIFO does not wait for a writer (it changes nothing for a
  // regular file).
  core::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return err(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return err(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return err("not a regular file");
  return fd;
}

// Up to `limit` bytes from the start of the open file (all of them with the default).
Result<std::string> read_up_to(int fd, std::size_t limit = SIZE_MAX) {
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    bytes.reserve(std::min(limit, static_cast<std::size_t>(st.st_size)));
  constexpr std::size_t kChunk = 1 << 16;
  while (bytes.size() < limit) {
    const std::size_t have = bytes.size();
    const std::size_t want = std::min(kChunk, limit - have);
    bytes.resize(have + want);
    const ssize_t n = ::read(fd, bytes.data() + have, want);
    if (n < 0) {
      bytes.resize(have);
      if (errno == EINTR) continue;
      return err(std::strerror(errno));
    }
    bytes.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return bytes;
}

Result<std::string> read_whole_file(std::string_view path) {
  auto fd = open_regular(path);
  if (!fd) return err(fd.error());
  return read_up_to(fd->get());
}

// ---- PDF ------------------------------------------------------------------------

// poppler-cpp 22.12 reports what goes wrong only through its debug-error function
// (document::load_from_raw_data itself answers null, with no text, and the default
// function prints to standard error). That function is process-wide and poppler calls
// it on the thread doing the work, so one handler, installed once, hands each message
// to the collector of the calling thread: documents read side by side on the blocking
// pool keep their messages apart.
thread_local std::vector<std::string>* t_poppler_messages = nullptr;

void collect_poppler_message(const std::string& message, void*) {
  if (!t_poppler_messages) return;
  // poppler repeats itself while it retries a damaged cross-reference table.
  if (!t_poppler_messages->empty() && t_poppler_messages->back() == message) return;
  t_poppler_messages->push_back(message);
}

class PopplerMessages {
 public:
  PopplerMessages() {
    static std::once_flag installed;
    std::call_once(installed, [] { poppler::set_debug_error_function(collect_poppler_message, nullptr); });
    t_poppler_messages = &messages_;
  }
  ~PopplerMessages() { t_poppler_messages = nullptr; }
  PopplerMessages(const PopplerMessages&) = delete;
  PopplerMessages& operator=(const PopplerMessages&) = delete;

  // What poppler said, or `fallback` when it said nothing.
  std::string cause(std::string_view fallback) const {
    if (messages_.empty()) return std::string(fallback);
    return fmt::format("{}", fmt::join(messages_, "; "));
  }

 private:
  std::vector<std::string> messages_;
};

Result<std::string> pdf_text_of(const std::string& bytes) {
  const auto fail = [](std::string_view cause) { return err(fmt::format("PDF text extraction failed: {}", cause)); };
  // poppler takes the length as an int.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("the file is larger than 2 GiB");
  PopplerMessages messages;
  // load_from_raw_data reads the bytes in place, without a copy: they outlive `doc`.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return fail(messages.cause("poppler could not load the document"));
  // A document with an open password loads locked, without its catalogue: poppler 22.12
  // crashes when it is then asked for its pages.
  if (doc->is_locked()) return fail("the document is locked with a password");
  std::string text;
  for (int i = 0, pages = doc->pages(); i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    // Reading order without the padding that the physical layout adds to line columns
    // up; each page ends with a form feed, as poppler gives it.
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    text.append(utf8.data(), utf8.size());
  }
  // The answer travels as JSON, whose writer refuses text that is not UTF-8.
  if (!core::is_valid_utf8(text)) return core::lossy_utf8(text);
  return text;
}

// ---- zip archives ---------------------------------------------------------------

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }  // read only: nothing to write back
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// `kind` names the document in the failure texts ("DOCX", "PPTX", "HWPX").
Result<ZipArchive> open_zip(std::string_view path, std::string_view kind) {
  auto fd = open_regular(path);
  if (!fd) return err(fmt::format("Failed to open {}: {}", kind, fd.error()));
  // From the descriptor checked above: libzip's own open by name would block on a FIFO
  // put at the path meanwhile.
  int code = 0;
  zip_t* z = zip_fdopen(fd->get(), ZIP_RDONLY, &code);
  if (!z) return err(fmt::format("Failed to read {} as ZIP: {}", kind, zip_code_text(code)));
  (void)fd->release();  // libzip owns the descriptor from here (and left it alone on failure)
  return ZipArchive(z);
}

enum class EntryFault { None, CannotOpen, TooLarge, ReadFailed };

struct Entry {
  std::string bytes;  // on ReadFailed, what was read before the failure
  EntryFault fault = EntryFault::None;
  std::string cause;
};

// The entry named `name`, inflated to at most kZipEntryLimit bytes: its declared size
// is checked first, then the bytes as they come, since the declared size may lie.
Entry read_entry(zip_t* zip, const char* name) {
  Entry e;
  const auto failed = [&e](EntryFault fault, std::string cause) {
    e.fault = fault;
    e.cause = std::move(cause);
    return std::move(e);
  };
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(zip, name, 0, &st) != 0) return failed(EntryFault::CannotOpen, zip_strerror(zip));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kZipEntryLimit)
    return failed(EntryFault::TooLarge, std::string(kEntryTooLargeText));
  std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen(zip, name, 0));
  if (!file) return failed(EntryFault::CannotOpen, zip_strerror(zip));
  constexpr std::size_t kChunk = 1 << 16;
  for (;;) {
    const std::size_t have = e.bytes.size();
    // One byte past the limit tells an entry that inflates beyond it.
    const std::size_t want = std::min<std::size_t>(kChunk, kZipEntryLimit + 1 - have);
    e.bytes.resize(have + want);
    const zip_int64_t n = zip_fread(file.get(), e.bytes.data() + have, want);
    if (n < 0) {
      e.bytes.resize(have);
      return failed(EntryFault::ReadFailed, zip_file_strerror(file.get()));
    }
    e.bytes.resize(have + static_cast<std::size_t>(n));
    if (e.bytes.size() > kZipEntryLimit) {
      e.bytes.clear();
      return failed(EntryFault::TooLarge, std::string(kEntryTooLargeText));
    }
    if (n == 0) return e;
  }
}

// PPTX slides and HWPX sections: every entry whose name starts with `prefix` and ends
// in ".xml", in the archive's own order. Entries are inflated up to kPartsTextLimit
// bytes in all, and reading stops there (a small archive can hold many entries that
// each inflate to just under the entry limit).
Result<std::string> extract_parts_text(std::string_view path, std::string_view kind, std::string_view prefix,
                                       std::string_view none_found) {
  auto zip = open_zip(path, kind);
  if (!zip) return err(zip.error());
  std::string out;
  std::uint64_t inflated = 0;
  bool cut = false;
  const zip_int64_t count = zip_get_num_entries(zip->get(), 0);
  for (zip_int64_t i = 0; i < count && !cut; ++i) {
    const char* name = zip_get_name(zip->get(), static_cast<zip_uint64_t>(i), 0);
    if (!name) continue;
    const std::string_view n(name);
    if (!n.starts_with(prefix) || !n.ends_with(".xml")) continue;
    // By name, as the archive resolves it (the first entry of that name).
    Entry entry = read_entry(zip->get(), name);
    if (entry.fault == EntryFault::CannotOpen || entry.fault == EntryFault::TooLarge) continue;
    // The entry that passes the total gives its bytes up to it, and is the last read.
    const std::uint64_t room = kPartsTextLimit - inflated;
    if (entry.bytes.size() > room) {
      cut = true;
      entry.bytes.resize(core::cut_at_char_boundary(entry.bytes, static_cast<std::size_t>(room)).size());
    }
    inflated += entry.bytes.size();
    // A failed read still gives what it read before failing.
    if (!core::is_valid_utf8(entry.bytes)) continue;
    std::string text = strip_xml_tags(entry.bytes);
    entry.bytes = std::string();
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  if (out.empty()) return err(std::string(none_found));
  if (cut) out += kPartsTextCutNote;
  return out;
}

// ---- the extension table --------------------------------------------------------

enum class Reader { Text, Pdf, Docx, Pptx, Hwpx, Image };

struct Format {
  std::string_view extension;
  Reader reader;
  std::string_view mime_type;
};

constexpr Format kFormats[] = {
    {"txt", Reader::Text, "text/plain"},
    {"log", Reader::Text, "text/plain"},
    {"ini", Reader::Text, "text/plain"},
    {"cfg", Reader::Text, "text/plain"},
    {"css", Reader::Text, "text/plain"},
    {"conf", Reader::Text, "text/plain"},
    {"toml", Reader::Text, "text/plain"},
    {"sh", Reader::Text, "text/plain"},
    {"py", Reader::Text, "text/plain"},
    {"js", Reader::Text, "text/plain"},
    {"ts", Reader::Text, "text/plain"},
    {"rs", Reader::Text, "text/plain"},
    {"md", Reader::Text, "text/markdown"},
    {"csv", Reader::Text, "text/csv"},
    {"yml", Reader::Text, "text/yaml"},
    {"yaml", Reader::Text, "text/yaml"},
    {"json", Reader::Text, "application/json"},
    {"html", Reader::Text, "text/html"},
    {"xml", Reader::Text, "text/html"},  // as the front end has always been told
    {"pdf", Reader::Pdf, "application/pdf"},
    {"docx", Reader::Docx, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"pptx", Reader::Pptx, "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"hwpx", Reader::Hwpx, "application/hwp+zip"},
    {"png", Reader::Image, "image/png"},
    {"jpg", Reader::Image, "image/jpeg"},
    {"jpeg", Reader::Image, "image/jpeg"},
    {"gif", Reader::Image, "image/gif"},
    {"webp", Reader::Image, "image/webp"},
};

const Format* find_format(std::string_view extension) {
  for (const Format& f : kFormats)
    if (f.extension == extension) return &f;
  return nullptr;
}

Result<std::string> read_with(Reader reader, std::string_view path) {
  switch (reader) {
    case Reader::Text: return read_text_file(path);
    case Reader::Pdf: return extract_pdf_text(path);
    case Reader::Docx: return extract_docx_text(path);
    case Reader::Pptx: return extract_pptx_text(path);
    case Reader::Hwpx: return extract_hwpx_text(path);
    case Reader::Image: return read_image_file(path);
  }
  return err("unknown reader");
}

}  // namespace

std::string file_name_of(std::string_view path) {
  std::string_view rest = path;
  // "C:report.txt" names report.txt in drive C's current folder.
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')))
    rest.remove_prefix(2);
  std::string_view last;
  for (std::size_t pos = 0; pos <= rest.size();) {
    std::size_t end = rest.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view component = rest.substr(pos, end - pos);
    if (!component.empty() && component != ".") last = component;
    pos = end + 1;
  }
  if (last.empty() || last == "..") return std::string(path);
  return std::string(last);
}

std::string extension_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return core::unicode_lower(file_name.substr(dot + 1));
}

Result<std::string> read_text_file(std::string_view path) {
  const auto fail = [](std::string_view cause) { return err(fmt::format("Failed to read file: {}", cause)); };
  auto fd = open_regular(path);
  if (!fd) return fail(fd.error());
  // One byte past the limit tells a longer file; the rest is never read.
  auto bytes = read_up_to(fd->get(), kTextFileLimit + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() <= kTextFileLimit) return core::lossy_utf8(*bytes);
  return fmt::format("{}\n... (truncated at {} KB)", core::lossy_utf8(std::string_view(*bytes).substr(0, kTextFileLimit)),
                     kTextFileLimit / 1024);
}

Result<std::string> extract_pdf_text(std::string_view path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return err(fmt::format("Failed to read PDF: {}", bytes.error()));
  return pdf_text_of(*bytes);
}

Result<std::string> extract_docx_text(std::string_view path) {
  auto zip = open_zip(path, "DOCX");
  if (!zip) return err(zip.error());
  constexpr char kDocument[] = "word/document.xml";
  if (zip_name_locate(zip->get(), kDocument, 0) < 0) return err("DOCX: word/document.xml not found");
  const Entry entry = read_entry(zip->get(), kDocument);
  if (entry.fault != EntryFault::None) return err(fmt::format("Failed to read document.xml: {}", entry.cause));
  if (!core::is_valid_utf8(entry.bytes)) return err("Failed to read document.xml: stream did not contain valid UTF-8");
  return strip_xml_tags(entry.bytes);
}

Result<std::string> extract_pptx_text(std::string_view path) {
  return extract_parts_text(path, "PPTX", "ppt/slides/slide", "PPTX: no slide text found");
}

Result<std::string> extract_hwpx_text(std::string_view path) {
  return extract_parts_text(path, "HWPX", "Contents/section", "HWPX: no section text found");
}

Result<std::string> read_image_file(std::string_view path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return err(fmt::format("Failed to read image: {}", bytes.error()));
  return core::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

std::string strip_xml_tags(std::string_view xml) {
  std::string out;
  out.reserve(xml.size());
  bool in_tag = false;
  bool last_was_space = false;
  const auto space = [&] {
    if (last_was_space) return;
    out += ' ';
    last_was_space = true;
  };
  for (std::size_t i = 0; i < xml.size();) {
    const std::size_t start = i;
    const char32_t c = core::next_code_point(xml, i);
    if (c == U'<') {
      in_tag = true;
      if (!out.empty()) space();
    } else if (c == U'>') {
      in_tag = false;
    } else if (in_tag) {
      // inside a tag: dropped
    } else if (core::is_white_space(c)) {
      space();
    } else {
      out.append(xml.substr(start, i - start));
      last_was_space = false;
    }
  }
  return std::string(core::trim_white_space(out));
}

Result<ParsedFile> parse_document(std::string_view path) {
  if (auto refused = core::reject_network_path(path); !refused) return err(refused.error());
  if (is_fifo_or_device(path)) return err(std::string(core::kNetworkPathRefusedText));
  log::info(legacy::kAiCommandsLog, "[ai:file] parsing: {}", core::escape_control_chars(path));

  ParsedFile parsed;
  parsed.file_name = file_name_of(path);
  const std::string extension = extension_of(parsed.file_name);
  const Format* format = find_format(extension);
  if (!format) {
    // Decoding replaces what is not UTF-8, so any readable file is taken as text.
    auto text = read_text_file(path);
    if (!text) return err(fmt::format("Unsupported file format: .{}", extension));
    parsed.file_type = "text";
    parsed.content = std::move(*text);
    parsed.mime_type = "text/plain";
    return parsed;
  }
  auto content = read_with(format->reader, path);
  if (!content) return err(content.error());
  parsed.file_type = format->reader == Reader::Image ? "image" : "text";
  parsed.content = std::move(*content);
  parsed.mime_type = std::string(format->mime_type);
  return parsed;
}

}  // namespace halvane::ai
