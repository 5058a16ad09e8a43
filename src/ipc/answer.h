#pragma once
// A command's successful result as JSON text. Command results keep the order in which
// their fields are declared, so objects are built as ordered_json or written by the
// model's record writers and passed on as raw text.

#include <nlohmann/json.hpp>

#include <string>

namespace halvane::ipc {

class Answer {
 public:
  Answer() : text_("null") {}
  static Answer null() { return Answer(); }
  static Answer json(const nlohmann::ordered_json& j) { return Answer(j.dump()); }
  static Answer json(const nlohmann::json& j) { return Answer(j.dump()); }
  static Answer string(std::string_view s) { return Answer(nlohmann::json(std::string(s)).dump()); }
  // `text` must already be one valid JSON value.
  static Answer raw(std::string text) { return Answer(std::move(text)); }

  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

 private:
  explicit Answer(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

// Thrown by a command to fail with `message` (the call's answer is that text). Any
// other exception escaping a command is a fault: it is logged as a panic and the call
// is answered with its message.
class CommandError : public std::exception {
 public:
  explicit CommandError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace halvane::ipc
