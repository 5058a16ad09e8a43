/*
 * Checks how document files become text or base64 content with a MIME type and a file name, or
 * else an exact error message, through parse_document, the per-format extractors and the
 * parse_file command. Ready-made samples are read or copied from the source tree, while pipes,
 * damaged files and archives are made in the temporary directory that the test fixture holds.
 * Archive tests work in a fixed order: write_zip builds the file, declare_size or a byte edit may
 * then alter it, and an extractor reads the result. The command tests reuse the same fixture and
 * add a dispatcher harness and a captured log, so they can check the reply, the answering thread
 * and the log lines together.
 */
#include "ai/document_text.h"

#include "ai/document_commands.h"
#include "app/command_call.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/network_path.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "support/log_capture.h"
#include "support/peak_memory.h"
#include "support/temp_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvane::ai {
namespace {

namespace fs = std::filesystem;

// The sample folder is found from a source directory set at build time, so the tests do not depend
// on the directory they are started in. Tests read the samples in place or work on a copy, and
// none of them writes here.
const fs::path kDocuments = fs::path(HALVANE_SOURCE_DIR) / "tests/ai/documents";
constexpr std::string_view kRefused = core::kNetworkPathRefusedText;

// Reads in binary mode, so the offsets found in the result are the offsets in the file. A file
// that cannot be opened gives an empty string, which callers notice when their search for a marker
// fails.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that is destroyed at the end of the statement, which flushes and
// closes the file before the caller goes on to read it. Truncation lets tests reuse one name
// without keeping bytes of a longer earlier case.
void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct ZipEntry {
  std::string name;
  std::string data;
  // False stores the data uncompressed, so a test can find a word of it in the raw archive bytes
  // and change it there.
  bool deflate = true;
};

// An archive with the entries in this order, in its central directory too.
void write_zip(const fs::path& p, const std::vector<ZipEntry>& entries) {
  int code = 0;
  // ZIP_TRUNCATE drops the entries of an existing archive, which the cap test needs because it
  // writes bomb.docx anew for each case.
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // A failed ASSERT leaves this helper only, not the test that called it. Such a macro also needs
  // a function that returns void, which is why the helper hands nothing back.
  ASSERT_NE(z, nullptr) << code;
  for (const ZipEntry& e : entries) {
    // The last argument, 0, leaves ownership with the caller and libzip does not copy the buffer.
    // It reads the data when the archive is closed, so the entries must stay alive and unchanged
    // until zip_close returns.
    zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    ASSERT_NE(s, nullptr);
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << zip_strerror(z);
    ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0),
              0);
  }
  // The archive reaches the disk only here. Compression happens in this call too, so errors in an
  // entry's data show up now and not when it was added.
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// Writes the lowest byte first, the order zip headers use: 100 becomes 64 00 00 00 in hexadecimal.
// The four bytes must already exist, since the string is not grown.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The casts to unsigned char keep a byte of 0x80 or more from being sign-extended and filling the
// upper bits. The name length of "word/document.xml" is stored as 11 00 and read back as 17.
std::uint16_t get_u16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Rewrites the uncompressed size that the local header and the central directory
// declare for entry `name`, as a crafted archive would.
void declare_size(const fs::path& p, std::string_view name, std::uint32_t size) {
  std::string bytes = read_bytes(p);
  int patched = 0;
  // 46 bytes is the fixed part of a central directory header, the longer of the two kinds, so the
  // bound keeps each fixed field read below inside the string. The scan tries each offset instead
  // of following the archive's own structure.
  for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
    // In a local header the name starts at offset 30, its length is at 26 and the uncompressed
    // size at 22. The length must match as well, because the comparison alone would accept a
    // longer name that begins the same way, such as "slide1.xml.rels" for "slide1.xml".
    if (bytes.compare(at, 4, "PK\x03\x04") == 0 && bytes.compare(at + 30, name.size(), name) == 0 &&
        get_u16(bytes, at + 26) == name.size()) {
      put_u32(bytes, at + 22, size);
      ++patched;
    } else if (bytes.compare(at, 4, "PK\x01\x02") == 0 && bytes.compare(at + 46, name.size(), name) == 0 &&
               get_u16(bytes, at + 28) == name.size()) {
      // The central directory header keeps the same fields at other offsets: the size at 24, the
      // name length at 28 and the name at 46. Both copies are changed so that a reader meets the
      // false size whichever header it relies on.
      put_u32(bytes, at + 24, size);
      ++patched;
    }
  }
  // One local and one central header make exactly two. A misspelled name gives fewer, and a chance
  // match inside entry data or a duplicate entry gives more, so neither can slip through as a
  // valid setup.
  ASSERT_EQ(patched, 2) << "entry " << name << " not found in both headers";
  write_bytes(p, bytes);
}

