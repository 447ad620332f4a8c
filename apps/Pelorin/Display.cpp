/*
 * Probes the X server before any window opens, so the program can report a console line instead of
 * the toolkit aborting.
 */
#include "apps/Pelorin/Display.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace Pelorin::App {

namespace {

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable reads as empty, the same as one set to the empty string.
  return value != nullptr ? value : "";
}

}  // namespace

Display* openXDisplay() {
  if (environment("DISPLAY").empty()) return nullptr;
  constexpr int kAttempts = 10;
  // Ten tries with 50 ms pauses between them, 450 ms of waiting in all before giving up.
  for (int attempt = 1;; ++attempt) {
    if (Display* display = XOpenDisplay(nullptr)) return display;
    if (attempt == kAttempts) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string displayProblem() {
  const std::string_view platform = environment("QT_QPA_PLATFORM");
  // Any platform whose name starts with xcb is still checked here.
  if (!platform.empty() && platform.substr(0, 3) != "xcb") return "";
  const std::string_view display = environment("DISPLAY");
  if (display.empty()) {
    if (!environment("WAYLAND_DISPLAY").empty()) return "";
    return "okna nelze otevrit: neni nastaven DISPLAY (bez oken: --headless)";
  }
  Display* connection = openXDisplay();
  if (connection == nullptr) {
    return "okna nelze otevrit: displej '" + std::string(display) +
           "' neodpovida (bez oken: --headless)";
  }
  // The connection was only a probe, so it is closed again.
  XCloseDisplay(connection);
  return "";
}

}  // namespace Pelorin::App
