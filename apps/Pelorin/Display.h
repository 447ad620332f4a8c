#pragma once

#include <string>

// Xlib's Display.
struct _XDisplay;

namespace Pelorin::App {

// XOpenDisplay for the display DISPLAY names, tried again for half a second:
// a busy server turns new connections away for a moment (EAGAIN) while its
// queue of them is full. Null when it does not answer.
_XDisplay* openXDisplay();

// Why the windows cannot open here, as one console line without its
// "[main] " prefix, or an empty text when they can. highgui's Qt back end
// aborts the whole program when its X display does not answer, so the X
// server that DISPLAY names is asked first. A platform other than X11 chosen
// through QT_QPA_PLATFORM, or a Wayland session without DISPLAY, is left to
// the toolkit.
std::string displayProblem();

}  // namespace Pelorin::App