// Wraps the text in tags and nothing else. The text is not escaped, so a caller may pass bytes
// that are not valid UTF-8 to build a broken part.
std::string text_xml(std::string_view text) { return "<a:p><a:r><a:t>" + std::string(text) + "</a:t></a:r></a:p>"; }

// gtest makes a new fixture object for each test, so each test gets its own TempHome. The helpers
// return full paths, ready to hand to a reader.
class DocumentText : public ::testing::Test {
 protected:
  fs::path file(std::string_view name, std::string_view bytes) {
    const fs::path p = dir() / name;
    write_bytes(p, bytes);
    return p;
  }
  // copy_file throws if the target already exists, so each name can be used once per test. The new
  // name matters because its extension picks the reader: a DOCX copied as "word.pptx" is read as a
  // presentation.
  fs::path copy(std::string_view fixture, std::string_view name) {
    const fs::path p = dir() / name;
    fs::copy_file(kDocuments / fixture, p);
    return p;
  }
  fs::path dir() const { return home_.path(); }

 private:
  testing::TempHome home_;
};

// ---- XML text -------------------------------------------------------------------

TEST(StripXmlTags, TagsAndWhiteSpaceRunsBecomeOneSpace) {
  struct Case {
    std::string_view xml;
    std::string_view text;
  };
  // The table pins a plain scanner, not an XML parser. A "<" starts a skipped stretch that leaves
  // a space, and a ">" ends it. In the title case the stretch ends inside the attribute, so 0" is
  // kept, and the later ">" vanishes without a space, giving 0"t. Entities stay as written, and an
  // unclosed "<" swallows the rest.
  const Case cases[] = {
      {"<w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r>", "Hel lo"},
      {"<w:p><w:t>첫 문단</w:t></w:p><w:p><w:t>둘째 문단</w:t></w:p>", "첫 문단 둘째 문단"},
      {"<t>A &amp; B &lt; &#xD55C;</t>", "A &amp; B &lt; &#xD55C;"},
      {"  a \t\r\n  b\n", "a b"},
      // Unicode white space: ideographic space, no-break space, line separator.
      {"가\u3000\u3000나\u00A0다\u2028라", "가 나 다 라"},
      {"<?xml version=\"1.0\"?><!-- note --><![CDATA[hidden]]><p>x</p>", "x"},
      // A ">" ends whatever construct it stands in; what follows counts as text.
      {"<!-- a > b --><p>c</p>", "b -- c"},
      {"<p title=\"1 > 0\">t</p>", "0\"t"},
      {"<a><b/></a>  <c/>", ""},
      {"", ""},
      {"x<y", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_xml_tags(c.xml), c.text) << c.xml;
}

// ---- names ----------------------------------------------------------------------

TEST(DocumentFileName, LastComponentByWindowsRulesAndLowerCasedExtension) {
  struct Case {
    std::string_view path;
    std::string_view name;
    std::string_view extension;
  };
  // Both kinds of slash separate components, and a drive prefix does too, so "C:report.csv" gives
  // "report.csv". A trailing slash or "." component is passed over, but ".." is not resolved. A
  // dot that starts or ends the name yields no extension.
  const Case cases[] = {
      {"C:\\docs\\Report.PDF", "Report.PDF", "pdf"},
      {"/home/op/보고서.Docx", "보고서.Docx", "docx"},
      {"C:\\data/mixed\\notes.md", "notes.md", "md"},
      {"a.txt", "a.txt", "txt"},
      {"photo.JPG", "photo.JPG", "jpg"},
      {"C:\\x\\.env", ".env", ""},
      {"backup.tar.gz", "backup.tar.gz", "gz"},
      {"/etc/hostname", "hostname", ""},
      {"trailing.", "trailing.", ""},
      {"dir/sub/", "sub", ""},
      {"dir/file.TXT/.", "file.TXT", "txt"},
      {"C:report.csv", "report.csv", "csv"},
      // No name to take: the whole path stands for it.
      {"/tmp/..", "/tmp/..", ""},
      {"C:\\", "C:\\", ""},
      {"/", "/", ""},
      {"..", "..", ""},
  };
  for (const Case& c : cases) {
    // The extension is taken from the name just found, not from the path. For "/tmp/.." that name
    // is the whole path, and its extension must still come out empty.
    const std::string name = file_name_of(c.path);
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(extension_of(name), c.extension) << c.path;
  }
}

// ---- choosing the reader ----------------------------------------------------------

TEST_F(DocumentText, ExtensionChoosesTheReaderAndTheMimeType) {
  struct Case {
    std::string_view name;
    std::string_view mime_type;
  };
  const Case cases[] = {
      {"a.txt", "text/plain"},      {"b.LOG", "text/plain"},   {"c.conf", "text/plain"},
      {"d.rs", "text/plain"},       {"e.md", "text/markdown"}, {"f.csv", "text/csv"},
      {"g.yml", "text/yaml"},       {"h.yaml", "text/yaml"},   {"i.json", "application/json"},
      {"j.html", "text/html"},      {"page.xml", "text/html"},
      // Anything else is read as text too.
      {"backup.tar.gz", "text/plain"}, {".env", "text/plain"}, {"README", "text/plain"},
  };
  for (const Case& c : cases) {
    // The lone 0xFF byte can never occur in UTF-8, so it must come back as one replacement
    // character while the text around it survives. The space after the escape is needed: a hex
    // digit there, such as the "e" of "end", would become part of it.
    const fs::path p = file(c.name, "한글 텍스트 \xFF end");
    auto parsed = parse_document(p.string());
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed->file_type, "text") << c.name;
    EXPECT_EQ(parsed->mime_type, c.mime_type) << c.name;
    // The name keeps its case although the extension is matched in lower case, so "b.LOG" is
    // reported as written and still gives text/plain.
    EXPECT_EQ(parsed->file_name, c.name);
    EXPECT_EQ(parsed->content, "한글 텍스트 \uFFFD end") << c.name;
  }
}

