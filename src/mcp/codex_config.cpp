/*
 * Edits the mcp_servers part of a config.toml text by locating byte ranges through the parsed tree
 * and replacing just those ranges in the original text. Parsing yields the text and a table whose
 * positions refer to it; a walk over that table records where headers and values lie, and
 * LineIndex turns positions into byte offsets. Changes are gathered as splices against the
 * unmodified text and applied in one go. Registering and removing both parse the edited text again
 * and return an error when it does not hold what was asked for. Text comes in and text goes out;
 * writing the file is left to the caller.
 */
#include "mcp/codex_config.h"

#include "mcp/client_registration.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <sstream>

namespace halvane::mcp {

namespace {

// Advances `s` past the marks in place and returns them. The loop takes repeated marks too: two in
// a row give a six-byte string, so writing it back restores the same bytes.
std::string strip_bom(std::string_view& s) {
  std::string bom;
  while (s.substr(0, 3) == "\xEF\xBB\xBF") {
    bom += s.substr(0, 3);
    s.remove_prefix(3);
  }
  return bom;
}

}  // namespace

core::Result<CodexDocument> parse_codex_config(const std::optional<std::string>& text) {
  CodexDocument doc;
  std::string_view s = text ? std::string_view(*text) : std::string_view();
  doc.bom = strip_bom(s);
  // The string that is parsed has to be the one kept in doc.text, without the marks, because later
  // edits turn toml++ positions into offsets of exactly this string.
  doc.text = std::string(s);
  try {
    doc.table = std::make_shared<toml::table>(toml::parse(doc.text));
  } catch (const toml::parse_error& e) {
    // The text goes into a one-line message, so the parser's description is cut at its first line
    // break, a carriage return left before it is dropped, and an empty result gets a generic
    // wording.
    std::string first(e.description());
    if (auto nl = first.find('\n'); nl != std::string::npos) first.resize(nl);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (first.empty()) first = "parse error";
    return core::err("config.toml is not valid TOML (" + first + "). Nothing was changed.");
  }
  return doc;
}

// A missing or non-table mcp_servers gives an empty list, and members that are not tables are
// skipped. A command that is not a string leaves the field empty, and args elements that are not
// strings are dropped without an error.
std::vector<McpServerEntry> codex_server_entries(const CodexDocument& doc) {
  std::vector<std::pair<toml::source_position, McpServerEntry>> found;
  const toml::table* servers = doc.table ? doc.table->get_as<toml::table>("mcp_servers") : nullptr;
  if (!servers) return {};
  for (auto&& [key, node] : *servers) {
    const toml::table* t = node.as_table();
    if (!t) continue;
    McpServerEntry e{std::string(key.str()), {}, {}};
    if (auto cmd = t->get_as<std::string>("command")) e.command = cmd->get();
    if (auto args = t->get_as<toml::array>("args"))
      for (const auto& a : *args)
        if (auto s = a.as_string()) e.args.push_back(s->get());
    found.emplace_back(key.source().begin, std::move(e));
  }
  // toml++ keeps a table's keys sorted; the document order is that of the positions.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // The column decides between entries on one line, as with the members of an inline table.
    return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.column < b.first.column;
  });
  std::vector<McpServerEntry> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::string toml_basic_string(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative, pass the `< 0x20` test
  // and get escaped; they are copied through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Quotes a key unless TOML allows it bare. `my-server` stays as it is, while `a.b` must be quoted,
// or the dot would make it two nested keys; an empty key is quoted as well.
std::string toml_key(std::string_view k) {
  bool bare = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(k) : toml_basic_string(k);
}

std::string not_regular_entry(const std::string& name) {
  return "mcp_servers." + name + " in config.toml is not a regular table. Nothing was changed.";
}

// Line starts of the text and the byte offset of a toml++ position (line and column
// counted from 1, the column in characters).
class LineIndex {
 public:
  // Keeps a reference to the text, which must outlive the index and stay unmodified. "a\nb" gives
  // the starts 0 and 2; a text ending in a line break counts one more, empty line.
  explicit LineIndex(const std::string& text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }
  std::size_t lines() const { return starts_.size(); }
  // Offset of the start of line `line` (1-based); the text's end past the last line.
  std::size_t line_start(std::size_t line) const {
    return line - 1 < starts_.size() ? starts_[line - 1] : text_.size();
  }
  // Steps one character per column, passing over UTF-8 continuation bytes (10xxxxxx). In `é = 1`,
  // column 2 is byte offset 2, since é takes two bytes. A column past the end of the line stops at
  // its line break.
  std::size_t offset(const toml::source_position& p) const {
    std::size_t i = line_start(p.line);
    for (std::size_t col = 1; col < p.column && i < text_.size() && text_[i] != '\n'; ++col) {
      ++i;
      while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
  }

 private:
  const std::string& text_;
  std::vector<std::size_t> starts_;
};

// One key-value pair whose value is not a table of its own (plain values, arrays and
// inline tables): the line of its key and the last line of its value.
struct Leaf {
  std::size_t key_line;
  // Larger than key_line when the value spans lines, such as an array with one element per line.
  std::size_t end_line;
  const toml::node* value;
};

struct Layout {
  std::set<std::size_t> header_lines;  // every [table] and [[array]] header
  std::vector<Leaf> leaves;
};

// Inline tables are values inside a line and are edited as such. What passes here may have a
// header of its own or exist through dotted keys or a deeper header; form_of tells these apart.
bool is_section_table(const toml::node& n) {
  auto t = n.as_table();
  return t && !t->is_inline();
}

void walk(const toml::table& t, const std::string& text, const LineIndex& index, Layout& out);

void note_table(const toml::table& t, const std::string& text, const LineIndex& index, Layout& out) {
  std::size_t off = index.offset(t.source().begin);
  // A table made by dotted keys starts at a key and not at a bracket, so it adds no header line.
  // Tables that share one header, such as a and b in [a.b], insert the same line, which the set
  // keeps once.
  if (off < text.size() && text[off] == '[') out.header_lines.insert(t.source().begin.line);
  walk(t, text, index, out);
}

void walk(const toml::table& t, const std::string& text, const LineIndex& index, Layout& out) {
  for (auto&& [key, node] : t) {
    if (is_section_table(node)) {
      note_table(*node.as_table(), text, index, out);
    } else if (node.is_array_of_tables() && !node.as_array()->empty() && is_section_table((*node.as_array())[0])) {
      // Each [[array]] element has its own header. An array written as [{...}, {...}] fails the
      // test on its first element and is recorded as a single leaf below; the check for emptiness
      // has to come before that access.
      for (const auto& element : *node.as_array()) note_table(*element.as_table(), text, index, out);
    } else {
      out.leaves.push_back({key.source().begin.line, node.source().end.line, &node});
    }
  }
}

// Needs a document with a table, as a successful parse_codex_config returns it.
Layout layout_of(const CodexDocument& doc, const LineIndex& index) {
  Layout l;
  walk(*doc.table, doc.text, index, l);
  return l;
}

// The last line of the section a header opens: the last value line before the next
// header (comments and blank lines after it belong to whatever follows).
std::size_t section_last_line(const Layout& l, std::size_t header) {
  auto next = l.header_lines.upper_bound(header);
  std::size_t limit = next == l.header_lines.end() ? std::numeric_limits<std::size_t>::max() : *next;
  std::size_t last = header;
  for (const auto& leaf : l.leaves)
    if (leaf.key_line >= header && leaf.key_line < limit) last = std::max(last, leaf.end_line);
  return last;
}

// Collects the positions of the tables below `t` at any depth, including elements of arrays of
// tables, but not that of `t` itself, which callers add when they need it.
void subtree_positions(const toml::table& t, std::vector<toml::source_position>& out) {
  for (auto&& [key, node] : t) {
    if (is_section_table(node)) {
      out.push_back(node.source().begin);
      subtree_positions(*node.as_table(), out);
    } else if (node.is_array_of_tables()) {
      for (const auto& element : *node.as_array())
        if (auto et = element.as_table()) {
          out.push_back(et->source().begin);
          subtree_positions(*et, out);
        }
    }
  }
}

enum class TableForm { Header, Dotted, Implicit };

// Header means a [table] line of its own, Dotted means the table starts at a key, and Implicit
// means it exists through a deeper header. With just [mcp_servers.x.env] in the text, x has the
// same position as env and is therefore Implicit.
TableForm form_of(const toml::table& t, const std::string& text, const LineIndex& index) {
  std::size_t off = index.offset(t.source().begin);
  if (off >= text.size() || text[off] != '[') return TableForm::Dotted;
  std::vector<toml::source_position> inner;
  subtree_positions(t, inner);
  for (const auto& p : inner)
    if (p.line == t.source().begin.line && p.column == t.source().begin.column) return TableForm::Implicit;
  return TableForm::Header;
}

// Replaces the bytes from begin up to but not including end; equal values make it an insertion.
struct Splice {
  std::size_t begin, end;
  std::string text;
};

std::string apply(std::string text, std::vector<Splice> splices) {
  // Going from the highest offset down keeps the lower ones valid, since a replacement shifts just
  // the text behind it. The ranges must not overlap.
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin > b.begin; });
  for (const auto& s : splices) text.replace(s.begin, s.end - s.begin, s.text);
  return text;
}

