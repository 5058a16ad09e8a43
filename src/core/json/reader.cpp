/*
 * Reads JSON values one at a time straight from a byte range, checking the syntax as it goes and
 * building no tree. The cursor p_ moves forward over the text; a token that is read leaves
 * token_end_ on its last byte, so an error about a well-formed but unwanted value can point there
 * after the cursor has moved on. Failures are thrown as ReadError with a plain byte offset, and
 * line and column are worked out only when error_text is asked for them. depth_ and object_at_
 * record the open containers, which lets skip_value pass over nested values without recursing.
 */
#include "core/json/reader.h"

#include "core/json/scan.h"
#include "core/text.h"

#include <charconv>
#include <cstring>

namespace halvane::core::json {

namespace {

constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kTrailingComma = "trailing comma";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Texts taken from the input are quoted into messages with JSON escapes, so a message
// stays one line whatever the input holds.
std::string quoted_for_message(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned here: as signed chars, UTF-8 bytes of 0x80 and more would be
  // negative, pass the `< 0x20` test and index kHex out of range.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// A float as the messages show it: every digit written out (no exponent), with ".0"
// when the value is whole, so 1.0 reads "1.0" and 1e3 reads "1000.0".
std::string float_text(double v) {
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, such as
  // -2.2250738585072014e-308, so the buffer suffices and r.ec needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  // The mantissa's digits without the point; together with the exponent they are enough to place
  // the point again. 150.0 arrives as 1.5e+02 and gives digits "15" and exp 2.
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  bool neg = !es.empty() && es.front() == '-';
  // from_chars takes no leading plus sign, and to_chars writes one for exponents of zero and more,
  // so the sign is removed by hand.
  if (!es.empty() && (es.front() == '-' || es.front() == '+')) es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (neg) exp = -exp;
  // Zero arrives as "0e+00". The minus sign is already in `out`, so negative zero reads "-0.0".
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  if (exp >= 0) {
    // The first int_len digits stand before the point. 1.25e+01 has digits "125" and int_len 2,
    // giving "12.5"; 1e+03 has digits "1" and int_len 4, so three zeros are added for "1000.0".
    std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    // 2.5e-03 has exp -3, so two zeros go between the point and the digits: "0.0025".
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// Decimal magnitude class of a JSON number literal that does not fit a double: true
// when it is too large (as opposed to too small, which reads as zero).
bool literal_overflows(std::string_view lit) {
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  // Counts integer digits from the first non-zero one on, so the lone 0 of "0.5" adds nothing.
  long long int_digits = 0;
  bool leading = true;
  while (i < lit.size() && is_digit(lit[i])) {
    if (lit[i] != '0') leading = false;
    if (!leading) ++int_digits;
    ++i;
  }
  long long frac_zeros = 0;
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    // Zeros after the point matter only when the integer part is zero; they tell how far right the
    // first significant digit lies.
    while (i < lit.size() && lit[i] == '0' && int_digits == 0) {
      ++frac_zeros;
      ++i;
    }
    while (i < lit.size() && is_digit(lit[i])) ++i;
  }
  long long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    while (i < lit.size() && is_digit(lit[i])) {
      // Digits past this bound are consumed but no longer added, so an exponent of any length
      // cannot overflow the variable.
      if (exp < 100000000) exp = exp * 10 + (lit[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // Position of the first significant digit relative to the decimal point. "1e400" gives 1 + 400 =
  // 401, too large; "0.001e-400" gives -2 - 400 = -402, too small. The sign alone decides only
  // because the caller has already found the literal outside the range of a double: a plain "5"
  // would also give 1.
  long long magnitude = (int_digits > 0 ? int_digits : -frac_zeros) + exp;
  return magnitude > 0;
}

}  // namespace

// This and the message builders that follow only assemble text; throwing it with a position is
// left to the fail methods.
std::string missing_field(std::string_view key) {
  std::string s = "missing field `";
  s += key;
  s += '`';
  return s;
}

std::string duplicate_field(std::string_view key) {
  std::string s = "duplicate field `";
  s += key;
  s += '`';
  return s;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  std::string s = "invalid length ";
  s += std::to_string(length);
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string s = "invalid type: ";
  s += unexpected;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string s = "invalid value: ";
  s += unexpected;
  s += ", expected ";
  s += expected;
  return s;
}

std::string unknown_variant(std::string_view variant, const std::string_view* names,
                            std::size_t count) {
  std::string s = "unknown variant `";
  s += quoted_for_message(variant);
  s += "`, expected ";
  // None, one and two names have wordings of their own, such as "expected `a` or `b`"; three or
  // more become a list after "one of".
  if (count == 0) {
    s = "unknown variant `" + quoted_for_message(variant) + "`, there are no variants";
    return s;
  }
  if (count == 1) {
    s += '`';
    s += names[0];
    s += '`';
    return s;
  }
  if (count == 2) {
    s += '`';
    s += names[0];
    s += "` or `";
    s += names[1];
    s += '`';
    return s;
  }
  s += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) s += ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

// Blames the byte under the cursor, so code that wants another byte blamed moves p_ first, as
// scan_string_slow does.
void Reader::fail_here(std::string message) const { throw ReadError(std::move(message), offset()); }

// Blames the last byte of the token just read; meant for values that are well formed but have the
// wrong type or range.
void Reader::fail_at_token(std::string message) const {
  throw ReadError(std::move(message), token_end_);
}

void Reader::fail_at(std::size_t offset, std::string message) const {
  throw ReadError(std::move(message), offset);
}

// Line and column both start at 1. The text is walked from its beginning, a cost paid only when a
// position is wanted.
Position Reader::position_of(std::size_t offset) const {
  std::size_t size = static_cast<std::size_t>(end_ - begin_);
  if (offset > size) offset = size;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(begin_[i]) & 0xC0) != 0x80) ++column;
  }
  return {line, column};
}

std::string Reader::error_text(const ReadError& e) const {
  Position pos = position_of(e.offset());
  std::string s = e.message();
  s += " at line ";
  s += std::to_string(pos.line);
  s += " column ";
  s += std::to_string(pos.column);
  return s;
}

// For use after the outermost value: anything but the end of the input is refused.
void Reader::finish() {
  if (peek() != kEnd) fail_here("trailing characters");
}

// Opens a container with the cursor on its bracket. The depth is raised before the kind is stored,
// so the highest index written to object_at_ is kMaxDepth. At the limit it throws before changing
// anything.
void Reader::push(bool object) {
  if (depth_ >= kMaxDepth) fail_here("recursion limit exceeded");
  ++depth_;
  object_at_[static_cast<std::size_t>(depth_)] = object;
  token_end_ = offset();
  ++p_;
}

// The caller has already matched the first letter, so `rest` holds the other n. The byte after the
// word is not looked at: in "truex" the x is left for whichever check comes next.
void Reader::literal(const char* rest, std::size_t n) {
  // Strictly more than n, because p_ still stands on the first letter: "true" needs four bytes for
  // an n of 3.
  if (static_cast<std::size_t>(end_ - p_) > n && bytes_equal(p_ + 1, rest, n)) {
    p_ += n + 1;
    token_end_ = offset() - 1;
    return;
  }
  // The quick comparison failed, so go letter by letter to place the error on the first wrong
  // byte, or at the end of a text that was cut short.
  ++p_;
  for (std::size_t i = 0; i < n; ++i) {
    if (p_ == end_) fail_here(std::string(kEofValue));
    if (*p_ != rest[i]) fail_here("expected ident");
    ++p_;
  }
  token_end_ = offset() - 1;
}

// Expects the cursor on the opening quote. A null `out` checks the string without keeping it. When
// the closing quote is the first special byte, the content is copied in one piece; otherwise
// scan_string_slow begins again from `start`, which loses nothing as nothing was written yet.
void Reader::scan_string(std::string* out) {
  ++p_;  // the opening quote
  const char* start = p_;
  const char* s = find_string_special(p_, end_);
  if (s < end_ && *s == '"') {
    if (out) out->assign(start, static_cast<std::size_t>(s - start));
    p_ = s + 1;
    token_end_ = static_cast<std::size_t>(s - begin_);
    return;
  }
  scan_string_slow(start, out);
}

void Reader::scan_string_slow(const char* start, std::string* out) {
  if (out) out->clear();
  p_ = start;
  // Start of the bytes accepted but not yet copied. They are appended in one go before an escape
  // or at the closing quote, and the run starts anew after each escape.
  const char* run = p_;
  for (;;) {
    const char* s = find_string_special(p_, end_);
    if (s == end_) {
      p_ = end_;
      fail_here(std::string(kEofString));
    }
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"') {
      if (out) out->append(run, static_cast<std::size_t>(s - run));
      p_ = s + 1;
      token_end_ = static_cast<std::size_t>(s - begin_);
      return;
    }
    if (c == '\\') {
      if (out) out->append(run, static_cast<std::size_t>(s - run));
      p_ = s + 1;
      decode_escape<true>(out);
      run = p_;
      continue;
    }
    if (c < 0x20) {
      p_ = s;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A byte of 0x80 or more: one UTF-8 sequence must start here.
    std::size_t need;
    // Bounds for the second byte only, narrowed for some lead bytes. E0 80 80 is refused as an
    // overlong form, and F4 90 80 80 because it lies past U+10FFFF. The lead bytes C0 and C1, F5
    // and above, and stray continuation bytes end in the last branch.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // UTF-16 surrogates are no characters
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      p_ = s;
      fail_here("invalid unicode code point");
    }
    for (std::size_t k = 1; k <= need; ++k) {
      // Checked per byte, so a sequence cut off by the end of the input reports the end, while a
      // wrong byte before that reports a bad code point.
      if (s + k >= end_) {
        p_ = end_;
        fail_here(std::string(kEofString));
      }
      unsigned x = static_cast<unsigned char>(s[k]);
      if (x < (k == 1 ? lo : 0x80u) || x > (k == 1 ? hi : 0xBFu)) {
        p_ = s;
        fail_here("invalid unicode code point");
      }
    }
    // `run` stays where it is, so the sequence is copied unchanged with the text around it.
    p_ = s + need + 1;
  }
}

// Entered with the cursor just past the backslash and left just past the last byte of the escape.
// With a null `out` the escape is checked in full but nothing is written.
template <bool Keep>
void Reader::decode_escape(std::string* out) {
  if (p_ == end_) fail_here(std::string(kEofString));
  char c = *p_++;
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      auto hex4 = [this]() -> std::uint32_t {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
          if (p_ == end_) fail_here(std::string(kEofString));
          int h = hex_value(*p_);
          if (h < 0) fail_here("invalid escape");
          v = (v << 4) | static_cast<std::uint32_t>(h);
          ++p_;
        }
        return v;
      };
      std::uint32_t cp = hex4();
      // A low surrogate is valid only as the second half of a pair, and the branch below consumes
      // that half itself. One met here therefore stands alone, and the error points at its last
      // hex digit.
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        fail_at(offset() - 1, "lone leading surrogate in hex escape");
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (p_ == end_) fail_here(std::string(kEofString));
        if (*p_ != '\\') fail_here("unexpected end of hex escape");
        ++p_;
        if (p_ == end_) fail_here(std::string(kEofString));
        if (*p_ != 'u') fail_here("unexpected end of hex escape");
        ++p_;
        std::uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) {
          fail_at(offset() - 1, "lone leading surrogate in hex escape");
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (Keep && out) core::append_utf8(*out, static_cast<char32_t>(cp));
      return;
    }
    default:
      // Step back so that the error points at the unknown letter, not the byte after it.
      --p_;
      fail_here("invalid escape");
  }
  if (Keep && out) out->push_back(plain);
}

