/*
 * Turns a parsed Program into the lookup state used while building topologies. The constructor
 * indexes each declaration kind by name, folds chemistry default levels, gives each chemical a
 * dense index and derives one plasticity setting per rule. evalConstant, linearForm and
 * collectRateFactors read that state together with the stack of parameter scopes. beginBuild and
 * endBuild bracket one build, holding the topology and warning list as raw pointers that warn and
 * stopBuild use in between.
 */
#include "Core/Nivora/TopologyBuilder.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Pelorin::Core::Nivora {

namespace {

template <typename Decl>
void indexByName(const std::vector<Decl>& list,
                 std::unordered_map<std::string, const Decl*>& table) {
  // The stored pointers point into `list`, so that vector must not grow or be replaced while the
  // table is in use.
  for (const Decl& decl : list) table.emplace(decl.name, &decl);  // first one wins
}

bool isPath(const Expr* expr, std::size_t segments) {
  return expr != nullptr && expr->kind == ExprKind::Path && expr->path.size() == segments;
}

// A form is constant when it carries no chemical term: a zero coefficient and no chemical index.
bool isConstantForm(const LinearForm& form) {
  return form.coefficient == 0.0 && form.chemical == -1;
}

}  // namespace

TopologyBuilder::TopologyBuilder(const Program& program, std::uint32_t seed,
                                 std::string modelFolder)
    : program_(program), rng_(seed), modelFolder_(std::move(modelFolder)) {
  indexByName(program_.neurons, neuronsByName_);
  indexByName(program_.populations, populationsByName_);
  indexByName(program_.circuits, circuitsByName_);
  indexByName(program_.constructs, constructsByName_);
  indexByName(program_.controllers, controllersByName_);
  indexByName(program_.modules, modulesByName_);
  indexByName(program_.networks, networksByName_);

  // Levels are evaluated while the table fills, so an entry may refer to an
  // earlier one; a non-constant value is still taken (as 0 where unknown).
  for (const ChemistryDecl& block : program_.chemistry) {
    for (const ParameterDecl& entry : block.entries) {
      double level = 0.0;
      if (entry.defaultValue != nullptr) {
        bool ok = true;
        level = evalConstant(entry.defaultValue.get(), ok);
      }
      // A repeated name overwrites the level but keeps its first index, so indices stay dense:
      // names a, b, a give a→0 and b→1, with a's level taken from the second entry.
      chemistryLevels_[entry.name] = level;
      if (chemistryIndex_.find(entry.name) == chemistryIndex_.end()) {
        const auto next = static_cast<std::int32_t>(chemistryIndex_.size());
        chemistryIndex_.emplace(entry.name, next);
      }
    }
  }
  // Runs after the chemistry loop because collectRateFactors looks chemicals up in
  // chemistryIndex_.
  indexDeclarations();
}

// For each plasticity rule, finds the first single-target "weight = ..." assignment across its
// when blocks and reads a learning rate and modulating chemical from it. Rules with no such
// assignment get rate 0.02 and chemical -1.
void TopologyBuilder::indexDeclarations() {
  for (const PlasticityDecl& plasticity : program_.plasticities) {
    PlasticitySetting setting;
    setting.learningRule = learningRuleFromName(plasticity.name);
    const Expr* value = nullptr;
    for (const PlasticityWhen& block : plasticity.whenBlocks) {
      for (const Statement& statement : block.body) {
        if (statement.kind == StatementKind::Assignment && statement.target.size() == 1 &&
            statement.target[0] == "weight" && statement.value != nullptr) {
          value = statement.value.get();
          break;
        }
      }
      if (value != nullptr) break;
    }
    if (value != nullptr) {
      // "weight = weight + x" and "weight = weight - x": the rate is read from x.
      if (value->kind == ExprKind::Binary && (value->op == "+" || value->op == "-") &&
          isPath(value->left.get(), 1) && value->left->path[0] == "weight") {
        value = value->right.get();
      }
      setting.learningRate = 1.0;
      setting.learningModulator = -1;
      // Example: weight = weight + 0.1 * chemistry.x * pre gives rate 0.1 and the index of x; the
      // one-segment path pre contributes nothing.
      collectRateFactors(value, setting.learningRate, setting.learningModulator);
    } else {
      setting.learningRate = 0.02;
      setting.learningModulator = -1;
    }
    // Unlike the name indexes, a later rule with the same name replaces the earlier setting.
    plasticityTable_[plasticity.name] = setting;
  }
}

// Inverts chemistryIndex_ so that position i holds the name with index i; because the indices are
// dense, every slot is filled.
std::vector<std::string> TopologyBuilder::chemistryNames() const {
  std::vector<std::string> names(chemistryIndex_.size());
  for (const auto& [name, index] : chemistryIndex_) names[static_cast<std::size_t>(index)] = name;
  return names;
}

double TopologyBuilder::chemistryLevel(const std::string& name) const {
  const auto it = chemistryLevels_.find(name);
  return it == chemistryLevels_.end() ? 0.0 : it->second;
}

