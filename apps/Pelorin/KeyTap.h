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

  // Appends the normalised code (normalizeKeyCode) of every key pressed in
  // a watched window since the last call, oldest first. A key pressed with
  // Control alone is left out, as highgui leaves it out. Windows that this
  // process opened since are watched from then on.
  //
  // `highguiKey` is the (raw) key highgui's last wait returned, negative for
  // none. It is one of the keys appended now or before, unless the tap
  // missed it: typed before its window was watched, or in a window it does
  // not watch. A missed key is put before the keys this call appends (they
  // came after it) and the windows are looked for again. Without a
  // connection only highgui's key is appended.
  void take(std::deque<int>& codes, int highguiKey);

 private:
  struct Connection;
  std::unique_ptr<Connection> x_;
};

}  // namespace Pelorin::App
