// The live program as a user runs it: the built executable with its command
// line, environment, console lines, files and exit codes, on a machine with
// no camera and no sound card. Ticks are fed through the microphone opened on
// ALSA's null capture device (selected by an ALSA configuration in the test's
// folder) or through lines typed into the text window under Xvfb.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SmallModel.h"
#include "tests/Apps/PelorinProgram.h"
#include "tests/Support/FifoWriter.h"
#include "tests/Support/FileKinds.h"
#include "tests/Support/FreePort.h"
#include "tests/Support/RunProgram.h"

namespace {

using namespace pelorin_program;

// The usage text, one line per option, with `program` as the name.
std::string usage(const std::string& program) {
  return "Pouziti: " + program +
         " [volby] [soubor.nivora] [sit]\n"
         "  soubor.nivora        Nivora model (jinak default z Config)\n"
         "  sit                  jmeno site u vic-sitovych souboru\n"
         "Volby oken (default: vse zapnuto):\n"
         "  --headless, --no-gui bez oken (shell/bez displeje; ukonci Ctrl+C)\n"
         "  --no-preview         bez nahledu neural inputu (kamera/audio)\n"
         "  --no-wave            bez okna audio vlny\n"
         "  --no-network         bez 3D vizualizace site\n"
         "  --no-text            bez okna textoveho vstupu\n"
         "  --file <cesta>       Nivora model (alternativa k pozicnimu)\n"
         "  --network <jmeno>    jmeno site (alternativa k pozicnimu)\n"
         "  --monitor            zverejni zivy monitoring na portu 8093\n"
         "  --monitor-port <n>   zivy monitoring na zadanem portu\n"
         "  -h, --help           tato napoveda\n";
}

// "[Signal:awareness] ON|OFF (uroven d.ddd)" as a whole line.
const std::regex kAwarenessLine(R"((^|\n)\[Signal:awareness\] (ON|OFF) \(uroven [0-9]+\.[0-9]{3}\)\n)");

// The processor time a running process has used so far, user and system.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')':
  // state is field 3, utime field 14 and stime field 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0.0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(PelorinProgram, HelpPrintsTheUsageAndWinsOverOptionErrors) {
  const struct {
    std::vector<std::string> args;
    std::string before;
  } rows[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"--headless", "--help", "model.nivora"}, ""},
      {{"-h", "--bogus"}, "[main] neznama volba: --bogus\n"},
      {{"--bogus", "--help", "--file"}, "[main] neznama volba: --bogus\n"},
  };
  for (const auto& row : rows) {
    const Ended ended = runToEnd(row.args);
    EXPECT_EQ(ended.exitCode, 0) << row.args[0];
    EXPECT_EQ(ended.out, row.before + usage(kPelorin)) << row.args[0];
  }
}

TEST_F(PelorinProgram, OptionErrorsPrintTheUsageAndExitWith2) {
  const struct {
    std::vector<std::string> args;
    std::string before;
  } rows[] = {
      {{"--bogus"}, "[main] neznama volba: --bogus\n"},
      {{"--"}, "[main] neznama volba: --\n"},
      {{"--x", "model.nivora", "--no-such"},
       "[main] neznama volba: --x\n[main] neznama volba: --no-such\n"},
      {{"--file"}, ""},
      {{"--network"}, ""},
      {{"--headless", "--monitor-port"}, ""},
      // Values that hold no port: no number, beyond int, outside 1..65535.
      {{"--monitor-port", "abc"}, "[main] neplatny port monitoringu: abc\n"},
      {{"--monitor-port", ""}, "[main] neplatny port monitoringu: \n"},
      {{"--monitor-port", "99999999999"}, "[main] neplatny port monitoringu: 99999999999\n"},
      {{"--monitor-port", "0"}, "[main] neplatny port monitoringu: 0\n"},
      {{"--monitor-port", "-8093"}, "[main] neplatny port monitoringu: -8093\n"},
      {{"--monitor-port", "65536"}, "[main] neplatny port monitoringu: 65536\n"},
  };
  for (const auto& row : rows) {
    const Ended ended = runToEnd(row.args);
    EXPECT_EQ(ended.exitCode, 2) << row.args.back();
    EXPECT_EQ(ended.out, row.before + usage(kPelorin)) << row.args.back();
  }
}

