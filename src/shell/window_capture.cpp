// The calling window's own picture: its web view as WebKit draws it (what the window
// shows, without the pop-ups that other code lays over it), as a PNG in base64.

#include "core/base64.h"
#include "shell/facility_call.h"
#include "shell/facility_groups.h"

#include <cairo.h>

#include <memory>
#include <string>

namespace halvane::shell {

namespace {

// A picture larger than this on either side is refused rather than encoded.
constexpr int kMaxSide = 16384;

struct SnapshotJob {
  std::shared_ptr<PageReply> reply;
};

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void snapshot_done(GObject* source, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(user_data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  g_object_unref(source);
  if (!surface) {
    job->reply->fail(fmt::format("the window could not be captured: {}", error ? error->message : "no picture"));
    if (error) g_error_free(error);
    return;
  }
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  std::string png;
  cairo_status_t status = CAIRO_STATUS_SUCCESS;
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    cairo_surface_destroy(surface);
    return job->reply->fail(fmt::format("the window's picture has an unusable size ({}x{})", width, height));
  }
  status = cairo_surface_write_to_png_stream(surface, append_png, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS)
    return job->reply->fail(fmt::format("the window's picture could not be encoded: {}", cairo_status_to_string(status)));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(png.data());
  job->reply->ok(nlohmann::json{{"data", core::base64_encode(std::span<const std::uint8_t>(bytes, png.size()))},
                                {"width", width},
                                {"height", height}});
}

}  // namespace

void add_capture_facilities(FacilityTable& t) {
  t["shell:webview|snapshot"] = [](FacilityCall& c, std::string_view) {
    if (!c.caller.view) return c.reply->fail("the window has no page to capture");
    auto* job = new SnapshotJob{c.reply};
    // The view is held until the picture is done, whatever becomes of its window.
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(g_object_ref(c.caller.view)), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_done, job);
  };
}

}  // namespace halvane::shell
