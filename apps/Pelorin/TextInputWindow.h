#pragma once

#include <string>

#include "apps/Pelorin/SmallWindow.h"

namespace Pelorin::App {

// The panel in which the user types lines for the Mind while in text mode.
class TextInputWindow final : public SmallWindow {
 public:
  TextInputWindow(std::string title, int x, int y, bool display = true);

  bool isActive() const { return active_; }
  void toggle() { active_ = !active_; }

  // Edits the line with one key (a full key code or its low byte: it is
  // normalised and its low byte read). Backspace (8, 127) removes the last
  // character, 32..126 are typed, Enter (10, 13) moves a non-empty line into
  // `out` and returns true; everything else is ignored.
  bool handleKey(int key, std::string& out);

  void draw();

  const std::string& line() const { return line_; }

 private:
  std::string line_;
  bool active_ = false;
};

}  // namespace Pelorin::App
