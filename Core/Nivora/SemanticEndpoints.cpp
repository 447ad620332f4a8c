// Endpoint resolution and the per-container checks of connects, gates,
// low-rank adapters, clamps, polarization controls and brain connects.
#include <cmath>
#include <unordered_set>

#include "Core/Nivora/Program.h"
#include "Core/Nivora/SemanticAnalyzer.h"
#include "Core/Nivora/SemanticHelpers.h"

namespace Pelorin::Core::Nivora {

namespace {

// Separator placed between the endpoint description and the explanation in each error message
// built in this file.
constexpr const char* kDash = " \xE2\x80\x94 ";

// Empty clamp list for the three-argument checkContainer overload; being a namespace-scope object,
// the reference passed on stays valid for the whole call.
const std::vector<ClampDecl> kNoClamps;

// Groups of `neurons` by name; the first of a name wins.
void addGroups(const std::vector<NeuronGroupDecl>& neurons, EndpointScope& scope) {
  // try_emplace leaves an existing entry alone, so a name already in the scope keeps its first
  // group. The stored pointers point into the declaration vector and stay valid only while that
  // vector is not resized.
  for (const NeuronGroupDecl& group : neurons) scope.groups.try_emplace(group.name, &group);
}

void addInstances(const std::vector<UseDecl>& uses, EndpointScope& scope) {
  // The first instance of a name wins here, while lastInstanceNamed picks the last one; with
  // repeated names the two can pick different uses.
  for (const UseDecl& use : uses) scope.instances.try_emplace(use.name, &use);
}

// An exposed port looks like one more group of the declaration from outside;
// only exposes of real neuron groups count.
void addExposedPorts(const std::vector<ExposeDecl>& exposes, EndpointScope& scope) {
  // Must run after addGroups, because each expose is looked up among the groups already loaded.
  // Ports added earlier in this loop are in the map too, so an expose may also name an earlier
  // exposed port and reach the same group. A port whose name is already a group keeps that group.
  for (const ExposeDecl& expose : exposes) {
    const auto group = scope.groups.find(expose.group);
    if (group == scope.groups.end()) continue;
    const NeuronGroupDecl* target = group->second;
    scope.groups.try_emplace(expose.port, target);
  }
}

// The instance named `name` among `uses`; the last one of that name counts.
const UseDecl* lastInstanceNamed(const std::vector<UseDecl>& uses, const std::string& name) {
  const UseDecl* found = nullptr;
  for (const UseDecl& use : uses) {
    if (use.name == name) found = &use;
  }
  return found;
}

bool isFrozenPlasticity(const std::optional<std::string>& plasticity) {
  // An absent or empty plasticity counts as frozen, as do the three listed words; anything else,
  // e.g. "hebbian", does not.
  if (!plasticity || plasticity->empty()) return true;
  return *plasticity == "none" || *plasticity == "fixed" || *plasticity == "frozen";
}

}  // namespace

// Adds the members visible from outside the declaration of `type` at `level`, and returns false
// when no such declaration is registered. Populations give groups only, circuits and networks give
// instances only, modules give both, and constructs and controllers also give their exposed ports.
// The scope is appended to and never cleared, so the caller passes an empty one.
bool SemanticAnalyzer::loadTypeScope(UseLevel level, const std::string& type,
                                     EndpointScope& scope) const {
  switch (level) {
    case UseLevel::Population: {
      const auto found = populationsByName_.find(type);
      if (found == populationsByName_.end()) return false;
      addGroups(found->second->neurons, scope);
      return true;
    }
    case UseLevel::Circuit: {
      const auto found = circuitsByName_.find(type);
      if (found == circuitsByName_.end()) return false;
      addInstances(found->second->uses, scope);
      return true;
    }
    case UseLevel::Module: {
      const auto found = modulesByName_.find(type);
      if (found == modulesByName_.end()) return false;
      addGroups(found->second->neurons, scope);
      addInstances(found->second->uses, scope);
      return true;
    }
    case UseLevel::Network: {
      const auto found = networksByName_.find(type);
      if (found == networksByName_.end()) return false;
      addInstances(found->second->uses, scope);
      return true;
    }
    case UseLevel::Construct: {
      const auto found = constructsByName_.find(type);
      if (found == constructsByName_.end()) return false;
      addGroups(found->second->neurons, scope);
      addExposedPorts(found->second->exposes, scope);
      addInstances(found->second->uses, scope);
      return true;
    }
    case UseLevel::Controller: {
      const auto found = controllersByName_.find(type);
      if (found == controllersByName_.end()) return false;
      addGroups(found->second->neurons, scope);
      addExposedPorts(found->second->exposes, scope);
      addInstances(found->second->uses, scope);
      return true;
    }
    case UseLevel::Neuron: return false;  // a neuron has no members to descend into
  }
  // Reached only for a level value outside the listed enumerators.
  return false;
}

// Walks `path` one segment at a time. A group or a neuron instance ends the walk and must be the
// last segment; any other instance must be followed by more segments, and its type's scope becomes
// the next level. For a.b.c, where a is a module instance, b a population instance inside that
// module and c a group of that population, the walk loads the module scope, then the population
// scope, then finds c last and returns true. Each failure pushes exactly one error; an empty path
// returns false without an error.
bool SemanticAnalyzer::resolveEndpoint(const EndpointScope& scope,
                                       const std::vector<std::string>& path,
                                       const std::string& label) {
  if (path.empty()) return false;
  const std::string whole = label + ": endpoint '" + joinPath(path) + "'";
  // The caller's scope stays untouched: a descent swaps in a scope of our own.
  const EndpointScope* working = &scope;
  EndpointScope inner;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& segment = path[i];
    const bool last = i + 1 == path.size();
    // Groups are checked before instances, so a group shadows an instance of the same name.
    if (working->groups.count(segment) != 0) {
      if (last) return true;
      errors_.push_back(whole + kDash + "za skupinou neuronu '" + segment + "' nelze pokracovat");
      return false;
    }
    const auto instance = working->instances.find(segment);
    if (instance == working->instances.end()) {
      errors_.push_back(whole + kDash + "neznamy segment '" + segment + "'");
      return false;
    }
    const UseDecl& use = *instance->second;
    if (use.level == UseLevel::Neuron) {
      if (last) return true;
      errors_.push_back(whole + kDash + "za neuronem '" + segment + "' nelze pokracovat");
      return false;
    }
    if (last) {
      errors_.push_back(whole + " konci u instance '" + segment + "' (" + useLevelName(use.level) +
                        " " + use.type + "), ne u skupiny neuronu");
      return false;
    }
    // The next level is loaded into a fresh scope rather than into `inner`, because `working` may
    // still point at `inner`, and loadTypeScope appends, which would mix two levels.
    EndpointScope next;
    if (!loadTypeScope(use.level, use.type, next)) {
      errors_.push_back(whole + kDash + "nelze sestoupit do '" + segment + "' (neznamy typ '" +
                        use.type + "')");
      return false;
    }
    inner = std::move(next);
    working = &inner;
  }
  return false;  // not reached: the last segment always decides
}