std::int32_t TopologyBuilder::chemistryIndexOf(const std::string& name) const {
  const auto it = chemistryIndex_.find(name);
  return it == chemistryIndex_.end() ? -1 : it->second;
}

const PlasticitySetting* TopologyBuilder::plasticitySetting(const std::string& name) const {
  const auto it = plasticityTable_.find(name);
  return it == plasticityTable_.end() ? nullptr : &it->second;
}

// Matching is by substring in this order, so a name containing both "frozen" and "oja" gives 0.
// Otherwise "oja" gives 2, "chl" gives 3, and any other name gives 1.
std::int32_t TopologyBuilder::learningRuleFromName(const std::string& name) {
  for (const char* frozen : {"none", "frozen", "fixed", "state", "derived"}) {
    if (name.find(frozen) != std::string::npos) return 0;
  }
  if (name.find("oja") != std::string::npos) return 2;
  if (name.find("chl") != std::string::npos) return 3;
  return 1;
}

// Searches from the innermost scope outward, so an inner scope shadows an outer value of the same
// name.
bool TopologyBuilder::lookupParameter(const std::string& name, double& value) const {
  for (auto scope = parameterScopes_.rbegin(); scope != parameterScopes_.rend(); ++scope) {
    const auto it = scope->find(name);
    if (it != scope->end()) {
      value = it->second;
      return true;
    }
  }
  return false;
}

// Recursion follows the expression tree, whose height the parser bounds.
double TopologyBuilder::evalConstant(const Expr* expr, bool& ok) const {
  // `ok` is only ever cleared, never set back to true. A caller therefore starts it at true and
  // afterwards learns whether any part of the tree failed, with each failing part counted as 0.
  if (expr == nullptr) {
    ok = false;
    return 0.0;
  }
  switch (expr->kind) {
    case ExprKind::Number: return expr->number;
    case ExprKind::Bool: return expr->boolValue ? 1.0 : 0.0;
    case ExprKind::String: break;
    case ExprKind::Path: {
      // chemistry.<name> reads the folded level, and a one-segment name reads the parameter
      // scopes; any other path is not constant.
      if (expr->path.size() == 2 && expr->path[0] == "chemistry") {
        const auto it = chemistryLevels_.find(expr->path[1]);
        if (it != chemistryLevels_.end()) return it->second;
      } else if (expr->path.size() == 1) {
        double value = 0.0;
        if (lookupParameter(expr->path[0], value)) return value;
      }
      break;
    }
    case ExprKind::Call: {
      std::vector<double> args;
      args.reserve(expr->args.size());
      // Every argument is evaluated even for an unknown callee, so a failure in any argument still
      // clears ok.
      for (const ExprPtr& arg : expr->args) args.push_back(evalConstant(arg.get(), ok));
      const std::string& f = expr->callee;
      if (args.size() == 1) {
        const double x = args[0];
        if (f == "abs") return std::fabs(x);
        if (f == "exp") return std::exp(x);
        if (f == "log") return std::log(x);
        if (f == "tanh") return std::tanh(x);
        if (f == "sqrt") return std::sqrt(x);
        if (f == "sigmoid") return 1.0 / (std::exp(-x) + 1.0);
      } else if (args.size() == 2) {
        if (f == "min") return std::min(args[0], args[1]);
        if (f == "max") return std::max(args[0], args[1]);
      }
      break;
    }
    case ExprKind::Unary: {
      const double x = evalConstant(expr->operand.get(), ok);
      if (expr->op == "-") return -x;
      if (expr->op == "not") return x == 0.0 ? 1.0 : 0.0;
      break;
    }
    case ExprKind::Binary: {
      const double l = evalConstant(expr->left.get(), ok);
      const double r = evalConstant(expr->right.get(), ok);
      const std::string& op = expr->op;
      if (op == "+") return l + r;
      if (op == "-") return l - r;
      if (op == "*") return l * r;
      // Division by zero yields 0 and leaves ok unchanged.
      if (op == "/") return r == 0.0 ? 0.0 : l / r;
      if (op == ">") return l > r ? 1.0 : 0.0;
      if (op == "<") return l < r ? 1.0 : 0.0;
      if (op == ">=") return l >= r ? 1.0 : 0.0;
      if (op == "<=") return l <= r ? 1.0 : 0.0;
      if (op == "==") return l == r ? 1.0 : 0.0;
      if (op == "!=") return l != r ? 1.0 : 0.0;
      // NaN compares unequal to 0, so it counts as true here.
      if (op == "and") return l == 0.0 ? 0.0 : (r != 0.0 ? 1.0 : 0.0);
      if (op == "or") return l != 0.0 ? 1.0 : (r != 0.0 ? 1.0 : 0.0);
      break;
    }
  }
  ok = false;
  return 0.0;
}