TEST_F(DocumentText, ReportPdfWithBackslashesIsReadAsPdfUnderItsOwnName) {
  // On this system the backslashes are part of one file name; by Windows rules the
  // name is what follows the last of them.
  const fs::path p = copy("two_pages.pdf", "C:\\docs\\Report.PDF");
  auto parsed = parse_document(p.string());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->file_name, "Report.PDF");
  EXPECT_EQ(parsed->mime_type, "application/pdf");
  EXPECT_NE(parsed->content.find("디스크 사용량"), std::string::npos) << parsed->content;
}

// ---- text files -----------------------------------------------------------------

TEST_F(DocumentText, TextFileIsCutAt100KBOnACharacterBoundary) {
  const std::string note = "\n... (truncated at 100 KB)";
  const std::string limit_a(kTextFileLimit, 'a');
  struct Case {
    std::string_view label;
    std::string bytes;
    std::string text;
  };
  // The note depends on the file's size, not on the cut text. In the third case the file has two
  // bytes more than the limit, so one byte of "가" remains and is turned into the three-byte
  // U+FFFD. In the last case the character ends exactly at the limit, so nothing is cut and no
  // note is added.
  const Case cases[] = {
      {"exactly the limit", limit_a, limit_a},
      {"one byte more", limit_a + "b", limit_a + note},
      // "가" is three bytes; the limit falls after its first.
      {"character cut at the limit", std::string(kTextFileLimit - 1, 'a') + "가",
       std::string(kTextFileLimit - 1, 'a') + "\uFFFD" + note},
      {"character ending at the limit", std::string(kTextFileLimit - 3, 'a') + "가",
       std::string(kTextFileLimit - 3, 'a') + "가"},
  };
  for (const Case& c : cases) {
    auto text = read_text_file(file("t.txt", c.bytes).string());
    ASSERT_TRUE(text) << c.label << ": " << text.error();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of about 100 KB; the
    // size is shown instead.
    EXPECT_TRUE(*text == c.text) << c.label << ": " << text->size() << " bytes";
  }
}

TEST_F(DocumentText, HugeTextFileIsNotReadBeyondTheLimit) {
  // 64 GiB that take no disk: read whole, they would exhaust the memory.
  const fs::path p = dir() / "huge.log";
  {
    core::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // The shift is done in off_t, because 64 << 30 is 2 to the power 36 and would overflow an int.
    // Extending an empty file this way leaves a hole, which reads back as NUL bytes; those are
    // valid UTF-8 and so appear unchanged in the expected text.
    ASSERT_EQ(::ftruncate(fd.get(), off_t{64} << 30), 0);
  }
  auto parsed = parse_document(p.string());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed->content == std::string(kTextFileLimit, '\0') + "\n... (truncated at 100 KB)");
}

// ---- refusals and failures --------------------------------------------------------

