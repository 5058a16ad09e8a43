// The desktop clipboard for pages: the web view refuses a page's own clipboard reads
// (navigator.clipboard.readText) for text another program copied, so pages read and
// write the clipboard through the window's toolkit instead.
//
//   "shell:clipboard|read_text"   {}                answers the clipboard's text, or null
//                                                    when it holds none
//   "shell:clipboard|write_text"  {"text": "..."}   puts the text on the clipboard

#include "shell/facility_call.h"
#include "shell/facility_groups.h"

#include <cstring>
#include <memory>

namespace halvane::shell {

namespace {

// Another program decides what the clipboard holds; more than this is refused rather
// than copied into the page.
constexpr std::size_t kMaxClipboardText = 4u << 20;

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<std::shared_ptr<PageReply>> reply(static_cast<std::shared_ptr<PageReply>*>(data));
  if (!text) return (*reply)->ok(nullptr);
  std::size_t n = std::strlen(text);
  if (n > kMaxClipboardText)
    return (*reply)->fail(fmt::format("the clipboard text is larger than {} bytes", kMaxClipboardText));
  // The toolkit converts to UTF-8; a program offering broken text still gets no further.
  if (!g_utf8_validate(text, static_cast<gssize>(n), nullptr)) return (*reply)->fail("the clipboard text is not UTF-8");
  (*reply)->ok(std::string(text, n));
}

}  // namespace

void add_clipboard_facilities(FacilityTable& t) {
  t["shell:clipboard|read_text"] = [](FacilityCall& c, std::string_view) {
    // Asynchronous: the owner of the selection may be this process or another one, and
    // the answer comes through the main loop either way.
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_text,
                               new std::shared_ptr<PageReply>(c.reply));
  };
  t["shell:clipboard|write_text"] = [](FacilityCall& c, std::string_view) {
    auto text = arg<std::string>(c, "text");
    if (text.size() > kMaxClipboardText)
      throw ArgFailure(fmt::format("the text is larger than {} bytes", kMaxClipboardText));
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    c.reply->ok(nullptr);
  };
}

}  // namespace halvane::shell
