#include "ssh/exec.h"

#include <fmt/format.h>

#include <array>

namespace halvane::ssh {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string exec_signal_name(std::string_view ssh_name) {
  static constexpr std::array<std::string_view, 12> kKnown = {"ABRT", "ALRM", "FPE",  "HUP",  "ILL",  "INT",
                                                              "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};
  for (auto k : kKnown)
    if (k == ssh_name) return std::string(k);
  return fmt::format("Custom(\"{}\")", ssh_name);
}

std::string format_exec_error(const ExecError& error) {
  return std::visit(
      Overloaded{
          [](const ExecChannelOpenTimedOut& e) { return fmt::format("channel open timed out: {}", e.text); },
          [](const ExecRejected& e) { return fmt::format("exec request rejected: {}", e.reason); },
          [](const ExecNoReply&) { return std::string("no reply after exec within initial timeout"); },
          [](const ExecTimedOutAfterAccept&) { return std::string("timed out after server accepted exec"); },
          [](const ExecKilledBySignal& e) {
            return fmt::format("remote process killed by signal {}: {}", e.signal, e.message);
          },
          [](const ExecClosedWithoutReply&) { return std::string("remote closed channel without reply"); },
          [](const ExecTransport& e) { return e.text; },
      },
      error);
}

std::string_view channel_message_kind_name(ChannelMessage::Kind kind) {
  switch (kind) {
    case ChannelMessage::Kind::Data: return "Data";
    case ChannelMessage::Kind::ExtendedData: return "ExtendedData";
    case ChannelMessage::Kind::Eof: return "Eof";
    case ChannelMessage::Kind::Close: return "Close";
    case ChannelMessage::Kind::ExitStatus: return "ExitStatus";
    case ChannelMessage::Kind::ExitSignal: return "ExitSignal";
    case ChannelMessage::Kind::Success: return "Success";
    case ChannelMessage::Kind::Failure: return "Failure";
  }
  return "Unknown";
}

}  // namespace halvane::ssh