TEST_F(DocumentText, NetworkAndDevicePathsAreRefusedBeforeTheFileIsRead) {
  // A pipe is made for two extensions, since the PDF reader and the text reader open files in
  // their own ways and neither may block on it.
  const fs::path fifo = dir() / "pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path fifo_txt = dir() / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo_txt.c_str(), 0600), 0);
  // The link has an ordinary name in an ordinary directory, so a check of the path's text alone
  // would let it pass. Only what it points to shows that it is a device.
  const fs::path zero = dir() / "zero.pdf";
  fs::create_symlink("/dev/zero", zero);

  // The network forms cover both slash directions and leading spaces. The literal "/?"
  // "?/C:/a.txt" is split because two question marks followed by a slash form a trigraph, which
  // some language modes turn into a backslash.
  const std::string refused[] = {
      "\\\\server\\share\\a.txt", "  \\\\server\\a.txt", "//server/share/a.txt", "\\??\\C:\\a.txt",
      "/?" "?/C:/a.txt",             fifo.string(),        fifo_txt.string(),      zero.string(),
      "/dev/null",
  };
  for (const std::string& path : refused) {
    // A reader that opened one of these would wait for a writer or read for ever: the
    // check runs on its own thread, and a writer comes to end a wait that began.
    auto answer = std::async(std::launch::async, [&path] { return parse_document(path); });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << path << " was opened and waited on";
      // The destructor of a future from std::async waits for its thread, so moving on without
      // ending the read would hang the test. O_NONBLOCK makes this open fail at once when nobody
      // is reading, and closing the descriptor right away gives a waiting reader its end of file.
      for (const fs::path& f : {fifo, fifo_txt}) core::UniqueFd(::open(f.c_str(), O_WRONLY | O_NONBLOCK));
      continue;
    }
    auto parsed = answer.get();
    ASSERT_FALSE(parsed) << path;
    EXPECT_EQ(parsed.error(), kRefused) << path;
  }
  // Drive and relative paths pass the check and fail only for want of the file.
  for (std::string_view path : {"C:\\data\\a.txt", "a.txt"}) {
    // The backslashes are ordinary characters here, so both paths are relative to the working
    // directory, which must not contain files with these names.
    auto parsed = parse_document(path);
    ASSERT_FALSE(parsed) << path;
    EXPECT_EQ(parsed.error(), "Failed to read file: No such file or directory") << path;
  }
}

TEST_F(DocumentText, UnreadableFileFailsWithItsFormatsMessage) {
  fs::create_directory(dir() / "folder.txt");
  file("real.txt", "text");
  struct Case {
    std::string name;
    std::string message;
  };
  // An unknown extension gives "Unsupported file format" here because the file is missing; the
  // same kind of name is read as text when the file exists. The message shows the extension in
  // lower case, and only the dot when there is none. The explicit length 12 counts "real.txt", the
  // NUL and ".md"; without it the string would end at the NUL.
  const Case cases[] = {
      {"missing.txt", "Failed to read file: No such file or directory"},
      {"folder.txt", "Failed to read file: Is a directory"},
      {"report.xyz", "Unsupported file format: .xyz"},
      {"REPORT.XYZ", "Unsupported file format: .xyz"},
      {"no_extension", "Unsupported file format: ."},
      {"missing.pdf", "Failed to read PDF: No such file or directory"},
      {"missing.docx", "Failed to open DOCX: No such file or directory"},
      {"missing.pptx", "Failed to open PPTX: No such file or directory"},
      {"missing.hwpx", "Failed to open HWPX: No such file or directory"},
      {"missing.png", "Failed to read image: No such file or directory"},
      // Cut at the NUL, the path would name another file, which exists.
      {std::string("real.txt\0.md", 12), "Failed to read file: Invalid argument"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_document((dir() / c.name).string());
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.message) << c.name;
  }
}

// ---- PDF ------------------------------------------------------------------------

TEST_F(DocumentText, PdfGivesEveryPageInOrder) {
  auto text = extract_pdf_text((kDocuments / "two_pages.pdf").string());
  ASSERT_TRUE(text) << text.error();
  const auto first = text->find("첫 쪽: 디스크 사용량 점검");
  const auto second = text->find("둘째 쪽: 메모리 점검");
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // second page would otherwise pass the order check.
  ASSERT_NE(first, std::string::npos) << *text;
  ASSERT_NE(second, std::string::npos) << *text;
  EXPECT_LT(first, second);
}

TEST_F(DocumentText, PdfThatPopplerCannotReadFailsWithWhatPopplerSaid) {
  struct Case {
    std::string_view label;
    fs::path path;
    std::string message;
  };
  // The three cases cover the three sources of the message: errors that poppler reported, joined
  // by "; ", a failure it said nothing about, and a locked document.
  const Case cases[] = {
      {"damaged", file("damaged.pdf", "%PDF-1.4\n1 0 obj garbage\n"),
       "PDF text extraction failed: error: Couldn't find trailer dictionary; error: Couldn't read xref table"},
      {"empty", file("empty.pdf", ""), "PDF text extraction failed: poppler could not load the document"},
      {"locked with a password", kDocuments / "locked.pdf",
       "PDF text extraction failed: the document is locked with a password"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto text = extract_pdf_text(c.path.string());
    // The capture ends before the first ASSERT, which could leave the test and keep stderr
    // redirected. The text must be empty, since poppler's complaints belong in the returned error
    // and not on the terminal.
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(text) << c.label;
    EXPECT_EQ(text.error(), c.message) << c.label;
    EXPECT_EQ(stderr_text, "") << c.label;
  }
}

TEST_F(DocumentText, PdfsReadSideBySideKeepTheirOwnMessages) {
  const fs::path damaged = file("damaged.pdf", "%PDF-1.4\n1 0 obj garbage\n");
  const fs::path good = kDocuments / "two_pages.pdf";
  // The vector is declared after the two paths its threads use by reference, so it is destroyed
  // first, and its futures wait for their threads. An early return from a failed check therefore
  // cannot leave a thread with a dead path.
  std::vector<std::future<core::Result<std::string>>> runs;
  // Odd runs read the good file and even runs the damaged one, four of each. The index is captured
  // by value because the loop changes it while earlier threads may still be starting.
  for (int i = 0; i < 8; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] { return extract_pdf_text((i % 2 ? good : damaged).string()); }));
  for (int i = 0; i < 8; ++i) {
    auto text = runs[i].get();
    if (i % 2) {
      EXPECT_TRUE(text) << text.error();
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(),
                "PDF text extraction failed: error: Couldn't find trailer dictionary; error: Couldn't read xref table");
    }
  }
}