// Has to agree with the argument list registered_as compares against, or each registration would
// be refused.
std::string args_text() { return "[\"mcp\"]"; }

// Gives the key and value texts still to be written; a null table means all four. Presence alone
// counts, so timeouts already in the table keep their values.
std::vector<std::pair<std::string, std::string>> missing_keys(const toml::table* t, const std::string& exe) {
  std::vector<std::pair<std::string, std::string>> keys;
  auto missing = [&](const char* k) { return !t || !t->contains(k); };
  if (missing("command")) keys.emplace_back("command", toml_basic_string(exe));
  if (missing("args")) keys.emplace_back("args", args_text());
  if (missing("startup_timeout_sec")) keys.emplace_back("startup_timeout_sec", std::to_string(kCodexStartupTimeoutSec));
  if (missing("tool_timeout_sec")) keys.emplace_back("tool_timeout_sec", std::to_string(kCodexToolTimeoutSec));
  return keys;
}

// A single CRLF anywhere makes the added lines use CRLF.
std::string line_break_of(const std::string& text) { return text.find("\r\n") != std::string::npos ? "\r\n" : "\n"; }

// A new [mcp_servers.<name>] section at the end of the text.
std::string appended_section(const std::string& text, const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& keys) {
  const std::string nl = line_break_of(text);
  std::string out = text;
  // An unfinished last line is ended first, then a blank line sets the section apart: "a = 1"
  // becomes "a = 1", an empty line and the header. An empty text starts directly with the header.
  if (!out.empty() && out.back() != '\n') out += nl;
  if (!out.empty()) out += nl;
  out += "[mcp_servers." + toml_key(name) + "]" + nl;
  for (const auto& [k, v] : keys) out += k + " = " + v + nl;
  return out;
}

