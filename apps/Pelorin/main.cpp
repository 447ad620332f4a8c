// Pelorin: the live program. Compiles a Nivora model into a Mind and drives
// it from the camera, the microphone and typed text until q or Esc (or, with
// no window, until the process is interrupted).

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "Core/GPU/Cortex/GpuAudioCortex.h"
#include "Core/GPU/Cortex/GpuTextCortex.h"
#include "Core/GPU/Cortex/GpuVisualCortex.h"
#include "Core/Input/CameraInput.h"
#include "Core/Input/MicrophoneInput.h"
#include "Core/Mind/DataFilePath.h"
#include "Core/Mind/Mind.h"
#include "Core/Monitoring/PelorinMonitoring.h"
#include "Core/Output/OutputBinding.h"
#include "Core/Sensor/ISensorInput.h"
#include "apps/Pelorin/AppOptions.h"
#include "apps/Pelorin/AudioWaveWindow.h"
#include "apps/Pelorin/CortexPreview.h"
#include "apps/Pelorin/Display.h"
#include "apps/Pelorin/MainLoop.h"
#include "apps/Pelorin/NetworkView.h"
#include "apps/Pelorin/Startup.h"
#include "apps/Pelorin/TextInputWindow.h"

using namespace Pelorin;
using namespace Pelorin::App;

int main(int argc, char** argv) {
  // Lines appear as they are printed also when standard output is a pipe or
  // a file: the headless program usually ends by an interrupt, which flushes
  // nothing.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const AppOptions options = parseOptions(argc, argv);
  if (options.help) {
    printUsage(argv[0]);
    return 0;
  }
  if (!options.parseOk) {
    printUsage(argv[0]);
    return 2;
  }

  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  const std::string snapshotPath = Core::Mind::dataFilePath(Core::Mind::kSnapshotFileName).string();

  std::printf("[main] Nivora model: %s%s%s\n", options.modelPath.c_str(),
              options.networkName.empty() ? "" : "  sit=", options.networkName.c_str());
  std::printf("[main] GUI: preview=%d wave=%d network=%d text=%d%s\n", options.preview ? 1 : 0,
              options.wave ? 1 : 0, options.network ? 1 : 0, options.text ? 1 : 0,
              options.anyWindow() ? "" : "  (HEADLESS - ukonci Ctrl+C)");

  // Declared first so that it is destroyed last.
  std::vector<std::unique_ptr<Core::Sensor::ISensorInput>> sensors;

  CortexRegistry cortexes;
  registerCortex(cortexes, std::make_unique<Core::GPU::Cortex::GpuVisualCortex>());
  registerCortex(cortexes, std::make_unique<Core::GPU::Cortex::GpuAudioCortex>());
  registerCortex(cortexes, std::make_unique<Core::GPU::Cortex::GpuTextCortex>());

  std::optional<Core::Mind::Mind> mind;
  try {
    mind.emplace(options.modelPath, options.networkName);
  } catch (const std::exception& e) {
    std::printf("[main] Mind nelze sestavit z modelu %s: %s\n", options.modelPath.c_str(),
                e.what());
    return 1;
  }

  std::unique_ptr<Core::Monitoring::PelorinMonitoring> monitor;
  if (options.monitor) {
    monitor = std::make_unique<Core::Monitoring::PelorinMonitoring>(
        mind->modelPath(), mind->networkName(), options.monitorPort);
    monitor->start();
    std::printf("[main] monitoring: http://127.0.0.1:%d/\n", options.monitorPort);
  }

  CortexPreview visualPreview("neuralInput (GPU)", 915, 0);
  CortexPreview audioPreview("audio spektrum (GPU)", 915, 520);
  AudioWaveWindow waveWindow("audio wave (mic)", 1300, 520);
  TextInputWindow textWindow("text input (mind)", 0, 720);
  NetworkView networkView;

  std::vector<Core::Output::OutputBinding> outputs;
  std::vector<float> activations;
  buildOutputs(*mind, outputs);

  sensors.push_back(std::make_unique<Core::Input::CameraInput>(0));
  sensors.push_back(std::make_unique<Core::Input::MicrophoneInput>());
  int opened = 0;
  for (auto& sensor : sensors) {
    if (sensor->open()) {
      ++opened;
    } else {
      std::printf("[main] senzor '%s' se nepodarilo otevrit\n", sensor->name().c_str());
    }
  }
  // The text window shows on the first pass, the other windows with the
  // first frame; without a display that answers the toolkit would abort then.
  if (options.text || (opened > 0 && options.anyWindow())) {
    const std::string problem = displayProblem();
    if (!problem.empty()) {
      std::printf("[main] %s\n", problem.c_str());
      return 1;
    }
  }
  if (opened == 0) {
    if (!options.text && !options.monitor) {
      std::printf("[main] neotevrel se zadny senzor a textovy vstup je vypnuty, koncim.\n");
      return 1;
    }
    std::printf("[main] kamera i mikrofon jsou nedostupne; pokracuji pouze s textovym vstupem.\n");
  }

  MainLoop loop(LiveRun{options, sensors, cortexes, *mind, monitor.get(), visualPreview,
                        audioPreview, waveWindow, textWindow, networkView, outputs, activations,
                        snapshotPath, opened});
  loop.run();
  return 0;
}