// ---- DOCX -----------------------------------------------------------------------

TEST_F(DocumentText, DocxRunsAndParagraphsComeOutOnOneLine) {
  auto parsed = parse_document((kDocuments / "korean.docx").string());
  ASSERT_TRUE(parsed) << parsed.error();
  // "Hel" and "lo" are neighbouring runs of one word, and the tags between them leave a space. The
  // entity stays undecoded, as in the tag stripping table.
  EXPECT_EQ(parsed->content, "보고서 제목: 서버 점검 Hel lo A &amp; B");
  EXPECT_EQ(parsed->mime_type, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(parsed->file_type, "text");
}

TEST_F(DocumentText, DocxFailures) {
  // The file starts with "PK" like a real archive, so a check of the first two letters would not
  // be enough to reject it.
  const fs::path not_zip = file("not_zip.docx", "PK but not an archive");
  // A HWPX file is a valid archive without word/document.xml, so the failure comes from the
  // missing entry and not from opening the file.
  const fs::path no_document = copy("sections.hwpx", "no_document.docx");
  const fs::path not_utf8 = dir() / "latin1.docx";
  write_zip(not_utf8, {{"word/document.xml", "<w:t>caf\xE9</w:t>"}});
  // A stored entry whose bytes no longer match its CRC.
  const fs::path damaged = dir() / "damaged.docx";
  write_zip(damaged, {{"word/document.xml", "<w:t>intact text</w:t>", false}});
  {
    std::string bytes = read_bytes(damaged);
    const auto at = bytes.find("intact");
    ASSERT_NE(at, std::string::npos);
    // The replacement has the same length, so sizes and offsets in the headers still hold and only
    // the checksum is wrong.
    bytes[at] = 'I';
    write_bytes(damaged, bytes);
  }
  // Entry names are matched with their case, so this archive counts as having no document.
  const fs::path wrong_case = dir() / "wrong_case.docx";
  write_zip(wrong_case, {{"Word/Document.xml", text_xml("x")}});

  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {not_zip, "Failed to read DOCX as ZIP: Not a zip archive"},
      {no_document, "DOCX: word/document.xml not found"},
      {wrong_case, "DOCX: word/document.xml not found"},
      {not_utf8, "Failed to read document.xml: stream did not contain valid UTF-8"},
      {damaged, "Failed to read document.xml: CRC error"},
  };
  for (const Case& c : cases) {
    auto text = extract_docx_text(c.path.string());
    ASSERT_FALSE(text) << c.path;
    EXPECT_EQ(text.error(), c.message) << c.path;
  }
}

// ---- the zip entry cap ------------------------------------------------------------

// An entry of `size` bytes of XML around "bomb" that deflate shrinks to a few dozen KiB.
std::string inflating_entry(std::size_t size) {
  std::string xml = "<a:t>bomb</a:t>";
  // Padding with spaces after the closing tag leaves the stripped text as "bomb" whatever the
  // size. The size must be at least 15, the length of the tagged word, or resize would cut into
  // it.
  xml.resize(size, ' ');
  return xml;
}

TEST_F(DocumentText, DocxEntryPastTheCapIsRefused) {
  const std::uint32_t over = static_cast<std::uint32_t>(kZipEntryLimit + 1);
  struct Case {
    std::string_view label;
    std::size_t real_size;
    std::uint32_t declared;  // 0: as written
    std::string message;     // empty: read
  };
  // The cap applies twice. A declared size above it is refused even though the data is only 100
  // bytes, and data that inflates past it is refused even though the header says 100. The first
  // case fixes the boundary: an entry of exactly the cap is still read.
  const Case cases[] = {
      {"exactly the cap", kZipEntryLimit, 0, ""},
      {"one byte past it", kZipEntryLimit + 1, 0, "Failed to read document.xml: entry exceeds 64 MiB"},
      {"inflating past it while declaring 100 bytes", kZipEntryLimit + 1, 100,
       "Failed to read document.xml: entry exceeds 64 MiB"},
      {"declaring past it", 100, over, "Failed to read document.xml: entry exceeds 64 MiB"},
  };
  for (const Case& c : cases) {
    const fs::path p = dir() / "bomb.docx";
    write_zip(p, {{"word/document.xml", inflating_entry(c.real_size)}});
    if (c.declared) declare_size(p, "word/document.xml", c.declared);
    // Confirms that the archive itself is under 1 MiB, so the refusals can only come from the size
    // of the entry and not from the size of the file.
    ASSERT_LT(fs::file_size(p), std::uintmax_t{1} << 20) << c.label;
    auto text = extract_docx_text(p.string());
    if (c.message.empty()) {
      ASSERT_TRUE(text) << c.label << ": " << text.error();
      EXPECT_EQ(*text, "bomb") << c.label;
    } else {
      ASSERT_FALSE(text) << c.label;
      EXPECT_EQ(text.error(), c.message) << c.label;
    }
  }
}