// Checks the edited text by reading it back: it must parse and hold the entry with exactly this
// command and the one argument.
bool registered_as(const std::string& text, const std::string& name, const std::string& exe) {
  auto doc = parse_codex_config(text);
  if (!doc) return false;
  for (const auto& e : codex_server_entries(*doc))
    if (e.name == name) return e.command == exe && e.args == std::vector<std::string>{"mcp"};
  return false;
}

}  // namespace

// Picks the gentlest edit that fits: a new section if the entry is absent, otherwise new values in
// place of the old command and args plus lines for missing keys. An absent text is treated as
// empty, so the result is then just the new section.
core::Result<std::string> write_codex_entry(const std::optional<std::string>& old_text, const std::string& exe) {
  auto parsed = parse_codex_config(old_text);
  if (!parsed) return core::err(parsed.error());
  const CodexDocument& doc = *parsed;
  auto name = ensure_entry_is_ours(codex_server_entries(doc));
  if (!name) return core::err(name.error());

  std::string result;
  const toml::node* servers = doc.table->get("mcp_servers");
  const toml::table* servers_table = servers ? servers->as_table() : nullptr;
  // TOML does not let a header extend an inline table or a plain value, so such a file is refused
  // instead of rewritten.
  if (servers && (!servers_table || servers_table->is_inline())) return core::err(kMcpServersNotTableText);
  const toml::node* entry = servers_table ? servers_table->get(*name) : nullptr;
  if (!entry) {
    result = appended_section(doc.text, *name, missing_keys(nullptr, exe));
  } else {
    const toml::table* t = entry->as_table();
    if (!t || t->is_inline()) return core::err(not_regular_entry(*name));
    LineIndex index(doc.text);
    Layout layout = layout_of(doc, index);
    std::vector<Splice> splices;
    for (auto [key, value] : {std::pair<const char*, std::string>{"command", toml_basic_string(exe)},
                              std::pair<const char*, std::string>{"args", args_text()}}) {
      // Only the bytes of the value are replaced, so a comment behind it on the line stays. Absent
      // keys are left to missing_keys below, so no key is handled twice.
      const toml::node* old = t->get(key);
      if (!old) continue;
      // A value spread over sections has no single byte range that could be replaced.
      if (is_section_table(*old) || old->is_array_of_tables()) return core::err(not_regular_entry(*name));
      splices.push_back({index.offset(old->source().begin), index.offset(old->source().end), value});
    }
    auto keys = missing_keys(t, exe);
    TableForm form = form_of(*t, doc.text, index);
    // TOML allows a parent's header after that of its sub-table, so the entry gets its own section
    // at the end.
    if (form == TableForm::Implicit) {
      result = appended_section(apply(doc.text, std::move(splices)), *name, keys);
    } else {
      if (!keys.empty()) {
        // A direct key of the table shows how its lines are written (indentation, and
        // for a table made of dotted keys the path before the key).
        const toml::key* sample = nullptr;
        std::size_t last_line = t->source().begin.line;
        for (auto&& [k, v] : *t) {
          if (is_section_table(v) || v.is_array_of_tables()) continue;
          // Takes the direct key that stands lowest in the text, so new lines follow the style of
          // the latest one.
          if (!sample || k.source().begin.line > sample->source().begin.line) sample = &k;
        }
        std::string lead;
        if (form == TableForm::Header) {
          // New keys go before the next header, because behind it they would belong to that other
          // table.
          last_line = section_last_line(layout, t->source().begin.line);
          if (sample) {
            std::size_t ls = index.line_start(sample->source().begin.line);
            std::size_t i = ls;
            while (i < doc.text.size() && (doc.text[i] == ' ' || doc.text[i] == '\t')) ++i;
            lead = doc.text.substr(ls, i - ls);
          }
        } else {
          // Without a direct key there is no written path to copy for the new lines.
          if (!sample) return core::err(not_regular_entry(*name));
          // Copies everything before the last part of the key: from `  mcp_servers.x.command =
          // ...` the lead is `  mcp_servers.x.`, and under an [mcp_servers] header it may be just
          // `x.`.
          std::size_t ls = index.line_start(sample->source().begin.line);
          lead = doc.text.substr(ls, index.offset(sample->source().begin) - ls);
          // After the last value of the table and of its dotted sub-tables.
          std::vector<const toml::table*> stack{t};
          while (!stack.empty()) {
            const toml::table* cur = stack.back();
            stack.pop_back();
            for (auto&& [k, v] : *cur) {
              // Sub-tables with a header are not followed, since lines placed after them would
              // land in their section.
              if (is_section_table(v)) {
                if (form_of(*v.as_table(), doc.text, index) == TableForm::Dotted) stack.push_back(v.as_table());
              } else if (!v.is_array_of_tables()) {
                last_line = std::max<std::size_t>(last_line, v.source().end.line);
              }
            }
          }
        }
        const std::string nl = line_break_of(doc.text);
        std::string lines;
        for (const auto& [k, v] : keys) lines += lead + k + " = " + v + nl;
        std::size_t at = index.line_start(last_line + 1);
        if (last_line >= index.lines()) {
          at = doc.text.size();
          if (!doc.text.empty() && doc.text.back() != '\n') lines = nl + lines;
        }
        // The offset refers to the unmodified text, like those of the value splices, so all of
        // them can go through one apply.
        splices.push_back({at, at, lines});
      }
      result = apply(doc.text, std::move(splices));
    }
  }
  // Guards against any layout the splicing did not foresee: a result that does not read back as
  // registered is not handed out.
  if (!registered_as(result, *name, exe)) return core::err(not_regular_entry(*name));
  return doc.bom + result;
}

