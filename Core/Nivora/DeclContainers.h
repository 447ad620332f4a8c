#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Core/Nivora/DeclConnections.h"
#include "Core/Nivora/DeclLearning.h"
#include "Core/Nivora/DeclNeurons.h"
#include "Core/Nivora/DeclOutputs.h"
#include "Core/Nivora/DeclWorkspace.h"
#include "Core/Nivora/Syntax.h"

// Records of the containers and of the `use` statement that instantiates a
// declaration inside one. Every list grows in source order; names are not
// resolved here.
namespace Pelorin::Core::Nivora {

// The kind of declaration a `use` instantiates.
enum class UseLevel : int {
  Neuron = 0,
  Population = 1,
  Circuit = 2,
  Module = 3,
  Network = 4,
  Construct = 5,
  Controller = 6,
};

struct UseArgument {
  std::string name;
  ExprPtr value;
};

// `use <level> <type> [(args)] as <name> ;`.
struct UseDecl {
  UseLevel level = UseLevel::Neuron;
  std::string type;
  std::string name;
  std::vector<UseArgument> arguments;
};

struct PopulationDecl {
  std::string name;
  std::vector<NeuronGroupDecl> neurons;
  std::vector<ConnectDecl> connects;
  std::vector<LearningDecl> learningBlocks;
  std::vector<GrowthDecl> growthBlocks;
  std::vector<ClampDecl> clamps;
  std::vector<PublishDecl> publishes;
  std::vector<std::string> subscribes;
};

struct CircuitDecl {
  std::string name;
  std::vector<UseDecl> uses;
  std::vector<ConnectDecl> connects;
  std::vector<LearningDecl> learningBlocks;
  std::vector<GrowthDecl> growthBlocks;
  std::vector<IgnitionDecl> ignitionBlocks;
  std::vector<FocusDecl> focusBlocks;
  std::vector<ClampDecl> clamps;
  std::vector<PublishDecl> publishes;
  std::vector<std::string> subscribes;
};

struct ModuleDecl {
  std::string name;
  std::vector<NeuronGroupDecl> neurons;
  std::vector<ConnectDecl> connects;
  std::vector<IgnitionDecl> ignitionBlocks;
  std::vector<MemoryDecl> memoryBlocks;
  std::vector<LearningDecl> learningBlocks;
  std::vector<FocusDecl> focusBlocks;
  std::vector<GrowthDecl> growthBlocks;
  std::vector<EventHandlerDecl> eventHandlers;
  std::vector<PublishDecl> publishes;
  std::vector<std::string> subscribes;
  std::vector<ClampDecl> clamps;
  std::vector<DecayDecl> decays;
  std::vector<UseDecl> uses;
  // The last polarize block, whole: an earlier block leaves nothing behind.
  std::optional<PolarizeDecl> polarize;
};

struct NetworkDecl {
  std::string name;
  std::vector<UseDecl> uses;
  // connect, bind and control-with statements, in their source order.
  std::vector<ConnectDecl> connects;
  std::vector<CompeteDecl> competes;
  std::vector<GrowthDecl> growthBlocks;
  std::vector<OutputDecl> outputs;
  std::vector<PolarizationControlDecl> polarizationControls;
};

// Composes instances and channels like a network, without outputs.
struct BrainDecl {
  std::string name;
  std::vector<UseDecl> uses;
  std::vector<ConnectDecl> connects;
  std::vector<CompeteDecl> competes;
  std::vector<GrowthDecl> growthBlocks;
  std::vector<PublishDecl> publishes;
  std::vector<std::string> subscribes;
};

}  // namespace Pelorin::Core::Nivora
