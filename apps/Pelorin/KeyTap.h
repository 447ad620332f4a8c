#pragma once

#include <deque>
#include <memory>

namespace Pelorin::App {

// Every key pressed in this process's windows, in the order pressed, read
// from the X server over a connection of its own beside the toolkit's.
// highgui hands out only the last key that arrived between two of its waits,
// so a pass that draws or ticks for longer than the user takes between two
// keys would lose keys; the X server instead queues each key press for every
// client that asks for it. The toolkit still has to be pumped (its waits):
// this only reads. Main thread only.
class KeyTap {
 public:
  // Connects to the X server that DISPLAY names and watches the windows this
  // process has open; inactive when no server answers.
  KeyTap();
  ~KeyTap();

  KeyTap(const KeyTap&) = delete;
  KeyTap& operator=(const KeyTap&) = delete;

  bool active() const { return x_ != nullptr; }

  // Appends the code of every key pressed in a watched window since the last
  // call, oldest first, as highgui gives them: the character a key types,
  // the X keysym for the keys of the special page (Enter, Backspace, Esc,
  // Delete, arrows, keypad) and for keys that type none. A key pressed with
  // Control alone is left out, as highgui leaves it out. Windows that this
  // process opened since are watched from then on.
  void take(std::deque<int>& codes);

  // True when the window that has the keyboard focus is watched, so that its
  // keys reach take. Otherwise looks for new windows of this process again;
  // keys typed before a window was watched are not read.
  bool watchesFocus();

 private:
  struct Connection;
  std::unique_ptr<Connection> x_;
};

}  // namespace Pelorin::App
