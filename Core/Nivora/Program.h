#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Nivora/DeclConnections.h"
#include "Core/Nivora/DeclConstructs.h"
#include "Core/Nivora/DeclContainers.h"
#include "Core/Nivora/DeclExperiments.h"
#include "Core/Nivora/DeclLearning.h"
#include "Core/Nivora/DeclNeurons.h"
#include "Core/Nivora/DeclOutputs.h"
#include "Core/Nivora/DeclWorkspace.h"
#include "Core/Nivora/Syntax.h"

namespace Pelorin::Core::Nivora {

// The root of the syntax tree of one model file. Nothing in it is resolved:
// names stay strings and numbers stay as the lexer read them. Default
// construction gives absent pragmas, no seed and empty lists.
struct Program {
  Program() = default;
  Program(Program&&) = default;
  Program& operator=(Program&&) = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() = default;

  std::optional<std::string> version;  // string after "nivora"
  std::optional<std::string> runtime;  // string after "runtime"
  int runtimeLine = 0;                 // line of "runtime"; 0 without the pragma
  std::optional<std::int64_t> seed;    // the last top-level seed statement
  std::vector<CapabilityUse> capabilityUses;
  std::vector<NeuronDecl> neurons;
  std::vector<PopulationDecl> populations;
  std::vector<CircuitDecl> circuits;
  std::vector<ConstructDecl> constructs;
  std::vector<ControllerDecl> controllers;
  std::vector<ModuleDecl> modules;
  std::vector<NetworkDecl> networks;
  std::vector<BrainDecl> brains;
  std::vector<PlasticityDecl> plasticities;
  std::vector<CompetitionDecl> competitions;
  std::vector<SourceDecl> sources;
  // One entry per chemistry block.
  std::vector<ChemistryDecl> chemistry;
  std::vector<EventDecl> events;
  // Runtime-2 constructs of every kind share one list, in source order.
  std::vector<Runtime2Construct> runtime2Constructs;
  std::vector<StimulusDecl> stimuli;
  std::vector<ExperimentDecl> experiments;
};

}  // namespace Pelorin::Core::Nivora
