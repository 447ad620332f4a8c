// The built desktop shell, run as a user runs it, on a private X server.
// A stand-in Montaro (a shell script) records how it was started and
// stopped; the page itself is served by the test on 127.0.0.1:8091 before the
// shell starts, since the shell never waits for its server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/file.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Core/Platform/ChildProcess.h"
#include "tests/Support/ScratchFolder.h"
#include "tests/Support/XvfbDisplay.h"

// Xlib defines macros (None, Success, Status) that clash with the headers
// above, so it comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace fs = std::filesystem;
using Pelorin::Core::Platform::ChildProcess;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTitle = "Nivora Desktop";
constexpr const char* kPage =
    "<html><body style='margin:0;background:rgb(255,128,0)'><h1>monitor "
    "stand-in</h1></body></html>";

const char* kStandIn = R"(#!/bin/sh
echo "$PWD|$*" > started.txt
trap 'echo terminated > stopped.txt; exit 0' TERM
while :; do sleep 0.05; done
)";

std::string firstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// The page server binds a fixed port, so tests in parallel processes take
// turns through a lock file.
class PortLock {
 public:
  PortLock() : fd_(::open("/tmp/pelorin-test-port-8091.lock", O_CREAT | O_RDWR, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

class PageServer {
 public:
  PageServer() {
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html");
    });
    bound_ = server_.bind_to_port("127.0.0.1", 8091);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  bool bound_ = false;
};

// A connection to the test's X server, with what a window manager and a
// person at the screen would do.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // Mapped top-level windows titled `title`; transient ones (dialogs) are
  // listed in `dialogs`.
  void windowsTitled(const char* title, std::vector<Window>& mains, std::vector<Window>& dialogs) {
    mains.clear();
    dialogs.clear();
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
      return;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      char* name = nullptr;
      if (!XGetWindowAttributes(display_, children[i], &attributes) ||
          attributes.map_state != IsViewable || !XFetchName(display_, children[i], &name)) {
        continue;
      }
      const bool match = std::string(name) == title;
      XFree(name);
      if (!match) continue;
      Window owner = 0;
      (XGetTransientForHint(display_, children[i], &owner) ? dialogs : mains)
          .push_back(children[i]);
    }
    if (children) XFree(children);
  }

  // What the close button of a window manager sends.
  void close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  cv::Mat screenshot() {
    const int width = DisplayWidth(display_, DefaultScreen(display_));
    const int height = DisplayHeight(display_, DefaultScreen(display_));
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return {};
    cv::Mat bgr(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF);
      }
    }
    XDestroyImage(image);
    return bgr;
  }

 private:
  Display* display_;
};

bool showsStandInPage(const cv::Mat& shot) {
  // The window sits at the origin (no window manager) and is 1440 x 920.
  if (shot.empty() || shot.cols < 1440 || shot.rows < 920) return false;
  return shot.at<cv::Vec3b>(460, 720) == cv::Vec3b(0, 128, 255);
}

class DesktopTest : public ::testing::Test {
 protected:
  // A folder with a copy of the shell (its own folder is where it looks for
  // Montaro and keeps its profile), and the stand-in when asked.
  fs::path prepare(bool withMontaro) {
    const fs::path exe = folder_.path() / "desktop";
    fs::copy_file(DESKTOP_PATH, exe);
    if (withMontaro) {
      folder_.write("Montaro", kStandIn);
      fs::permissions(folder_.path() / "Montaro", fs::perms::owner_all);
    }
    return exe;
  }

  ScratchFolder folder_;
};

struct AddressCase {
  const char* name;
  std::vector<std::string> args;
  bool startsServer;
};