void SemanticAnalyzer::resolveCounted(const EndpointScope& scope,
                                      const std::vector<std::string>& path,
                                      const std::string& label) {
  // Only endpoints that resolve are counted in resolvedEndpoints_; failed ones have already pushed
  // their error.
  if (resolveEndpoint(scope, path, label)) ++resolvedEndpoints_;
}

void SemanticAnalyzer::checkContainer(UseLevel level, const std::string& name,
                                      const std::vector<ConnectDecl>& connects,
                                      const std::vector<ClampDecl>& clamps) {
  EndpointScope scope;
  // An unknown container type is skipped here without any error.
  if (!loadTypeScope(level, name, scope)) return;
  const std::string owner = useLevelName(level) + " '" + name + "'";

  for (const ConnectDecl& connect : connects) {
    // Source and target are always resolved; an empty path returns false without an error and is
    // not counted.
    resolveCounted(scope, connect.source, owner + " connect(src)");
    resolveCounted(scope, connect.target, owner + " connect(dst)");
    // An empty gate path means the connect has no gate.
    if (!connect.gate.empty()) resolveCounted(scope, connect.gate, owner + " connect(gate)");
    if (connect.adapter) checkAdapter(*connect.adapter, connect.plasticity, owner);
  }
  for (const ClampDecl& clamp : clamps) resolveCounted(scope, clamp.target, owner + " clamp");
}

void SemanticAnalyzer::checkContainer(UseLevel level, const std::string& name,
                                      const std::vector<ConnectDecl>& connects) {
  checkContainer(level, name, connects, kNoClamps);
}

