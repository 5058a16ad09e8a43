#pragma once
// Reader: a strict pull reader over one JSON text, for record files and command
// arguments that are read straight into typed values (no document tree is built).
//
// The caller drives it value by value: peek at the next byte, then read a string, an
// integer, a boolean, enter an array or an object and walk its elements or keys, or
// skip a value it does not want. Every failure throws ReadError with one message and
// the byte offset where the reader stopped; `error_text` turns that into the text
// callers show ("<message> at line L column C", line and column counted from 1, the
// column in characters). The first failure ends the read: a Reader that threw is not
// used again.
//
// Strictness, also for skipped values: RFC 8259 syntax only, no comments, no trailing
// commas, no byte-order mark; strings must be valid UTF-8 and escapes must form valid
// code points (a lone surrogate is refused), since everything read must be writable
// again. Arrays and objects nest at most kMaxDepth deep; skipping is iterative, so
// hostile nesting cannot exhaust the stack. Integers are range-checked without
// overflow whatever their number of digits.
//
// Not thread-safe; the text must outlive the reader. Views handed out (keys) stay valid
// until the next call on the reader.

#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

namespace halvane::core::json {

class ReadError : public std::exception {
 public:
  ReadError(std::string message, std::size_t offset)
      : message_(std::move(message)), offset_(offset) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  std::size_t offset() const { return offset_; }

 private:
  std::string message_;
  std::size_t offset_;
};

struct Position {
  std::size_t line;
  std::size_t column;
};

// The message family shared by every record reader; exact texts.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string unknown_variant(std::string_view variant, const std::string_view* names,
                            std::size_t count);

// Expected-texts of scalar places, as the messages quote them.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::numeric_limits<T>::is_signed;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

