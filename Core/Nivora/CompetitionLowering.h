#pragma once

#include <cstdint>

#include "Core/Nivora/NivoraSubstrate.h"

// Emergent competition: the workspace modules compete through synapses of
// the network itself instead of an explicit argmax. Each module's top-layer
// neurons excite the next few neurons of their own module in a ring, and
// every neuron inhibits a few neurons of each rival module.
namespace Pelorin::Core::Nivora {

// Appends one synapse to every per-synapse array of `substrate`: no delay,
// gate, modulation, learning or adapter, labelled "competition#<n>" with n
// the synapse count after the append.
void addCompetitionEdge(NivoraSubstrate& substrate, std::int32_t source, std::int32_t target,
                        float weight);

// Wires the competition into `substrate` from its `module` assignment of
// the top layer range, sets `competitionEdgeCount` and appends the summary
// note to `errors`. The caller checks the precondition: workspace
// configured, emergent selector, more than one module and more than one
// top-layer neuron. Neurons whose module number lies outside [0, M) are
// left out.
void lowerCompetition(NivoraSubstrate& substrate);

}  // namespace Pelorin::Core::Nivora