TEST_F(DocumentText, SlideOrSectionPastTheCapIsSkipped) {
  struct Case {
    std::string_view name;
    std::string_view prefix;
    std::string_view none_found;
    // Both extractors have the same signature, so one table can run the same checks on slides and
    // on sections.
    core::Result<std::string> (*extract)(std::string_view);
  };
  const Case cases[] = {
      {"deck.pptx", "ppt/slides/slide", "PPTX: no slide text found", extract_pptx_text},
      {"doc.hwpx", "Contents/section", "HWPX: no section text found", extract_hwpx_text},
  };
  for (const Case& c : cases) {
    const std::string p = std::string(c.prefix);
    const fs::path path = dir() / c.name;
    // Part 2 really inflates past the cap, and part 3 is small but is made to declare too much
    // below. The expected text has one blank line between the outer parts, so a skipped part
    // leaves no separator of its own.
    write_zip(path, {{p + "1.xml", text_xml("앞")},
                     {p + "2.xml", inflating_entry(kZipEntryLimit + 1)},
                     {p + "3.xml", inflating_entry(100)},
                     {p + "4.xml", text_xml("뒤")}});
    declare_size(path, p + "3.xml", static_cast<std::uint32_t>(kZipEntryLimit + 1));
    auto text = c.extract(path.string());
    ASSERT_TRUE(text) << c.name << ": " << text.error();
    EXPECT_EQ(*text, "앞\n\n뒤") << c.name;

    const fs::path only_bomb = dir() / (std::string("only_") + std::string(c.name));
    // With its only part skipped nothing remains, and the result must be the "no text found" error
    // instead of an empty success.
    write_zip(only_bomb, {{p + "1.xml", inflating_entry(kZipEntryLimit + 1)}});
    declare_size(only_bomb, p + "1.xml", 100);
    auto none = c.extract(only_bomb.string());
    ASSERT_FALSE(none) << c.name;
    EXPECT_EQ(none.error(), c.none_found) << c.name;
  }
}

// A deck of 8 slides of 32 MiB of text each, a few hundred KiB on disk: every slide is
// under the entry cap, and all of them together are four times the total. Reading stops
// at the total, on a character boundary, and memory stays near it.
TEST_F(DocumentText, SlidesPastTheTotalAreNotRead) {
  const fs::path path = dir() / "bomb.pptx";
  std::string han;
  // 32 MiB divided by three bytes per character gives 11,184,810 characters, or 33,554,430 bytes.
  // Whole characters only, so that a split one in the output can come from the cut at the total
  // and from nowhere else.
  for (std::size_t i = 0; i < (std::size_t{32} << 20) / 3; ++i) han += "한";
  const std::string slide = "<a:t>" + han + "</a:t>";
  {
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(z, nullptr) << code;
    // Every entry reads the one buffer: the test holds 32 MiB, not 256.
    for (int i = 1; i <= 8; ++i) {
      zip_source_t* src = zip_source_buffer(z, slide.data(), slide.size(), 0);
      ASSERT_NE(src, nullptr);
      ASSERT_GE(zip_file_add(z, fmt::format("ppt/slides/slide{}.xml", i).c_str(), src, 0), 0) << zip_strerror(z);
    }
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
  }
  ASSERT_LT(fs::file_size(path), std::uintmax_t{2} << 20);
  halvane::testing::PeakMemoryGrowth growth;
  ASSERT_TRUE(growth.ok());
  auto text = extract_pptx_text(path.string());
  // Read straight after the extraction, before the checks below build another string of about 32
  // MiB and raise the peak themselves.
  const std::uint64_t grown = growth.mib();
  // Unbounded, the 256 MiB of text took three times as much.
  EXPECT_LT(grown, 256u) << grown << " MiB";
  ASSERT_TRUE(text) << text.error();
  ASSERT_TRUE(text->ends_with(kPartsTextCutNote));
  // The note is removed first, because the limit is checked against the slide text alone. The view
  // points into the result, which stays alive to the end of the test.
  const std::string_view body = std::string_view(*text).substr(0, text->size() - kPartsTextCutNote.size());
  EXPECT_TRUE(core::is_valid_utf8(body));
  // The first slide whole, then the second up to the total, less its tags.
  EXPECT_EQ(body.substr(0, han.size() + 2), han + "\n\n");
  EXPECT_LE(body.size(), kPartsTextLimit);
  // The margin allows for what the limit may count but the text does not show: 11 bytes of tags in
  // each of two slides and up to two bytes of a split character, 24 in all.
  EXPECT_GT(body.size(), kPartsTextLimit - 32);
}