// Each rule is tested separately, so one adapter can collect several errors.
void SemanticAnalyzer::checkAdapter(const LowRankAdapterSpec& adapter,
                                    const std::optional<std::string>& plasticity,
                                    const std::string& owner) {
  const std::string prefix = owner + ": low_rank adapter ";
  if (adapter.name.empty()) errors_.push_back(prefix + "musi mit jmeno");
  if (adapter.rank < 1) errors_.push_back(prefix + "rank musi byt kladny");
  // Written as a negation so that NaN fails. Comparisons with NaN are false, and isfinite also
  // rejects infinities.
  if (!(std::isfinite(adapter.alpha) && adapter.alpha > 0.0)) {
    errors_.push_back(prefix + "alpha musi byt konecne kladne cislo");
  }
  if (adapter.activation != "linear") {
    errors_.push_back(prefix + "podporuje pouze activation: linear");
  }
  if (adapter.learning != "eligibility") {
    errors_.push_back(prefix + "podporuje pouze learning: eligibility");
  }
  if (adapter.initA != "kaiming_uniform") {
    errors_.push_back(prefix + "podporuje pouze init_a: kaiming_uniform");
  }
  if (adapter.initB != "zero") errors_.push_back(prefix + "vyzaduje init_b: zero");
  // The connect's own plasticity is the base path; it must be frozen in the isFrozenPlasticity
  // sense for the adapter to be accepted.
  if (!isFrozenPlasticity(plasticity)) {
    errors_.push_back(owner + ": base path low_rank adapteru musi byt zmrazena");
  }
}

void SemanticAnalyzer::checkPolarizationControls(const NetworkDecl& network) {
  if (network.polarizationControls.empty()) return;
  EndpointScope scope;
  // The return value is ignored. If the lookup fails, the scope stays empty and each non-empty
  // endpoint reports an unknown segment.
  loadTypeScope(UseLevel::Network, network.name, scope);
  std::unordered_set<std::string> controlledTargets;
  const std::string label = "network '" + network.name + "' polarization control";

  for (const PolarizationControlDecl& control : network.polarizationControls) {
    resolveCounted(scope, control.target, label + "(target)");
    resolveCounted(scope, control.source, label + "(source)");

    const Expr* by = control.by.get();
    // `by` must be a numeric literal in [0, 1]. 0.5 passes; 1.5, NaN or any non-literal expression
    // fail.
    if (by == nullptr || by->kind != ExprKind::Number ||
        !(by->number >= 0.0 && by->number <= 1.0)) {
      errors_.push_back(label + ": 'by' musi byt konstantni cislo v rozsahu 0..1");
    }

    bool sourceOk = false;
    const UseDecl* source =
        control.source.empty() ? nullptr : lastInstanceNamed(network.uses, control.source[0]);
    // The source must be exactly two segments: a controller instance, then one of its ports. That
    // port must be a control port of kind polarization and width 2.
    if (source != nullptr && source->level == UseLevel::Controller && control.source.size() == 2) {
      const auto controller = controllersByName_.find(source->type);
      if (controller != controllersByName_.end()) {
        for (const PortDecl& port : controller->second->ports) {
          if (port.name == control.source[1] &&
              port.direction == PortDecl::PortDirection::Control &&
              port.controlKind == "polarization" && port.width == 2) {
            sourceOk = true;
            break;
          }
        }
      }
    }
    if (!sourceOk) {
      errors_.push_back(label + ": source musi byt control polarization port sirky 2");
    }

    bool targetOk = false;
    const UseDecl* target =
        control.target.empty() ? nullptr : lastInstanceNamed(network.uses, control.target[0]);
    // Only the first target segment is checked here. It must be a module instance whose module has
    // a polarize block; deeper segments are left to resolveCounted above.
    if (target != nullptr && target->level == UseLevel::Module) {
      const auto module = modulesByName_.find(target->type);
      targetOk = module != modulesByName_.end() && module->second->polarize.has_value();
    }
    if (!targetOk) {
      errors_.push_back(label + ": target musi lezet v modulu s blokem polarize");
    }

    // Uniqueness is keyed on the first target segment, so m.x and m.y in one network count as the
    // same unit, and the second gets an error.
    if (!control.target.empty() && !controlledTargets.insert(control.target[0]).second) {
      errors_.push_back(label + ": jedna polarizacni jednotka smi mit jen jeden controller");
    }
  }
}

// The scope holds only the brain's instances and no groups, so each endpoint must descend through
// an instance. A single segment is accepted only when it names a neuron instance.
void SemanticAnalyzer::checkBrainConnects(const BrainDecl& brain) {
  EndpointScope scope;
  addInstances(brain.uses, scope);
  const std::string label = "brain '" + brain.name + "' connect";
  for (const ConnectDecl& connect : brain.connects) {
    resolveCounted(scope, connect.source, label + "(src)");
    resolveCounted(scope, connect.target, label + "(dst)");
  }
}

}  // namespace Pelorin::Core::Nivora
