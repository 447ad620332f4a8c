// The live program's pieces without a display: option parsing, the cortex
// registry, and the main loop's passes and key commands on a small model with
// scripted sensors, read through the network view's status text, the Mind's
// tick count and the snapshot file.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/GPU/Cortex/GpuAudioCortex.h"
#include "Core/GPU/Cortex/GpuTextCortex.h"
#include "Core/GPU/Cortex/GpuVisualCortex.h"
#include "Core/Mind/Mind.h"
#include "Core/Monitoring/PelorinMonitoring.h"
#include "SmallModel.h"
#include "apps/Pelorin/AppOptions.h"
#include "apps/Pelorin/AudioWaveWindow.h"
#include "apps/Pelorin/CortexPreview.h"
#include "apps/Pelorin/KeyCodes.h"
#include "apps/Pelorin/MainLoop.h"
#include "apps/Pelorin/NetworkView.h"
#include "apps/Pelorin/Startup.h"
#include "apps/Pelorin/TextInputWindow.h"
#include "tests/Support/FreePort.h"
#include "tests/Support/ScratchFolder.h"

namespace Pelorin::App {
namespace {

namespace fs = std::filesystem;
using Core::Sensor::SensorFrame;

AppOptions parse(std::vector<std::string> args) {
  std::vector<const char*> argv{"Pelorin"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  testing::internal::CaptureStdout();
  AppOptions options = parseOptions(static_cast<int>(argv.size()), argv.data());
  testing::internal::GetCapturedStdout();
  return options;
}

TEST(PelorinOptions, DefaultsAndTheDefaultModelBesideTheProgramsFolder) {
  const AppOptions options = parse({});
  // This test program sits in tests/Apps of the build tree.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(options.modelPath,
            (self.parent_path().parent_path() / "Nivora" / "examples" / "hierarchy" /
             "hierarchy.nivora")
                .string());
  EXPECT_EQ(options.networkName, "");
  EXPECT_TRUE(options.preview && options.wave && options.network && options.text);
  EXPECT_TRUE(options.parseOk);
  EXPECT_FALSE(options.help || options.monitor);
  EXPECT_EQ(options.monitorPort, 8093);
}

TEST(PelorinOptions, ArgumentsInOrderLaterOnesWin) {
  struct Row {
    std::vector<std::string> args;
    std::string model;  // empty: the default
    std::string network;
    bool preview, wave, network_, text;
    bool monitor;
    int port;
    bool ok;
  };
  const std::string def = defaultModelPath();
  const std::vector<Row> rows = {
      {{"--no-gui", "--gui"}, "", "", true, true, true, true, false, 8093, true},
      {{"--headless", "--no-preview"}, "", "", false, false, false, false, false, 8093, true},
      {{"--no-wave"}, "", "", true, false, true, true, false, 8093, true},
      {{"--no-preview", "--no-network", "--no-text"}, "", "", false, true, false, false, false,
       8093, true},
      {{"model.nivora", "net2", "extra"}, "model.nivora", "net2", true, true, true, true, false,
       8093, true},
      {{"--file", "a.nivora", "b.nivora"}, "b.nivora", "", true, true, true, true, false, 8093,
       true},
      {{"b.nivora", "--file", "a.nivora", "--network", "n"}, "a.nivora", "n", true, true, true,
       true, false, 8093, true},
      {{"-x"}, "-x", "", true, true, true, true, false, 8093, true},
      {{"-", "-h"}, "-", "", true, true, true, true, false, 8093, true},
      {{"--monitor"}, "", "", true, true, true, true, true, 8093, true},
      {{"--monitor-port", "9000"}, "", "", true, true, true, true, true, 9000, true},
      // The standard reading: blanks, a sign, digits; the rest is ignored.
      {{"--monitor-port", "9000x"}, "", "", true, true, true, true, true, 9000, true},
      {{"--monitor-port", " +42"}, "", "", true, true, true, true, true, 42, true},
      {{"--monitor-port", "1"}, "", "", true, true, true, true, true, 1, true},
      {{"--monitor-port", "65535"}, "", "", true, true, true, true, true, 65535, true},
      // Errors: a missing value leaves the monitor off.
      {{"--monitor-port"}, "", "", true, true, true, true, false, 8093, false},
      {{"--monitor-port", "65536"}, "", "", true, true, true, true, false, 8093, false},
      {{"--monitor-port", "x9"}, "", "", true, true, true, true, false, 8093, false},
      {{"--monitor-port", "2147483648"}, "", "", true, true, true, true, false, 8093, false},
      {{"a.nivora", "--file"}, "a.nivora", "", true, true, true, true, false, 8093, false},
      {{"--network"}, "", "", true, true, true, true, false, 8093, false},
      {{"--x", "m.nivora"}, "m.nivora", "", true, true, true, true, false, 8093, false},
  };
  for (const Row& row : rows) {
    const AppOptions o = parse(row.args);
    const std::string name = row.args.empty() ? "" : row.args[0] + " ...";
    EXPECT_EQ(o.modelPath, row.model.empty() ? def : row.model) << name;
    EXPECT_EQ(o.networkName, row.network) << name;
    EXPECT_EQ(o.preview, row.preview) << name;
    EXPECT_EQ(o.wave, row.wave) << name;
    EXPECT_EQ(o.network, row.network_) << name;
    EXPECT_EQ(o.text, row.text) << name;
    EXPECT_EQ(o.monitor, row.monitor) << name;
    EXPECT_EQ(o.monitorPort, row.port) << name;
    EXPECT_EQ(o.parseOk, row.ok) << name;
  }
  EXPECT_TRUE(parse({"-", "-h"}).help);
}

TEST(PelorinOptions, EveryUnknownOptionPrintsItsLine) {
  const char* argv[] = {"Pelorin", "--a", "-b", "--", "--headless", "--c"};
  testing::internal::CaptureStdout();
  const AppOptions options = parseOptions(6, argv);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[main] neznama volba: --a\n[main] neznama volba: --\n[main] neznama volba: --c\n");
  EXPECT_FALSE(options.parseOk);
  EXPECT_EQ(options.modelPath, "-b");
}

// A cortex that records its destruction.
class CountingCortex final : public Core::GPU::Cortex::ICortex {
 public:
  CountingCortex(int modality, int* destroyed) : modality_(modality), destroyed_(destroyed) {}
  ~CountingCortex() override { ++*destroyed_; }
  int modality() const override { return modality_; }
  Core::GPU::Cortex::NeuralInput process(const Core::Mind::GpuFrame&) override { return {}; }

