#pragma once
// The action catalog: which front-end commands an agent may ask for, each with its
// category, a short description, its confirmation and read-only flags and its
// arguments as a JSON schema, and the commands not offered with their reasons. The
// document is fixed: it follows from the command catalogue and this build's feature
// switches (all off), and is written once, indented by two spaces.
//
// The user-interface actions are the front end's own; the back end knows only their
// names, to refuse any action that is neither one of them nor a catalog action.

#include <string>
#include <string_view>

namespace halvane::agent {

// The catalog document: {"version":1,"actions":[...],"excluded":[...]}, two-space
// indent, ending with a line feed.
const std::string& action_catalog_text();

bool is_catalog_action(std::string_view name);
bool is_ui_action(std::string_view name);
inline bool is_known_action(std::string_view name) { return is_catalog_action(name) || is_ui_action(name); }

}  // namespace halvane::agent