TEST_F(DesktopTest, ShowsThePageStartsMontaroOnlyForTheDefaultAddressAndStopsItOnClose) {
  const AddressCase cases[] = {
      {"no arguments", {}, true},
      {"default address given", {"http://127.0.0.1:8091/"}, true},
      {"trailing space", {"http://127.0.0.1:8091/ "}, false},
      {"other letter case", {"HTTP://127.0.0.1:8091/"}, false},
      {"another address", {"http://127.0.0.1:8091/index"}, false},
  };
  PortLock lock;
  PageServer pages;
  ASSERT_TRUE(pages.bound()) << "port 8091 is taken";
  XvfbDisplay display;
  Screen screen;
  ASSERT_TRUE(screen.open());
  const fs::path exe = prepare(true);

  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder_.path() / "started.txt");
    fs::remove(folder_.path() / "stopped.txt");
    ChildProcess shell = ChildProcess::spawn(exe, c.args, "/");

    cv::Mat shot;
    EXPECT_TRUE(waitUntil([&] { return showsStandInPage(shot = screen.screenshot()); }, 90s));
    if (c.args.empty()) cv::imwrite("desktop-default-address.png", shot);

    if (c.startsServer) {
      // Started from the shell's folder, whatever the current folder is.
      EXPECT_EQ(firstLine(folder_.path() / "started.txt"),
                folder_.folder() + "|--host 127.0.0.1 --port 8091");
    } else {
      EXPECT_FALSE(fs::exists(folder_.path() / "started.txt"));
    }

    std::vector<Window> mains, dialogs;
    screen.windowsTitled(kTitle, mains, dialogs);
    ASSERT_EQ(mains.size(), 1u);
    EXPECT_TRUE(dialogs.empty());
    screen.close(mains[0]);
    EXPECT_EQ(shell.waitFor(20s), 0);
    if (c.startsServer) {
      EXPECT_TRUE(waitUntil([&] { return fs::exists(folder_.path() / "stopped.txt"); }, 5s));
      EXPECT_EQ(firstLine(folder_.path() / "stopped.txt"), "terminated");
    }
  }
}

TEST_F(DesktopTest, MissingMontaroShowsTheMessageAndExitsZeroWithoutABrowser) {
  XvfbDisplay display;
  Screen screen;
  ASSERT_TRUE(screen.open());
  const fs::path exe = prepare(false);
  ChildProcess shell = ChildProcess::spawn(exe, {});

  std::vector<Window> mains, dialogs;
  ASSERT_TRUE(waitUntil(
      [&] {
        screen.windowsTitled(kTitle, mains, dialogs);
        return dialogs.size() == 1;
      },
      30s));
  // The message is modal: the shell waits for it.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(shell.running());
  screen.close(dialogs[0]);
  EXPECT_EQ(shell.waitFor(20s), 0);
  EXPECT_FALSE(fs::exists(folder_.path() / "desktop-profile"));
}

TEST_F(DesktopTest, MontaroThatEndedByItselfIsNotTerminatedAgain) {
  PortLock lock;
  PageServer pages;
  ASSERT_TRUE(pages.bound());
  XvfbDisplay display;
  Screen screen;
  const fs::path exe = prepare(false);
  folder_.write("Montaro", "#!/bin/sh\necho \"$*\" > started.txt\nexit 0\n");
  fs::permissions(folder_.path() / "Montaro", fs::perms::owner_all);
  ChildProcess shell = ChildProcess::spawn(exe, {});
  EXPECT_TRUE(waitUntil([&] { return showsStandInPage(screen.screenshot()); }, 90s));
  EXPECT_EQ(firstLine(folder_.path() / "started.txt"), "--host 127.0.0.1 --port 8091");
  std::vector<Window> mains, dialogs;
  screen.windowsTitled(kTitle, mains, dialogs);
  ASSERT_EQ(mains.size(), 1u);
  screen.close(mains[0]);
  EXPECT_EQ(shell.waitFor(20s), 0);
}

TEST_F(DesktopTest, TerminationRequestClosesLikeTheWindowAndStopsMontaro) {
  PortLock lock;
  PageServer pages;
  ASSERT_TRUE(pages.bound());
  XvfbDisplay display;
  Screen screen;
  const fs::path exe = prepare(true);
  ChildProcess shell = ChildProcess::spawn(exe, {});
  EXPECT_TRUE(waitUntil([&] { return fs::exists(folder_.path() / "started.txt"); }, 30s));
  ::kill(shell.pid(), SIGTERM);
  EXPECT_EQ(shell.waitFor(20s), 0);
  EXPECT_TRUE(waitUntil([&] { return fs::exists(folder_.path() / "stopped.txt"); }, 5s));
}

TEST_F(DesktopTest, WithoutADisplayTheToolkitCannotStartAndItExitsOne) {
  const fs::path exe = prepare(true);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ChildProcess shell = ChildProcess::spawn(exe, {});
  EXPECT_EQ(shell.waitFor(20s), 1);
  EXPECT_FALSE(fs::exists(folder_.path() / "started.txt"));
}

}  // namespace
