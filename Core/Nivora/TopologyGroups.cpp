/*
 * Turns parsed neuron-group and growth declarations into topology data. buildNeuronGroup looks up
 * the group's neuron type and reads its state defaults through stateDefault. It then decides the
 * firing mode and works out the group size from a vocabulary file, a parameter or a literal count,
 * and appends that many nodes to topology_. buildGrowthSettings reads the prune and grow
 * conditions and the rate expressions into a GrowthSettings value. A stopped build (stopped_)
 * makes later groups add no nodes, and nodeCount_ is the running total that each new group's range
 * starts from.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Core/Nivora/TopologyBuilder.h"
#include "Core/Nivora/VocabularyFile.h"

namespace Pelorin::Core::Nivora {

namespace {

// True only for a path of exactly one segment equal to name, so a two-segment path such as
// "probability.x" does not match.
bool isSingleSegment(const std::vector<std::string>& path, const char* name) {
  return path.size() == 1 && path[0] == name;
}

bool isCallOf(const Expr* expr, const char* callee) {
  return expr != nullptr && expr->kind == ExprKind::Call && expr->callee == callee;
}

// The one firing rule the runtime runs: output probability = sigmoid(...)
// together with fire when random() < probability.
bool hasStochasticFiring(const NeuronDecl& neuron) {
  // The output block must contain an assignment of the form probability = sigmoid(...), and only
  // the first such statement is needed.
  bool candidate = false;
  for (const Statement& statement : neuron.output) {
    if (statement.kind == StatementKind::Assignment &&
        isSingleSegment(statement.target, "probability") &&
        isCallOf(statement.value.get(), "sigmoid")) {
      candidate = true;
      break;
    }
  }
  if (!candidate) return false;
  // The caller only reaches this with a non-null fireWhen. The condition must be exactly
  // random(...) < probability; any other comparison, operand order or right-hand expression
  // rejects it.
  const Expr* condition = neuron.fireWhen.get();
  return condition->kind == ExprKind::Binary && condition->op == "<" &&
         isCallOf(condition->left.get(), "random") && condition->right != nullptr &&
         condition->right->kind == ExprKind::Path &&
         isSingleSegment(condition->right->path, "probability");
}

}  // namespace

// The first state entry whose name matches decides the result. A missing default, or one that
// evalConstant cannot reduce to a number, gives the fallback, and so does a null neuron (an
// unknown group type).
double TopologyBuilder::stateDefault(const NeuronDecl* neuron, const std::string& variable,
                                     double fallback) const {
  if (neuron == nullptr) return fallback;
  for (const ParameterDecl& entry : neuron->state) {
    if (entry.name != variable) continue;
    if (entry.defaultValue == nullptr) return fallback;
    bool ok = true;
    const double value = evalConstant(entry.defaultValue.get(), ok);
    return ok ? value : fallback;
  }
  return fallback;
}

std::int64_t TopologyBuilder::vocabularySize(const NeuronGroupDecl& group) {
  // Only the number of tokens matters here. A file over the vocabulary limit stops the whole
  // build, and 0 is returned so the caller can see stopped_ and leave.
  const VocabularyFileResult file = readVocabularyFile(modelFolder_, group.vocabFile, nullptr);
  if (file.overLimit) {
    stopBuild("skupina '" + group.name + "': vocab_file '" + group.vocabFile +
              "' prekracuje limit slovniku");
    return 0;
  }
  return static_cast<std::int64_t>(file.tokens.size());
}

NeuronRange TopologyBuilder::buildNeuronGroup(const NeuronGroupDecl& group,
                                              const std::string& qualifiedName, std::int32_t unit) {
  // A stopped or topology-less build returns an empty range at the current end, so callers still
  // get a well-formed range.
  if (stopped_ || topology_ == nullptr) return {nodeCount_, 0};
  const auto found = neuronsByName_.find(group.type);
  const NeuronDecl* neuron = found == neuronsByName_.end() ? nullptr : found->second;

  // Each value falls back when the neuron type is unknown or lacks that state variable, so gain
  // and inverseTemp default to 1 and the others to 0.
  const double leak = stateDefault(neuron, "leak", 0.0);
  const double bias = stateDefault(neuron, "bias", 0.0);
  const double gain = stateDefault(neuron, "gain", 1.0);
  const double threshold = stateDefault(neuron, "threshold", 0.0);
  const double inverseTemperature = stateDefault(neuron, "inverseTemp", 1.0);

  std::int32_t fireMode = 0;
  double fireValue = 1.0;
  // Mode 1 needs both the stochastic fire-when pattern and at least one on-fire `activation =
  // <constant>` assignment; when several constants are assigned, the last one wins. Any other rule
  // warns and falls back to mode 0, but a constant activation found on the way is still kept as
  // fireValue.
  if (neuron != nullptr && neuron->fireWhen != nullptr) {
    fireMode = hasStochasticFiring(*neuron) ? 1 : 0;
    bool constantActivation = false;
    for (const Statement& statement : neuron->onFire) {
      if (statement.kind != StatementKind::Assignment || statement.op != "=" ||
          !isSingleSegment(statement.target, "activation")) {
        continue;
      }
      bool ok = true;
      const double value = evalConstant(statement.value.get(), ok);
      if (ok) {
        fireValue = value;
        constantActivation = true;
      }
    }
    if (fireMode != 1 || !constantActivation) {
      fireMode = 0;
      warn("nepodporovany runtime fire when u neuronu '" + neuron->name + "'");
    }
  }

  // Sizes are kept in 64 bits (a parameter's value as a double) until they
  // are checked against the node limit.
  double size = 0.0;
  // A vocabulary file takes precedence over a parameter, and a parameter over the literal count. A
  // parameter value is truncated toward zero, so 3.7 gives 3 and -2.5 gives -2, which the clamp
  // below then turns into 0.
  if (!group.vocabFile.empty()) {
    size = static_cast<double>(vocabularySize(group));
    if (stopped_) return {nodeCount_, 0};
  } else if (!group.parameter.empty()) {
    double value = 0.0;
    if (lookupParameter(group.parameter, value)) {
      size = std::trunc(value);
    } else {
      warn("neznamy parametr '" + group.parameter + "' u skupiny '" + group.name + "' -> 0");
      size = static_cast<double>(group.count);
    }
  } else {
    size = static_cast<double>(group.count);
  }
  // A negative (or NaN) size makes no nodes.
  if (!(size > 0.0)) size = 0.0;
  // The comparison is done in double so that huge parameter values cannot wrap. For example, with
  // 10 node slots left a size of 11 stops the build, while a size of 10 fills the topology
  // exactly.
  if (size > static_cast<double>(kMaxNodes - nodeCount_)) {
    char digits[64];
    // "%.0f" prints the size as a whole number; above 1e18 the shorter "%g" form is used.
    std::snprintf(digits, sizeof digits, size < 1e18 ? "%.0f" : "%g", size);
    stopBuild("skupina '" + qualifiedName + "' s " + digits + " neurony by prekrocila limit " +
              std::to_string(kMaxNodes) + " neuronu");
    return {nodeCount_, 0};
  }
  // The limit check above guarantees the value fits, and the range starts at the nodes already
  // placed.
  const auto count = static_cast<std::int32_t>(size);
  const NeuronRange range{nodeCount_, count};

  for (std::int32_t i = 0; i < count; ++i) {
    TopologyNode node;
    node.type = group.type;
    // Nodes are named qualifiedName[0], qualifiedName[1] and so on, in the order they are
    // appended.
    node.name = qualifiedName + "[" + std::to_string(i) + "]";
    node.leak = leak;
    node.bias = bias;
    node.gain = gain;
    node.polarizationUnit = unit;
    node.polarizationAlpha = polarizeAlpha_;
    node.polarizationEta = polarizeEta_;
    node.polarizationMu = polarizeMu_;
    node.fireMode = fireMode;
    node.fireThreshold = threshold;
    node.fireInverseTemperature = inverseTemperature;
    node.fireValue = fireValue;
    node.activationMode = 0;
    topology_->nodes.push_back(std::move(node));
  }
  // Advanced only after all nodes are pushed, so the range returned above still points at the
  // first node of this group.
  nodeCount_ += count;
  return range;
}

GrowthSettings TopologyBuilder::buildGrowthSettings(const GrowthDecl& growth) const {
  GrowthSettings settings;
  settings.enabled = true;

  // Matches a binary condition whose operator is op1 or op2 and whose right side is a number
  // literal, and writes that number out; the left side is never inspected.
  const auto rightNumber = [](const Expr* condition, const char* op1, const char* op2,
                              double& number) {
    if (condition == nullptr || condition->kind != ExprKind::Binary) return false;
    if (condition->op != op1 && condition->op != op2) return false;
    const Expr* right = condition->right.get();
    if (right == nullptr || right->kind != ExprKind::Number) return false;
    number = right->number;
    return true;
  };

  double number = 0.0;
  // Without a matching "<" or "<=" prune condition the threshold is 0.01.
  settings.pruneBelow =
      rightNumber(growth.pruneWhen.get(), "<", "<=", number) ? static_cast<float>(number) : 0.01f;
  if (rightNumber(growth.growWhen.get(), ">", ">=", number)) {
    const double floor = number > 0.0 ? number : 0.0;  // NaN and negatives give 0
    // The grow threshold is stored as a square root. For example, grow when x > 0.09 gives 0.3,
    // the same as the default used when no condition matches.
    settings.activityThreshold = static_cast<float>(std::sqrt(floor));
  } else {
    settings.activityThreshold = 0.3f;
  }
  // 0.05 is kept unless growWeight reduces to a constant.
  settings.initialWeight = 0.05f;
  if (growth.growWeight != nullptr) {
    bool ok = true;
    const double value = evalConstant(growth.growWeight.get(), ok);
    if (ok) settings.initialWeight = static_cast<float>(value);
  }
  // Without an explicit expression, growRate takes the constant form {0.02, 0.0, -1} and pruneRate
  // the form {0.0, 0.0, -1}.
  settings.growRate =
      growth.growRate != nullptr ? linearForm(growth.growRate.get()) : LinearForm{0.02, 0.0, -1};
  settings.pruneRate =
      growth.pruneRate != nullptr ? linearForm(growth.pruneRate.get()) : LinearForm{0.0, 0.0, -1};
  settings.adjacentLayersOnly = growth.adjacentLayersOnly;
  settings.protectInputRegion = growth.protectInputRegion;
  // An absent maxSynapses is stored as 0.
  settings.maxSynapses =
      growth.maxSynapses.has_value()
          ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*growth.maxSynapses))
          : 0;
  return settings;
}

}  // namespace Pelorin::Core::Nivora