TEST_F(PelorinProgram, WithoutSensorsAndTextWindowItEndsWithExitCode1) {
  if (hasCamera()) GTEST_SKIP() << "a camera is attached; this needs a machine without one";
  const Ended ended = runToEnd({"--no-text"});
  EXPECT_EQ(ended.exitCode, 1);
  const fs::path model =
      (fs::path(kPelorin).parent_path().parent_path() / "Nivora/examples/hierarchy/hierarchy.nivora")
          .lexically_normal();
  const std::string head = "[main] Nivora model: " + model.string() +
                           "\n[main] GUI: preview=1 wave=1 network=1 text=0\n";
  EXPECT_EQ(ended.out.substr(0, head.size()), head);
  // The default model compiled: no fallback to the built-in network.
  EXPECT_NE(ended.out.find("(sit 'hierarchy')"), std::string::npos) << ended.out;
  const std::string tail =
      "[main] senzor 'Camera' se nepodarilo otevrit\n"
      "[Microphone] waveInOpen selhalo (neni mikrofon?)\n"
      "[main] senzor 'Microphone' se nepodarilo otevrit\n"
      "[main] neotevrel se zadny senzor a textovy vstup je vypnuty, koncim.\n";
  ASSERT_GE(ended.out.size(), tail.size());
  EXPECT_EQ(ended.out.substr(ended.out.size() - tail.size()), tail);
}

