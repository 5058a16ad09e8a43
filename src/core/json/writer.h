#pragma once
// Writers of JSON text into a growing buffer, in two layouts that differ only in
// whitespace:
//
//   CompactWriter  no whitespace at all: {"a":1,"b":[]}
//   PrettyWriter   two-space indent, one member or element per line, ": " after keys,
//                  empty containers as [] and {}, "\n" line ends, no final line feed.
//
// Both have the same interface so one template writes a value in either layout. The
// caller announces a container's size (`begin_object(n)`, `begin_array(n)`) and marks
// the first member or element, which lets the pretty layout place its line breaks
// without a lookahead. Strings get the RFC 8259 escapes: \" \\ \b \t \n \f \r, other
// controls as \u00xx (lower-case hex); nothing else is escaped, so "/" , U+007F and all
// non-ASCII characters pass through as their UTF-8 bytes. Writing cannot fail.
//
// Writers hold a reference to the buffer; they are cheap values, not thread-safe.
//
// A writer given a Spill hands its text on in pieces instead of holding it whole: at
// each array element it lets the spill look at the buffer (see Spill below).
//
// CompactObject is the entry protocol of compact replies: it opens an object, and each
// entry writer adds one member through entry(), which puts the "," unless the object
// is still empty; close() writes the "}".

#include <charconv>
#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace halvane::core::json {

// Appends `s` as a quoted JSON string.
void append_string(std::string& out, std::string_view s);

// Writes a text of any size through a buffer of about `piece` bytes: whenever the
// writer reaches an array element with `piece` bytes or more in its buffer, they go to
// `sink` and the buffer starts again empty (its capacity kept). The pieces come in the
// text's order; what is left at the end goes on finish(). A sink that answers false
// (a write that failed) takes nothing more: the rest is written and dropped, and
// finish() answers false.
class Spill {
 public:
  using Sink = std::function<bool(std::string_view)>;
  Spill(std::size_t piece, Sink sink) : piece_(piece), sink_(std::move(sink)) {}
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  void at_element(std::string& buffer) {
    if (buffer.size() >= piece_) hand_on(buffer);
  }
  // Hands on the rest; true when the sink took every piece.
  bool finish(std::string& buffer) {
    if (!buffer.empty()) hand_on(buffer);
    return taking_;
  }

 private:
  void hand_on(std::string& buffer) {
    if (taking_) taking_ = sink_(buffer);
    buffer.clear();
  }

  std::size_t piece_;
  Sink sink_;
  bool taking_ = true;
};

class CompactWriter {
 public:
  explicit CompactWriter(std::string& out, Spill* spill = nullptr) : out_(out), spill_(spill) {}
  std::string& out() { return out_; }

  void null() { out_.append("null", 4); }
  void boolean(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
  template <std::integral T>
  void integer(T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  void string(std::string_view s) { append_string(out_, s); }

  void begin_object(std::size_t) { out_.push_back('{'); }
  void end_object(std::size_t) { out_.push_back('}'); }
  void begin_array(std::size_t) { out_.push_back('['); }
  void end_array(std::size_t) { out_.push_back(']'); }
  void key(std::string_view k, bool first) {
    if (!first) out_.push_back(',');
    append_string(out_, k);
    out_.push_back(':');
  }
  // A key that needs no escapes (the fixed keys of a record).
  void plain_key(std::string_view k, bool first) {
    if (!first) out_.push_back(',');
    out_.push_back('"');
    out_.append(k);
    out_.append("\":", 2);
  }
  void element(bool first) {
    if (spill_) spill_->at_element(out_);
    if (!first) out_.push_back(',');
  }

 private:
  std::string& out_;
  Spill* spill_;
};

class PrettyWriter {
 public:
  // `level` is the nesting level of the value about to be written (0 for a root).
  explicit PrettyWriter(std::string& out, int level = 0, Spill* spill = nullptr)
      : out_(out), level_(level), spill_(spill) {}
  std::string& out() { return out_; }

  void null() { out_.append("null", 4); }
  void boolean(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
  template <std::integral T>
  void integer(T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  void string(std::string_view s) { append_string(out_, s); }

  void begin_object(std::size_t n) {
    out_.push_back('{');
    if (n) ++level_;
  }
  void end_object(std::size_t n) {
    if (n) {
      --level_;
      line();
    }
    out_.push_back('}');
  }
  void begin_array(std::size_t n) {
    out_.push_back('[');
    if (n) ++level_;
  }
  void end_array(std::size_t n) {
    if (n) {
      --level_;
      line();
    }
    out_.push_back(']');
  }
  void key(std::string_view k, bool first) {
    if (!first) out_.push_back(',');
    line();
    append_string(out_, k);
    out_.append(": ", 2);
  }
  void plain_key(std::string_view k, bool first) {
    if (!first) out_.push_back(',');
    line();
    out_.push_back('"');
    out_.append(k);
    out_.append("\": ", 3);
  }
  void element(bool first) {
    if (spill_) spill_->at_element(out_);
    if (!first) out_.push_back(',');
    line();
  }

 private:
  void line() {
    out_.push_back('\n');
    if (level_ > 0) out_.append(static_cast<std::size_t>(level_) * 2, ' ');
  }

  std::string& out_;
  int level_;
  Spill* spill_;
};

class CompactObject {
 public:
  // Writes "{"; the object starts empty.
  explicit CompactObject(std::string& out) : w_(out) { out.push_back('{'); }
  CompactObject(const CompactObject&) = delete;
  CompactObject& operator=(const CompactObject&) = delete;

  // Starts one member: "," unless it is the first, the key and ":". The caller then
  // writes exactly one value through the returned writer.
  CompactWriter& entry(std::string_view key) {
    w_.key(key, first_);
    first_ = false;
    return w_;
  }
  bool empty() const { return first_; }
  void close() { w_.out().push_back('}'); }

 private:
  CompactWriter w_;
  bool first_ = true;
};

}  // namespace halvane::core::json
