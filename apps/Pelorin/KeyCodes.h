#pragma once

namespace Pelorin::App {

// Extended key codes of the arrows as the key handling expects them.
inline constexpr int kKeyLeft = 0x250000;
inline constexpr int kKeyUp = 0x260000;
inline constexpr int kKeyRight = 0x270000;
inline constexpr int kKeyDown = 0x280000;

// Maps a code from cv::waitKeyEx to the codes every key handler reads, before
// any key is interpreted. OpenCV on GTK returns X keysyms with the modifier
// state in the upper bits; the arrows become kKeyLeft..kKeyDown, keysyms
// with an ASCII meaning (Return, BackSpace, Escape, Tab, keypad digits and
// operators) become that ASCII code, and every other special key a code whose
// low byte is 0, so that no special key reads as a letter. Printable keys keep
// their character without modifier bits. Negative codes (no key) pass
// unchanged.
int normalizeKeyCode(int code);

}  // namespace Pelorin::App
