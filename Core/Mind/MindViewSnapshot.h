#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Pelorin::Core::Mind {

// A run of input neurons laid out as a width x height grid
// (width x height = count); region i receives sensor modality i.
struct InputRegion {
  std::int32_t begin = 0;
  std::int32_t count = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One output as the network view shows it.
struct ViewOutput {
  std::string name;
  std::int32_t first = 0;
  std::int32_t count = 0;
};

// Host record the network view owns and draws from. NeuralGraph::copyForView
// fills the network part; the Mind fills the rest.
struct MindViewSnapshot {
  // Network part (NeuralGraph::copyForView).
  std::int32_t neurons = 0;
  std::int32_t inputNeurons = 0;
  std::vector<float> act;
  std::vector<float> bias;
  std::vector<std::int32_t> module;
  std::vector<std::int32_t> layer;
  std::vector<float> leak;
  std::vector<std::int32_t> polUnit;
  std::vector<float> polAlpha;
  std::vector<float> polX;
  std::vector<float> polY;
  std::int32_t edges = 0;
  std::vector<std::int32_t> src;
  std::vector<std::int32_t> dst;
  std::vector<float> w;

  // Mind part.
  std::int32_t winner = -1;
  bool ignited = false;
  float salience = 0.0f;
  float threshold = 0.0f;
  std::int32_t modules = 0;
  std::int32_t topLayerBegin = 0;
  std::int32_t topLayerCount = 0;
  std::vector<float> moduleMeans;
  std::vector<float> boredom;
  std::vector<float> hunger;
  std::int32_t releasedModule = -1;
  std::int32_t releaseCountdown = 0;
  std::vector<InputRegion> regions;
  std::vector<ViewOutput> outputs;
};

}  // namespace Pelorin::Core::Mind