// A model path that names no model it can read (an endless device, a FIFO whose writer
// closes without writing, a folder, a huge or an empty file) gives the fallback line with
// its reason and the built-in network at once. Nothing beyond the model file limit
// (16 MiB) is read, so the peak memory stays within 64 MiB of a run on an empty file.
// That first run is the program's ordinary start and also warms the caches; every other
// run ends within 2 s, or twice the first run's time where that is longer (a sanitizer
// build starts slowly).
TEST_F(PelorinProgram, AModelPathThatHoldsNoModelFallsBackAtOnce) {
  if (hasCamera()) GTEST_SKIP() << "a camera is attached; this needs a machine without one";
  using test_support::FileKind;
  const std::string named = scratch_.file("named");
  const std::string tooLarge = "model je prilis velky (limit 16777216 B): " + named;
  const struct {
    FileKind kind;
    std::string reason;
  } rows[] = {
      {FileKind::EmptyFile, "zadna sit"},           {FileKind::EndlessDevice, tooLarge},
      {FileKind::FifoClosedUnwritten, "zadna sit"},  // read as the empty file
      {FileKind::Folder, "nelze otevrit " + named}, {FileKind::HugeSparseFile, tooLarge},
  };
  long emptyPeakKiB = 0;
  std::chrono::milliseconds bound = 2s;
  for (const auto& row : rows) {
    const char* name = test_support::fileKindName(row.kind);
    fs::remove_all(named);
    const auto writer = test_support::placeFileKind(row.kind, named);
    auto child = start({"--headless", "--no-text", named}, environment(noMic_));
    const bool baseline = row.kind == FileKind::EmptyFile;
    const auto started = std::chrono::steady_clock::now();
    const std::optional<int> status =
        child->wait(baseline ? std::chrono::milliseconds(60s) : bound);
    ASSERT_TRUE(status.has_value()) << name << ": still running after "
                                    << std::chrono::duration<double>(bound).count() << " s";
    if (baseline) {
      const auto took = std::chrono::steady_clock::now() - started;
      bound = std::max(bound, 2 * std::chrono::duration_cast<std::chrono::milliseconds>(took));
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << name;
    const std::string fallback = "[Mind] Nivora substrat nedostupny (" + named + "):\n        " +
                                 row.reason + "\n[Mind] zabudovany substrat: ";
    EXPECT_NE(child->output().find(fallback), std::string::npos) << name << ":\n"
                                                                 << child->output();
    if (baseline) emptyPeakKiB = child->peakRssKiB();
    EXPECT_LT(child->peakRssKiB() - emptyPeakKiB, 64 * 1024) << name;
  }
}

// A model given as a FIFO made in place of the file, whose writer comes 1 s after the
// start, loads as the file does: the same lines and exit code. A writer that closes
// without writing gives the empty file's fallback; one that goes on past the model file
// limit (16 MiB) gives /dev/zero's, within 2 s of its start (or twice the time of the run
// on /dev/zero where that is longer) and within 64 MiB of that run's peak memory.
TEST_F(PelorinProgram, AModelFromAFifoWhoseWriterComesLaterLoadsLikeTheFile) {
  if (hasCamera()) GTEST_SKIP() << "a camera is attached; this needs a machine without one";
  constexpr std::chrono::milliseconds kWriterDelay = 1s;
  const std::string named = scratch_.file("named.nivora");
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: zeros without end
  } rows[] = {
      {"a model", smallModel("  output signal from b.slot as motor;\n")},
      {"a writer writing nothing", ""},
      {"zeros past the limit", std::nullopt},
  };
  for (const auto& row : rows) {
    fs::remove_all(named);
    if (row.content) {
      scratch_.write("named.nivora", *row.content);
    } else {
      fs::create_symlink("/dev/zero", named);
    }
    const auto fileStarted = std::chrono::steady_clock::now();
    auto fromFile = start({"--headless", "--no-text", named}, environment(noMic_));
    const std::optional<int> fileStatus = fromFile->wait(60s);
    ASSERT_TRUE(fileStatus.has_value()) << row.name << ": the file's run is still running";
    const auto fileTook = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - fileStarted);

    fs::remove_all(named);
    test_support::makeFifo(named);
    const test_support::FifoWriter writer(named, row.content, kWriterDelay);
    auto fromFifo = start({"--headless", "--no-text", named}, environment(noMic_));
    const std::chrono::milliseconds bound =
        kWriterDelay + (row.content ? std::chrono::milliseconds(60s)
                                    : std::max<std::chrono::milliseconds>(2s, 2 * fileTook));
    const std::optional<int> fifoStatus = fromFifo->wait(bound);
    ASSERT_TRUE(fifoStatus.has_value()) << row.name << ": still running after "
                                        << std::chrono::duration<double>(bound).count() << " s";
    EXPECT_EQ(*fifoStatus, *fileStatus) << row.name;
    EXPECT_EQ(fromFifo->output(), fromFile->output()) << row.name;
    if (row.content) {
      EXPECT_EQ(writer.written(), row.content->size()) << row.name << ": not all of it was read";
      if (!row.content->empty()) {
        EXPECT_NE(fromFifo->output().find("(sit 'small')"), std::string::npos) << row.name;
      }
    } else {
      EXPECT_LT(fromFifo->peakRssKiB() - fromFile->peakRssKiB(), 64 * 1024) << row.name;
    }
  }
}

TEST_F(PelorinProgram, WindowsWithoutADisplayThatAnswersEndWithExitCode1) {
  if (hasCamera()) GTEST_SKIP() << "a camera is attached; this needs a machine without one";
  const std::string dead = deadDisplay();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> display;
    bool microphone;
    std::string line;
  } rows[] = {
      {"no display", {}, std::nullopt, false,
       "[main] okna nelze otevrit: neni nastaven DISPLAY (bez oken: --headless)\n"},
      {"a display that is gone", {}, dead, false,
       "[main] okna nelze otevrit: displej '" + dead + "' neodpovida (bez oken: --headless)\n"},
      // Without the text window the others show once the microphone ticks.
      {"a display that is gone, with a microphone", {"--no-text"}, dead, true,
       "[main] okna nelze otevrit: displej '" + dead + "' neodpovida (bez oken: --headless)\n"},
  };
  for (const auto& row : rows) {
    auto env = environment(row.microphone ? nullMic_ : noMic_, row.display);
    env["QT_QPA_PLATFORM"] = std::nullopt;
    auto child = start(row.args, env);
    const std::optional<int> status = child->wait(60s);
    ASSERT_TRUE(status.has_value()) << row.name << "\n" << child->output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << row.name << ": " << *status;
    const std::string out = child->output();
    ASSERT_GE(out.size(), row.line.size()) << row.name;
    EXPECT_EQ(out.substr(out.size() - row.line.size()), row.line) << row.name << "\n" << out;
  }
}

