#pragma once
// Typed records read from and written to JSON by one declaration.
//
// A record type R is declared once, by specialising Record<R> with its name and its
// fields in declaration order:
//
//   template <> struct Record<Route> {
//     static constexpr std::string_view name = "Route";
//     static constexpr auto fields = std::tuple{
//         required("destination", &Route::destination),
//         required("gateway", &Route::gateway),
//         defaulted("gateway_type", &Route::gateway_type)};
//   };
//
// and from that declaration follow:
//  - both writers (write_record with a CompactWriter or a PrettyWriter): every field,
//    always, in declaration order; an empty optional as null;
//  - the reader (read_record), which takes the record as a JSON object (keys in any
//    order, unknown keys checked and skipped, a repeated key refused as soon as it is
//    read with "duplicate field `k`", the first absent required key reported with
//    "missing field `k`") or as a JSON array of its values in declaration order (a
//    short array takes the defaults of the fields it leaves off, unless one of them is
//    required: "invalid length P, expected struct R with N elements", P being the
//    place of that field; a longer array fails with "trailing characters").
//
// The default of a field is the value of a default-constructed R (its default member
// initialisers), so "when absent" lives in the struct itself. A default applies only
// to an absent key or a missing trailing value: null for a non-optional field is an
// invalid type, never the default.
//
// Field values go through Codec<T>: strings, booleans, integers (range-checked with
// their Rust-style names i32, u16, ...), std::optional<T> (null for no value),
// std::vector<T> (a JSON array) and nested records are provided; other types add a
// Codec specialisation with read(Reader&, T&) and write(W&, const T&).
//
// read_record throws ReadError (see reader.h); read_text and the writers below are the
// entry points that callers outside the JSON code use.

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/result.h"

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvane::core::json {

enum class Need : std::uint8_t {
  Defaulted,      // absent key or missing trailing value: the default member value
  Required,       // must be given in both forms
  ArrayRequired,  // defaulted in the object form, but the array form must hold it
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Need need;
};

template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return {key, member, Need::Required};
}
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*member) {
  return {key, member, Need::Defaulted};
}
template <class R, class T>
constexpr Field<R, T> array_required(std::string_view key, T R::*member) {
  return {key, member, Need::ArrayRequired};
}

template <class R>
struct Record;

template <class T>
concept IsRecord = requires { Record<T>::fields; Record<T>::name; };

template <class T>
struct Codec;

// "struct R" and "struct R with N elements", as the messages quote them.
template <IsRecord R>
std::string expected_text() {
  // Appended: `"struct " + std::string(...)` draws a false -Wrestrict from GCC 12 at -O3.
  std::string text = "struct ";
  return text.append(Record<R>::name);
}
template <IsRecord R>
std::string length_text() {
  return expected_text<R>() + " with " +
         std::to_string(std::tuple_size_v<std::remove_cv_t<decltype(Record<R>::fields)>>) +
         " elements";
}

namespace detail {

template <class R>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cv_t<decltype(Record<R>::fields)>>;

template <class R, std::size_t I>
void read_field(Reader& r, R& rec) {
  constexpr auto f = std::get<I>(Record<R>::fields);
  using T = std::remove_cvref_t<decltype(rec.*(f.member))>;
  Codec<T>::read(r, rec.*(f.member));
}

constexpr bool plain_key(std::string_view k) {
  for (char c : k) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

template <class R>
struct Table {
  static constexpr std::size_t N = field_count<R>;
  std::array<std::string_view, N> keys;
  std::array<void (*)(Reader&, R&), N> readers;
  std::uint64_t required_in_object = 0;
  std::uint64_t required_in_array = 0;

  // Keys usually come in declaration order, so the field after the last one read is
  // tried first.
  std::size_t find(std::string_view key, std::size_t hint) const {
    if (hint < N && keys[hint] == key) return hint;
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == key) return i;
    }
    return N;
  }
};

template <class R, std::size_t... I>
constexpr Table<R> make_table(std::index_sequence<I...>) {
  Table<R> t{{std::get<I>(Record<R>::fields).key...}, {&read_field<R, I>...}};
  std::size_t i = 0;
  for (Need n : {std::get<I>(Record<R>::fields).need...}) {
    if (n == Need::Required) t.required_in_object |= std::uint64_t{1} << i;
    if (n != Need::Defaulted) t.required_in_array |= std::uint64_t{1} << i;
    ++i;
  }
  return t;
}

template <class R>
inline constexpr Table<R> table = [] {
  static_assert(field_count<R> > 0 && field_count<R> <= 64, "a record has 1 to 64 fields");
  return make_table<R>(std::make_index_sequence<field_count<R>>{});
}();

template <class W, class R, std::size_t I>
void write_field(W& w, const R& rec) {
  constexpr auto f = std::get<I>(Record<R>::fields);
  static_assert(plain_key(f.key), "record keys need no escapes");
  using T = std::remove_cvref_t<decltype(rec.*(f.member))>;
  w.plain_key(f.key, I == 0);
  Codec<T>::write(w, rec.*(f.member));
}

}  // namespace detail

