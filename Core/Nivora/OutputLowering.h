#pragma once

#include <string>
#include <vector>

#include "Core/Nivora/DeclOutputs.h"
#include "Core/Nivora/NivoraSubstrate.h"
#include "Core/Nivora/RuntimeTopology.h"

namespace Pelorin::Core::Nivora {

// Turns a network's output statements into the substrate's output regions,
// in declaration order. `nodes` are the network's neurons in the substrate's
// neuron order (their names locate each output's endpoint); the top layer
// range must already be set in `substrate`. Vocabulary files are resolved
// against `modelFolder`. Problems are appended to `substrate.errors`; most
// only skip an output. Returns false when an output stops the load: a
// classification output outside the top layer range, a vocabulary file over
// the vocabulary limits, or a kept output the Mind could not read out (a
// classification output of fewer than 2 neurons or overlapping an earlier
// one, a smooth_l1_iou output that is not 4 neurons inside the top layer
// range). Later outputs are then not looked at.
bool lowerOutputs(NivoraSubstrate& substrate, const std::vector<OutputDecl>& outputs,
                  const std::vector<TopologyNode>& nodes, const std::string& modelFolder);

}  // namespace Pelorin::Core::Nivora
