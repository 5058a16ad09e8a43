#pragma once
// Late-bound automation objects: members looked up by name (get_ids_of_names) and
// called by id (invoke), values carried as tagged variants, failures as HRESULT codes
// with a description, and connection points through which an object fires events to
// the sinks advised on it. The native RDP control is driven only through this surface,
// so every control version answers the same calls, and a member a version lacks is a
// normal, reportable answer (DISP_E_UNKNOWNNAME) rather than a build difference.
//
// Objects are used on one thread (the UI thread); nothing here locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvane::platform {

inline constexpr std::uint32_t kSOk = 0;
inline constexpr std::uint32_t kEFail = 0x80004005;
inline constexpr std::uint32_t kEPointer = 0x80004003;
inline constexpr std::uint32_t kENoInterface = 0x80004002;
inline constexpr std::uint32_t kENotImpl = 0x80004001;
inline constexpr std::uint32_t kDispEUnknownName = 0x80020006;
inline constexpr std::uint32_t kDispEMemberNotFound = 0x80020003;
inline constexpr std::uint32_t kDispETypeMismatch = 0x80020005;
inline constexpr std::uint32_t kDispEBadParamCount = 0x8002000E;
inline constexpr std::uint32_t kDispEOverflow = 0x8002000A;

// HRESULT_FROM_WIN32 of a system error code.
inline constexpr std::uint32_t hresult_from_win32(std::uint32_t code) {
  return code == 0 ? kSOk : (0x80070000u | (code & 0xFFFFu));
}

// A failed call: its HRESULT and what the object or the system says about it.
struct HResultError {
  std::uint32_t hr = kEFail;
  std::string description;
  // "description (0x80020006)", or "(0x80020006)" alone without a description.
  std::string text() const;
};
// The system's description of a code this layer produces itself.
std::string describe_hresult(std::uint32_t hr);
inline HResultError hresult_error(std::uint32_t hr) { return {hr, describe_hresult(hr)}; }

class Dispatch;
using DispatchPtr = std::shared_ptr<Dispatch>;

// VT_EMPTY, VT_BOOL, VT_I4, VT_UI4, VT_BSTR, VT_DISPATCH.
struct VariantBool {
  bool value = false;
  // VARIANT_BOOL as it travels: -1 for true, 0 for false.
  std::int16_t wire() const { return value ? -1 : 0; }
  bool operator==(const VariantBool&) const = default;
};
using Variant = std::variant<std::monostate, VariantBool, std::int32_t, std::uint32_t, std::string, DispatchPtr>;

// VariantToInt32: VT_I4 as is, VT_BOOL as -1/0, VT_UI4 when it fits, a decimal VT_BSTR;
// anything else DISP_E_TYPEMISMATCH, out of range DISP_E_OVERFLOW.
std::variant<std::int32_t, HResultError> variant_to_int32(const Variant& v);

enum class InvokeKind { Method, PropertyGet, PropertyPut };
using DispId = std::int32_t;

// Fires events to advised sinks; cookies start at 1 and are never reused.
class ConnectionPoint {
 public:
  std::uint32_t advise(DispatchPtr sink);
  std::optional<HResultError> unadvise(std::uint32_t cookie);
  // Calls Invoke(id, Method, args) on each sink; the sinks' answers are not looked at.
  void fire(DispId id, std::span<const Variant> args) const;
  std::size_t sink_count() const { return sinks_.size(); }

 private:
  std::map<std::uint32_t, DispatchPtr> sinks_;
  std::uint32_t next_ = 1;
};

class Dispatch {
 public:
  virtual ~Dispatch() = default;
  // DISP_E_UNKNOWNNAME for a member the object lacks.
  virtual std::variant<DispId, HResultError> get_ids_of_names(std::string_view name) = 0;
  // Arguments in parameter order (first parameter first). DISP_E_MEMBERNOTFOUND for an
  // id the object lacks or a kind the member does not take.
  virtual std::variant<Variant, HResultError> invoke(DispId id, InvokeKind kind, std::span<const Variant> args) = 0;
  // The connection-point container: the point for an event interface id (a GUID text
  // with braces, upper case), E_NOINTERFACE when the object has none at all.
  virtual std::variant<ConnectionPoint*, HResultError> find_connection_point(std::string_view iid) {
    (void)iid;
    return hresult_error(kENoInterface);
  }
};

// An object described by a table of members; ids are given in the order members are
// added, from 1.
class DispatchObject : public Dispatch {
 public:
  using Getter = std::function<std::variant<Variant, HResultError>()>;
  using Setter = std::function<std::optional<HResultError>(const Variant&)>;
  using Method = std::function<std::variant<Variant, HResultError>(std::span<const Variant>)>;

  void add_property(std::string name, Getter get, Setter put = nullptr);
  void add_method(std::string name, Method fn);

  std::variant<DispId, HResultError> get_ids_of_names(std::string_view name) override;
  std::variant<Variant, HResultError> invoke(DispId id, InvokeKind kind, std::span<const Variant> args) override;

 private:
  struct Member {
    std::string name;
    Getter get;
    Setter put;
    Method call;
  };
  std::vector<Member> members_;
};

}  // namespace halvane::platform