// Reads one R from the value at the reader's cursor into `out`, which must hold a
// default-constructed R. Throws ReadError.
template <IsRecord R>
void read_record(Reader& r, R& out) {
  constexpr const auto& t = detail::table<R>;
  constexpr std::size_t N = detail::field_count<R>;
  int c = r.peek();
  if (c == '{') {
    r.enter_object();
    std::uint64_t seen = 0;
    std::size_t hint = 0;
    bool open = r.to_next_key(true);
    // Keys mostly come in declaration order: while they do, each is matched against
    // its field's key as a constant and read by a direct call. The first other key
    // leaves the cursor at its opening quote for the general loop below.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((open && r.take_key(std::get<I>(Record<R>::fields).key) &&
        (seen |= std::uint64_t{1} << I, r.colon(), detail::read_field<R, I>(r, out), hint = I + 1,
         open = r.to_next_key(false), true)) &&
       ...);
    }(std::make_index_sequence<N>{});
    for (; open; open = r.to_next_key(false)) {
      std::size_t i;
      std::string_view key;
      // Try the field after the last one read before decoding the key.
      if (hint < N && r.take_key(t.keys[hint])) {
        i = hint;
      } else {
        key = r.read_key();
        i = t.find(key, hint);
      }
      if (i == N) {
        r.colon();
        r.skip_value();
        continue;
      }
      std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) r.fail_at_token(duplicate_field(t.keys[i]));
      seen |= bit;
      r.colon();
      t.readers[i](r, out);
      hint = i + 1;
    }
    if (std::uint64_t missing = t.required_in_object & ~seen) {
      r.fail_at_token(missing_field(t.keys[static_cast<std::size_t>(std::countr_zero(missing))]));
    }
  } else if (c == '[') {
    r.enter_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (!r.next_element(i == 0)) {
        std::uint64_t from_here = ~((std::uint64_t{1} << i) - 1);
        if (std::uint64_t missing = t.required_in_array & from_here) {
          r.fail_at_token(invalid_length(static_cast<std::size_t>(std::countr_zero(missing)),
                                         length_text<R>()));
        }
        return;
      }
      t.readers[i](r, out);
    }
    r.close_fixed_array();
  } else {
    r.fail_invalid_type(expected_text<R>());
  }
}

template <class W, IsRecord R>
void write_record(W& w, const R& rec) {
  constexpr std::size_t N = detail::field_count<R>;
  w.begin_object(N);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (detail::write_field<W, R, I>(w, rec), ...);
  }(std::make_index_sequence<N>{});
  w.end_object(N);
}

// --- Codecs of the field kinds ---------------------------------------------------

template <>
struct Codec<std::string> {
  static void read(Reader& r, std::string& v) { r.read_string(v); }
  template <class W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
};

template <>
struct Codec<bool> {
  static void read(Reader& r, bool& v) { v = r.read_bool(); }
  template <class W>
  static void write(W& w, bool v) {
    w.boolean(v);
  }
};

template <std::integral T>
  requires(!std::is_same_v<T, bool>)
struct Codec<T> {
  static void read(Reader& r, T& v) { v = r.read_integer<T>(); }
  template <class W>
  static void write(W& w, T v) {
    w.integer(v);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(Reader& r, std::optional<T>& v) {
    if (r.read_null()) {
      v.reset();
      return;
    }
    Codec<T>::read(r, v.emplace());
  }
  template <class W>
  static void write(W& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void read(Reader& r, std::vector<T>& v) {
    if (r.peek() != '[') r.fail_invalid_type(kExpectSequence);
    r.enter_array();
    v.clear();
    for (bool first = true; r.next_element(first); first = false) {
      // Short lists are the common case: room for two at once spares growing from
      // one to two.
      if (first) v.reserve(2);
      Codec<T>::read(r, v.emplace_back());
    }
  }
  template <class W>
  static void write(W& w, const std::vector<T>& v) {
    w.begin_array(v.size());
    bool first = true;
    for (const T& e : v) {
      w.element(first);
      first = false;
      Codec<T>::write(w, e);
    }
    w.end_array(v.size());
  }
};

template <IsRecord T>
struct Codec<T> {
  static void read(Reader& r, T& v) { read_record(r, v); }
  template <class W>
  static void write(W& w, const T& v) {
    write_record(w, v);
  }
};

// --- Whole texts --------------------------------------------------------------------

// Reads a whole text as one T: whitespace may surround the value, nothing else may
// follow it. The error is the message with its position suffix.
template <class T>
core::Result<T> read_text(std::string_view text) {
  Reader r(text);
  try {
    T value{};
    Codec<T>::read(r, value);
    r.finish();
    return value;
  } catch (const ReadError& e) {
    return core::err(r.error_text(e));
  }
}

template <class T>
std::string to_compact(const T& value) {
  std::string out;
  CompactWriter w(out);
  Codec<T>::write(w, value);
  return out;
}

template <class T>
std::string to_pretty(const T& value) {
  std::string out;
  PrettyWriter w(out);
  Codec<T>::write(w, value);
  return out;
}

}  // namespace halvane::core::json
