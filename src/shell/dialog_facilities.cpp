// Message and file dialogs. Each is modal to the calling window and answers the page
// when the user closes it, not when it opens.

#include "shell/facility_call.h"
#include "shell/facility_groups.h"

#include <filesystem>

namespace halvane::shell {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// What a message dialog's response handler needs, made when the dialog is shown and freed after
// its response. It holds a share of the page's reply, so the call can be answered long after
// message_dialog has returned.
struct DialogReply {
  std::shared_ptr<PageReply> reply;
  std::string kind;  // "message", "ask", "confirm"
};

void on_message_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogReply> s(static_cast<DialogReply*>(data));
  // A plain message answers null however it was closed. The other two kinds answer a boolean, and
  // closing the dialog without a button counts as false because that response is neither YES nor
  // OK.
  if (s->kind == "message")
    s->reply->ok(nullptr);
  else
    s->reply->ok(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The handler can't tell from the chooser which shape of answer the page asked for, so `multiple`
// travels with the reply.
struct FileDialogReply {
  std::shared_ptr<PageReply> reply;
  bool multiple;
};

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogReply> s(static_cast<FileDialogReply*>(data));
  // Stays null when the user cancels, so the page gets a successful answer without a path, not an
  // error.
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json paths = json::array();
    // Each name is copied into a JSON string here, so the list and its strings can be freed right
    // after.
    for (GSList* l = files; l; l = l->next) paths.push_back(static_cast<char*>(l->data));
    g_slist_free_full(files, g_free);
    // With `multiple` the answer is an array even for one file: picking /a/b.txt gives
    // ["/a/b.txt"], otherwise "/a/b.txt".
    result = s->multiple ? paths : (paths.empty() ? json(nullptr) : paths[0]);
  }
  s->reply->ok(result);
  // A native chooser is not a widget, so it ends by dropping the reference that its creation
  // returned.
  g_object_unref(dialog);
}

void message_dialog(FacilityCall& c, const std::string& kind) {
  const json& o = options_of(c);
  // The text is an argument of the call itself, while title, level and button labels are read from
  // its "options" object.
  std::string message = opt_arg<std::string>(c, "message").value_or("");
  std::string title = o.value("title", c.shell.context().config.product_name);
  std::string level = o.value("kind", std::string("info"));
  // The "kind" option sets the severity and wins over the sort of dialog. An "ask" with level
  // "warning" shows a warning; with the default "info" it shows a question, and only a "message"
  // shows the info type.
  GtkMessageType type = level == "warning" ? GTK_MESSAGE_WARNING
                        : level == "error" ? GTK_MESSAGE_ERROR
                        : kind == "message" ? GTK_MESSAGE_INFO
                                            : GTK_MESSAGE_QUESTION;
  // The text goes through "%s" so that a percent sign in it is shown as it is and not read as a
  // format.
  GtkWidget* d = gtk_message_dialog_new(c.caller.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                        GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  // Labels may be replaced by the page, but the response ids are fixed: on_message_dialog_response
  // turns YES and OK into true, so a new button needs an id that fits that test.
  if (kind == "message") {
    gtk_dialog_add_button(GTK_DIALOG(d), o.value("okLabel", std::string("OK")).c_str(), GTK_RESPONSE_OK);
  } else if (kind == "ask") {
    gtk_dialog_add_button(GTK_DIALOG(d), o.value("cancelLabel", std::string("No")).c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(d), o.value("okLabel", std::string("Yes")).c_str(), GTK_RESPONSE_YES);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(d), o.value("cancelLabel", std::string("Cancel")).c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), o.value("okLabel", std::string("OK")).c_str(), GTK_RESPONSE_OK);
  }
  auto* state = new DialogReply{c.reply, kind};
  g_signal_connect(d, "response", G_CALLBACK(on_message_dialog_response), state);
  gtk_widget_show_all(d);
}

void file_dialog(FacilityCall& c, bool save) {
  const json& o = options_of(c);
  // Folder and multiple selection apply to opening only; a save call ignores both options.
  bool directory = !save && o.value("directory", false);
  bool multiple = !save && o.value("multiple", false);
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = o.value("title", std::string());
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), c.caller.window, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (o.contains("defaultPath") && o["defaultPath"].is_string()) {
    fs::path p = o["defaultPath"].get<std::string>();
    std::error_code ec;
    // The error code overload makes a path that can't be examined count as no directory instead of
    // throwing.
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else {
      // For /home/u/out.txt the chooser starts in /home/u, and a save also proposes out.txt as the
      // name. A bare out.txt has no parent, so the folder is left alone.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    }
  }
  if (o.contains("filters") && o["filters"].is_array()) {
    for (const auto& f : o["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
  }
  auto* state = new FileDialogReply{c.reply, multiple};
  // Ownership of the state passes to the handler, which deletes it on the response.
  g_signal_connect(chooser, "response", G_CALLBACK(on_file_dialog_response), state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void add_dialog_facilities(FacilityTable& t) {
  // The handlers are plain function pointers, so these lambdas can't capture; each passes its
  // variant as an argument.
  t["shell:dialog|message"] = [](FacilityCall& c, std::string_view) { message_dialog(c, "message"); };
  t["shell:dialog|ask"] = [](FacilityCall& c, std::string_view) { message_dialog(c, "ask"); };
  t["shell:dialog|confirm"] = [](FacilityCall& c, std::string_view) { message_dialog(c, "confirm"); };
  t["shell:dialog|open"] = [](FacilityCall& c, std::string_view) { file_dialog(c, false); };
  t["shell:dialog|save"] = [](FacilityCall& c, std::string_view) { file_dialog(c, true); };
}

}  // namespace halvane::shell