bool Reader::read_bool(std::string_view expected) {
  int c = peek();
  if (c == 't') {
    literal("rue", 3);
    return true;
  }
  if (c == 'f') {
    literal("alse", 4);
    return false;
  }
  // Throws on every path, which is why no return follows.
  fail_invalid_type(expected);
}

// On false the value is still unread, so the caller can go on to read it as another type.
bool Reader::read_null() {
  if (peek() != 'n') return false;
  literal("ull", 3);
  return true;
}

// Expects the cursor on a minus sign or a digit. Consumes the whole number and answers whether it
// was written without fraction and exponent; `magnitude` is the value without its sign, usable
// only when that is true and `saturated` is false.
bool Reader::scan_number(bool& negative, std::uint64_t& magnitude, bool& saturated) {
  negative = false;
  saturated = false;
  magnitude = 0;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) fail_here(std::string(kEofValue));
  if (*p_ == '0') {
    ++p_;
    // "0" and "0.5" pass, "012" does not.
    if (p_ < end_ && is_digit(*p_)) fail_here(std::string(kInvalidNumber));
  } else if (is_digit(*p_)) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (p_ < end_ && is_digit(*p_)) {
      unsigned d = static_cast<unsigned>(*p_ - '0');
      // Tests for overflow before multiplying. The maximum is 18446744073709551615, so after
      // 1844674407370955161 a digit 5 still fits and a 6 does not. Once saturated, the remaining
      // digits are still consumed, so messages can quote the whole literal.
      if (!saturated && magnitude <= (kMax - d) / 10) {
        magnitude = magnitude * 10 + d;
      } else {
        saturated = true;
      }
      ++p_;
    }
  } else {
    fail_here(std::string(kInvalidNumber));
  }
  bool integer = true;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) fail_here(std::string(kEofValue));
    if (!is_digit(*p_)) fail_here(std::string(kInvalidNumber));
    while (p_ < end_ && is_digit(*p_)) ++p_;
    // The spelling decides, not the value: 1.0 and 1e3 are no integers, and the integer reads
    // refuse them.
    integer = false;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) fail_here(std::string(kEofValue));
    if (!is_digit(*p_)) fail_here(std::string(kInvalidNumber));
    while (p_ < end_ && is_digit(*p_)) ++p_;
    integer = false;
  }
  token_end_ = offset() - 1;
  return integer;
}

