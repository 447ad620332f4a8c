#include "apps/Pelorin/KeyCodes.h"

namespace Pelorin::App {

namespace {

// GTK puts the keysym in the low 16 bits and its modifier state above them.
constexpr int kKeysymMask = 0xFFFF;

// Keysyms of the special-key page (0xFF00..0xFFFF) that have an ASCII meaning,
// mapped to what OpenCV gives for them on Windows.
int asciiOfSpecialKeysym(int keysym) {
  switch (keysym) {
    case 0xFF08: return 8;     // BackSpace
    case 0xFF09: return 9;     // Tab
    case 0xFF0A: return 10;    // Linefeed
    case 0xFF0D: return 13;    // Return
    case 0xFF1B: return 27;    // Escape
    case 0xFF80: return ' ';   // KP_Space
    case 0xFF89: return 9;     // KP_Tab
    case 0xFF8D: return 13;    // KP_Enter
    case 0xFFAA: return '*';   // KP_Multiply
    case 0xFFAB: return '+';   // KP_Add
    case 0xFFAC: return ',';   // KP_Separator
    case 0xFFAD: return '-';   // KP_Subtract
    case 0xFFAE: return '.';   // KP_Decimal
    case 0xFFAF: return '/';   // KP_Divide
    case 0xFFBD: return '=';   // KP_Equal
    default: break;
  }
  if (keysym >= 0xFFB0 && keysym <= 0xFFB9) return '0' + (keysym - 0xFFB0);  // KP_0..KP_9
  return -1;
}

int arrowOfKeysym(int keysym) {
  switch (keysym) {
    case 0xFF51: case 0xFF96: return kKeyLeft;   // Left, KP_Left
    case 0xFF52: case 0xFF97: return kKeyUp;     // Up, KP_Up
    case 0xFF53: case 0xFF98: return kKeyRight;  // Right, KP_Right
    case 0xFF54: case 0xFF99: return kKeyDown;   // Down, KP_Down
    default: return -1;
  }
}

}  // namespace

int normalizeKeyCode(int code) {
  if (code < 0) return code;
  // Codes that already are extended codes (an arrow handed on twice) stay.
  if (code == kKeyLeft || code == kKeyUp || code == kKeyRight || code == kKeyDown) return code;
  const int keysym = code & kKeysymMask;
  // Latin-1 keysyms are the characters themselves.
  if (keysym < 0x100) return keysym;
  if (const int arrow = arrowOfKeysym(keysym); arrow >= 0) return arrow;
  if (const int ascii = asciiOfSpecialKeysym(keysym); ascii >= 0) return ascii;
  // Any other key: distinct, above every extended code, low byte 0.
  return 0x1000000 | (keysym << 8);
}

}  // namespace Pelorin::App
