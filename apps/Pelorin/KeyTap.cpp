#include "apps/Pelorin/KeyTap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "apps/Pelorin/Display.h"
#include "apps/Pelorin/KeyCodes.h"

namespace Pelorin::App {

namespace {

// Top-level windows sit directly below the root (level 1), or one or two
// levels lower inside the frames of a window manager.
constexpr int kFrameDepth = 3;
constexpr std::size_t kUnmatchedKept = 256;

// The normalised code of a key press as highgui would give it: the character
// a key types, the X keysym for the keys of the special page (Enter,
// Backspace, Esc, Delete, arrows, keypad) and for keys that type none; -1
// for a key highgui leaves out (one pressed with Control alone).
int keyCode(XKeyEvent& key) {
  const unsigned modifiers = key.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
  if (modifiers == ControlMask) return -1;
  char text[8];
  KeySym keysym = NoSymbol;
  const int length = XLookupString(&key, text, sizeof text, &keysym, nullptr);
  // Delete types 127, which would read as a backspace.
  const bool special = keysym >= 0xFF00 && keysym <= 0xFFFF;
  if (length == 1 && !special) return normalizeKeyCode(static_cast<unsigned char>(text[0]));
  if (keysym == NoSymbol) return -1;
  return normalizeKeyCode(static_cast<int>(keysym));
}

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

  // Watches `window`, `level` levels below the root, when it is one of this
  // process's, or looks for such windows below it inside a frame.
  void consider(Window window, int level) {
    if (watched.count(window) != 0) return;
    if (windowPid(window) == pid) {
      watch(window);
    } else if (level < kFrameDepth) {
      children(window, [this, level](Window child) { consider(child, level + 1); });
    }
  }

  void findWindows() {
    children(DefaultRootWindow(display), [this](Window child) { consider(child, 1); });
  }

  // Reads every event queued: appends the keys to `codes` and to unmatched,
  // and watches the windows that have appeared.
  void drain(std::deque<int>& codes) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == CreateNotify) {
        const XCreateWindowEvent& created = event.xcreatewindow;
        if (watched.count(created.parent) != 0) {
          watch(created.window);
        } else {
          consider(created.window, 1);
        }
      } else if (event.type == MapNotify) {
        // A new window may carry its process id only once it is mapped, or
        // put into a frame.
        consider(event.xmap.window, 1);
      } else if (event.type == ReparentNotify) {
        consider(event.xreparent.window, 1);
      } else if (event.type == DestroyNotify) {
        watched.erase(event.xdestroywindow.window);
      } else if (event.type == KeyPress) {
        const int code = keyCode(event.xkey);
        if (code < 0) continue;
        codes.push_back(code);
        unmatched.push_back(code);
        // highgui reports keys now and then; what it never accounts for
        // need not be kept for long.
        if (unmatched.size() > kUnmatchedKept) unmatched.pop_front();
      }
    }
  }

  Display* const display;
  const Atom pidAtom;
  const long pid;
  std::unordered_set<Window> watched;
  // Keys read that highgui has not reported yet, oldest first.
  std::deque<int> unmatched;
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

void KeyTap::take(std::deque<int>& codes, int highguiKey) {
  if (!x_) {
    if (highguiKey >= 0) codes.push_back(normalizeKeyCode(highguiKey));
    return;
  }
  const IgnoredErrors ignored;
  const std::size_t first = codes.size();
  // highgui's key was pressed before its wait returned: once the server has
  // answered a request sent now, every press this connection gets from
  // before is in its queue.
  if (highguiKey >= 0) XSync(x_->display, False);
  x_->drain(codes);
  if (highguiKey < 0) return;
  // highgui hands out the last key of the presses it took in one go, in the
  // order the tap read them: it accounts for the keys read up to that one.
  const int key = normalizeKeyCode(highguiKey);
  std::deque<int>& unmatched = x_->unmatched;
  const auto match = std::find(unmatched.begin(), unmatched.end(), key);
  if (match != unmatched.end()) {
    unmatched.erase(unmatched.begin(), match + 1);
    return;
  }
  codes.insert(codes.begin() + static_cast<std::ptrdiff_t>(first), key);
  x_->findWindows();
}

}  // namespace Pelorin::App
