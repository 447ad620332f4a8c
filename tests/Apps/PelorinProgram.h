#pragma once

// The live program as a test runs it: the built executable on a machine with
// no camera and no sound card, its microphone on ALSA's null capture device
// (or on no device at all), no display unless given, every per-user folder in
// a scratch folder. Needs PELORIN_PATH and PELORIN_LSAN_SUPPRESSIONS.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/Support/ChildProcess.h"
#include "tests/Support/ScratchFolder.h"

namespace pelorin_program {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kPelorin = PELORIN_PATH;

inline bool hasCamera() { return fs::exists("/dev/video0"); }

// A display name no X server answers to: one with neither a socket nor a
// lock file.
inline std::string deadDisplay() {
  for (int n = 4000;; ++n) {
    const std::string number = std::to_string(n);
    if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock")) {
      return ":" + number;
    }
  }
}

// A virtual X display for the window tests, on a free display number.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1200x24"});
    if (server_->waitFor("\n", 30s)) {
      const std::string& out = server_->output();
      display_ = ":" + out.substr(0, out.find('\n'));
    }
  }
  ~VirtualDisplay() {
    if (server_->running()) {
      server_->signal(SIGTERM);
      server_->wait(10s);
    }
  }

  // Empty when the server did not start.
  const std::string& display() const { return display_; }

  // Runs xdotool with `args` on this display, for at most `seconds`; true on
  // success.
  bool xdotool(const std::string& args, int seconds = 30) const {
    const std::string command =
        "DISPLAY=" + display_ + " timeout " + std::to_string(seconds) + " xdotool " + args;
    return std::system(command.c_str()) == 0;
  }

  // Gives the keyboard to the window titled exactly `title` once it is shown
  // (a window that is named but not yet mapped refuses the focus: retry).
  bool focus(const std::string& title) const {
    return retried("search --sync --onlyvisible --name '^" + title + "$' windowfocus --sync");
  }

  // True once a window titled exactly `title` is shown. A search fails
  // outright when a window it walks is destroyed under it (the toolkit makes
  // and drops helper windows while a window comes up): retry.
  bool shown(const std::string& title) const {
    return retried("search --sync --onlyvisible --name '^" + title + "$' >/dev/null");
  }

 private:
  // Tries `args` again until it succeeds, for 30 s in all.
  bool retried(const std::string& args) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (xdotool(args, static_cast<int>(left.count()))) return true;
      std::this_thread::sleep_for(100ms);
    }
  }

  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

// The text window's title as a pattern for xdotool.
inline constexpr const char* kTextWindow = "text input \\(mind\\)";

class PelorinProgram : public testing::Test {
 protected:
  void SetUp() override {
    appData_ = scratch_.file("appdata");
    runtimeDir_ = scratch_.file("runtime");
    fs::create_directories(runtimeDir_);
    ::chmod(runtimeDir_.c_str(), 0700);
    // The system's configuration first, then the default capture device.
    const std::string system =
        fs::exists("/usr/share/alsa/alsa.conf") ? "</usr/share/alsa/alsa.conf>\n" : "";
    nullMic_ = scratch_.write("alsa-null.conf", system + "pcm.!default { type null }\n");
    noMic_ = scratch_.write("alsa-none.conf", system + "pcm.!default { type hw card 99 }\n");
  }

  // The environment of a run: no display unless given, the microphone from
  // `alsaConfig`, the data folder and every per-user folder in the scratch.
  // LOCALAPPDATA names the scratch's "appdata" folder.
  std::map<std::string, std::optional<std::string>> environment(
      const std::string& alsaConfig, const std::optional<std::string>& display = std::nullopt) const {
    return environment(alsaConfig, display, appData_);
  }

  // As above with LOCALAPPDATA set to `localAppData`, or unset when empty.
  std::map<std::string, std::optional<std::string>> environment(
      const std::string& alsaConfig, const std::optional<std::string>& display,
      const std::optional<std::string>& localAppData) const {
    return {{"DISPLAY", display},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"ALSA_CONFIG_PATH", alsaConfig},
            {"LOCALAPPDATA", localAppData},
            {"HOME", scratch_.folder()},
            {"XDG_CONFIG_HOME", scratch_.file("config")},
            {"XDG_RUNTIME_DIR", runtimeDir_},
            // Only read by sanitizer builds.
            {"LSAN_OPTIONS", "fast_unwind_on_malloc=0:suppressions=" +
                                 std::string(PELORIN_LSAN_SUPPRESSIONS)},
            // The network window is an OpenGL window. Mesa's llvmpipe
            // registers the unwind tables of the code it compiles under
            // libgcc's lock, and allocates while holding it; the slow
            // unwinder asked for above takes that lock again in the
            // allocation: the program hangs. softpipe compiles nothing.
            {"GALLIUM_DRIVER", "softpipe"}};
  }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      const std::map<std::string, std::optional<std::string>>& env,
                                      const std::string& program = kPelorin) const {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, env, scratch_.file("stderr.txt"));
  }

  struct Ended {
    int exitCode = -1;
    std::string out;
  };

  // Runs to its end (at most 60 s) without a display or a microphone.
  Ended runToEnd(const std::vector<std::string>& args) const {
    auto child = start(args, environment(noMic_));
    const std::optional<int> status = child->wait(60s);
    Ended ended;
    if (status && WIFEXITED(*status)) ended.exitCode = WEXITSTATUS(*status);
    ended.out = child->output();
    return ended;
  }

  // Ends a run that only stops on an interrupt, as Ctrl+C does, and checks
  // that the interrupt ended it.
  static void interrupt(ChildProcess& child) {
    child.signal(SIGINT);
    const std::optional<int> status = child.wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGINT";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "status " << *status;
  }

  ScratchFolder scratch_;
  std::string appData_;
  std::string runtimeDir_;
  std::string nullMic_;
  std::string noMic_;
};

}  // namespace pelorin_program
