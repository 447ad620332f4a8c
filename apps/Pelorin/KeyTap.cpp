#include "apps/Pelorin/KeyTap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <unordered_set>

#include "apps/Pelorin/Display.h"

namespace Pelorin::App {

namespace {

// Top-level windows sit directly below the root, or one or two levels lower
// inside the frames of a window manager.
constexpr int kFrameDepth = 2;

}  // namespace

struct KeyTap::Connection {
  explicit Connection(Display* d)
      : display(d), pidAtom(XInternAtom(d, "_NET_WM_PID", False)), pid(::getpid()) {}
  ~Connection() { XCloseDisplay(display); }

  // The process id a top-level window carries, or -1.
  long windowPid(Window window) const {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long found = -1;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr && format == 32 && items == 1) {
      found = *reinterpret_cast<const long*>(data);
    }
    if (data != nullptr) XFree(data);
    return found;
  }

  // Calls `visit` for each child of `window`; false when it has gone.
  template <typename Visit>
  bool children(Window window, Visit visit) const {
    Window root = 0;
    Window parent = 0;
    Window* list = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &list, &count) == 0) return false;
    for (unsigned i = 0; i < count; ++i) visit(list[i]);
    if (list != nullptr) XFree(list);
    return true;
  }

  // Key presses of `window` and of every window below it, and the windows
  // created below it later.
  void watch(Window window) {
    if (watched.insert(window).second) {
      XSelectInput(display, window, KeyPressMask | SubstructureNotifyMask);
    }
    children(window, [this](Window child) { watch(child); });
  }

  void findWindows(Window window, int depth) {
    children(window, [this, depth](Window child) {
      if (watched.count(child) != 0) return;
      if (windowPid(child) == pid) {
        watch(child);
      } else if (depth < kFrameDepth) {
        findWindows(child, depth + 1);
      }
    });
  }

  void findWindows() { findWindows(DefaultRootWindow(display), 0); }

  Display* const display;
  const Atom pidAtom;
  const long pid;
  std::unordered_set<Window> watched;
};

namespace {

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// While it lives, errors of this connection's requests are ignored: a
// window can close between a query and the next request about it, which
// says nothing about the keys, and Xlib's default handler would end the
// program. Errors of this connection arrive only inside its own calls, so
// the toolkit's handler is back in place in between.
class IgnoredErrors {
 public:
  IgnoredErrors() : previous_(XSetErrorHandler(&ignoreErrors)) {}
  ~IgnoredErrors() { XSetErrorHandler(previous_); }
  IgnoredErrors(const IgnoredErrors&) = delete;
  IgnoredErrors& operator=(const IgnoredErrors&) = delete;

 private:
  XErrorHandler previous_;
};

}  // namespace

KeyTap::KeyTap() {
  Display* display = openXDisplay();
  if (display == nullptr) return;
  const IgnoredErrors ignored;
  x_ = std::make_unique<Connection>(display);
  // A new top-level window may be one of this process's.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  x_->findWindows();
}

KeyTap::~KeyTap() = default;

void KeyTap::take(std::deque<int>& codes) {
  if (!x_) return;
  const IgnoredErrors ignored;
  Display* display = x_->display;
  bool rescan = false;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == CreateNotify) {
      const XCreateWindowEvent& created = event.xcreatewindow;
      if (x_->watched.count(created.parent) != 0) {
        x_->watch(created.window);
      } else {
        rescan = true;
      }
      continue;
    }
    // A new window may carry its process id only once it is mapped (or put
    // into a frame).
    if (event.type == MapNotify || event.type == ReparentNotify) {
      const Window window = event.type == MapNotify ? event.xmap.window : event.xreparent.window;
      rescan = rescan || x_->watched.count(window) == 0;
      continue;
    }
    if (event.type == DestroyNotify) {
      x_->watched.erase(event.xdestroywindow.window);
      continue;
    }
    if (event.type != KeyPress) continue;
    XKeyEvent& key = event.xkey;
    const unsigned modifiers = key.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    if (modifiers == ControlMask) continue;
    char text[8];
    KeySym keysym = NoSymbol;
    const int length = XLookupString(&key, text, sizeof text, &keysym, nullptr);
    // Keys of the special page (Enter, Delete, the arrows, the keypad) as
    // their keysym even where they type a control character: Delete would
    // read as a backspace (127).
    const bool special = keysym >= 0xFF00 && keysym <= 0xFFFF;
    if (length == 1 && !special) {
      codes.push_back(static_cast<unsigned char>(text[0]));
    } else if (keysym != NoSymbol) {
      codes.push_back(static_cast<int>(keysym));
    }
  }
  if (rescan) x_->findWindows();
}

bool KeyTap::watchesFocus() {
  if (!x_) return false;
  const IgnoredErrors ignored;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x_->display, &focus, &revert);
  if (x_->watched.count(focus) != 0) return true;
  x_->findWindows();
  return false;
}

}  // namespace Pelorin::App