core::Result<std::string> remove_codex_entries(const CodexDocument& doc, const std::vector<std::string>& names) {
  const toml::table* servers = doc.table->get_as<toml::table>("mcp_servers");
  // Nothing to remove gives the text back byte for byte.
  if (!servers || names.empty()) return doc.bom + doc.text;
  LineIndex index(doc.text);
  Layout layout = layout_of(doc, index);
  std::vector<Splice> splices;
  std::vector<std::pair<std::size_t, std::size_t>> line_ranges;
  for (auto&& [key, node] : *servers) {
    if (std::find(names.begin(), names.end(), key.str()) == names.end()) continue;
    if (servers->is_inline()) {
      // One member of an inline table, with the comma that separates it from the next
      // (or, for the last member, from the one before).
      std::size_t b = index.offset(key.source().begin);
      std::size_t e = index.offset(node.source().end);
      const std::string& s = doc.text;
      // In `{ a = {}, b = {} }`, removing a takes `a = {}, ` and removing b takes `, b = {}`, so
      // the remaining member has no stray comma. Removing both gives the ranges 2 to 10 and 8 to
      // 16, which overlap and are merged further down.
      std::size_t after = e;
      while (after < s.size() && (s[after] == ' ' || s[after] == '\t')) ++after;
      if (after < s.size() && s[after] == ',') {
        ++after;
        while (after < s.size() && (s[after] == ' ' || s[after] == '\t')) ++after;
        e = after;
      } else {
        std::size_t before = b;
        while (before > 0 && (s[before - 1] == ' ' || s[before - 1] == '\t')) --before;
        if (before > 0 && s[before - 1] == ',') b = before - 1;
      }
      splices.push_back({b, e, ""});
      continue;
    }
    // A plain value or an inline table goes with its whole lines, from the key to the end of the
    // value.
    if (!is_section_table(node) && !node.is_array_of_tables()) {
      line_ranges.emplace_back(key.source().begin.line, node.source().end.line);
      continue;
    }
    // A table with its sub-tables: every section they head, and every value line of
    // theirs that sits under another header (dotted keys).
    std::vector<toml::source_position> heads;
    if (auto t = node.as_table()) {
      heads.push_back(t->source().begin);
      subtree_positions(*t, heads);
    } else {
      for (const auto& element : *node.as_array())
        if (auto et = element.as_table()) {
          heads.push_back(et->source().begin);
          subtree_positions(*et, heads);
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> own;
    for (const auto& p : heads) {
      // Positions of dotted tables point at a key and drop out here; their lines are found by the
      // search below.
      std::size_t off = index.offset(p);
      if (off < doc.text.size() && doc.text[off] == '[' && layout.header_lines.count(p.line))
        own.emplace_back(p.line, section_last_line(layout, p.line));
    }
    std::vector<const toml::node*> stack{&node};
    while (!stack.empty()) {
      const toml::node* cur = stack.back();
      stack.pop_back();
      auto visit = [&](const toml::table& t) {
        for (auto&& [k, v] : t) {
          if (is_section_table(v) || v.is_array_of_tables()) {
            stack.push_back(&v);
            continue;
          }
          std::size_t line = k.source().begin.line;
          // Lines already covered by a removed section need no range of their own. What remains
          // are values such as `x.command = ...` under [mcp_servers].
          bool inside = std::any_of(own.begin(), own.end(), [&](auto r) { return line >= r.first && line <= r.second; });
          if (!inside) line_ranges.emplace_back(line, v.source().end.line);
        }
      };
      if (auto t = cur->as_table()) visit(*t);
      else if (auto a = cur->as_array())
        for (const auto& element : *a)
          if (auto et = element.as_table()) visit(*et);
    }
    line_ranges.insert(line_ranges.end(), own.begin(), own.end());
  }
  for (const auto& [first, last] : line_ranges)
    splices.push_back({index.line_start(first), index.line_start(last + 1), ""});
  // Overlapping ranges (a section inside another's span) collapse into one.
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
  std::vector<Splice> merged;
  for (auto& s : splices) {
    // Apply needs separate ranges. Ones that merely touch may stay apart, as neither shifts the
    // other.
    if (!merged.empty() && s.begin < merged.back().end && s.text.empty() && merged.back().text.empty()) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(std::move(s));
    }
  }
  std::string result = apply(doc.text, std::move(merged));
  // The result must still parse and must no longer list any of the names; otherwise the caller
  // gets an error and no text.
  auto check = parse_codex_config(result);
  if (!check) return core::err(kMcpServersNotTableText);
  for (const auto& e : codex_server_entries(*check))
    if (std::find(names.begin(), names.end(), e.name) != names.end()) return core::err(kMcpServersNotTableText);
  return doc.bom + result;
}

}  // namespace halvane::mcp
