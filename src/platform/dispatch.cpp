/*
 * Provides COM-style late binding: named members called by number, event sinks, and error values
 * carrying an HRESULT. A caller turns a name into an id with get_ids_of_names and passes that id
 * to invoke, which runs the stored getter, setter or method. ConnectionPoint delivers events
 * through the same invoke call on each sink. Failures come back as HResultError values.
 */
#include "platform/dispatch.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace halvane::platform {

// The code is padded to eight hex digits, as in "The connection does not exist. (0x80040200)";
// without a description only the bracketed code remains.
std::string HResultError::text() const {
  if (description.empty()) return fmt::format("(0x{:08X})", hr);
  return fmt::format("{} (0x{:08X})", description, hr);
}

std::string describe_hresult(std::uint32_t hr) {
  switch (hr) {
    case kSOk: return "The operation completed successfully.";
    case kEFail: return "Unspecified error";
    case kEPointer: return "Invalid pointer";
    case kENoInterface: return "No such interface supported";
    case kENotImpl: return "Not implemented";
    case kDispEUnknownName: return "Unknown name.";
    case kDispEMemberNotFound: return "Member not found.";
    case kDispETypeMismatch: return "Type mismatch.";
    case kDispEBadParamCount: return "Invalid number of parameters.";
    case kDispEOverflow: return "Out of present range.";
    default: return std::string();
  }
}

// Converts only when the value fits: an unsigned 3000000000 exceeds 2147483647 and gives overflow.
// Types not tested here give a type mismatch.
std::variant<std::int32_t, HResultError> variant_to_int32(const Variant& v) {
  if (auto i = std::get_if<std::int32_t>(&v)) return *i;
  if (auto b = std::get_if<VariantBool>(&v)) return std::int32_t(b->wire());
  if (auto u = std::get_if<std::uint32_t>(&v)) {
    if (*u > std::uint32_t(std::numeric_limits<std::int32_t>::max())) return hresult_error(kDispEOverflow);
    return std::int32_t(*u);
  }
  if (auto s = std::get_if<std::string>(&v)) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
    // The whole string must be the number: "12" passes, but "12a" stops early, and from_chars
    // takes neither a leading space nor a plus sign.
    if (ec != std::errc() || end != s->data() + s->size() || s->empty()) return hresult_error(kDispETypeMismatch);
    // Parsing into 64 bits lets "3000000000" be recognised as a number and reported as out of
    // range.
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
      return hresult_error(kDispEOverflow);
    return std::int32_t(n);
  }
  return hresult_error(kDispETypeMismatch);
}

std::uint32_t ConnectionPoint::advise(DispatchPtr sink) {
  const auto cookie = next_++;
  sinks_.emplace(cookie, std::move(sink));
  return cookie;
}

std::optional<HResultError> ConnectionPoint::unadvise(std::uint32_t cookie) {
  // CONNECT_E_NOCONNECTION
  if (sinks_.erase(cookie) == 0) return HResultError{0x80040200, "The connection does not exist."};
  return std::nullopt;
}

void ConnectionPoint::fire(DispId id, std::span<const Variant> args) const {
  // A sink may unadvise while it is called: work on a copy.
  auto sinks = sinks_;
  // A sink removed during the round is still called from the copy, and one added waits for the
  // next. Null sinks are skipped, and a sink's error does not stop the others.
  for (auto& [cookie, sink] : sinks)
    if (sink) (void)sink->invoke(id, InvokeKind::Method, args);
}

void DispatchObject::add_property(std::string name, Getter get, Setter put) {
  members_.push_back({std::move(name), std::move(get), std::move(put), nullptr});
}

void DispatchObject::add_method(std::string name, Method fn) {
  members_.push_back({std::move(name), nullptr, nullptr, std::move(fn)});
}

std::variant<DispId, HResultError> DispatchObject::get_ids_of_names(std::string_view name) {
  // Ids are positions plus one, so the first member has id 1, and appending members leaves earlier
  // ids unchanged. Names match by exact case, and the first of two equal names wins.
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (members_[i].name == name) return DispId(i + 1);
  return hresult_error(kDispEUnknownName);
}

std::variant<Variant, HResultError> DispatchObject::invoke(DispId id, InvokeKind kind, std::span<const Variant> args) {
  // The test for id < 1 must precede the cast, which would turn a negative id into a huge index.
  // With two members, ids 1 and 2 pass.
  if (id < 1 || std::size_t(id) > members_.size()) return hresult_error(kDispEMemberNotFound);
  auto& m = members_[std::size_t(id - 1)];
  switch (kind) {
    case InvokeKind::PropertyGet:
      // An empty function marks an unsupported kind: a method read as a property, or a property
      // without a getter, counts as not found.
      if (!m.get) return hresult_error(kDispEMemberNotFound);
      return m.get();
    case InvokeKind::PropertyPut: {
      if (!m.put) return hresult_error(kDispEMemberNotFound);
      if (args.size() != 1) return hresult_error(kDispEBadParamCount);
      // The setter answers an error or nothing; success becomes an empty Variant.
      if (auto e = m.put(args[0])) return *e;
      return Variant{};
    }
    case InvokeKind::Method:
      if (!m.call) return hresult_error(kDispEMemberNotFound);
      return m.call(args);
  }
  return hresult_error(kDispEMemberNotFound);
}

}  // namespace halvane::platform