class Reader {
 public:
  static constexpr int kMaxDepth = 128;
  static constexpr int kEnd = -1;

  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The next byte after whitespace (not consumed), or kEnd at the end of the text.
  [[gnu::always_inline]] int peek() {
    if (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c > ' ') return c;
      // Indented text puts one space after each colon.
      if (c == ' ' && end_ - p_ > 1 && static_cast<unsigned char>(p_[1]) > ' ') {
        ++p_;
        return static_cast<unsigned char>(*p_);
      }
    }
    return peek_after_whitespace();
  }

  // Whole-text rule: only whitespace may follow the root value.
  void finish();

  // Scalars. Each takes the value at the cursor; a value of another JSON type fails
  // with the invalid-type message naming `expected`.
  void read_string(std::string& out, std::string_view expected = kExpectString) {
    if (peek() != '"') fail_invalid_type(expected);
    scan_string(&out);
  }
  bool read_bool(std::string_view expected = kExpectBool);
  template <std::integral T>
  T read_integer() {
    if constexpr (std::numeric_limits<T>::is_signed) {
      return static_cast<T>(read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                        integer_name<T>()));
    } else {
      return static_cast<T>(read_unsigned(std::numeric_limits<T>::max(), integer_name<T>()));
    }
  }
  // Consumes `null` when it stands at the cursor; false (nothing consumed) otherwise.
  bool read_null();

  // Containers. enter_* consumes the opening bracket (which must be at the cursor: check
  // with peek) and counts one level of nesting. next_element / next_key walk the
  // container: false once the closing bracket is consumed. `first` is true for the
  // first call after enter_*.
  void enter_array();
  [[gnu::always_inline]] bool next_element(bool first) {
    int c = peek();
    if (c == ']') {
      close_container();
      return false;
    }
    if (first) {
      if (c == kEnd) fail_in_list(c);
      return true;
    }
    if (c != ',') fail_in_list(c);
    ++p_;
    if (peek() == ']') fail_trailing_comma();
    return true;
  }
  // After the last value a fixed-length array may hold: the array must close here.
  void close_fixed_array();
  void enter_object();
  // Reads the next key (decoded), leaving the ":" for colon().
  bool next_key(bool first, std::string_view& key) {
    if (!to_next_key(first)) return false;
    key = read_key();
    return true;
  }
  // The first half of next_key: false once the "}" is consumed, else the cursor stands
  // at the key's opening quote.
  [[gnu::always_inline]] bool to_next_key(bool first) {
    int c = peek();
    if (c == '}') {
      close_container();
      return false;
    }
    if (!first) {
      if (c != ',') fail_in_object(c);
      ++p_;
      c = peek();
    }
    if (c != '"') fail_before_key(c);
    return true;
  }
  // At a key's opening quote: consumes the key when it is exactly `plain` (a key that
  // needs no escapes), else consumes nothing. Lets a record match its expected next
  // key without decoding.
  [[gnu::always_inline]] bool take_key(std::string_view plain) {
    std::size_t n = plain.size();
    if (static_cast<std::size_t>(end_ - p_) < n + 2 || p_[n + 1] != '"' ||
        !bytes_equal(p_ + 1, plain.data(), n)) {
      return false;
    }
    token_end_ = offset() + n + 1;
    p_ += n + 2;
    return true;
  }
  // Reads a key at the cursor, which must be a string.
  std::string_view read_key();
  [[gnu::always_inline]] void colon() {
    int c = peek();
    if (c != ':') fail_colon(c);
    ++p_;
  }
  // Consumes the "}" of an object that must end here ("expected value" otherwise).
  void close_object_here();

  // Checks and passes over one value of any kind.
  void skip_value();

  // Failures. fail_invalid_type describes the value at the cursor ("null",
  // "boolean `true`", "integer `7`", "floating point `1.5`", "string \"x\"", "sequence",
  // "map") and throws the invalid-type message; a byte that begins no value throws
  // "expected value" instead.
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // At the last byte of the token just read (a key, a string, a number, a bracket).
  [[noreturn]] void fail_at_token(std::string message) const;
  [[noreturn]] void fail_at(std::size_t offset, std::string message) const;

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t token_end() const { return token_end_; }
  Position position_of(std::size_t offset) const;
  // "<message> at line L column C".
  std::string error_text(const ReadError& e) const;

 private:
  // Equality of two short byte runs without a library call (record keys are short).
  [[gnu::always_inline]] static bool bytes_equal(const char* a, const char* b, std::size_t n) {
    auto load8 = [](const char* q) {
      std::uint64_t v;
      std::memcpy(&v, q, 8);
      return v;
    };
    auto load4 = [](const char* q) {
      std::uint32_t v;
      std::memcpy(&v, q, 4);
      return v;
    };
    if (n >= 8) {
      for (; n > 16; a += 8, b += 8, n -= 8) {
        if (load8(a) != load8(b)) return false;
      }
      return ((load8(a) ^ load8(b)) | (load8(a + n - 8) ^ load8(b + n - 8))) == 0;
    }
    if (n >= 4) return ((load4(a) ^ load4(b)) | (load4(a + n - 4) ^ load4(b + n - 4))) == 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  void close_container() {
    token_end_ = offset();
    ++p_;
    --depth_;
  }
  // Failures of the container walks with the byte `c` at the cursor.
  [[noreturn]] void fail_in_list(int c) const;
  [[noreturn]] void fail_in_object(int c) const;
  [[noreturn]] void fail_before_key(int c) const;
  [[noreturn]] void fail_colon(int c) const;
  [[noreturn]] void fail_trailing_comma() const;
  [[noreturn]] void fail_here(std::string message) const;
  int peek_after_whitespace();
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view name);
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view name);
  // Scans a number at the cursor. Returns true for an integer (no fraction, no
  // exponent); `magnitude` saturates instead of overflowing.
  bool scan_number(bool& negative, std::uint64_t& magnitude, bool& saturated);
  // Reads the string at the cursor (decoded into `out` unless it is null).
  void scan_string(std::string* out);
  void scan_string_slow(const char* start, std::string* out);
  template <bool Keep>
  void decode_escape(std::string* out);
  void literal(const char* rest, std::size_t n);
  void push(bool object);
  std::string describe_number(const char* start);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t token_end_ = 0;
  int depth_ = 0;
  // Kind of each open container (true: object), indexed by depth; used by skip_value.
  std::bitset<kMaxDepth + 1> object_at_;
  std::string scratch_;
};

}  // namespace halvane::core::json