TEST_F(PelorinProgram, WithTheMonitorItRunsOnWithoutSensorsUntilInterrupted) {
  if (hasCamera()) GTEST_SKIP() << "a camera is attached; this needs a machine without one";
  auto child = start({"--no-text", "--monitor"}, environment(noMic_));
  EXPECT_TRUE(child->waitFor("[main] kamera i mikrofon jsou nedostupne; pokracuji pouze s "
                             "textovym vstupem.\n",
                             60s))
      << child->output();
  EXPECT_NE(child->output().find("[main] monitoring: http://127.0.0.1:8093/\n"),
            std::string::npos);
  // Still running a while later: nothing ends it but an interrupt. No window
  // is shown, yet each pass waits for a key: the loop does not spin. Start-up
  // work goes on after the line: highgui's first key wait looks through the
  // folders of its UI plugins, which under AddressSanitizer (every allocation
  // unwound the slow way) takes most of a second of processor time, longer
  // on a loaded machine. Idling costs a few percent of a core after it, a
  // spinning loop all of one: so one second must come within a while in
  // which the program uses less than half of it.
  double least = 1.0;
  for (int second = 0; second < 30 && least >= 0.5; ++second) {
    const double before = cpuSeconds(child->pid());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_FALSE(child->wait(1000ms).has_value()) << child->output();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    least = std::min(least, (cpuSeconds(child->pid()) - before) / wall);
  }
  EXPECT_LT(least, 0.5);
  interrupt(*child);
}

TEST_F(PelorinProgram, HeadlessWithMonitorTicksOnMicrophoneBlocksUntilInterrupted) {
  const std::string nested = scratch_.file("data/local");
  auto child = start({"--headless", "--monitor-port", "18093x"},
                     environment(nullMic_, std::nullopt, nested));
  ASSERT_TRUE(child->waitFor("[Mind] tik 30 |", 60s)) << child->output();
  const std::string out = child->output();
  EXPECT_NE(out.find("[main] GUI: preview=0 wave=0 network=0 text=0  (HEADLESS - ukonci Ctrl+C)\n"),
            std::string::npos);
  // "18093x" reads as 18093, and the port turns the monitor on.
  EXPECT_NE(out.find("[main] monitoring: http://127.0.0.1:18093/\n"), std::string::npos);
  EXPECT_NE(out.find("[Microphone] otevreno: 16000 Hz mono, blok 1024 vzorku\n"), std::string::npos);
  // Every output of the example model reports on the first tick, before the
  // status line of tick 30.
  const std::size_t tick30 = out.find("[Mind] tik 30 |");
  for (const char* line : {"\n[Signal:attention] ", "\n[Text:words] '", "\n[Text:intent] '"}) {
    const std::size_t at = out.find(line);
    EXPECT_LT(at, tick30) << line;
  }
  // The data folder exists from the start: LOCALAPPDATA/Pelorin, parents too.
  EXPECT_TRUE(fs::is_directory(fs::path(nested) / "Pelorin"));
  interrupt(*child);
}

