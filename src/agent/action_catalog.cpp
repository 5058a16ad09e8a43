/*
 * Writes one JSON document describing the offered and excluded commands, and answers whether a
 * name is in the offered or the user-interface table. When the document is first asked for, every
 * offered name is looked up in the command catalogue, its key column is split into arguments, and
 * each argument's type becomes a type text and a JSON schema. A command or type that cannot be
 * resolved throws at that point, so the tables and the catalogue must change together. The name
 * checks read the tables directly and need no document.
 */
#include "agent/action_catalog.h"

#include "ipc/catalogue.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace halvane::agent {

namespace {

using ordered = nlohmann::ordered_json;

// C sets the entry's confirmation field and R its readOnly field, while N leaves both false. A row
// carries one flag, so no action can be both.
enum Flag { C, R, N };

struct Offered {
  std::string_view category, name;
  Flag flag;
};

constexpr std::string_view kLocalOnly = "Local approval or internal-only operation";
constexpr std::string_view kGatewayOff = "Switched off: no gateway feature is enabled (src/features.json)";
constexpr std::string_view kAssistantOff = "Switched off: the AI assistant is disabled (src/features.json)";

struct Excluded {
  std::string_view name, reason;
};

// The table is included twice, and each pass needs both macros defined because the table holds
// both kinds of row. This pass keeps the actions and expands the exclusions to nothing. The comma
// is part of the expansion, so rows need no separator of their own.
#define HALVANE_AGENT_ACTION(category, name, flag) Offered{category, name, flag},
#define HALVANE_AGENT_EXCLUDED(name, reason)
constexpr Offered kOffered[] = {
#include "agent/action_catalog_table.inc"
};
#undef HALVANE_AGENT_ACTION
#undef HALVANE_AGENT_EXCLUDED
#define HALVANE_AGENT_ACTION(category, name, flag)
#define HALVANE_AGENT_EXCLUDED(name, reason) Excluded{name, reason},
constexpr Excluded kExcluded[] = {
#include "agent/action_catalog_table.inc"
};
#undef HALVANE_AGENT_ACTION
#undef HALVANE_AGENT_EXCLUDED

constexpr std::string_view kUiActions[] = {
    "app.state",          "app.navigate",        "app.select_project", "app.scan",          "app.settings",
    "app.screenshot",     "ui.inspect",          "ui.click",           "ui.fill",           "terminal.sessions",
    "terminal.connect",   "terminal.targets",    "terminal.focus",     "terminal.close",    "terminal.read",
    "terminal.run",       "terminal.keys",       "terminal.screenshot", "terminal.group",   "terminal.panels",
    "operation.start",    "operation.get",       "operation.list",     "operation.cancel",  "rdp.keys",
    "rdp.status",         "rdp.mouse",           "rdp.agent.connect",  "rdp.agent.sessions", "rdp.agent.status",
    "rdp.agent.screenshot", "rdp.agent.keys",    "rdp.agent.mouse",    "rdp.agent.close",   "rdp.agent.preview",
    // Listed by the front end's answer to app.actions beside the ones above.
    "app.actions",
};

// A type of the command catalogue's key column, as the catalog shows it.
struct Shown {
  std::string text;
  ordered schema;
};

// One member of a record argument: its JSON name, its type in the key column's terms,
// and whether the record's reader requires it.
struct Member {
  // The required flag is independent of a question mark in the type: SshJumpHop's port is a plain
  // u16 that may be left out but not be null, while its password may be either.
  std::string_view name, type;
  bool required;
};

// The name is what the key column and other records write; type_text is what the document shows.
// They differ for ChatData, which is shown as ai::ChatData.
struct RecordForm {
  std::string_view name, type_text;
  std::vector<Member> members;
};

// Built on first use and then shared. A member may name another record, as ChatData's meta does
// with ChatMeta, and shown() follows the name; a record that reached itself this way would recurse
// without end.
const std::vector<RecordForm>& record_forms() {
  static const std::vector<RecordForm> forms = {
      {"SessionTarget", "SessionTarget",
       {{"sessionId", "string", true},
        {"instanceName", "string", true},
        {"connectedHost", "string", true},
        {"user", "string", true},
        {"instanceId", "string?", false}}},
      {"SshJumpHop", "SshJumpHop",
       {{"host", "string", true},
        {"port", "u16", false},
        {"username", "string", true},
        {"password", "string?", false},
        {"keyContent", "string?", false},
        {"passphrase", "string?", false}}},
      {"ManualInstance", "ManualInstance",
       {{"id", "string", true},
        {"name", "string", true},
        {"ip", "string", true},
        {"vpc_id", "string?", false},
        {"subnet_id", "string?", false},
        {"project_id", "string?", false}}},
      {"Project", "Project",
       {{"id", "string", true},
        {"project_type", "string", false},
        {"cloud_type", "string", true},
        {"tenant_id", "string", true},
        {"username", "string", true},
        {"password", "string", true},
        {"region", "string", true},
        {"name", "string?", false},
        {"access_key_id", "string?", false},
        {"secret_key", "string?", false},
        {"console_url", "string?", false}}},
      {"SSHKeyProfile", "SSHKeyProfile",
       {{"id", "string", true},
        {"name", "string", true},
        {"key_content", "string", true},
        {"passphrase", "string", false},
        {"created_at", "u64", false},
        {"source", "string", false},
        {"source_name", "string", false},
        {"fingerprint", "string", false}}},
      {"SSHSettings", "SSHSettings",
       {{"username", "string", false},
        {"port", "u16", false},
        {"auth_method", "string", false},
        {"key_content", "string", false},
        {"passphrase", "string", false},
        {"password", "string", false},
        {"screensaver_timeout", "u32", false}}},
      {"ChatMeta", "ChatMeta",
       {{"id", "string", true},
        {"title", "string", true},
        {"host", "string", true},
        {"created_at", "u64", true},
        {"updated_at", "u64", true}}},
      {"ChatData", "ai::ChatData",
       {{"meta", "ChatMeta", true}, {"messages", "json", true}, {"logs", "json?", false}}},
  };
  return forms;
}

// Peels one suffix from the right and recurses on the rest, so their order matters: string[]?
// becomes Option<Vec<String>>, and string?[] becomes Vec<Option<String>>. Matching is exact, and a
// type that fits no branch ends in the throw at the bottom.
Shown shown(std::string_view type) {
  if (type.ends_with("?")) {
    Shown inner = shown(type.substr(0, type.size() - 1));
    return {"Option<" + inner.text + ">", ordered{{"anyOf", ordered::array({inner.schema, ordered{{"type", "null"}}})}}};
  }
  // Tested before the general [] branch, which would strip the suffix and then find no type called
  // pair<string>. The two length limits make the inner array exactly two strings.
  if (type == "pair<string>[]")
    return {"Vec<(String, String)>",
            ordered{{"type", "array"},
                    {"items", ordered{{"type", "array"},
                                      {"prefixItems", ordered::array({ordered{{"type", "string"}}, ordered{{"type", "string"}}})},
                                      {"minItems", 2},
                                      {"maxItems", 2}}}}};
  if (type.ends_with("[]")) {
    Shown inner = shown(type.substr(0, type.size() - 2));
    return {"Vec<" + inner.text + ">", ordered{{"type", "array"}, {"items", inner.schema}}};
  }
  if (type == "string") return {"String", ordered{{"type", "string"}}};
  if (type == "bool") return {"bool", ordered{{"type", "boolean"}}};
  if (type == "f64") return {"f64", ordered{{"type", "number"}}};
  if (type == "i32" || type == "i16") return {std::string(type), ordered{{"type", "integer"}}};
  // The schema gives the sign but not the width: for a u16, -1 falls outside it and 70000 does
  // not.
  if (type == "u8" || type == "u16" || type == "u32" || type == "u64" || type == "usize")
    return {std::string(type), ordered{{"type", "integer"}, {"minimum", 0}}};
  if (type == "map<string>")
    return {"HashMap<String, String>", ordered{{"type", "object"}, {"additionalProperties", ordered{{"type", "string"}}}}};
  if (type == "json") return {"serde_json::Value", ordered{{"description", "Arbitrary JSON value"}}};
  for (const auto& form : record_forms()) {
    if (form.name != type) continue;
    ordered properties = ordered::object();
    ordered required = ordered::array();
    for (const auto& m : form.members) {
      properties[std::string(m.name)] = shown(m.type).schema;
      if (m.required) required.push_back(m.name);
    }
    return {std::string(form.type_text), ordered{{"type", "object"},
                                                  {"properties", std::move(properties)},
                                                  {"required", std::move(required)},
                                                  {"additionalProperties", false},
                                                  {"description", form.type_text}}};
  }
  // Every offered command's argument types are known here; the tests read every one.
  throw std::logic_error("action catalog: no schema for argument type " + std::string(type));
}

ordered action_entry(const Offered& offered) {
  const ipc::CatalogueEntry* entry = ipc::find_command(offered.name);
  // A row naming a command the catalogue lacks stops the whole document from being built, rather
  // than being dropped silently.
  if (!entry) throw std::logic_error("action catalog: " + std::string(offered.name) + " is not a command");
  ordered properties = ordered::object();
  ordered required = ordered::array();
  ordered types = ordered::object();
  std::string_view keys = entry->keys;
  // The key column reads name:type,name:type. For "id:string,port:u16?" the first turn takes
  // id:string and leaves port:u16?; the second finds no comma, takes the rest and empties keys,
  // which ends the loop. A comma therefore cannot appear inside a type.
  while (!keys.empty()) {
    auto comma = keys.find(',');
    std::string_view key = keys.substr(0, comma);
    keys = comma == std::string_view::npos ? std::string_view{} : keys.substr(comma + 1);
    auto colon = key.find(':');
    std::string name(key.substr(0, colon));
    std::string_view type = key.substr(colon + 1);
    Shown s = shown(type);
    properties[name] = std::move(s.schema);
    types[name] = std::move(s.text);
    if (!type.ends_with("?")) required.push_back(name);
  }
  std::string words(offered.name);
  std::replace(words.begin(), words.end(), '_', ' ');
  return ordered{{"name", offered.name},
                 {"category", offered.category},
                 {"description", std::string(offered.category) + ": " + words},
                 {"confirmation", offered.flag == C},
                 {"readOnly", offered.flag == R},
                 {"inputSchema", ordered{{"type", "object"},
                                         {"properties", std::move(properties)},
                                         {"required", std::move(required)},
                                         {"additionalProperties", false}}},
                 {"argumentTypes", std::move(types)}};
}

// ordered_json keeps insertion order, so actions follow the table's rows and the fields of an
// entry follow the code; reordering either changes the text.
std::string build_catalog_text() {
  ordered actions = ordered::array();
  for (const auto& offered : kOffered) actions.push_back(action_entry(offered));
  ordered excluded = ordered::array();
  for (const auto& e : kExcluded) excluded.push_back(ordered{{"name", e.name}, {"reason", e.reason}});
  ordered doc{{"version", 1}, {"actions", std::move(actions)}, {"excluded", std::move(excluded)}};
  return doc.dump(2) + "\n";
}

}  // namespace

// The initializer runs once even when threads race for the first call. If building throws, the
// exception reaches the caller and the next call tries again.
const std::string& action_catalog_text() {
  static const std::string text = build_catalog_text();
  return text;
}

// Exact, case-sensitive match. The excluded table is not consulted, so a command listed there
// alone gives false.
bool is_catalog_action(std::string_view name) {
  return std::any_of(std::begin(kOffered), std::end(kOffered), [&](const Offered& o) { return o.name == name; });
}

bool is_ui_action(std::string_view name) {
  return std::find(std::begin(kUiActions), std::end(kUiActions), name) != std::end(kUiActions);
}

}  // namespace halvane::agent
