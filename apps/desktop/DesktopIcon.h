#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

namespace Pelorin::Desktop {

// The window icon in every size the shell offers (16 to 256 pixels, RGBA),
// drawn at run time so no image file has to sit beside the executable.
// The caller owns the list and its pixbufs (g_list_free_full with
// g_object_unref).
GList* makeWindowIcons();

}  // namespace Pelorin::Desktop
