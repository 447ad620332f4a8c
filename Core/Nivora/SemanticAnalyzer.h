#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Core/Nivora/DeclConnections.h"
#include "Core/Nivora/DeclConstructs.h"
#include "Core/Nivora/DeclContainers.h"
#include "Core/Nivora/DeclNeurons.h"
#include "Core/Nivora/DeclOutputs.h"
#include "Core/Nivora/DeclWorkspace.h"
#include "Core/Nivora/RuntimeCapabilities.h"

namespace Pelorin::Core::Nivora {

struct Program;

// The names visible at one level of an endpoint path. Both maps keep the
// first entry of a name; a name may be in both, and `groups` is asked first.
struct EndpointScope {
  // Names that denote a neuron group: a path may end here but not go on.
  std::unordered_map<std::string, const NeuronGroupDecl*> groups;
  // Names that denote a use instance: a path goes on into the instance's
  // type, or ends here when the instance is a single neuron.
  std::unordered_map<std::string, const UseDecl*> instances;
};

// What one analysis found. Messages carry no trailing newline.
struct SemanticResult {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  // Endpoint paths that resolved, not statements.
  int resolvedEndpoints = 0;
};

// Search state of the controller-cycle search of one network: the controller
// graph and what the depth-first visit has seen. The network check builds
// the graph and resets the rest for each network.
struct ControllerCycleSearch {
  enum class Colour { White, Grey, Black };

  std::string network;  // name used in the message
  // Instance -> target instances, in connect order, duplicates kept.
  std::unordered_map<std::string, std::vector<std::string>> adjacency;
  // Instances missing here are white.
  std::unordered_map<std::string, Colour> colours;
  std::vector<std::string> path;
  bool cycleFound = false;
};

// Checks a parsed Program for one target runtime and collects every problem
// as a message instead of stopping at the first. Problems in the model never
// make it throw; only exhausted memory does.
//
// The program must outlive the analyzer and stay unchanged: the name tables
// point into its lists.
class SemanticAnalyzer {
 public:
  SemanticAnalyzer(const Program& program, RuntimeKind runtimeKind);
  SemanticAnalyzer(const SemanticAnalyzer&) = delete;
  SemanticAnalyzer& operator=(const SemanticAnalyzer&) = delete;

  // Runs every check in its fixed order (capabilities and version pragmas,
  // duplicate names, neuron-group and use types, containers and endpoints,
  // then constructs, controllers, networks, channels, competitions,
  // plasticity symbols, chemistry, stimuli and experiments) and returns a
  // copy of what was found. Call once: the tables and lists are not cleared,
  // so a second call would report every declaration again as a duplicate.
  SemanticResult analyze();

  // Operations the checks share; each appends its findings to errors().
  // Outside analyze() they are meaningful once analyze() has filled the name
  // tables.

  // Binds the arguments of a construct instance to the construct's
  // parameters: unknown arguments first, then parameters without a default
  // that no argument gave. Uses of other levels or of undeclared constructs
  // are left alone.
  void checkConstructUse(const UseDecl& use, const std::string& owner);
  void checkConstructUses(const std::vector<UseDecl>& uses, const std::string& owner);
  // Reports each compete whose name is not in `competitions`.
  void checkCompeteRefs(const std::vector<CompeteDecl>& competes,
                        const std::unordered_set<std::string>& competitions,
                        const std::string& owner);
  // Depth-first visit of `search`'s controller graph from `start`; reports
  // the edge that closes the first cycle found and sets `cycleFound`. Does
  // nothing once a cycle has been found.
  void findControllerCycle(const std::string& start, ControllerCycleSearch& search);

  // Adds the members of declaration `type` of kind `level` to `scope`:
  // neuron groups of populations, modules, constructs and controllers (the
  // last two also their exposed ports, as aliases of the exposed groups),
  // and use instances of circuits, modules, networks, constructs and
  // controllers. Returns false, adding nothing, for a neuron, a level outside
  // the enumeration or an undeclared name. Reports nothing.
  bool loadTypeScope(UseLevel level, const std::string& type, EndpointScope& scope) const;
  // True when `path`, read from `scope`, ends at a neuron group or a neuron
  // instance. Otherwise false with exactly one error that begins with
  // `label`; an empty path is false without a message. Does not count.
  bool resolveEndpoint(const EndpointScope& scope, const std::vector<std::string>& path,
                       const std::string& label);

  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  template <typename Decl>
  using NameTable = std::unordered_map<std::string, const Decl*>;

  void validateCapabilities();
  void collectDeclarations();
  void resolveUses();
  void checkGroupTypes(const std::vector<NeuronGroupDecl>& groups, const std::string& owner);
  void checkUseType(const UseDecl& use, const std::string& owner);
  // The table of `level` holds `type`; false for a level outside the
  // enumeration.
  bool isDeclared(UseLevel level, const std::string& type) const;

  // Containers and endpoints (SemanticEndpoints.cpp).
  // resolveEndpoint, and resolvedEndpoints_ + 1 when it resolves.
  void resolveCounted(const EndpointScope& scope, const std::vector<std::string>& path,
                      const std::string& label);
  // Endpoints, gates and adapters of `connects` and the targets of `clamps`,
  // read from the scope of the declaration `name` of kind `level`.
  void checkContainer(UseLevel level, const std::string& name,
                      const std::vector<ConnectDecl>& connects,
                      const std::vector<ClampDecl>& clamps);
  void checkContainer(UseLevel level, const std::string& name,
                      const std::vector<ConnectDecl>& connects);
  void checkAdapter(const LowRankAdapterSpec& adapter, const std::optional<std::string>& plasticity,
                    const std::string& owner);
  void checkPolarizationControls(const NetworkDecl& network);
  void checkBrainConnects(const BrainDecl& brain);

  // The checks after the containers, in the files named beside them.
  void checkConstructs();             // SemanticConstructs.cpp
  void checkControllers();            // SemanticNetworks.cpp
  void checkNetworks();               // SemanticNetworks.cpp
  void checkChannels();               // SemanticChannels.cpp
  void checkCompetitions();           // SemanticCompetitions.cpp
  void checkPlasticitySymbols();      // SemanticChemistry.cpp
  void checkChemistry();              // SemanticChemistry.cpp
  void checkStimuliAndExperiments();  // SemanticExperiments.cpp

  const Program& program_;
  const RuntimeKind runtimeKind_;
  std::vector<std::string> errors_;
  std::vector<std::string> warnings_;
  int resolvedEndpoints_ = 0;

  // One table per declaration kind; each name maps to its first declaration.
  NameTable<NeuronDecl> neuronsByName_;
  NameTable<PopulationDecl> populationsByName_;
  NameTable<CircuitDecl> circuitsByName_;
  NameTable<ConstructDecl> constructsByName_;
  NameTable<ControllerDecl> controllersByName_;
  NameTable<ModuleDecl> modulesByName_;
  NameTable<NetworkDecl> networksByName_;
  NameTable<BrainDecl> brainsByName_;
};

}  // namespace Pelorin::Core::Nivora