// Called with the cursor just past a number that has a fraction or an exponent.
std::string Reader::describe_number(const char* start) {
  std::string_view lit(start, static_cast<std::size_t>(p_ - start));
  double v = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // from_chars leaves v unchanged when out of range. A literal too large, such as 1e400, is an
  // error of its own and replaces the type error the caller was building; one too small reads as
  // zero and keeps its sign, so -1e-400 shows as "-0.0".
  if (r.ec == std::errc::result_out_of_range) {
    if (literal_overflows(lit)) fail_at_token("number out of range");
    v = lit.front() == '-' ? -0.0 : 0.0;
  }
  return "floating point `" + float_text(v) + "`";
}

// The range must include zero: numbers without a minus sign are compared with `max` alone, and
// those with one with `min` alone.
std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view name) {
  int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) fail_invalid_type(name);
  const char* start = p_;
  bool negative, saturated;
  std::uint64_t magnitude;
  if (!scan_number(negative, magnitude, saturated)) {
    fail_at_token(invalid_type(describe_number(start), name));
  }
  if (!saturated) {
    if (!negative && magnitude <= static_cast<std::uint64_t>(max)) {
      return static_cast<std::int64_t>(magnitude);
    }
    // The size of `min` as an unsigned number, reached without negating `min` itself, which would
    // overflow for the lowest 64-bit value. For -128: -(-127) is 127, plus 1 is 128.
    std::uint64_t limit = static_cast<std::uint64_t>(-(min + 1)) + 1;
    if (negative && magnitude <= limit) {
      // At the limit `min` is returned directly, since 2^63 has no positive signed form to negate.
      return magnitude == limit ? min : -static_cast<std::int64_t>(magnitude);
    }
  }
  std::string lit = "integer `";
  lit.append(start, static_cast<std::size_t>(p_ - start));
  lit += '`';
  fail_at_token(invalid_value(lit, name));
}

