#pragma once

namespace Pelorin::App {

// Extended key codes of the arrows as the key handling expects them.
inline constexpr int kKeyLeft = 0x250000;
inline constexpr int kKeyUp = 0x260000;
inline constexpr int kKeyRight = 0x270000;
inline constexpr int kKeyDown = 0x280000;

// Maps a code from cv::waitKeyEx to the codes every key handler reads, before
// any key is interpreted. OpenCV's GTK and Qt back ends return X keysyms for
// special keys (GTK with the modifier state in the upper bits), whose low
// bytes read as letters (Left 0xFF51 as 'Q', Right 0xFF53 as 'S'). The arrows
// become kKeyLeft..kKeyDown; keysyms with an ASCII meaning (Return,
// BackSpace, Escape, Tab, keypad digits and operators) become that ASCII
// code; every other special key becomes a distinct code whose low byte is 0.
// Printable keys keep their character without modifier bits. Negative codes
// (no key) pass unchanged.
int normalizeKeyCode(int code);

}  // namespace Pelorin::App