// Reduces an expression to constant + coefficient * level of one chemical, where chemical -1 means
// no chemical term; anything unsupported collapses to zero. Example: 2 * chemistry.x - 1 gives
// {-1, 2, index of x}.
LinearForm TopologyBuilder::linearForm(const Expr* expr) const {
  const LinearForm zero{0.0, 0.0, -1};
  if (expr == nullptr) return zero;
  switch (expr->kind) {
    case ExprKind::Number: return {expr->number, 0.0, -1};
    case ExprKind::Path: {
      if (expr->path.size() == 2 && expr->path[0] == "chemistry") {
        const auto it = chemistryIndex_.find(expr->path[1]);
        if (it != chemistryIndex_.end()) return {0.0, 1.0, it->second};
      }
      return zero;
    }
    case ExprKind::Unary: {
      LinearForm form = linearForm(expr->operand.get());
      if (expr->op == "-") {
        form.constant = -form.constant;
        form.coefficient = -form.coefficient;
      }
      return form;
    }
    case ExprKind::Binary: {
      const LinearForm l = linearForm(expr->left.get());
      LinearForm r = linearForm(expr->right.get());
      const std::string& op = expr->op;
      if (op == "+" || op == "-") {
        if (op == "-") {
          r.constant = -r.constant;
          r.coefficient = -r.coefficient;
        }
        return {l.constant + r.constant, l.coefficient + r.coefficient,
                l.chemical != -1 ? l.chemical : r.chemical};
      }
      // A product stays linear only when one side is constant; otherwise it collapses to zero.
      if (op == "*") {
        if (isConstantForm(l))
          return {l.constant * r.constant, l.constant * r.coefficient, r.chemical};
        if (isConstantForm(r))
          return {l.constant * r.constant, l.coefficient * r.constant, l.chemical};
        return zero;
      }
      // Division needs a constant, nonzero divisor; otherwise the form is zero.
      if (op == "/" && isConstantForm(r) && r.constant != 0.0) {
        return {l.constant / r.constant, l.coefficient / r.constant, l.chemical};
      }
      return zero;
    }
    default: return zero;
  }
}

// Walks a chain of multiplications, multiplying numeric factors into `rate` and recording the
// index of any chemistry.<name> factor. Left operands recurse and right ones are followed by the
// loop, so the last chemical in left-to-right order wins; other factors are ignored.
void TopologyBuilder::collectRateFactors(const Expr* expr, double& rate,
                                         std::int32_t& chemical) const {
  while (expr != nullptr && expr->kind == ExprKind::Binary && expr->op == "*") {
    collectRateFactors(expr->left.get(), rate, chemical);
    expr = expr->right.get();
  }
  if (expr == nullptr) return;
  if (expr->kind == ExprKind::Number) {
    rate *= expr->number;
  } else if (isPath(expr, 2) && expr->path[0] == "chemistry") {
    const auto it = chemistryIndex_.find(expr->path[1]);
    if (it != chemistryIndex_.end()) chemical = it->second;
  }
}

// nodeCount_ starts from the nodes already present in `topology`, while unitCount_ and stopped_
// reset for each build.
void TopologyBuilder::beginBuild(RuntimeTopology& topology, std::vector<std::string>& warnings) {
  topology_ = &topology;
  warnings_ = &warnings;
  nodeCount_ = static_cast<std::int32_t>(topology.nodes.size());
  unitCount_ = 0;
  stopped_ = false;
}

// Clearing the pointers makes any later warn a no-op instead of writing to the finished warning
// list.
void TopologyBuilder::endBuild() {
  topology_ = nullptr;
  warnings_ = nullptr;
}

void TopologyBuilder::pushParameterScope(std::unordered_map<std::string, double> scope) {
  parameterScopes_.push_back(std::move(scope));
}

void TopologyBuilder::popParameterScope() {
  if (!parameterScopes_.empty()) parameterScopes_.pop_back();
}

void TopologyBuilder::setPolarization(double alpha, double eta, double mu) {
  polarizeAlpha_ = alpha;
  polarizeEta_ = eta;
  polarizeMu_ = mu;
}

void TopologyBuilder::warn(std::string message) {
  if (warnings_ != nullptr) warnings_->push_back(std::move(message));
}

// Only the first stop message is recorded; later calls add no warning.
void TopologyBuilder::stopBuild(std::string message) {
  if (stopped_) return;
  stopped_ = true;
  warn(std::move(message));
}

// Combines two generator draws and scales them by 2^-53. Each call consumes two values from rng_,
// so for a given seed the results depend on the order of calls.
double TopologyBuilder::uniform01() {
  const std::uint64_t g1 = rng_();
  const std::uint64_t g2 = rng_();
  const std::uint64_t bits = (g2 << 21) + (g1 >> 11);  // 53 bits
  return static_cast<double>(bits) * 0x1.0p-53;
}

// Maps a uniform draw linearly onto lo..hi; with lo = 2, hi = 6 and u = 0.25 it gives 3.
double TopologyBuilder::drawBetween(double lo, double hi) {
  const double u = uniform01();
  return u * (hi - lo) + lo;
}

}  // namespace Pelorin::Core::Nivora
