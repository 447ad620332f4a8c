/*
 * Starts an Xvfb server as a child process and points DISPLAY at it for the object's lifetime. The
 * constructor passes Xvfb the write end of a pipe through -displayfd and reads back the display
 * number it writes there. Only then does it set DISPLAY, saving any earlier value. The destructor
 * restores that value, or removes DISPLAY, before terminating the server.
 */
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "Core/Platform/ChildProcess.h"

// A private X server (Xvfb) for tests of windowed programs. It picks a free
// display number itself; while the object lives, DISPLAY names it, so the
// programs a test starts draw there.
class XvfbDisplay {
 public:
  explicit XvfbDisplay(int width = 1600, int height = 1000) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    try {
      server_ = Pelorin::Core::Platform::ChildProcess::spawn(
          "/usr/bin/Xvfb",
          {"-displayfd", std::to_string(fds[1]), "-screen", "0",
           std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"});
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw;
    }
    ::close(fds[1]);
    // Waits at most 20 s. The parent's write end was closed just above, so an Xvfb that exits
    // early ends this read with end of file.
    const std::string number = readLine(fds[0]);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
    name_ = ":" + number;
    if (const char* old = std::getenv("DISPLAY")) previous_ = old;
    ::setenv("DISPLAY", name_.c_str(), 1);
  }
  ~XvfbDisplay() {
    if (previous_) {
      ::setenv("DISPLAY", previous_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    server_.terminate();
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const std::string& name() const { return name_; }

 private:
  // Reads one byte at a time until a newline, end of file, a read error or the deadline, and
  // returns what came before. Poll's 100 ms timeouts only recheck the deadline.
  static std::string readLine(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(fd, &c, 1) != 1 || c == '\n') break;
      text += c;
    }
    return text;
  }

  Pelorin::Core::Platform::ChildProcess server_;
  std::string name_;
  std::optional<std::string> previous_;
};
