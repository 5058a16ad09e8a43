#pragma once
// The front end as a person uses it: elements found by XPath, clicked and typed into
// through WebDriver (real pointer and key events in the real window), texts waited for
// with a deadline, and screenshots of the window as PNG files.

#include "shell/desktop_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace halvane::testing {

inline constexpr std::chrono::seconds kUiWait{60};
// A fresh window under sanitizers on a loaded machine can take well over a minute to
// show its first view; the wait only catches one that never does.
inline constexpr std::chrono::minutes kStartWait{3};
// The W3C web element identifier.
inline constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// XPath of a button whose text is `label` (white space normalised).
// A screenshot's file name: the running test's name and the view.
inline std::string shot_name(const std::string& view) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->name()) + "-" + view;
}

inline std::string button(const std::string& label) {
  return "//button[normalize-space(.)='" + label + "']";
}
// XPath of the control of the form field labelled `label`.
inline std::string field(const std::string& label, const std::string& control = "input") {
  return "//div[contains(concat(' ', @class, ' '), ' field ')][label[normalize-space(.)='" + label + "']]//" +
         control;
}

inline std::string base64_decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

class Ui {
 public:
  explicit Ui(WebDriver& wd) : wd_(wd) {}

  // The first element the XPath matches now, or "".
  std::string find(const std::string& xpath) {
    auto r = wd_.cmd("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
    if (r.is_object() && r.contains(kElementKey)) return r[kElementKey].get<std::string>();
    return "";
  }
  std::vector<std::string> find_all(const std::string& xpath) {
    std::vector<std::string> ids;
    auto r = wd_.cmd("POST", "/elements", {{"using", "xpath"}, {"value", xpath}});
    if (r.is_array())
      for (auto& e : r)
        if (e.contains(kElementKey)) ids.push_back(e[kElementKey].get<std::string>());
    return ids;
  }
  // Waits for the XPath to match; "" when it never did.
  std::string wait_for(const std::string& xpath, std::chrono::milliseconds timeout = kUiWait) {
    std::string id;
    poll_until([&] { return !(id = find(xpath)).empty(); }, timeout);
    return id;
  }
  // The main view of a window just started (or reloaded).
  std::string wait_for_main_view() { return wait_for("//nav[@aria-label='주 메뉴']", kStartWait); }
  // Clicks the element once it is there and takes the click.
  bool click(const std::string& xpath, std::chrono::milliseconds timeout = kUiWait) {
    return poll_until(
        [&] {
          std::string id = find(xpath);
          return !id.empty() && ok(wd_.cmd("POST", "/element/" + id + "/click"));
        },
        timeout);
  }
  // Replaces the control's value by typing `text` into it.
  bool type(const std::string& xpath, const std::string& text) {
    std::string id = wait_for(xpath);
    if (id.empty()) return false;
    if (!ok(wd_.cmd("POST", "/element/" + id + "/clear"))) return false;
    return ok(wd_.cmd("POST", "/element/" + id + "/value", {{"text", text}}));
  }
  // The text content of every element the XPath matches, in document order.
  std::vector<std::string> texts_of(const std::string& xpath) {
    auto r = wd_.run(
        "const found = document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);"
        "const out = [];"
        "for (let i = 0; i < found.snapshotLength; i++) out.push(found.snapshotItem(i).textContent);"
        "return out;",
        nlohmann::json::array({xpath}));
    std::vector<std::string> out;
    if (r.is_array())
      for (auto& t : r)
        if (t.is_string()) out.push_back(t.get<std::string>());
    return out;
  }
  std::string text_of(const std::string& xpath) {
    auto all = texts_of(xpath);
    return all.empty() ? "" : all.front();
  }
  // The current value of a form control.
  std::string value_of(const std::string& xpath) {
    std::string id = wait_for(xpath);
    if (id.empty()) return "";
    auto r = wd_.run("return arguments[0].value;", nlohmann::json::array({nlohmann::json::object({{kElementKey, id}})}));
    return r.is_string() ? r.get<std::string>() : "";
  }
  std::string page_text() {
    auto r = wd_.run("return document.body ? document.body.innerText : '';");
    return r.is_string() ? r.get<std::string>() : "";
  }
  bool wait_text(const std::string& needle, std::chrono::milliseconds timeout = kUiWait) {
    return poll_until([&] { return page_text().find(needle) != std::string::npos; }, timeout);
  }
  // Moves the mouse to a point of the page (CSS pixels) and optionally clicks there.
  bool pointer_to(double x, double y, bool click = false) {
    nlohmann::json actions = nlohmann::json::array(
        {{{"type", "pointerMove"}, {"x", std::lround(x)}, {"y", std::lround(y)}, {"origin", "viewport"}}});
    if (click) {
      actions.push_back({{"type", "pointerDown"}, {"button", 0}});
      actions.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
    nlohmann::json source = {
        {"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", actions}};
    return ok(wd_.cmd("POST", "/actions", {{"actions", nlohmann::json::array({source})}}));
  }
  // Every error the page shows where an action was taken.
  std::vector<std::string> alerts() { return texts_of("//*[@role='alert']"); }

  // The window's current picture as `<dir>/<name>.png`.
  bool screenshot(const std::filesystem::path& dir, const std::string& name) {
    // Two animation frames: the picture shows what the page last rendered.
    wd_.run_async("const done = arguments[arguments.length - 1];"
                  "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    auto r = wd_.cmd("GET", "/screenshot");
    if (!r.is_string()) return false;
    std::string png = base64_decode(r.get<std::string>());
    if (png.size() < 8 || png.compare(1, 3, "PNG") != 0) return false;
    write_file(dir / (name + ".png"), png);
    return true;
  }

 private:
  static bool ok(const nlohmann::json& r) { return !(r.is_object() && r.contains("error")); }

  WebDriver& wd_;
};

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "  " + l + "\n";
  return s;
}

}  // namespace halvane::testing