// ---- PPTX and HWPX --------------------------------------------------------------

TEST_F(DocumentText, PresentationAndHangulDocumentsGiveTheirPartsSeparatedByOneEmptyLine) {
  struct Case {
    std::string_view fixture;
    std::string_view mime_type;
    std::string_view content;
  };
  const Case cases[] = {
      // The empty slide between the two adds nothing.
      {"slides.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
       "첫 번째 슬라이드\n\n세 번째 슬라이드"},
      {"sections.hwpx", "application/hwp+zip", "첫째 구역: 장애 보고\n\n둘째 구역: 조치 내역"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_document((kDocuments / c.fixture).string());
    ASSERT_TRUE(parsed) << c.fixture << ": " << parsed.error();
    EXPECT_EQ(parsed->content, c.content) << c.fixture;
    EXPECT_EQ(parsed->mime_type, c.mime_type) << c.fixture;
    EXPECT_EQ(parsed->file_type, "text") << c.fixture;
  }
}

TEST_F(DocumentText, SlidesAreTheQualifyingEntriesInArchiveOrder) {
  const fs::path p = dir() / "deck.pptx";
  // "slide10" comes first to show that the order is the archive's and not numeric. The names that
  // must not count differ in folder, in letter case or in what follows ".xml". Slides 5 and 6 have
  // fitting names but add nothing, one for want of text and one for invalid UTF-8, which in a DOCX
  // is an error instead.
  write_zip(p, {
                   {"ppt/slides/slide10.xml", text_xml("ten")},
                   {"ppt/slides/_rels/slide1.xml.rels", text_xml("rels")},
                   {"ppt/slides/slide2.xml", text_xml("two")},
                   {"ppt/slides/Slide3.xml", text_xml("case")},
                   {"ppt/slides/slide4.XML", text_xml("suffix")},
                   {"ppt/slideLayouts/slideLayout1.xml", text_xml("layout")},
                   {"ppt/slides/slide5.xml", "<p:sld><p:cSld/></p:sld>"},
                   {"ppt/slides/slide6.xml", text_xml("caf\xE9")},
                   {"ppt/slides/slide7.xml", text_xml("seven")},
               });
  auto text = extract_pptx_text(p.string());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "ten\n\ntwo\n\nseven");
}

TEST_F(DocumentText, SlideWhoseReadFailsKeepsWhatWasRead) {
  const fs::path p = dir() / "damaged.pptx";
  // Stored, so that "intact" can be found in the file and altered. The same damage makes a DOCX
  // fail with "CRC error", while a slide keeps the bytes already read, including the altered
  // letter.
  write_zip(p, {{"ppt/slides/slide1.xml", text_xml("intact slide"), false}});
  std::string bytes = read_bytes(p);
  const auto at = bytes.find("intact");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'I';
  write_bytes(p, bytes);
  auto text = extract_pptx_text(p.string());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Intact slide");
}

TEST_F(DocumentText, NoSlideOrSectionText) {
  const fs::path empty_slides = dir() / "empty_slides.pptx";
  write_zip(empty_slides, {{"ppt/slides/slide1.xml", "<p:sld> <p:cSld/>\n</p:sld>"},
                           {"ppt/slides/slide2.xml", "<p:sld/>"}});
  struct Case {
    fs::path path;
    std::string message;
  };
  // The extension alone picks the reader, so renamed files of another format open as valid
  // archives and fail only for lack of matching parts. Files that are no archive, the empty one
  // included, fail earlier with the ZIP message.
  const Case cases[] = {
      {empty_slides, "PPTX: no slide text found"},
      {copy("korean.docx", "word.pptx"), "PPTX: no slide text found"},
      {copy("korean.docx", "word.hwpx"), "HWPX: no section text found"},
      {copy("slides.pptx", "slides.hwpx"), "HWPX: no section text found"},
      {file("text.pptx", "not an archive"), "Failed to read PPTX as ZIP: Not a zip archive"},
      {file("text.hwpx", ""), "Failed to read HWPX as ZIP: Not a zip archive"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_document(c.path.string());
    ASSERT_FALSE(parsed) << c.path;
    EXPECT_EQ(parsed.error(), c.message) << c.path;
  }
}

// ---- images ---------------------------------------------------------------------

TEST_F(DocumentText, ImageIsTheWholeFileInBase64) {
  struct Case {
    std::string_view name;
    std::string_view mime_type;
  };
  const Case cases[] = {
      {"photo.JPG", "image/jpeg"}, {"b.jpeg", "image/jpeg"}, {"c.png", "image/png"},
      {"d.gif", "image/gif"},      {"e.webp", "image/webp"},
  };
  for (const Case& c : cases) {
    // The bytes are not a picture at all, which shows that the type comes from the extension and
    // the content is encoded unexamined.
    auto parsed = parse_document(file(c.name, "foobar").string());
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed->file_type, "image") << c.name;
    EXPECT_EQ(parsed->mime_type, c.mime_type) << c.name;
    EXPECT_EQ(parsed->content, "Zm9vYmFy") << c.name;  // RFC 4648's own example
  }
  // Far past the text limit, and not a multiple of three bytes: all of it, padded.
  std::string big(3 * kTextFileLimit + 1, '\0');
  // Since 31 is odd, the pattern runs through all 256 byte values before it repeats, so values
  // that break text handling occur and a shifted block would not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  auto parsed = parse_document(file("big.png", big).string());
  ASSERT_TRUE(parsed) << parsed.error();
  // Adding 2 before dividing rounds up to whole groups of three bytes. With one byte left over
  // after the full groups, the last group holds a single byte and so ends in two padding
  // characters.
  EXPECT_EQ(parsed->content.size(), 4 * ((big.size() + 2) / 3));
  EXPECT_TRUE(parsed->content.ends_with("=="));
  auto decoded = core::base64_decode(parsed->content);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(std::string(decoded->begin(), decoded->end()) == big);
}

