// Frames per second of the 3D network view's drawing, off screen.
//
//   bench_network_view [--tiny] [model.nivora]
//
// Two networks: the hierarchy example model (or the model given) through a
// real Mind, drawn as main draws it (every 10th call copies the Mind's view
// snapshot and renders a frame), and a synthetic snapshot of 1,000,000
// synapses over 20,000 neurons, rendered frame after frame from a copy of the
// snapshot (the copy stands for the per-frame refill from the device).
// `--tiny` runs both once at a tiny size.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "Core/Mind/Mind.h"
#include "Core/Mind/MindViewSnapshot.h"
#include "Core/Platform/Clock.h"
#include "apps/Pelorin/NetworkView.h"

using namespace Pelorin;
using Core::Mind::MindViewSnapshot;

namespace {

void report(const char* name, int frames, double seconds, int neurons, int synapses) {
  std::printf("%-34s %6d frames %8.3f s %9.2f frames/s  (%d neurons, %d synapses)\n", name, frames,
              seconds, frames / seconds, neurons, synapses);
}

bool benchModel(const std::string& path, int frames) {
  std::printf("building the Mind of %s...\n", path.c_str());
  Core::Mind::Mind mind(path, "");
  if (!mind.modelLoaded()) {
    std::printf("model not loaded\n");
    return false;
  }
  App::NetworkView view(false);
  // A selection makes every frame scan all synapses, as it would live.
  view.handleKey(' ');
  for (int call = 0; call < 10; ++call) view.draw(mind);
  App::NetworkView::onMouse(2, 450, 350, 0, &view);
  const double start = Core::Platform::monotonicSeconds();
  for (int call = 0; call < frames * 10; ++call) view.draw(mind);
  const double seconds = Core::Platform::monotonicSeconds() - start;
  report("model (Mind, every 10th call)", frames, seconds, mind.graph().neuronCount(),
         mind.graph().edgeCount());
  return !view.image().empty();
}

// Four layers, a square input region in layer 0, eight workspace
// modules in the top layer, random synapses with weights in [-1, 1).
MindViewSnapshot syntheticSnapshot(int neurons, int synapses) {
  std::mt19937 random(12345u);
  MindViewSnapshot s;
  s.neurons = neurons;
  const int inputs = neurons / 4;
  s.inputNeurons = inputs;
  const auto n = static_cast<std::size_t>(neurons);
  s.act.resize(n);
  s.bias.assign(n, 0.0f);
  s.leak.assign(n, 0.2f);
  s.layer.resize(n);
  s.module.assign(n, -1);
  s.polUnit.assign(n, -1);
  s.polAlpha.assign(n, 0.0f);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    s.act[i] = unit(random);
    s.layer[i] = static_cast<std::int32_t>(i * 4 / n);
  }
  const int top = neurons - neurons / 4;
  s.modules = 8;
  s.topLayerBegin = top;
  s.topLayerCount = neurons - top;
  for (int i = top; i < neurons; ++i) s.module[static_cast<std::size_t>(i)] = (i - top) % 8;
  s.moduleMeans.assign(8, 0.3f);
  s.boredom.assign(8, 5.0f);
  s.hunger.assign(8, 0.1f);
  s.winner = 2;
  s.ignited = true;
  s.threshold = 0.4f;
  const int width = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(inputs))));
  s.regions.push_back(Core::Mind::InputRegion{0, inputs, width, (inputs + width - 1) / width});
  s.outputs.push_back(Core::Mind::ViewOutput{"motor", top, 16});
  std::uniform_int_distribution<std::int32_t> pick(0, neurons - 1);
  s.edges = synapses;
  s.src.resize(static_cast<std::size_t>(synapses));
  s.dst.resize(static_cast<std::size_t>(synapses));
  s.w.resize(static_cast<std::size_t>(synapses));
  for (std::size_t e = 0; e < s.w.size(); ++e) {
    s.src[e] = pick(random);
    s.dst[e] = pick(random);
    s.w[e] = unit(random);
  }
  return s;
}

void benchSynthetic(int neurons, int synapses, int frames) {
  const MindViewSnapshot snapshot = syntheticSnapshot(neurons, synapses);
  App::NetworkView view(false);
  view.drawFrame(snapshot);
  App::NetworkView::onMouse(2, 450, 350, 0, &view);
  const double start = Core::Platform::monotonicSeconds();
  for (int f = 0; f < frames; ++f) view.drawFrame(snapshot);
  const double seconds = Core::Platform::monotonicSeconds() - start;
  report("synthetic snapshot", frames, seconds, neurons, synapses);
}

}  // namespace

int main(int argc, char** argv) {
  bool tiny = false;
  std::string model = PELORIN_HIERARCHY_MODEL;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tiny") == 0) {
      tiny = true;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: bench_network_view [--tiny] [model.nivora]\n");
      return 2;
    } else {
      model = argv[i];
    }
  }
  if (!benchModel(model, tiny ? 2 : 100)) return 1;
  if (tiny) {
    benchSynthetic(500, 10000, 2);
  } else {
    benchSynthetic(20000, 1000000, 30);
  }
  return 0;
}