 private:
  int modality_;
  int* destroyed_;
};

TEST(PelorinStartup, RegisterCortexReplacesTheOneOfTheSameModality) {
  int destroyed = 0;
  CortexRegistry registry;
  registerCortex(registry, std::make_unique<CountingCortex>(1, &destroyed));
  registerCortex(registry, std::make_unique<CountingCortex>(2, &destroyed));
  EXPECT_EQ(destroyed, 0);
  auto replacement = std::make_unique<CountingCortex>(1, &destroyed);
  const auto* kept = replacement.get();
  registerCortex(registry, std::move(replacement));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.at(1).get(), kept);
}

// A sensor that hands out scripted frames, one per read, then nothing.
class ScriptedSensor final : public Core::Sensor::ISensorInput {
 public:
  explicit ScriptedSensor(std::deque<SensorFrame> frames) : frames_(std::move(frames)) {}
  std::string name() const override { return "Scripted"; }
  int modality() const override { return 1; }
  bool open() override { return true; }
  bool read(SensorFrame& frame) override {
    if (frames_.empty()) return false;
    frame = std::move(frames_.front());
    frames_.pop_front();
    return true;
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::deque<SensorFrame> frames_;
};

SensorFrame audioBlock(int samples) {
  SensorFrame f;
  f.modality = 1;
  f.format = 9;
  f.source = "Microphone";
  f.data.assign(static_cast<std::size_t>(samples) * 2, 0x10);
  f.width = samples;
  f.height = 1;
  f.channels = 1;
  f.sampleRate = 16000;
  return f;
}

SensorFrame image(int width, int height, int channels) {
  SensorFrame f;
  f.modality = 0;
  f.source = "Camera";
  f.data.assign(static_cast<std::size_t>(width * height * channels), 200);
  f.width = width;
  f.height = height;
  f.channels = channels;
  return f;
}

// One run of the loop on the small model, every window drawn off screen.
class LoopRun : public testing::Test {
 protected:
  void SetUp() override {
    snapshotPath_ = scratch_.file("data/network.bin");
    fs::create_directories(scratch_.path() / "data");
    registerCortex(cortexes_, std::make_unique<Core::GPU::Cortex::GpuVisualCortex>());
    registerCortex(cortexes_, std::make_unique<Core::GPU::Cortex::GpuAudioCortex>());
    registerCortex(cortexes_, std::make_unique<Core::GPU::Cortex::GpuTextCortex>());
    const std::string model =
        scratch_.write("small.nivora", smallModel("  output signal from b.slot as motor;\n"));
    testing::internal::CaptureStdout();
    mind_ = std::make_unique<Core::Mind::Mind>(model, "small");
    buildOutputs(*mind_, outputs_);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(mind_->modelLoaded());
  }

