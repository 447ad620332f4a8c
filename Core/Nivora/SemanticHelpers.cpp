/*
 * Provides shared helpers for the semantic checks: channel tables that record publishers and
 * subscribers, a walk that gathers path expressions from one expression tree or from every
 * expression root in the program, and small string utilities. The program-wide forms feed each
 * root from forEachWalkedRoot into the single-tree forms. Both kinds append to the caller's
 * container and never clear it. Channel registration keeps the order in which channels are first
 * published and the first owner of each one.
 */
#include "Core/Nivora/SemanticHelpers.h"

#include "Core/Nivora/Program.h"

namespace Pelorin::Core::Nivora {

namespace {

// Calls `visit` with every expression root the program-wide walk covers, in
// walk order; absent expressions are passed as null and add nothing.
template <typename Visit>
void forEachWalkedRoot(const Program& program, Visit&& visit) {
  // Both the value and the call of a statement are visited; either may be null.
  auto statements = [&](const std::vector<Statement>& body) {
    for (const Statement& statement : body) {
      visit(statement.value.get());
      visit(statement.call.get());
    }
  };
  auto connectWeights = [&](const std::vector<ConnectDecl>& connects) {
    for (const ConnectDecl& connect : connects) visit(connect.weight.get());
  };
  auto clampConditions = [&](const std::vector<ClampDecl>& clamps) {
    for (const ClampDecl& clamp : clamps) visit(clamp.when.get());
  };
  auto learning = [&](const std::vector<LearningDecl>& blocks) {
    for (const LearningDecl& block : blocks) {
      visit(block.rate.get());
      visit(block.enabled.get());
    }
  };
  auto growth = [&](const std::vector<GrowthDecl>& blocks) {
    for (const GrowthDecl& block : blocks) {
      visit(block.pruneWhen.get());
      visit(block.pruneRate.get());
      visit(block.growWhen.get());
      visit(block.growRate.get());
      visit(block.growWeight.get());
    }
  };
  auto ignition = [&](const std::vector<IgnitionDecl>& blocks) {
    for (const IgnitionDecl& block : blocks) {
      visit(block.score.get());
      visit(block.threshold.get());
      visit(block.fireWhen.get());
    }
  };
  auto focus = [&](const std::vector<FocusDecl>& blocks) {
    for (const FocusDecl& block : blocks) {
      visit(block.until.get());
      visit(block.suppressOthersBy.get());
      visit(block.preemptWhen.get());
    }
  };
  auto decays = [&](const std::vector<DecayDecl>& list) {
    for (const DecayDecl& decay : list) visit(decay.by.get());
  };
  auto parameterDefaults = [&](const std::vector<ParameterDecl>& parameters) {
    for (const ParameterDecl& parameter : parameters) visit(parameter.defaultValue.get());
  };
  auto useArguments = [&](const std::vector<UseDecl>& uses) {
    for (const UseDecl& use : uses) {
      for (const UseArgument& argument : use.arguments) visit(argument.value.get());
    }
  };

  // Declarations are walked in a fixed order: neurons, populations, circuits, constructs,
  // controllers, modules, networks, brains, plasticities, competitions, chemistry, then events.
  // Collected expressions follow that order.
  for (const NeuronDecl& neuron : program.neurons) {
    parameterDefaults(neuron.state);
    statements(neuron.output);
    visit(neuron.emit.get());
    visit(neuron.fireWhen.get());
    statements(neuron.onFire);
    decays(neuron.decays);
  }
  for (const PopulationDecl& population : program.populations) {
    connectWeights(population.connects);
    clampConditions(population.clamps);
    learning(population.learningBlocks);
    growth(population.growthBlocks);
  }
  for (const CircuitDecl& circuit : program.circuits) {
    connectWeights(circuit.connects);
    clampConditions(circuit.clamps);
    learning(circuit.learningBlocks);
    ignition(circuit.ignitionBlocks);
    focus(circuit.focusBlocks);
    growth(circuit.growthBlocks);
  }
  for (const ConstructDecl& construct : program.constructs) {
    connectWeights(construct.connects);
    parameterDefaults(construct.parameters);
    useArguments(construct.uses);
  }
  for (const ControllerDecl& controller : program.controllers) {
    connectWeights(controller.connects);
    parameterDefaults(controller.parameters);
    useArguments(controller.uses);
  }
  for (const ModuleDecl& module : program.modules) {
    connectWeights(module.connects);
    clampConditions(module.clamps);
    ignition(module.ignitionBlocks);
    for (const MemoryDecl& memory : module.memoryBlocks) visit(memory.decay.get());
    learning(module.learningBlocks);
    focus(module.focusBlocks);
    growth(module.growthBlocks);
    decays(module.decays);
    for (const EventHandlerDecl& handler : module.eventHandlers) statements(handler.body);
  }
  for (const NetworkDecl& network : program.networks) {
    connectWeights(network.connects);
    growth(network.growthBlocks);
    for (const PolarizationControlDecl& control : network.polarizationControls) {
      visit(control.by.get());
    }
  }
  for (const BrainDecl& brain : program.brains) {
    connectWeights(brain.connects);
    growth(brain.growthBlocks);
  }
  for (const PlasticityDecl& plasticity : program.plasticities) {
    for (const PlasticityWhen& block : plasticity.whenBlocks) {
      visit(block.when.get());
      statements(block.body);
    }
  }
  for (const CompetitionDecl& competition : program.competitions) {
    // The winner clause is optional; only custom actions carry a statement to visit.
    if (competition.winner) visit(competition.winner->expr.get());
    for (const WinnerAction& action : competition.onWinner) {
      visit(action.by.get());
      if (action.kind == WinnerActionKind::Custom) {
        visit(action.statement.value.get());
        visit(action.statement.call.get());
      }
    }
  }
  for (const ChemistryDecl& block : program.chemistry) parameterDefaults(block.entries);
  for (const EventDecl& event : program.events) visit(event.when.get());
}

}  // namespace

// For example, publishing x by A with flow 1 and then x by B with flow 2 gives flows[x] = {1, 2},
// publishedOrder = [x] and firstOwner[x] = A. Repeated flows are kept.
void registerPublisher(ChannelTables& tables, const std::string& channel, int flow,
                       const std::string& owner) {
  auto [entry, inserted] = tables.flows.try_emplace(channel);
  if (inserted) tables.publishedOrder.push_back(channel);
  entry->second.push_back(flow);
  tables.firstOwner.try_emplace(channel, owner);
}

void registerPublishes(ChannelTables& tables, const std::vector<PublishDecl>& publishes,
                       const std::string& owner) {
  for (const PublishDecl& publish : publishes) {
    registerPublisher(tables, publish.channel, static_cast<int>(publish.flow), owner);
  }
}

void collectSubscriptions(ChannelTables& tables, const std::vector<std::string>& channels,
                          const std::string& owner) {
  // Subscriptions are kept in order, duplicates included.
  for (const std::string& channel : channels) tables.subscriptions.emplace_back(channel, owner);
}

void collectClampChannels(ChannelTables& tables, const std::vector<ClampDecl>& clamps,
                          const std::string& owner) {
  // A clamp counts as a subscriber to its channel, under the owner name with " clamp" appended.
  for (const ClampDecl& clamp : clamps)
    tables.subscriptions.emplace_back(clamp.channel, owner + " clamp");
}

// Pre-order walk. For a + f(b, c), the left operand comes off the stack first, then the call's
// arguments in order, so `out` receives a, b, c.
void collectPathExprs(const Expr* expr, std::vector<const Expr*>& out) {
  // An explicit stack keeps the walk safe for trees of any height; children
  // are pushed in reverse so they come off in source order.
  std::vector<const Expr*> pending;
  if (expr != nullptr) pending.push_back(expr);
  while (!pending.empty()) {
    const Expr* node = pending.back();
    pending.pop_back();
    switch (node->kind) {
      // A path node is collected as a leaf; nothing under it is visited.
      case ExprKind::Path: out.push_back(node); break;
      case ExprKind::Call:
        for (auto it = node->args.rbegin(); it != node->args.rend(); ++it) {
          if (*it) pending.push_back(it->get());
        }
        break;
      case ExprKind::Unary:
        if (node->operand) pending.push_back(node->operand.get());
        break;
      case ExprKind::Binary:
        if (node->right) pending.push_back(node->right.get());
        if (node->left) pending.push_back(node->left.get());
        break;
      case ExprKind::Number:
      case ExprKind::Bool:
      case ExprKind::String: break;
    }
  }
}

void collectPathExprs(const Program& program, std::vector<const Expr*>& out) {
  forEachWalkedRoot(program, [&](const Expr* root) { collectPathExprs(root, out); });
}

void collectPathHeads(const Expr* expr, std::unordered_set<std::string>& out) {
  std::vector<const Expr*> paths;
  collectPathExprs(expr, paths);
  for (const Expr* path : paths) {
    // Only the first segment of each path is kept, so a.b.c adds "a"; empty paths add nothing.
    if (!path->path.empty()) out.insert(path->path.front());
  }
}

void collectPathHeads(const Program& program, std::unordered_set<std::string>& out) {
  forEachWalkedRoot(program, [&](const Expr* root) { collectPathHeads(root, out); });
}

bool isLearnedPlasticity(std::string_view plasticity) {
  // A substring test, so any name containing one of these words counts, e.g. "hebbian_decay", and
  // also "nonlearnable".
  for (const std::string_view word : {"learnable", "hebbian", "temporal", "oja", "chl"}) {
    if (plasticity.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// An empty string returns true; callers that need at least one digit check the length themselves.
bool isAllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string useLevelName(UseLevel level) {
  switch (level) {
    case UseLevel::Neuron: return "neuron";
    case UseLevel::Population: return "population";
    case UseLevel::Circuit: return "circuit";
    case UseLevel::Module: return "module";
    case UseLevel::Network: return "network";
    case UseLevel::Construct: return "construct";
    case UseLevel::Controller: return "controller";
  }
  // Reached only for a level value outside the listed enumerators.
  return "?";
}

// Joins with dots: {"a", "b"} gives "a.b", and an empty path gives an empty string.
std::string joinPath(const std::vector<std::string>& path) {
  std::string joined;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) joined += '.';
    joined += path[i];
  }
  return joined;
}

}  // namespace Pelorin::Core::Nivora
