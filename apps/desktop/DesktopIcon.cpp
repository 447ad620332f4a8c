/*
 * Draws the window icon with cairo at each of nine fixed sizes and turns each drawing into a
 * GdkPixbuf, which makeWindowIcons collects in ascending size order.
 */
#include "apps/desktop/DesktopIcon.h"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>

namespace Pelorin::Desktop {

namespace {

constexpr int kIconSizes[] = {16, 20, 24, 32, 40, 48, 64, 128, 256};

// A dark rounded tile with three linked nodes: the network the monitor shows.
GdkPixbuf* drawIcon(int size) {
  // A fresh cairo image surface is fully transparent, so the corners outside the rounded tile stay
  // clear.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size;
  const double r = s * 0.2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 7 / 255.0, 16 / 255.0, 20 / 255.0);
  cairo_fill(cr);

  const double nodes[3][2] = {{0.3, 0.68}, {0.7, 0.68}, {0.5, 0.3}};
  // Never thinner than one pixel: at 16 px, 0.05 * 16 = 0.8 becomes 1.0.
  cairo_set_line_width(cr, std::max(1.0, s * 0.05));
  cairo_set_source_rgb(cr, 0.22, 0.75, 0.82);
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    cairo_move_to(cr, nodes[i][0] * s, nodes[i][1] * s);
    cairo_line_to(cr, nodes[j][0] * s, nodes[j][1] * s);
  }
  cairo_stroke(cr);
  for (const auto& n : nodes) {
    cairo_arc(cr, n[0] * s, n[1] * s, s * 0.1, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  // The pixbuf is a copy, so the surface can be destroyed right after; a null result is left out
  // by makeWindowIcons.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace

GList* makeWindowIcons() {
  GList* icons = nullptr;
  for (int size : kIconSizes) {
    if (GdkPixbuf* icon = drawIcon(size)) icons = g_list_append(icons, icon);
  }
  return icons;
}

}  // namespace Pelorin::Desktop
