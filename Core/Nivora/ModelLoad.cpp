/*
 * Turns a model file into a NivoraSubstrate for one network. The stages run in turn: read, lex and
 * parse, semantic analysis, topology build and compile. The compiled per-neuron and per-synapse
 * arrays are then copied, followed by derived data such as chemistry rates, polarization
 * parameters, workspace and focus settings, sensor regions and top-layer modules. A failing stage
 * adds lines to result.errors and returns early, and ok is set only after every stage has passed.
 * Some lines do not stop the load, such as an unknown network name or topology warnings. Several
 * steps read the results of earlier ones, so their order matters.
 */
#include "Core/Nivora/ModelLoad.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/Nivora/CompetitionLowering.h"
#include "Core/Nivora/CompiledTopology.h"
#include "Core/Nivora/FloatNarrowing.h"
#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/ModelFile.h"
#include "Core/Nivora/NivoraError.h"
#include "Core/Nivora/OutputLowering.h"
#include "Core/Nivora/Parser.h"
#include "Core/Nivora/Program.h"
#include "Core/Nivora/SemanticAnalyzer.h"
#include "Core/Nivora/TopologyBuilder.h"
#include "Core/Platform/FileRead.h"

namespace Pelorin::Core::Nivora {

namespace {

// Clamps before narrowing, so 5000000000 becomes 2147483647 instead of wrapping.
std::int32_t saturateToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

bool isNumber(const Expr* expr) { return expr != nullptr && expr->kind == ExprKind::Number; }

// The name with a leading `prefix` removed; kept whole without it.
std::string withoutLeadingPrefix(const std::string& name, const std::string& prefix) {
  // When the name is shorter than the prefix the comparison fails, so the name is kept whole.
  if (name.compare(0, prefix.size(), prefix) == 0) {
    return name.substr(prefix.size());
  }
  return name;
}

// The label with every occurrence of `prefix` removed, scanning left to right.
std::string withoutEveryPrefix(const std::string& label, const std::string& prefix) {
  // Without this guard, an empty prefix would be found at the same position forever.
  if (prefix.empty()) {
    return label;
  }
  std::string out;
  std::size_t position = 0;
  // For example, label wm.a->wm.b#0 with prefix wm. gives a->b#0. Edge labels hold two node names,
  // so every occurrence goes, not only the first.
  for (std::size_t found = label.find(prefix); found != std::string::npos;
       found = label.find(prefix, position)) {
    out.append(label, position, found - position);
    position = found + prefix.size();
  }
  out.append(label, position, std::string::npos);
  return out;
}

// Member names of a construct or adapter instance without its "<name>."
// prefix; indices outside the neuron or synapse lists are skipped.
void memberNames(const std::vector<std::int32_t>& nodes, const std::vector<std::int32_t>& edges,
                 const std::string& instanceName, const std::vector<TopologyNode>& allNodes,
                 const std::vector<std::string>& labels, std::vector<std::string>& nodeNames,
                 std::vector<std::string>& edgeNames) {
  // Appends to nodeNames and edgeNames without clearing them. labels must be the per-synapse
  // labels from edgeLabels, indexed like the topology's edges.
  const std::string prefix = instanceName + ".";
  for (std::int32_t node : nodes) {
    if (node >= 0 && static_cast<std::size_t>(node) < allNodes.size()) {
      nodeNames.push_back(
          withoutLeadingPrefix(allNodes[static_cast<std::size_t>(node)].name, prefix));
    }
  }
  for (std::int32_t edge : edges) {
    if (edge >= 0 && static_cast<std::size_t>(edge) < labels.size()) {
      edgeNames.push_back(withoutEveryPrefix(labels[static_cast<std::size_t>(edge)], prefix));
    }
  }
}

// Chemistry relaxation rates from `decay chemistry.<name> by <x>;` in any
// module, in declaration order; a later statement overwrites an earlier one.
void readChemistryRates(const Program& program, NivoraSubstrate& result) {
  for (const ModuleDecl& module : program.modules) {
    for (const DecayDecl& decay : module.decays) {
      // Only a two-part target chemistry.<name> counts, and names not among chemistryNames are
      // ignored. A rate that is not a plain or negated literal becomes 0 through
      // evalConstantNumber. Requires chemistryRates to be sized like chemistryNames.
      if (decay.target.size() != 2 || decay.target[0] != "chemistry") {
        continue;
      }
      const auto name =
          std::find(result.chemistryNames.begin(), result.chemistryNames.end(), decay.target[1]);
      if (name != result.chemistryNames.end()) {
        result.chemistryRates[static_cast<std::size_t>(name - result.chemistryNames.begin())] =
            narrowToFloat(evalConstantNumber(decay.by.get()));
      }
    }
  }
}

// Workspace and focus settings from the modules the network uses directly
// and from the first competition that names one of its instances.
void readWorkspaceSettings(const Program& program, const std::string& networkName,
                           NivoraSubstrate& result) {
  const NetworkDecl* network = nullptr;
  for (const NetworkDecl& decl : program.networks) {
    if (decl.name == networkName) {
      network = &decl;
      break;
    }
  }
  if (network == nullptr) {
    return;
  }
  // instances holds every used name at any level and is matched against competition participants.
  // moduleTypes holds only the types of module-level uses, whose blocks are read below.
  std::unordered_set<std::string> instances;
  std::unordered_set<std::string> moduleTypes;
  for (const UseDecl& use : network->uses) {
    instances.insert(use.name);
    if (use.level == UseLevel::Module) {
      moduleTypes.insert(use.type);
    }
  }

  for (const ModuleDecl& module : program.modules) {
    if (moduleTypes.count(module.name) == 0) {
      continue;
    }
    for (const IgnitionDecl& ignition : module.ignitionBlocks) {
      if (ignition.threshold == nullptr) {
        continue;
      }
      const double v = evalConstantNumber(ignition.threshold.get());
      // A threshold that is not a positive constant leaves the setting alone; among positive ones,
      // the last block read wins.
      if (v > 0.0) {
        result.workspaceThreshold = narrowToFloat(v);
        result.workspaceConfigured = true;
      }
    }
    for (const FocusDecl& focus : module.focusBlocks) {
      if (focus.suppressOthersBy != nullptr) {
        const double v = evalConstantNumber(focus.suppressOthersBy.get());
        // Focus blocks fill the suppression only while it is still 0, so the first positive one
        // counts. A SuppressOthers action of the matching competition may overwrite it later.
        if (v > 0.0 && result.workspaceSuppress == 0.0f) {
          result.workspaceSuppress = narrowToFloat(v);
          result.workspaceConfigured = true;
        }
      }
      // Any focus block marks focus as configured, even one whose settings are all absent.
      result.focusConfigured = true;
      if (focus.maxSteps) {
        result.focusMaxSteps = saturateToInt32(*focus.maxSteps);
      }
      const Expr* until = focus.until.get();
      // Only the form settled(<number literal>) is read. A negated literal is a Unary expression
      // and does not match.
      if (until != nullptr && until->kind == ExprKind::Call && until->callee == "settled" &&
          until->args.size() == 1 && isNumber(until->args[0].get())) {
        result.focusUntil = narrowToFloat(until->args[0]->number);
      }
      const Expr* preempt = focus.preemptWhen.get();
      // Reads the right-hand literal of a > or >= comparison; other shapes leave focusPreempt
      // unchanged.
      if (preempt != nullptr && preempt->kind == ExprKind::Binary &&
          (preempt->op == ">" || preempt->op == ">=") && isNumber(preempt->right.get())) {
        result.focusPreempt = narrowToFloat(preempt->right->number);
      }
      if (focus.releaseAfter && *focus.releaseAfter > 0) {
        result.focusReleaseAfter = saturateToInt32(*focus.releaseAfter);
      }
    }
  }

  // Only the first competition with any participant among the network's use names is read; the
  // break below ends the loop after it.
  for (const CompetitionDecl& competition : program.competitions) {
    const bool takesPart =
        std::any_of(competition.participants.begin(), competition.participants.end(),
                    [&](const std::string& p) { return instances.count(p) != 0; });
    if (!takesPart) {
      continue;
    }
    result.workspaceConfigured = true;
    if (competition.winner) {
      // A Named criterion counts as max, because only Min turns it off. In the same way, any
      // selector except Argmax keeps emergent selection.
      result.winnerIsMax = competition.winner->kind != WinnerKind::Min;
    }
    if (competition.selector) {
      result.emergentSelector = *competition.selector != Selector::Argmax;
    }
    // Only Boost and SuppressOthers actions with a positive constant take effect. Suppress actions
    // and non-positive values are skipped, and later actions overwrite earlier ones.
    for (const WinnerAction& action : competition.onWinner) {
      if (action.by == nullptr) {
        continue;
      }
      const double v = evalConstantNumber(action.by.get());
      if (action.kind == WinnerActionKind::Boost && v > 0.0) {
        result.workspaceGain = narrowToFloat(v);
      } else if (action.kind == WinnerActionKind::SuppressOthers && v > 0.0) {
        result.workspaceSuppress = narrowToFloat(v);
      }
    }
    break;
  }
}

// Per-synapse labels "<source>-><target>#<n>", n counting earlier synapses
// between the same two names.
std::vector<std::string> edgeLabels(const RuntimeTopology& topology) {
  std::vector<std::string> labels;
  labels.reserve(topology.edges.size());
  std::unordered_map<std::string, std::int64_t> seen;
  // For example, two synapses from a to b and one from b to a give a->b#0, a->b#1 and b->a#0. Each
  // edge's node indices are used unchecked.
  for (const TopologyEdge& edge : topology.edges) {
    const std::string key = topology.nodes[static_cast<std::size_t>(edge.source)].name + "->" +
                            topology.nodes[static_cast<std::size_t>(edge.target)].name;
    std::int64_t& n = seen[key];
    labels.push_back(key + "#" + std::to_string(n));
    ++n;
  }
  return labels;
}

// Reads the whole file; false, with the line that says why, when it cannot
// be read (a folder included) or is above the model file limit.
bool readWholeFile(const std::string& path, std::string& text, std::vector<std::string>& errors) {
  // The string is converted to a filesystem path for readModelFile. Only TooLarge gets its own
  // line; every other read problem is reported as a file that cannot be opened.
  try {
    text = readModelFile(path);
    return true;
  } catch (const Platform::FileReadError& error) {
    if (error.problem() == Platform::FileReadProblem::TooLarge) {
      errors.push_back("model je prilis velky (limit " + std::to_string(kMaxModelFileBytes) +
                       " B): " + path);
    } else {
      errors.push_back("nelze otevrit " + path);
    }
    return false;
  }
}

}  // namespace

// Evaluates only a number literal or a minus applied to one: -0.5 gives -0.5, while null, 2*3 or a
// name all give 0. Callers that require a positive value therefore treat such expressions as not
// set.
double evalConstantNumber(const Expr* expr) {
  if (expr == nullptr) {
    return 0.0;
  }
  if (expr->kind == ExprKind::Number) {
    return expr->number;
  }
  if (expr->kind == ExprKind::Unary && expr->op == "-" && isNumber(expr->operand.get())) {
    return -expr->operand->number;
  }
  return 0.0;
}

// retina.left[3] gives retina. A name with neither byte is returned whole, since substr with npos
// takes the rest.
std::string splitQualifiedName(const std::string& name) {
  return name.substr(0, name.find_first_of(".["));
}

NivoraSubstrate lowerNivoraModel(const std::string& modelPath, const std::string& networkName) {
  NivoraSubstrate result;

  std::string text;
  if (!readWholeFile(modelPath, text, result.errors)) {
    return result;
  }

  Program program;
  try {
    Lexer lexer(std::move(text));
    Parser parser(lexer.tokenize());
    program = parser.parseProgram();
  } catch (const NivoraError& error) {
    result.errors.push_back(std::string("parse: ") + error.what());
    return result;
  }

  {
    // Analysis runs in its own scope, so its result is gone before the build; any analysis error
    // stops the load.
    SemanticAnalyzer analyzer(program, RuntimeKind::sync);
    const SemanticResult analysis = analyzer.analyze();
    if (!analysis.errors.empty()) {
      for (const std::string& error : analysis.errors) {
        result.errors.push_back("semantika: " + error);
      }
      return result;
    }
  }

  if (program.networks.empty()) {
    result.errors.push_back("zadna sit");
    return result;
  }
  // The first network is the default. An unknown requested name adds an error line, but loading
  // continues with the default, so ok can still end up true.
  result.networkName = program.networks.front().name;
  if (!networkName.empty()) {
    const bool found = std::any_of(program.networks.begin(), program.networks.end(),
                                   [&](const NetworkDecl& n) { return n.name == networkName; });
    if (found) {
      result.networkName = networkName;
    } else {
      result.errors.push_back("sit '" + networkName + "' nenalezena, pouzita '" +
                              result.networkName + "'");
    }
  }

  const std::int64_t seed = program.seed.value_or(0);
  const std::string modelFolder = std::filesystem::path(modelPath).parent_path().string();
  // The builder gets the seed converted to a 32-bit unsigned value, so it is taken modulo 2^32;
  // result.seed keeps the full 64-bit value.
  TopologyBuilder builder(program, static_cast<std::uint32_t>(seed), modelFolder);

  // Levels and baselines start out equal. Rates start at 0 and are then filled by
  // readChemistryRates, which needs the names and the sized vector to be set first.
  result.chemistryNames = builder.chemistryNames();
  for (const std::string& name : result.chemistryNames) {
    const float level = narrowToFloat(builder.chemistryLevel(name));
    result.chemistryLevels.push_back(level);
    result.chemistryBaselines.push_back(level);
  }
  result.chemistryRates.assign(result.chemistryNames.size(), 0.0f);
  readChemistryRates(program, result);

  std::vector<std::string> warnings;
  RuntimeTopology built = builder.buildNetwork(result.networkName, warnings);
  for (const std::string& warning : warnings) {
    result.errors.push_back("topo: " + warning);
  }
  // A build stopped by a size limit has already said why among its lines.
  if (builder.buildStopped()) {
    return result;
  }
  if (built.nodes.empty()) {
    result.errors.push_back("prazdna topologie site " + result.networkName);
    return result;
  }

  // built is moved in and is not used after this line; from here the topology is read through
  // compiled.
  const CompiledTopology compiled(std::move(built));
  const RuntimeTopology& topology = compiled.topology();
  const std::int32_t n = compiled.nodeCount();
  result.neuronCount = n;
  result.seed = seed;
  result.sensorCount = compiled.sensorCount();

  result.layer = compiled.layerSlots();
  result.leak = compiled.leaks();
  result.gain = compiled.gains();
  result.bias = compiled.biases();
  result.activationMode = compiled.activationModes();
  result.fireMode = compiled.fireModes();
  result.fireThreshold = compiled.fireThresholds();
  result.fireInverseTemperature = compiled.fireInverseTemperatures();
  result.fireValue = compiled.fireValues();
  result.edgeSource = compiled.edgeSources();
  result.edgeTarget = compiled.edgeTargets();
  result.edgeWeight = compiled.edgeWeights();
  // Labels are built before constructs and adapters, because their member edge names are derived
  // from result.edgeName.
  result.edgeName = edgeLabels(topology);
  result.edgeDelay = compiled.edgeDelays();
  result.edgeGate = compiled.edgeGates();
  result.edgeModulator = compiled.edgeModulators();
  result.edgeLearningRule = compiled.edgeLearningRules();
  result.edgeLearningRate = compiled.edgeLearningRates();
  result.edgeLearningModulator = compiled.edgeLearningModulators();
  result.edgeAdapterScale = compiled.edgeAdapterScales();

  result.growth = topology.growth;

  for (const TopologyController& controller : topology.controllers) {
    result.controllers.push_back(SubstrateController{
        controller.type, controller.name, controller.nodes, controller.controlNodes,
        controller.selectGroups, controller.selectTop, controller.edges});
  }
  for (const TopologyConstruct& construct : topology.constructs) {
    SubstrateConstruct out;
    out.type = construct.type;
    out.name = construct.name;
    out.nodes = construct.nodes;
    out.edges = construct.edges;
    memberNames(construct.nodes, construct.edges, construct.name, topology.nodes, result.edgeName,
                out.nodeNames, out.edgeNames);
    result.constructs.push_back(std::move(out));
  }
  for (const TopologyAdapter& adapter : topology.adapters) {
    SubstrateAdapter out;
    out.name = adapter.name;
    out.rank = adapter.rank;
    out.alpha = adapter.alpha;
    out.nodes = adapter.nodes;
    out.edges = adapter.edges;
    memberNames(adapter.nodes, adapter.edges, adapter.name, topology.nodes, result.edgeName,
                out.nodeNames, out.edgeNames);
    result.adapters.push_back(std::move(out));
  }

  result.polarizationControls = topology.polarizationControls;
  result.polarizationUnit = compiled.polarizationUnits();
  result.polarizationAlpha = compiled.polarizationAlphas();
  const std::int32_t units = topology.polarizationUnitCount;
  result.polarizationUnitCount = units;
  // At least one slot is kept, so eta and mu are non-empty even with no units. A unit without a
  // node keeps 0.15 and 0, and when several nodes share a unit the last one wins.
  const auto unitSlots = static_cast<std::size_t>(std::max(units, 1));
  result.polarizationEta.assign(unitSlots, 0.15f);
  result.polarizationMu.assign(unitSlots, 0.0f);
  for (const TopologyNode& node : topology.nodes) {
    const std::int32_t u = node.polarizationUnit;
    if (u >= 0 && u < units) {
      result.polarizationEta[static_cast<std::size_t>(u)] = narrowToFloat(node.polarizationEta);
      result.polarizationMu[static_cast<std::size_t>(u)] = narrowToFloat(node.polarizationMu);
    }
  }

  // The flags it sets decide below whether competition is lowered.
  readWorkspaceSettings(program, result.networkName, result);

  // Groups the first sensorCount nodes into runs with the same region name, so eye.0, eye.1 and
  // ear.0 give ranges {0,2} and {2,1}. A region that reappears after another one forms a new
  // range.
  for (std::int32_t i = 0; i < result.sensorCount;) {
    const std::string region = splitQualifiedName(topology.nodes[static_cast<std::size_t>(i)].name);
    std::int32_t end = i + 1;
    while (end < result.sensorCount &&
           splitQualifiedName(topology.nodes[static_cast<std::size_t>(end)].name) == region) {
      ++end;
    }
    result.sensorRegions.push_back(NeuronRange{i, end - i});
    i = end;
  }

  // The span from the first to the last node on the highest layer is split into modules; nodes
  // between them on other layers are counted too.
  const std::int32_t top =
      result.layer.empty() ? 0 : *std::max_element(result.layer.begin(), result.layer.end());
  std::int32_t first = -1;
  std::int32_t last = -1;
  for (std::int32_t i = 0; i < n; ++i) {
    if (result.layer[static_cast<std::size_t>(i)] == top) {
      if (first < 0) {
        first = i;
      }
      last = i;
    }
  }
  result.topLayerBegin = first;
  result.topLayerCount = last + 1 - first;
  // Fewer than two top nodes give one module; otherwise there is one per top node, up to 8.
  const std::int32_t moduleCount =
      result.topLayerCount < 2 ? 1 : std::min(result.topLayerCount, std::int32_t{8});
  result.workspaceModuleCount = moduleCount;
  // Nodes outside the span get moduleCount, one past the last module index.
  result.module.assign(static_cast<std::size_t>(n), moduleCount);
  for (std::int32_t k = first; k <= last; ++k) {
    // Spreads the span evenly: with 20 top nodes and 8 modules, offset 19 gives 19*8/20 = 7. The
    // product is taken in 64 bits so it cannot overflow.
    result.module[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(
        static_cast<std::int64_t>(k - first) * moduleCount / result.topLayerCount);
  }

  // Competition is lowered only when the workspace is configured with an emergent selector and
  // there are at least two modules and two top nodes.
  if (result.workspaceConfigured && result.emergentSelector && moduleCount > 1 &&
      result.topLayerCount > 1) {
    lowerCompetition(result);
  }

  const NetworkDecl* network = nullptr;
  for (const NetworkDecl& decl : program.networks) {
    if (decl.name == result.networkName) {
      network = &decl;
      break;
    }
  }
  // The network is always found, because result.networkName came from program.networks. A failed
  // output lowering returns without setting ok.
  if (network != nullptr && !lowerOutputs(result, network->outputs, topology.nodes, modelFolder)) {
    return result;
  }

  // Reached only when every stage has passed, though result.errors may still hold non-fatal lines.
  result.ok = true;
  return result;
}

}  // namespace Pelorin::Core::Nivora