std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view name) {
  int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) fail_invalid_type(name);
  const char* start = p_;
  bool negative, saturated;
  std::uint64_t magnitude;
  if (!scan_number(negative, magnitude, saturated)) {
    fail_at_token(invalid_type(describe_number(start), name));
  }
  // "-0" is accepted as 0; any other negative number goes on to the range error, quoted as
  // written.
  if (!saturated && (magnitude == 0 || !negative) && magnitude <= max) return magnitude;
  std::string lit = "integer `";
  lit.append(start, static_cast<std::size_t>(p_ - start));
  lit += '`';
  fail_at_token(invalid_value(lit, name));
}

// Reads the offending token so that the message can describe it and token_end_ lies on its last
// byte; of an array or object only the opening bracket is looked at. A malformed token throws its
// own syntax error first. A string overwrites scratch_, so `expected` must not be a view into it.
void Reader::fail_invalid_type(std::string_view expected) {
  int c = peek();
  std::string desc;
  switch (c) {
    case kEnd:
      fail_here(std::string(kEofValue));
    case 'n':
      literal("ull", 3);
      desc = "null";
      break;
    case 't':
      literal("rue", 3);
      desc = "boolean `true`";
      break;
    case 'f':
      literal("alse", 4);
      desc = "boolean `false`";
      break;
    case '"':
      scan_string(&scratch_);
      desc = "string \"" + quoted_for_message(scratch_) + "\"";
      break;
    case '[':
      token_end_ = offset();
      desc = "sequence";
      break;
    case '{':
      token_end_ = offset();
      desc = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        const char* start = p_;
        bool negative, saturated;
        std::uint64_t magnitude;
        if (scan_number(negative, magnitude, saturated)) {
          desc = "integer `" + std::string(start, static_cast<std::size_t>(p_ - start)) + "`";
        } else {
          desc = describe_number(start);
        }
        break;
      }
      fail_here(std::string(kExpectedValue));
  }
  fail_at_token(invalid_type(desc, expected));
}