TEST_F(PelorinProgram, OutputsTheProgramCannotShowAreSkippedAndAwarenessStandsIn) {
  const struct {
    const char* name;
    std::string outputs;
    std::string skipped;
  } rows[] = {
      {"no outputs", "", ""},
      {"only unknown types",
       "  output motor from b.slot as arm;\n  output vector from a.slot as pose;\n",
       "[main] neznamy typ vystupu 'motor' (vystup 'arm') - preskoceno\n"
       "[main] neznamy typ vystupu 'vector' (vystup 'pose') - preskoceno\n"},
  };
  for (const auto& row : rows) {
    const std::string model = scratch_.write("small.nivora", smallModel(row.outputs));
    auto child = start({"--headless", model}, environment(nullMic_));
    ASSERT_TRUE(child->waitFor("[Mind] tik 30 |", 60s)) << row.name << "\n" << child->output();
    const std::string out = child->output();
    EXPECT_NE(out.find("(sit 'small')"), std::string::npos) << row.name << "\n" << out;
    if (!row.skipped.empty()) {
      EXPECT_NE(out.find(row.skipped), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("[main] neznamy typ") == std::string::npos, row.skipped.empty()) << out;
    // The stand-in reports once, on the first tick.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, kAwarenessLine)) << row.name << "\n" << out;
    EXPECT_LT(static_cast<std::size_t>(match.position(0)), out.find("[Mind] tik 30 |"));
    EXPECT_EQ(out.find("[Signal:awareness]", match.position(0) + 2), std::string::npos);
    interrupt(*child);
  }
}

TEST_F(PelorinProgram, AReadoutTheNetworkCannotHoldFallsBackToTheBuiltinNetwork) {
  // The box regression over two neurons would be refused by the network, so
  // the model load stops and the mind runs on its built-in network instead
  // of ending the program.
  const std::string model = scratch_.write(
      "box.nivora", smallModel("  output signal from b.slot as box { loss: smooth_l1_iou; }\n"));
  auto child = start({"--headless", "--monitor-port", std::to_string(freeLoopbackPort()), model},
                     environment(nullMic_));
  ASSERT_TRUE(child->waitFor("[Signal:awareness]", 60s)) << child->output();
  EXPECT_NE(child->output().find("[Mind] Nivora substrat nedostupny (" + model + "):\n"),
            std::string::npos)
      << child->output();
  EXPECT_NE(child->output().find("output 'box': smooth_l1_iou musi mit presne 4 neurony"),
            std::string::npos)
      << child->output();
  EXPECT_EQ(child->output().find("Mind nelze sestavit"), std::string::npos);
  interrupt(*child);
}


TEST_F(PelorinProgram, RunScriptWithoutOptionsOpensWindowsOnlyOnADisplayThatAnswers) {
  if (hasCamera()) GTEST_SKIP() << "a camera is attached; this needs a machine without one";
  ASSERT_TRUE(fs::exists("/usr/bin/Xvfb") && fs::exists("/usr/bin/xdpyinfo"))
      << "scripts/install-deps installs Xvfb and x11-utils";
  // The script in a clone of its own whose installing and building are done:
  // the installer and cmake do nothing, and the build holds the program.
  const fs::path clone = scratch_.path() / "clone";
  fs::create_directories(clone / "scripts");
  fs::copy_file(fs::path(PELORIN_SOURCE_DIR) / "scripts/run", clone / "scripts/run");
  scratch_.write("clone/scripts/install-deps", "#!/bin/sh\n");
  scratch_.write("tools/cmake", "#!/bin/sh\n");
  for (const char* script : {"clone/scripts/install-deps", "tools/cmake"}) {
    fs::permissions(scratch_.path() / script, fs::perms::owner_all, fs::perm_options::add);
  }
  fs::create_directories(clone / "build/apps/Pelorin");
  fs::create_symlink(kPelorin, clone / "build/apps/Pelorin/Pelorin");

  VirtualDisplay x;
  ASSERT_FALSE(x.display().empty());
  const std::string dead = deadDisplay();
  const std::string headless = "preview=0 wave=0 network=0 text=0  (HEADLESS - ukonci Ctrl+C)\n";
  const auto why = [](const std::string& reason) {
    return "scripts/run: " + reason +
           ", so Pelorin runs without windows: --headless --monitor (Ctrl+C ends it)\n";
  };
  const struct {
    const char* name;
    std::optional<std::string> display;
    std::string gui;
    std::string stderrText;  // empty: no line of the script's
  } rows[] = {
      {"no display", std::nullopt, headless, why("no display")},
      {"a display that is gone", dead, headless, why("display " + dead + " does not answer")},
      {"a display that answers", x.display(), "preview=1 wave=1 network=1 text=1\n", ""},
  };
  for (const auto& row : rows) {
    auto env = environment(noMic_, row.display);
    env["PATH"] = scratch_.file("tools") + ":" + std::getenv("PATH");
    auto child = start({}, env, (clone / "scripts/run").string());
    EXPECT_TRUE(child->waitFor("[main] GUI: " + row.gui, 60s)) << row.name << "\n"
                                                                << child->output();
    const std::string err = test_support::readWholeFile(scratch_.file("stderr.txt"));
    if (row.stderrText.empty()) {
      EXPECT_EQ(err.find("scripts/run:"), std::string::npos) << row.name << "\n" << err;
    } else {
      EXPECT_EQ(err, row.stderrText) << row.name;
    }
    interrupt(*child);
  }
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(PelorinProgram, TextModeKeyCommandsAndTheSnapshotUnderADisplay) {
  if (hasCamera()) GTEST_SKIP() << "a camera is attached; this needs a machine without one";
  ASSERT_TRUE(fs::exists("/usr/bin/Xvfb") && fs::exists("/usr/bin/xdotool"))
      << "scripts/install-deps installs Xvfb and xdotool";
  VirtualDisplay x;
  ASSERT_FALSE(x.display().empty());
  auto child =
      start({"--no-preview", "--no-wave", "--no-network"}, environment(noMic_, x.display()));
  ASSERT_TRUE(child->waitFor("pokracuji pouze s textovym vstupem.\n", 60s)) << child->output();
  ASSERT_TRUE(x.focus(kTextWindow));

  // Nothing ticks until a line is typed: no output has reported yet.
  EXPECT_EQ(child->output().find("[Signal:"), std::string::npos);
  // In text mode letters are typed, arrows are ignored and Enter sends the
  // line: one tick, on which every output reports.
  ASSERT_TRUE(x.xdotool("key t"));
  ASSERT_TRUE(x.xdotool("type 'q ahoj'"));
  ASSERT_TRUE(x.xdotool("key Left Right Up Down Return"));
  ASSERT_TRUE(child->waitFor("[Text:intent] '", 30s)) << child->output();
  EXPECT_NE(child->output().find("[Signal:attention] "), std::string::npos);

  // Out of text mode, s saves; the Right arrow before it must not read as
  // 'S' (its X keysym 0xFF53 has that low byte), nor Down as 'T'.
  const std::string snapshot = appData_ + "/Pelorin/network.bin";
  const std::string saved = "[NeuralGraph] ulozen uplny snapshot v4: ";
  ASSERT_TRUE(x.xdotool("key Escape Right Down s"));
  ASSERT_TRUE(child->waitFor(saved, 30s)) << child->output();
  EXPECT_TRUE(child->waitFor("-> " + snapshot + "\n", 5s)) << child->output();
  EXPECT_TRUE(fs::exists(snapshot));

  // l loads it; the Left arrow (0xFF51, low byte 'Q') does not quit, so a
  // second l loads again.
  const std::string loaded = "synapsi z " + snapshot + " (v4)\n";
  ASSERT_TRUE(x.xdotool("key l Left l"));
  EXPECT_TRUE(child->waitFor(loaded, 30s)) << child->output();
  const auto twoLoads = [&] { return count(child->output(), loaded) == 2; };
  for (int i = 0; i < 100 && !twoLoads(); ++i) child->waitFor("\n", 100ms, child->output().size());
  EXPECT_TRUE(twoLoads()) << child->output();
  EXPECT_EQ(count(child->output(), saved), 1u);

  // Esc in text mode only leaves it (and q there is typed); the next Esc quits.
  ASSERT_TRUE(x.xdotool("key t q Escape Escape"));
  const std::optional<int> status = child->wait(30s);
  ASSERT_TRUE(status.has_value()) << child->output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// An old network.bin of the model (version 1: the network only) loads, and
// the snapshot s saves after it loads again when the program next starts: the
// default model's delays give its graph a history depth of 3, and loading the
// old file keeps it.
TEST_F(PelorinProgram, AnOldSnapshotLoadedAndSavedLoadsAtTheNextStart) {
  if (hasCamera()) GTEST_SKIP() << "a camera is attached; this needs a machine without one";
  ASSERT_TRUE(fs::exists("/usr/bin/Xvfb") && fs::exists("/usr/bin/xdotool"))
      << "scripts/install-deps installs Xvfb and xdotool";
  VirtualDisplay x;
  ASSERT_FALSE(x.display().empty());
  const std::string snapshot = appData_ + "/Pelorin/network.bin";
  const std::string saved = "-> " + snapshot + "\n";
  const std::vector<std::string> args = {"--no-preview", "--no-wave", "--no-network"};
  {
    auto child = start(args, environment(noMic_, x.display()));
    ASSERT_TRUE(child->waitFor("pokracuji pouze s textovym vstupem.\n", 60s)) << child->output();
    ASSERT_TRUE(x.focus(kTextWindow));
    ASSERT_TRUE(x.xdotool("key s"));
    ASSERT_TRUE(child->waitFor(saved, 30s)) << child->output();

    // The same network as a version 1 file: "PELONET1", version 1, the five
    // counts, then bias, module and activations (N each) and source, target
    // and weight (E each), as they follow the version 4 header and flags.
    std::ifstream in(snapshot, std::ios::binary);
    const std::string v4((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(v4.size(), 32u);
    auto i32At = [&v4](std::size_t at) {
      std::uint32_t v = 0;
      for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<unsigned char>(v4[at + b]);
      return static_cast<std::size_t>(v);
    };
    const std::size_t n = i32At(12), e = i32At(28);
    ASSERT_GE(v4.size(), 40 + 12 * n + 12 * e);
    const std::string v1 = "PELONET1" + std::string("\x01\0\0\0", 4) + v4.substr(12, 20) +
                           v4.substr(40, 12 * n + 12 * e);
    std::ofstream(snapshot, std::ios::binary | std::ios::trunc) << v1;

    const std::size_t before = child->output().size();
    ASSERT_TRUE(x.xdotool("key l"));
    ASSERT_TRUE(child->waitFor("synapsi z " + snapshot + " (v1)\n", 30s, before))
        << child->output();
    const std::size_t loadedAt = child->output().size();
    ASSERT_TRUE(x.xdotool("key s"));
    ASSERT_TRUE(child->waitFor(saved, 30s, loadedAt)) << child->output();
    ASSERT_TRUE(x.xdotool("key q"));
    const std::optional<int> status = child->wait(30s);
    ASSERT_TRUE(status.has_value()) << child->output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  auto child = start(args, environment(noMic_, x.display()));
  ASSERT_TRUE(child->waitFor("pokracuji pouze s textovym vstupem.\n", 60s)) << child->output();
  ASSERT_TRUE(x.focus(kTextWindow));
  ASSERT_TRUE(x.xdotool("key l"));
  EXPECT_TRUE(child->waitFor("synapsi z " + snapshot + " (v4)\n", 30s)) << child->output();
  EXPECT_EQ(child->output().find("nekompatibilni"), std::string::npos) << child->output();
  ASSERT_TRUE(x.xdotool("key q"));
  const std::optional<int> status = child->wait(30s);
  ASSERT_TRUE(status.has_value()) << child->output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Where the network view's image lies in a screenshot (the bounding box of
// its background colour, (14, 12, 12)), and how many clearly coloured pixels
// (neurons, synapses, bars) it holds.
struct ViewPixels {
  cv::Rect image;
  int background = 0;
  int coloured = 0;
};

ViewPixels viewPixels(const cv::Mat& shot) {
  ViewPixels pixels;
  if (shot.empty()) return pixels;
  cv::Mat mask;
  cv::inRange(shot, cv::Scalar(14, 12, 12), cv::Scalar(14, 12, 12), mask);
  pixels.background = cv::countNonZero(mask);
  if (pixels.background == 0) return pixels;
  pixels.image = cv::boundingRect(mask);
  for (int y = pixels.image.y; y < pixels.image.y + pixels.image.height; ++y) {
    for (int x = pixels.image.x; x < pixels.image.x + pixels.image.width; ++x) {
      const cv::Vec3b p = shot.at<cv::Vec3b>(y, x);
      const int high = std::max({p[0], p[1], p[2]});
      const int low = std::min({p[0], p[1], p[2]});
      if (high >= 120 && high - low >= 80) ++pixels.coloured;
    }
  }
  return pixels;
}

bool showsNetwork(const ViewPixels& pixels) {
  return pixels.background > 200000 && pixels.image.width > 880 && pixels.image.width <= 900 &&
         pixels.image.height > 680 && pixels.image.height <= 700 && pixels.coloured > 2000;
}

TEST_F(PelorinProgram, TheNetworkWindowShowsTheNetworkAfterTenTypedLines) {
  if (hasCamera()) GTEST_SKIP() << "a camera is attached; this needs a machine without one";
  ASSERT_TRUE(fs::exists("/usr/bin/Xvfb") && fs::exists("/usr/bin/xdotool") &&
              fs::exists("/usr/bin/import"))
      << "scripts/install-deps installs Xvfb, xdotool and imagemagick";
  VirtualDisplay x;
  ASSERT_FALSE(x.display().empty());
  auto child = start({"--no-preview", "--no-wave"}, environment(noMic_, x.display()));
  ASSERT_TRUE(child->waitFor("pokracuji pouze s textovym vstupem.\n", 60s)) << child->output();
  ASSERT_TRUE(x.focus(kTextWindow));
  // Every line ticks once and the view draws on its tenth call after a
  // tick: twelve lines bring the window up.
  ASSERT_TRUE(x.xdotool("key t"));
  for (int line = 0; line < 12; ++line) {
    ASSERT_TRUE(x.xdotool("type ahoj"));
    ASSERT_TRUE(x.xdotool("key Return"));
  }
  ASSERT_TRUE(x.shown("Network \\(3D\\)"))
      << child->output();

  // Wait until the window shows the scene, then keep the screenshot beside
  // the test.
  const std::string shot = "pelorin-network-view.png";
  ViewPixels pixels;
  for (int attempt = 0; attempt < 100 && !showsNetwork(pixels); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    const std::string command =
        "DISPLAY=" + x.display() + " timeout 30 import -window root " + shot;
    if (std::system(command.c_str()) == 0) pixels = viewPixels(cv::imread(shot, cv::IMREAD_COLOR));
  }
  EXPECT_TRUE(showsNetwork(pixels)) << shot << ": image " << pixels.image << ", "
                                    << pixels.background << " background and " << pixels.coloured
                                    << " coloured pixels";

  ASSERT_TRUE(x.focus(kTextWindow));
  ASSERT_TRUE(x.xdotool("key Escape q"));
  const std::optional<int> status = child->wait(30s);
  ASSERT_TRUE(status.has_value()) << child->output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(PelorinProgram, WithoutLocalAppDataTheSnapshotLiesBesideTheProgram) {
  if (hasCamera()) GTEST_SKIP() << "a camera is attached; this needs a machine without one";
  ASSERT_TRUE(fs::exists("/usr/bin/Xvfb") && fs::exists("/usr/bin/xdotool"))
      << "scripts/install-deps installs Xvfb and xdotool";
  // A copy of the program in the scratch folder, so that "beside the
  // program" is a folder of the test's own.
  const fs::path program = scratch_.path() / "bin" / "Pelorin";
  fs::create_directories(program.parent_path());
  fs::copy_file(kPelorin, program);
  const std::string model = scratch_.write("small.nivora", smallModel(""));
  VirtualDisplay x;
  ASSERT_FALSE(x.display().empty());
  for (const std::optional<std::string>& localAppData :
       {std::optional<std::string>(std::nullopt), std::optional<std::string>("")}) {
    fs::remove(program.parent_path() / "network.bin");
    // Every window switch on; only the text window shows without sensors.
    auto child = start({"--file", model}, environment(noMic_, x.display(), localAppData),
                       program.string());
    ASSERT_TRUE(child->waitFor("pokracuji pouze s textovym vstupem.\n", 60s)) << child->output();
    ASSERT_TRUE(x.focus(kTextWindow));
    ASSERT_TRUE(x.xdotool("key s"));
    const std::string target = (program.parent_path() / "network.bin").string();
    EXPECT_TRUE(child->waitFor("-> " + target + "\n", 30s)) << child->output();
    EXPECT_TRUE(fs::exists(target));
    ASSERT_TRUE(x.xdotool("key q"));
    const std::optional<int> status = child->wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
}

}  // namespace
