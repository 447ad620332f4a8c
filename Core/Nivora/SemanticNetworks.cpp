// Controller declarations, and controller cycles inside each network.
#include <unordered_map>
#include <unordered_set>

#include "Core/Nivora/Program.h"
#include "Core/Nivora/SemanticAnalyzer.h"
#include "Core/Nivora/SemanticHelpers.h"

namespace Pelorin::Core::Nivora {

namespace {

// An absent delay and a delay of zero or below both count as no delay, so only a delay of at least
// 1 makes a connect delayed.
bool hasPositiveDelay(const ConnectDecl& connect) { return connect.delay && *connect.delay > 0; }

// A delayed connect inside a controller breaks any loop through it.
bool holdsStateElement(const ControllerDecl& controller) {
  for (const ConnectDecl& connect : controller.connects) {
    if (hasPositiveDelay(connect)) return true;
  }
  return false;
}

}  // namespace

// Walks each controller on its own and appends every problem found to errors_, so one controller
// can add several messages. Nothing is returned, and the checks do not stop at the first error.
void SemanticAnalyzer::checkControllers() {
  for (const ControllerDecl& controller : program_.controllers) {
    // Each message starts with this prefix, so errors from different controllers stay apart.
    const std::string owner = "controller '" + controller.name + "'";

    std::unordered_set<std::string> ports;
    bool hasControl = false;
    std::int64_t selectWidth = 0;
    std::int64_t gateCount = 0;
    std::int64_t polarizationWidth = 0;
    for (const PortDecl& port : controller.ports) {
      // A repeated port name is reported once for each extra occurrence, but the later checks
      // still run on that port.
      if (!ports.insert(port.name).second) {
        errors_.push_back(owner + ": duplicitni port '" + port.name + "'");
      }
      if (port.direction != PortDecl::PortDirection::Control) continue;
      hasControl = true;
      // Control kinds are compared as exact, case-sensitive strings. A control port of any other
      // kind passes the checks below and adds nothing to the control width.
      const bool select = port.controlKind == "select";
      if (select && port.width < 2) errors_.push_back(owner + ": select port musi mit sirku >= 2");
      if (port.top != 0 && !select) {
        errors_.push_back(owner + ": 'top K' lze pouzit pouze u select portu");
      }
      // Only a nonzero top is range-checked, so for a width of 3 the accepted values are 1, 2 and
      // 3.
      if (select && port.top != 0 && (port.top < 1 || port.top > port.width)) {
        errors_.push_back(owner + ": select top K musi byt v rozsahu 1..sirka portu");
      }
      if (port.controlKind == "polarization" && port.width != 2) {
        errors_.push_back(owner + ": polarization port musi mit sirku presne 2");
      }
      if (select) {
        // A second select port is reported, and the last select port's width is the one that
        // stays.
        if (selectWidth != 0) {
          errors_.push_back(owner + ": vice select portu ma nejednoznacny training target");
        }
        selectWidth = port.width;
      } else if (port.controlKind == "gate") {
        ++gateCount;
      } else if (port.controlKind == "polarization") {
        // Each polarization port adds two units, so two polarization ports give a width of 4.
        polarizationWidth += 2;
      }
    }
    if (!hasControl) errors_.push_back(owner + ": chybi ridici vystup control");
    if (controller.owns != "internal learnable") {
      errors_.push_back(owner + ": MVP podporuje pouze 'owns: internal learnable', zadano '" +
                        controller.owns + "'");
    }

    // Expose may draw from the controller's own neuron groups or from its use instance names,
    // which share one namespace here.
    std::unordered_set<std::string> innerGroups;
    for (const NeuronGroupDecl& group : controller.neurons) innerGroups.insert(group.name);
    for (const UseDecl& use : controller.uses) innerGroups.insert(use.name);

    std::unordered_set<std::string> exposed;
    for (const ExposeDecl& expose : controller.exposes) {
      // The port is recorded even when it is undeclared, so the check for missing expose mappings
      // below does not also report it.
      exposed.insert(expose.port);
      if (ports.count(expose.port) == 0) {
        errors_.push_back(owner + ": expose na nedeklarovany port '" + expose.port + "'");
      }
      if (innerGroups.count(expose.group) == 0) {
        errors_.push_back(owner + ": expose z nezname skupiny '" + expose.group + "'");
      }
    }
    for (const PortDecl& port : controller.ports) {
      if (exposed.count(port.name) == 0) {
        errors_.push_back(owner + ": port '" + port.name + "' nema expose mapovani");
      }
    }

    if (controller.objective != "supervised") {
      errors_.push_back(owner + ": MVP podporuje jen objective supervised");
    }
    if (controller.reset != "per_sequence") {
      errors_.push_back(owner + ": MVP vyzaduje reset per_sequence");
    }

    // What the training target must match: a select port's width wins, then
    // the polarization units, then one unit per gate port.
    const std::int64_t controlWidth = selectWidth != 0         ? selectWidth
                                      : polarizationWidth != 0 ? polarizationWidth
                                                               : gateCount;
    // The name and a dimension of at least 1 are both required. For example, with no select port,
    // no polarization port and two gates, the control width is 2, so target[3] is reported as a
    // mismatch.
    if (!controller.target.empty() && controller.targetDimension >= 1) {
      if (controller.targetDimension != controlWidth) {
        errors_.push_back(owner + ": rozmer targetu " + std::to_string(controller.targetDimension) +
                          " neodpovida ridicimu portu " + std::to_string(controlWidth));
      }
    } else {
      errors_.push_back(owner + ": training target musi deklarovat rozmer jako target: Name[N]");
    }

    for (const UseDecl& use : controller.uses) {
      if (use.level != UseLevel::Construct) continue;
      const auto found = constructsByName_.find(use.type);
      // Unknown construct types are skipped here, as are constructs that do not forbid learning.
      if (found == constructsByName_.end() || !found->second->learningForbidden) continue;
      for (const ConnectDecl& connect : found->second->connects) {
        if (connect.plasticity && isLearnedPlasticity(*connect.plasticity)) {
          errors_.push_back(owner +
                            ": vlastni ucitelnou hranu uvnitr learning: forbidden "
                            "constructu '" +
                            use.type + "'");
          // At most one error is added per use, even when the construct holds several learned
          // edges.
          break;
        }
      }
    }
  }
}

void SemanticAnalyzer::checkNetworks() {
  for (const NetworkDecl& network : program_.networks) {
    // Instance -> controller; the roots of the search go in order of the
    // first use of each instance name.
    std::unordered_map<std::string, const ControllerDecl*> controllers;
    std::vector<std::string> order;
    for (const UseDecl& use : network.uses) {
      if (use.level != UseLevel::Controller) continue;
      const auto found = controllersByName_.find(use.type);
      if (found == controllersByName_.end()) continue;
      // A repeated instance name takes the later controller but keeps its first place in the
      // order, so each instance is a root at most once.
      if (controllers.insert_or_assign(use.name, found->second).second) order.push_back(use.name);
    }

    ControllerCycleSearch search;
    search.network = network.name;
    for (const ConnectDecl& connect : network.connects) {
      // Only the first path segment of the source and of the target is compared, so an edge links
      // whole instances, whatever their ports. Duplicate edges are kept.
      if (connect.source.empty() || connect.target.empty()) continue;
      const std::string& from = connect.source.front();
      const std::string& to = connect.target.front();
      // Self-edges are left out and never count as a cycle.
      if (from == to) continue;
      const auto source = controllers.find(from);
      const auto target = controllers.find(to);
      if (source == controllers.end() || target == controllers.end()) continue;
      if (hasPositiveDelay(connect)) continue;
      // A controller holding any delayed connect breaks every loop through it, so none of its
      // edges enter the graph.
      if (holdsStateElement(*source->second) || holdsStateElement(*target->second)) continue;
      search.adjacency[from].push_back(to);
    }

    for (const std::string& instance : order) {
      const auto colour = search.colours.find(instance);
      // The colours come from earlier calls on the same search state, so each instance is searched
      // from at most once.
      if (colour != search.colours.end()) continue;  // visited from an earlier root
      findControllerCycle(instance, search);
    }
  }
}

}  // namespace Pelorin::Core::Nivora
