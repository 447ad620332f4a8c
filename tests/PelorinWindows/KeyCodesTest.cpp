#include <gtest/gtest.h>

#include <set>

#include "apps/Pelorin/KeyCodes.h"

using Pelorin::App::normalizeKeyCode;

namespace {

// GTK's modifier state as OpenCV puts it above the keysym.
constexpr int kShift = 0x1 << 16;
constexpr int kNumLock = 0x10 << 16;

}  // namespace

TEST(NormalizeKeyCode, MapsPlatformCodesToTheCodesKeyHandlersRead) {
  // Keysym values from the X keysym table.
  const struct {
    const char* name;
    int code;
    int expected;
  } rows[] = {
      {"no key", -1, -1},
      {"letter", 'a', 'a'},
      {"shifted letter", 'S' | kShift, 'S'},
      {"plus", '+', '+'},
      {"Esc as OpenCV maps it", 27, 27},
      {"Enter as OpenCV maps it", 13, 13},
      {"Left", 0xFF51, 0x250000},
      {"Up", 0xFF52, 0x260000},
      {"Right", 0xFF53, 0x270000},
      {"Down", 0xFF54, 0x280000},
      {"Left with NumLock on", 0xFF51 | kNumLock, 0x250000},
      {"KP_Left", 0xFF96, 0x250000},
      {"KP_Up", 0xFF97, 0x260000},
      {"KP_Right", 0xFF98, 0x270000},
      {"KP_Down", 0xFF99, 0x280000},
      {"already normalised right", 0x270000, 0x270000},
      {"BackSpace", 0xFF08, 8},
      {"Tab", 0xFF09, 9},
      {"Return", 0xFF0D, 13},
      {"Escape", 0xFF1B, 27},
      {"KP_Enter", 0xFF8D, 13},
      {"KP_5", 0xFFB5, '5'},
      {"KP_Add", 0xFFAB, '+'},
      {"KP_Subtract", 0xFFAD, '-'},
      {"KP_Equal", 0xFFBD, '='},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(normalizeKeyCode(row.code), row.expected) << row.name;
  }
}

TEST(NormalizeKeyCode, NoSpecialKeyReadsAsAnAsciiKey) {
  // Right (0xFF53) has the low byte of 'S' and Left (0xFF51) that of 'Q':
  // unmapped they would save and quit. Every keysym of the special page must
  // end as an arrow, as the ASCII key it stands for, or with low byte 0.
  const std::set<int> arrows = {0x250000, 0x260000, 0x270000, 0x280000};
  std::set<int> others;
  for (int keysym = 0xFF00; keysym <= 0xFFFF; ++keysym) {
    for (const int state : {0, kShift, kNumLock}) {
      const int code = normalizeKeyCode(keysym | state);
      if (arrows.count(code) != 0) continue;
      if (code >= 0 && code < 128) continue;  // checked by the table above
      EXPECT_EQ(code & 0xFF, 0) << std::hex << "keysym 0x" << keysym;
      EXPECT_EQ(arrows.count(code), 0u);
      if (state == 0) others.insert(code);
    }
  }
  // Distinct keys stay distinct for the network view, which reads full codes.
  EXPECT_GT(others.size(), 200u);
  for (const int keysym : {0xFF50 /* Home */, 0xFFE1 /* Shift_L */, 0xFFFF /* Delete */,
                           0xFF55 /* Prior */, 0xFFBE /* F1 */}) {
    EXPECT_EQ(normalizeKeyCode(keysym) & 0xFF, 0) << std::hex << keysym;
    EXPECT_EQ(normalizeKeyCode(keysym), normalizeKeyCode(keysym | kNumLock));
  }
}

TEST(NormalizeKeyCode, KeysymsBeyondLatin1HaveNoAsciiLowByte) {
  // c with caron is keysym 0x1E8 (Latin-2) or the Unicode keysym 0x100010D.
  EXPECT_EQ(normalizeKeyCode(0x1E8) & 0xFF, 0);
  EXPECT_EQ(normalizeKeyCode(0x100010D) & 0xFF, 0);
}
