// A Nivora model file through the whole model load (lowerNivoraModel); a
// small model the load accepts must also set up a Mind that ticks.

#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Mind/Mind.h"
#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/ModelLoad.h"
#include "Core/Nivora/NivoraError.h"
#include "fuzz/common/FuzzSupport.h"

using namespace Pelorin;

namespace {

void checkSubstrate(const Core::Nivora::NivoraSubstrate& s) {
  const auto n = static_cast<std::size_t>(s.neuronCount);
  Fuzz::require(s.layer.size() == n && s.module.size() == n && s.leak.size() == n,
                "per-neuron lists have N entries");
  const std::size_t e = s.edgeSource.size();
  Fuzz::require(s.edgeTarget.size() == e && s.edgeWeight.size() == e,
                "per-synapse lists have E entries");
  for (std::size_t i = 0; i < e; ++i) {
    Fuzz::require(s.edgeSource[i] >= 0 && s.edgeSource[i] < s.neuronCount && s.edgeTarget[i] >= 0 &&
                      s.edgeTarget[i] < s.neuronCount,
                  "synapses join neurons of the network");
  }
  for (const Core::Nivora::SubstrateOutput& output : s.outputs) {
    Fuzz::require(output.first >= 0 && output.count >= 1 &&
                      std::int64_t{output.first} + output.count <= s.neuronCount,
                  "outputs lie inside the network");
  }
}

// The set-up errors a loaded model may still raise by design: controller
// select groups the graph cannot take.
bool documentedSetupError(std::string_view message) {
  return message.starts_with("controller select skupina") ||
         message == "NeuralGraph: neplatny rozsah select skupiny";
}

// Sizes up to the builder's limits (4M neurons, 8M synapses) are allowed
// but take seconds and gigabytes under the sanitizers, and the limits have
// their unit tests; so inputs with a number above 4096 are passed over,
// except a seed or a delay, whose size is the point.
bool onlySmallNumbers(const std::uint8_t* data, std::size_t size) {
  std::vector<Core::Nivora::Token> tokens;
  try {
    tokens = Core::Nivora::Lexer(std::string(reinterpret_cast<const char*>(data), size)).tokenize();
  } catch (const Core::Nivora::NivoraError&) {
    return true;  // the load stops at once
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Core::Nivora::TokenKind::Number) continue;
    const double value = tokens[i].number;
    if (!(std::fabs(value) > 4096.0)) continue;
    const bool seed = i >= 1 && tokens[i - 1].text == "seed";
    const bool delay = i >= 2 && tokens[i - 2].text == "delay";
    if (!seed && !delay) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!onlySmallNumbers(data, size)) return 0;
  const std::string path = Fuzz::scratchFile("model.nivora", std::span(data, size));
  const Core::Nivora::NivoraSubstrate substrate = Core::Nivora::lowerNivoraModel(path, "");
  if (!substrate.ok || substrate.neuronCount < 1) return 0;
  checkSubstrate(substrate);
  // The Mind's graph has room for 100000 synapses more than the model's.
  if (substrate.neuronCount > 4096 || substrate.edgeSource.size() > 65536) return 0;
  try {
    Core::Mind::Mind mind(path, "");
    mind.tick();
    mind.tick();
  } catch (const std::exception& error) {
    if (!documentedSetupError(error.what())) Fuzz::fault(error.what());
  }
  return 0;
}
