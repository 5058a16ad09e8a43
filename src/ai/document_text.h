#pragma once
// The text of a local file that the operator attaches to a chat: a text file, a PDF, a
// Word (DOCX), PowerPoint (PPTX) or Hangul (HWPX) document, or the bytes of an image in
// Base64. `parse_document` chooses the reader by the file's extension.
//
// Every reader opens the path itself and reads regular files only: a FIFO, socket or
// device met at open fails like an unreadable file and is never read from (a FIFO
// without a writer would hold the thread for ever, /dev/zero never ends). Every text
// handed back is valid UTF-8.
//
// Everything here blocks on the file system: call it from the blocking pool. Stateless
// and thread-safe (PDF readers may run side by side, see extract_pdf_text).

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvane::ai {

// A text file contributes at most this many bytes, followed by the truncation note.
inline constexpr std::size_t kTextFileLimit = 102'400;
// The most that one zip entry of an office document may inflate to, by its declared
// size and by the bytes actually inflated: a few kilobytes of deflate data can claim
// gigabytes (a zip bomb).
inline constexpr std::uint64_t kZipEntryLimit = std::uint64_t{64} << 20;
// The cause of a DOCX document.xml over kZipEntryLimit.
inline constexpr std::string_view kEntryTooLargeText = "entry exceeds 64 MiB";
// The most that the slide or section entries of one PPTX or HWPX may inflate to in all,
// the bound of a DOCX's one document.xml; reading stops there, and the text so far ends
// with kPartsTextCutNote.
inline constexpr std::uint64_t kPartsTextLimit = kZipEntryLimit;
inline constexpr std::string_view kPartsTextCutNote = "\n... (truncated at 64 MiB)";

// What the `parse_file` command answers with, its members in the answer's order.
struct ParsedFile {
  std::string file_type;  // "text" or "image"
  std::string content;    // the text, or the image's bytes in standard Base64 with padding
  std::string mime_type;
  std::string file_name;
};

// The whole of `parse_file`: refuses network and device paths (core::reject_network_path,
// then a FIFO or device standing at the path, with the same message, before the file is
// opened), logs "[ai:file] parsing: {path}" (control characters escaped), then reads the file with the reader that
// its extension names. Unknown or no extension: the file is read as text, and when that
// fails the answer is "Unsupported file format: .{extension}".
core::Result<ParsedFile> parse_document(std::string_view path);

// The last component of `path` by Windows rules (backslash and slash both separate,
// "." components and a leading drive "X:" are not names); the whole path when there is
// no such component (it ends in "..", it is a root or a bare drive).
std::string file_name_of(std::string_view path);
// The text after the last "." of `file_name`, lower-cased; empty when there is none
// (".env" and ".." have none).
std::string extension_of(std::string_view file_name);

// At most the first kTextFileLimit bytes, decoded as UTF-8 with U+FFFD for every
// invalid or cut-off sequence; a longer file gets "\n... (truncated at 100 KB)" after
// them. No more than kTextFileLimit + 1 bytes are read, whatever the file's size.
// Failure: "Failed to read file: {cause}".
core::Result<std::string> read_text_file(std::string_view path);

// The text of every page, as poppler lays it out, pages one after the other.
// Failures: "Failed to read PDF: {cause}", "PDF text extraction failed: {cause}" (what
// poppler reported while loading, or a fixed cause when it said nothing; a document
// locked with an open password fails too).
core::Result<std::string> extract_pdf_text(std::string_view path);

// strip_xml_tags of "word/document.xml". Failures: "Failed to open DOCX: {cause}",
// "Failed to read DOCX as ZIP: {cause}", "DOCX: word/document.xml not found",
// "Failed to read document.xml: {cause}" (the cause kEntryTooLargeText for an entry
// over kZipEntryLimit, and for one that is not valid UTF-8 "stream did not contain
// valid UTF-8").
core::Result<std::string> extract_docx_text(std::string_view path);

// The stripped text of each entry named "ppt/slides/slide*.xml" (HWPX:
// "Contents/section*.xml"), in the archive's order, the empty ones left out, joined
// with "\n\n". An entry that cannot be opened or is over kZipEntryLimit is skipped; one
// whose reading fails gives what was read before, when that is valid UTF-8. Reading
// stops once the entries inflated to kPartsTextLimit bytes in all: the entry that
// passed it gives its first bytes up to there, and the text ends with kPartsTextCutNote.
// Failures: "Failed to open PPTX: {cause}", "Failed to read PPTX as ZIP: {cause}",
// "PPTX: no slide text found" (HWPX likewise, "HWPX: no section text found").
core::Result<std::string> extract_pptx_text(std::string_view path);
core::Result<std::string> extract_hwpx_text(std::string_view path);

// The whole file in standard Base64 with padding. Failure: "Failed to read image: {cause}".
core::Result<std::string> read_image_file(std::string_view path);

// The character content of an XML text as one line: every tag (and comment,
// declaration, processing instruction, CDATA section: whatever runs from "<" to the
// next ">") and every run of white space becomes one space, entities stay as written,
// and the result is trimmed. Bytes that are not valid UTF-8 are kept as they are.
std::string strip_xml_tags(std::string_view xml);

}  // namespace halvane::ai