  MainLoop loop(const AppOptions& options) {
    return MainLoop(LiveRun{options, sensors_, cortexes_, *mind_, nullptr, visual_, audio_, wave_,
                            text_, view_, outputs_, activations_, snapshotPath_, 1});
  }

  // Runs `action` with standard output captured; returns what it printed.
  template <typename Action>
  static std::string quietly(Action action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
  }

  ScratchFolder scratch_;
  std::string snapshotPath_;
  std::vector<std::unique_ptr<Core::Sensor::ISensorInput>> sensors_;
  CortexRegistry cortexes_;
  std::unique_ptr<Core::Mind::Mind> mind_;
  CortexPreview visual_{"neuralInput (GPU)", 915, 0, false};
  CortexPreview audio_{"audio spektrum (GPU)", 915, 520, false};
  AudioWaveWindow wave_{"audio wave (mic)", 1300, 520, false};
  TextInputWindow text_{"text input (mind)", 0, 720, false};
  NetworkView view_{false};
  std::vector<Core::Output::OutputBinding> outputs_;
  std::vector<float> activations_;
};

TEST_F(LoopRun, CommandKeysAndTheirStatusTexts) {
  AppOptions options;
  MainLoop l = loop(options);
  bool going = false;
  quietly([&] { going = l.handleKey('s'); });
  EXPECT_TRUE(going);
  EXPECT_EQ(view_.status(), "ULOZENO: " + snapshotPath_);
  EXPECT_EQ(view_.statusFrames(), 12);
  EXPECT_TRUE(fs::exists(snapshotPath_));
  quietly([&] { l.handleKey('L'); });
  EXPECT_EQ(view_.status(), "NACTENO: " + snapshotPath_);

  quietly([&] { l.handleKey('g'); });
  EXPECT_TRUE(mind_->trainingMode());
  EXPECT_EQ(view_.status(), "TRENINK ZAP (self-supervised CHL)");
  quietly([&] { l.handleKey('G'); });
  EXPECT_FALSE(mind_->trainingMode());
  EXPECT_EQ(view_.status(), "TRENINK VYP");
  quietly([&] { l.handleKey('D'); });
  EXPECT_EQ(view_.status(), "kDatasetFile nenastaven");

  // Keys with the letter's low byte but a higher code are that letter.
  for (int quit : std::vector<int>{'q', 'Q', 27, 0x100000 | 'q'}) EXPECT_FALSE(l.handleKey(quit)) << quit;
  // Arrows and other keys go to the view and change nothing here.
  for (int other : std::vector<int>{kKeyLeft, kKeyUp, kKeyRight, kKeyDown, 'x', ' '}) {
    EXPECT_TRUE(l.handleKey(other)) << other;
  }
  EXPECT_EQ(view_.status(), "kDatasetFile nenastaven");
  EXPECT_FALSE(text_.isActive());
}

TEST_F(LoopRun, FailedSaveAndLoadShowTheirStatus) {
  AppOptions options;
  // The snapshot's folder is a file: neither save nor load can work.
  snapshotPath_ = scratch_.write("blocked", "x") + "/network.bin";
  MainLoop l = loop(options);
  quietly([&] { l.handleKey('S'); });
  EXPECT_EQ(view_.status(), "ULOZENI SELHALO");
  quietly([&] { l.handleKey('l'); });
  EXPECT_EQ(view_.status(), "NACTENI SELHALO (soubor?)");
}

TEST_F(LoopRun, TextModeTakesEveryKeyAndEnterTicksOnce) {
  AppOptions options;
  MainLoop l = loop(options);
  EXPECT_TRUE(l.handleKey('t'));
  EXPECT_TRUE(text_.isActive());
  // q, s, l and the arrows are no commands here: letters are typed, the
  // arrows (low byte 0) ignored.
  for (int key : std::vector<int>{'q', 's', kKeyLeft, 'l', kKeyDown}) EXPECT_TRUE(l.handleKey(key));
  EXPECT_EQ(text_.line(), "qsl");
  EXPECT_FALSE(fs::exists(snapshotPath_));
  const std::uint64_t before = mind_->tickCount();
  std::string printed = quietly([&] { l.handleKey(13); });
  EXPECT_EQ(mind_->tickCount(), before + 1);
  // The first tick reports the output once.
  EXPECT_EQ(printed.rfind("[Signal:motor] ", 0), 0u) << printed;
  // An empty line sends nothing.
  quietly([&] { l.handleKey(13); });
  EXPECT_EQ(mind_->tickCount(), before + 1);
  // Esc leaves text mode without quitting; the next Esc quits.
  EXPECT_TRUE(l.handleKey(27));
  EXPECT_FALSE(text_.isActive());
  EXPECT_FALSE(l.handleKey(27));
}

TEST_F(LoopRun, WithoutTheTextWindowTIsNoCommand) {
  AppOptions options;
  options.text = false;
  MainLoop l = loop(options);
  EXPECT_TRUE(l.handleKey('t'));
  EXPECT_FALSE(text_.isActive());
  EXPECT_FALSE(l.handleKey('q'));
}

TEST_F(LoopRun, EveryFrameThatGivesAFieldTicksOnce) {
  AppOptions options;
  options.text = false;
  options.network = false;
  sensors_.push_back(std::make_unique<ScriptedSensor>(std::deque<SensorFrame>{
      audioBlock(1024), image(8, 6, 2), image(8, 6, 3), audioBlock(300)}));
  // A sensor that never delivers, as one that failed to open.
  sensors_.push_back(std::make_unique<ScriptedSensor>(std::deque<SensorFrame>{}));
  MainLoop l = loop(options);
  // Pass by pass: audio ticks; a two-channel image gives no field; a colour
  // image ticks; a short audio block ticks; then nothing comes.
  const std::uint64_t expected[] = {1, 1, 2, 3, 3};
  for (std::uint64_t ticks : expected) {
    quietly([&] { l.pollSensors(); });
    EXPECT_EQ(mind_->tickCount(), ticks);
  }
  // Both previews saw their fields: two audio, one visual.
  EXPECT_EQ(audio_.counter(), 2u);
  EXPECT_EQ(visual_.counter(), 1u);
  l.shutdown();
  for (auto& sensor : sensors_) EXPECT_TRUE(static_cast<ScriptedSensor&>(*sensor).closed);
}

TEST(PelorinKeyWait, WithoutAKeyTheWholeDelayPasses) {
  // highgui returns at once while no window exists; the wait still lasts.
  static int asked = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    EXPECT_LT(waitForKey(1, [](int delay) { asked = delay; return -1; }), 0);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(waitForKey(1, [](int) { return 0x270000; }), 0x270000);
}

// The monitor reports nothing on the console: the entry point prints its one
// monitoring line itself.
TEST(PelorinMonitoringFace, StartPrintsNothingAndRecordsAreAccepted) {
  testing::internal::CaptureStdout();
  {
    Core::Monitoring::PelorinMonitoring monitor("model.nivora", "hierarchy", freeLoopbackPort());
    monitor.start();
    monitor.recordSensorFrame("vision", 640, 480, 640 * 480 * 3);
    monitor.recordMindTick();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace Pelorin::App
