/*
 * Turns the workspace module assignment of top-layer neurons into competition synapses appended to
 * the substrate's parallel per-synapse arrays. lowerCompetition groups the top-layer neurons by
 * module. For each neuron it then adds ring excitation inside its own group and inhibition toward
 * each other non-empty group, each synapse through addCompetitionEdge so that all per-synapse
 * arrays grow in step. Finally it records how many synapses it added and appends a note with the
 * two gains, formatted by a locale-independent helper.
 */
#include "Core/Nivora/CompetitionLowering.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace Pelorin::Core::Nivora {

namespace {

// "%f" of the value (six decimals), independent of the process locale.
std::string sixDecimals(float value) {
  // A float's largest finite value has 39 integer digits, so sign, point and six decimals fit well
  // within 400 characters.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<double>(value),
                                    std::chars_format::fixed, 6);
  return std::string(buffer, result.ptr);
}

}  // namespace

void addCompetitionEdge(NivoraSubstrate& substrate, std::int32_t source, std::int32_t target,
                        float weight) {
  substrate.edgeSource.push_back(source);
  substrate.edgeTarget.push_back(target);
  substrate.edgeWeight.push_back(weight);
  // The label uses the size after the push, so the first synapse of an empty substrate is
  // competition#1.
  substrate.edgeName.push_back("competition#" + std::to_string(substrate.edgeSource.size()));
  substrate.edgeDelay.push_back(0);
  substrate.edgeGate.push_back(-1);
  substrate.edgeModulator.push_back(-1);
  substrate.edgeLearningRule.push_back(0);
  substrate.edgeLearningRate.push_back(0.0f);
  substrate.edgeLearningModulator.push_back(-1);
  substrate.edgeAdapterScale.push_back(0.0f);
}

void lowerCompetition(NivoraSubstrate& substrate) {
  // A zero, negative or NaN setting fails the test and falls back to the default.
  const float g = substrate.workspaceGain > 0.0f ? substrate.workspaceGain : 0.4f;
  const float s = substrate.workspaceSuppress > 0.0f ? substrate.workspaceSuppress : 0.35f;
  // The inhibition strength is capped at 90 percent of the excitation; with the defaults, h =
  // min(0.36, 0.35) = 0.35.
  const float h = std::min(0.9f * g, s);
  const std::size_t fanout =
      substrate.competitionFanout >= 1 ? static_cast<std::size_t>(substrate.competitionFanout) : 1;

  const std::int32_t moduleCount = std::max(substrate.workspaceModuleCount, 0);
  std::vector<std::vector<std::int32_t>> groups(static_cast<std::size_t>(moduleCount));
  const std::int64_t begin = substrate.topLayerBegin;
  const std::int64_t end = begin + substrate.topLayerCount;
  // The start is clamped to 0 and the end to the size of module, so an out-of-range top-layer
  // range reads nothing outside module.
  for (std::int64_t k = std::max<std::int64_t>(begin, 0);
       k < end && k < static_cast<std::int64_t>(substrate.module.size()); ++k) {
    const std::int32_t m = substrate.module[static_cast<std::size_t>(k)];
    if (m >= 0 && m < moduleCount) {
      groups[static_cast<std::size_t>(m)].push_back(static_cast<std::int32_t>(k));
    }
  }

  std::size_t nonEmpty = 0;
  for (const auto& group : groups) {
    if (!group.empty()) {
      ++nonEmpty;
    }
  }

  const std::size_t before = substrate.edgeSource.size();
  for (std::size_t a = 0; a < groups.size(); ++a) {
    const std::vector<std::int32_t>& own = groups[a];
    if (own.empty()) {
      continue;
    }
    const std::size_t n = own.size();
    // r never reaches n, so no neuron is wired to itself, and a single-neuron group gets no ring
    // edges. Example: n 5, fanout 3: neuron 4 excites neurons 0, 1 and 2, each with weight g/3.
    const std::size_t r = std::min(n - 1, fanout);
    const std::size_t rivals = nonEmpty - 1;
    for (std::size_t l = 0; l < n; ++l) {
      for (std::size_t j = 0; j < r; ++j) {
        addCompetitionEdge(substrate, own[l], own[(l + 1 + j) % n], g / static_cast<float>(r));
      }
      if (rivals == 0) {
        continue;
      }
      for (std::size_t b = 0; b < groups.size(); ++b) {
        const std::vector<std::int32_t>& other = groups[b];
        if (b == a || other.empty()) {
          continue;
        }
        const std::size_t c = std::min(other.size(), fanout);
        // Each neuron's inhibition totals -h, split evenly across all rivals and their c targets.
        // Example: 2 rivals with c 3 give each edge -h/6.
        const float weight = -h / static_cast<float>(c * rivals);
        for (std::size_t j = 0; j < c; ++j) {
          addCompetitionEdge(substrate, own[l], other[(l + j) % other.size()], weight);
        }
      }
    }
  }
  // The count covers only the synapses appended by this call.
  substrate.competitionEdgeCount = static_cast<std::int32_t>(substrate.edgeSource.size() - before);
  substrate.errors.push_back("competition: emergentni lowering, " +
                             std::to_string(substrate.competitionEdgeCount) + " hran (rekurence " +
                             sixDecimals(g) + ", inhibice " + sixDecimals(h) + ")");
}

}  // namespace Pelorin::Core::Nivora