// ---- the command ----------------------------------------------------------------

class ParseFileCommand : public DocumentText {
 protected:
  void SetUp() override {
    // Clears the log state left by an earlier test in the same process before this test's own sink
    // goes in.
    log::reset_for_tests();
    ASSERT_TRUE(log::install_sink(lines));
  }
  void TearDown() override { log::reset_for_tests(); }

  static ipc::CommandTable table() {
    ipc::CommandTable t;
    add_document_commands(t);
    return t;
  }

  std::shared_ptr<testing::LogLines> lines = std::make_shared<testing::LogLines>();
  testing::CommandHarness harness{table()};
};

TEST_F(ParseFileCommand, AnswersTheFourMembersInOrderFromAnotherThread) {
  const fs::path p = copy("korean.docx", "보고서.docx");
  const auto caller = std::this_thread::get_id();
  std::thread::id answered_on;
  std::promise<testing::CallAnswer> promise;
  ipc::Call call;
  call.name = "parse_file";
  call.payload = ipc::Payload::object(nlohmann::json{{"path", p.string()}});
  // The thread id is stored before set_value, and the test reads it only after get has returned.
  // That order makes the plain variable free of a race between the two threads.
  call.reply = ipc::Reply([&](bool ok, std::string text) {
    answered_on = std::this_thread::get_id();
    promise.set_value({ok, std::move(text)});
  });
  auto future = promise.get_future();
  ASSERT_TRUE(harness.dispatcher->dispatch_command(std::move(call)));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const testing::CallAnswer answer = future.get();
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_NE(answered_on, caller);
  // Compares the raw text and not parsed JSON, because parsing would hide the order of the
  // members. The file name is that of the copy, not of the sample it was made from.
  EXPECT_EQ(answer.text,
            R"({"file_type":"text","content":"보고서 제목: 서버 점검 Hel lo A &amp; B",)"
            R"("mime_type":"application/vnd.openxmlformats-officedocument.wordprocessingml.document",)"
            R"("file_name":"보고서.docx"})");
  EXPECT_TRUE(lines->has("[ai:file] parsing: " + p.string()));
}

TEST_F(ParseFileCommand, FailsWithTheMessage) {
  struct Case {
    std::string path;
    std::string message;
    bool logged;
  };
  // The refused path must leave no "parsing" line, so the refusal has to come before the log call.
  // The unsupported format is found out later, after the line was written.
  const Case cases[] = {
      {(dir() / "missing.xyz").string(), "Unsupported file format: .xyz", true},
      {"\\\\server\\share\\a.pdf", std::string(kRefused), false},
  };
  for (const Case& c : cases) {
    const testing::CallAnswer answer = harness.call("parse_file", nlohmann::json{{"path", c.path}});
    EXPECT_FALSE(answer.ok) << c.path;
    EXPECT_EQ(answer.message(), c.message) << c.path;
    EXPECT_EQ(lines->has("[ai:file] parsing: " + c.path), c.logged) << c.path;
  }
}

TEST_F(ParseFileCommand, LogsThePathWithoutItsLineBreaks) {
  const fs::path p = file("two\nlines.txt", "x");
  const testing::CallAnswer answer = harness.call("parse_file", nlohmann::json{{"path", p.string()}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.json()["file_name"], "two\nlines.txt");
  // The log shows a backslash and the letter n where the name has a line break, so one request
  // stays one log line. The reply still carries the real name.
  EXPECT_TRUE(lines->has("[ai:file] parsing: " + (dir() / "two\\nlines.txt").string()));
}

}  // namespace
}  // namespace halvane::ai