void Reader::enter_array() { push(false); }

void Reader::enter_object() { push(true); }

void Reader::fail_in_list(int c) const {
  if (c == kEnd) fail_here(std::string(kEofList));
  fail_here("expected `,` or `]`");
}

void Reader::fail_in_object(int c) const {
  if (c == kEnd) fail_here(std::string(kEofObject));
  fail_here("expected `,` or `}`");
}

// A closing brace here is reported as a trailing comma, so an empty object has to be recognised
// before this is called.
void Reader::fail_before_key(int c) const {
  if (c == '}') fail_trailing_comma();
  if (c == kEnd) fail_here(std::string(kEofObject));
  fail_here("key must be a string");
}

void Reader::fail_colon(int c) const {
  if (c == kEnd) fail_here(std::string(kEofObject));
  fail_here("expected `:`");
}

void Reader::fail_trailing_comma() const { fail_here(std::string(kTrailingComma)); }

// For an array of known length, after its last expected element. Looking past a comma tells
// `[1,2,]`, a trailing comma, from `[1,2,3]`, an element too many.
void Reader::close_fixed_array() {
  int c = peek();
  if (c == ']') {
    token_end_ = offset();
    ++p_;
    --depth_;
    return;
  }
  if (c == ',') {
    ++p_;
    c = peek();
    if (c == ']') fail_here(std::string(kTrailingComma));
    if (c == kEnd) fail_here(std::string(kEofList));
    fail_here("trailing characters");
  }
  if (c == kEnd) fail_here(std::string(kEofList));
  fail_here("expected `,` or `]`");
}

