// Image resources: RGBA pixels kept per window under resource ids counted from 1.

#include "shell/facility_call.h"
#include "shell/facility_groups.h"

namespace halvane::shell {

namespace {

// The counter moves on before the insert because emplace keeps an existing entry: under a repeated
// id the new image would be dropped.
std::uint32_t add_image(HostWindow& w, Image img) {
  std::uint32_t rid = w.next_resource++;
  w.resources.emplace(rid, std::move(img));
  return rid;
}

// The result is tightly packed, width x 4 bytes a row, whatever the layout of `src`, which stays
// the caller's.
Image image_from_pixbuf(GdkPixbuf* src) {
  // Either branch yields a reference held here, so the single unref at the end fits both. FALSE
  // means that no colour is turned transparent.
  GdkPixbuf* pb = gdk_pixbuf_get_has_alpha(src) ? GDK_PIXBUF(g_object_ref(src)) : gdk_pixbuf_add_alpha(src, FALSE, 0, 0, 0);
  Image img;
  img.width = gdk_pixbuf_get_width(pb);
  img.height = gdk_pixbuf_get_height(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  img.rgba.reserve(static_cast<std::size_t>(img.width) * img.height * 4);
  // Rows are copied one at a time because the stride may include padding: a row 3 pixels wide has
  // 12 bytes to copy even when the stride is 16.
  for (int y = 0; y < img.height; ++y)
    img.rgba.insert(img.rgba.end(), px + y * stride, px + y * stride + img.width * 4);
  g_object_unref(pb);
  return img;
}

Image& image_arg(FacilityCall& c) {
  auto rid = arg<std::uint32_t>(c, "rid");
  auto it = c.caller.resources.find(rid);
  if (it == c.caller.resources.end()) throw ArgFailure(fmt::format("resource id {} is invalid", rid));
  return it->second;
}

// The values are read as ints first, so that 256 is refused and not cut down to the byte 0.
std::vector<unsigned char> bytes_arg(FacilityCall& c, const char* key) {
  auto v = arg<std::vector<int>>(c, key);
  std::vector<unsigned char> out;
  out.reserve(v.size());
  for (int b : v) {
    if (b < 0 || b > 255) throw ArgFailure(fmt::format("invalid argument `{}`", key));
    out.push_back(static_cast<unsigned char>(b));
  }
  return out;
}

}  // namespace

void add_image_facilities(FacilityTable& t) {
  t["shell:image|from_rgba"] = [](FacilityCall& c, std::string_view) {
    Image img;
    img.width = arg<int>(c, "width");
    img.height = arg<int>(c, "height");
    img.rgba = bytes_arg(c, "rgba");
    // The signs are tested first, since a negative side would turn into a huge size_t. A 2 x 3
    // image needs exactly 24 bytes.
    if (img.width <= 0 || img.height <= 0 ||
        img.rgba.size() != static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4)
      throw ArgFailure("the RGBA data does not match width x height x 4");
    c.reply->ok(add_image(c.caller, std::move(img)));
  };
  t["shell:image|from_bytes"] = [](FacilityCall& c, std::string_view) {
    auto bytes = bytes_arg(c, "bytes");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    // The loader owns this pixbuf, so the loader is released only after the pixels are copied, and
    // the pixbuf itself is not unreferenced.
    GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!pb) {
      // The message is copied out before the error that owns it is freed.
      std::string msg = error ? error->message : "the bytes are not an image";
      if (error) g_error_free(error);
      g_object_unref(loader);
      throw ArgFailure(msg);
    }
    std::uint32_t rid = add_image(c.caller, image_from_pixbuf(pb));
    g_object_unref(loader);
    c.reply->ok(rid);
  };
  t["shell:image|from_path"] = [](FacilityCall& c, std::string_view) {
    GError* error = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(arg<std::string>(c, "path").c_str(), &error);
    if (!pb) {
      std::string msg = error ? error->message : "cannot read the image";
      if (error) g_error_free(error);
      throw ArgFailure(msg);
    }
    std::uint32_t rid = add_image(c.caller, image_from_pixbuf(pb));
    // Unlike the loader's pixbuf, this one came with a reference of its own to give back.
    g_object_unref(pb);
    c.reply->ok(rid);
  };
  t["shell:image|rgba"] = [](FacilityCall& c, std::string_view) { c.reply->ok(image_arg(c).rgba); };
  t["shell:image|size"] = [](FacilityCall& c, std::string_view) {
    Image& img = image_arg(c);
    c.reply->ok(size(img.width, img.height));
  };
}

}  // namespace halvane::shell