// Expects the cursor on the opening quote. A plain key is returned as a view into the input,
// without a copy. One with an escape or a non-ASCII byte is decoded into scratch_, and that view
// holds only until scratch_ is written again, by the next such key for instance.
std::string_view Reader::read_key() {
  const char* start = p_ + 1;
  const char* s = find_string_special(start, end_);
  if (s < end_ && *s == '"') {
    p_ = s + 1;
    token_end_ = static_cast<std::size_t>(s - begin_);
    return std::string_view(start, static_cast<std::size_t>(s - start));
  }
  ++p_;
  scan_string_slow(start, &scratch_);
  return scratch_;
}

int Reader::peek_after_whitespace() {
  p_ = skip_whitespace(p_, end_);
  // The cast keeps bytes of 0x80 and more at 128 to 255 instead of negative numbers.
  return p_ < end_ ? static_cast<unsigned char>(*p_) : kEnd;
}

// Accepts nothing but the closing brace; even a comma is refused, so it fits only where no further
// member may follow.
void Reader::close_object_here() {
  int c = peek();
  if (c == '}') {
    token_end_ = offset();
    ++p_;
    --depth_;
    return;
  }
  if (c == kEnd) fail_here(std::string(kEofObject));
  fail_here(std::string(kExpectedValue));
}

// Checks and passes over one value of any kind. The outer loop reads the start of a value, the
// inner one handles what follows a finished value. In `{"a":[1,2]}` the 1 ends, the comma leads
// back out for the 2, then `]` and `}` close in turn until the depth is back at `base`.
void Reader::skip_value() {
  const int base = depth_;
  for (;;) {
    int c = peek();
    switch (c) {
      case '[':
        push(false);
        // An empty container is a finished value, so `break` goes on to the closing loop.
        // Otherwise `continue` returns to the outer loop for the first element.
        if (peek() == ']') {
          ++p_;
          --depth_;
          break;
        }
        continue;
      case '{':
        push(true);
        c = peek();
        if (c == '}') {
          ++p_;
          --depth_;
          break;
        }
        if (c != '"') {
          if (c == kEnd) fail_here(std::string(kEofObject));
          fail_here("key must be a string");
        }
        scan_string(nullptr);
        colon();
        continue;
      case '"':
        scan_string(nullptr);
        break;
      case 't':
        literal("rue", 3);
        break;
      case 'f':
        literal("alse", 4);
        break;
      case 'n':
        literal("ull", 3);
        break;
      case kEnd:
        fail_here(std::string(kEofValue));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          bool negative, saturated;
          std::uint64_t magnitude;
          // Only the syntax counts here, so a skipped number may be too large for any type.
          scan_number(negative, magnitude, saturated);
          break;
        }
        fail_here(std::string(kExpectedValue));
    }
    // A value has ended: close every container that ends with it.
    for (;;) {
      // Tested before peeking, so what follows the skipped value is left to the caller, and
      // containers the caller opened are never closed here.
      if (depth_ == base) return;
      c = peek();
      if (object_at_[static_cast<std::size_t>(depth_)]) {
        if (c == ',') {
          ++p_;
          c = peek();
          if (c == '"') {
            scan_string(nullptr);
            colon();
            // Leaves the closing loop to read the member's value; the `continue` after a closing
            // bracket stays in it, because the container just closed is itself a finished value of
            // its parent.
            break;
          }
          if (c == '}') fail_here(std::string(kTrailingComma));
          if (c == kEnd) fail_here(std::string(kEofObject));
          fail_here("key must be a string");
        }
        if (c == '}') {
          ++p_;
          --depth_;
          continue;
        }
        if (c == kEnd) fail_here(std::string(kEofObject));
        fail_here("expected `,` or `}`");
      } else {
        if (c == ',') {
          ++p_;
          // Only the bracket needs a check here; any other byte that cannot start a value is
          // refused by the outer loop.
          if (peek() == ']') fail_here(std::string(kTrailingComma));
          break;
        }
        if (c == ']') {
          ++p_;
          --depth_;
          continue;
        }
        if (c == kEnd) fail_here(std::string(kEofList));
        fail_here("expected `,` or `]`");
      }
    }
  }
}

}  // namespace halvane::core::json
