#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/Nivora/NeuronRange.h"
#include "Core/Nivora/Program.h"
#include "Core/Nivora/RuntimeTopology.h"
#include "Core/Nivora/Syntax.h"

// Expands one network of an analysed Program into a RuntimeTopology. The
// builder never throws for a problem in the model: problems become lines of
// the warning list given to the build, and a model that would exceed the size
// limits below stops the build (`buildStopped`) with a line saying why.
namespace Pelorin::Core::Nivora {

// Learning setting of one plasticity declaration.
struct PlasticitySetting {
  std::int32_t learningRule = 0;
  double learningRate = 0.0;
  std::int32_t learningModulator = -1;
};

class TopologyBuilder {
 public:
  // Size limits of one build. Node and edge indices are 32-bit, and every
  // node and edge costs host memory here and device memory later, so a model
  // asking for more is refused with a message instead of overflowing an
  // index or exhausting memory.
  static constexpr std::int32_t kMaxNodes = 1 << 22;  // 4,194,304 neurons
  static constexpr std::int32_t kMaxEdges = 1 << 23;  // 8,388,608 synapses

  // Limits of the instance tree: nesting depth of `use` statements and the
  // number of instances expanded in one build. A declaration that contains
  // itself stops the build as well.
  static constexpr std::int32_t kMaxInstanceDepth = 256;
  static constexpr std::int64_t kMaxInstances = 1 << 20;

  // Local name -> node range of one expanded scope: the declaration's own
  // groups, "<instance>.<key>" for every key of each nested instance, and
  // the exposed ports of a construct or controller.
  using NameTable = std::unordered_map<std::string, NeuronRange>;

  // Indexes the program's declarations, neuromodulators and plasticity
  // settings and seeds the generator. `program` must outlive the builder.
  // `seed` is the program's seed statement (0 without one); `modelFolder` is
  // the folder of the model file, against which vocabulary files of neuron
  // groups are resolved.
  TopologyBuilder(const Program& program, std::uint32_t seed, std::string modelFolder);

  TopologyBuilder(const TopologyBuilder&) = delete;
  TopologyBuilder& operator=(const TopologyBuilder&) = delete;

  // Neuromodulator names; entry i holds the name whose index is i.
  std::vector<std::string> chemistryNames() const;
  // Initial level of a neuromodulator; 0 for an unknown name.
  double chemistryLevel(const std::string& name) const;
  // Index of a neuromodulator, or -1 for an unknown name.
  std::int32_t chemistryIndexOf(const std::string& name) const;
  // The learning setting of a plasticity declaration, null when none has
  // that name.
  const PlasticitySetting* plasticitySetting(const std::string& name) const;

  // Value of a constant expression. The caller sets `ok` beforehand; any
  // part that is not constant clears it and counts as 0 while the rest is
  // still evaluated. A null expression clears `ok` and yields 0.
  double evalConstant(const Expr* expr, bool& ok) const;
  // The expression as constant + coefficient x one neuromodulator level; the
  // zero form for what is not linear in that sense.
  LinearForm linearForm(const Expr* expr) const;
  // Walks a product: numeric factors multiply `rate`, a known
  // chemistry.<name> factor sets `chemical`; anything else is ignored.
  void collectRateFactors(const Expr* expr, double& rate, std::int32_t& chemical) const;
  // Value of a parameter from the innermost scope that holds it.
  bool lookupParameter(const std::string& name, double& value) const;
  // Learning rule code for a plasticity name: 0 none, 1 default, 2 oja,
  // 3 chl.
  static std::int32_t learningRuleFromName(const std::string& name);

  // Expands the named network into a new topology. Problems in the model
  // become lines of `warnings` (appended to, never cleared); an undeclared
  // network gives a topology without nodes. Check buildStopped() afterwards:
  // a stopped build must not be used.
  RuntimeTopology buildNetwork(const std::string& networkName, std::vector<std::string>& warnings);
  // Expands one declaration of `level` named `name` into the topology being
  // built (between beginBuild and endBuild) and returns its name table.
  // `prefix` is the instance's qualified name ("" for the network), `unit`
  // the polarization unit of its nodes; with `newUnitPerUse` every `use`
  // directly in it gets a fresh unit. Unknown declarations give an empty
  // table.
  NameTable instantiate(UseLevel level, const std::string& name, const std::string& prefix,
                        std::int32_t unit, bool newUnitPerUse);

  // Points the builder at the topology being built and the warning list.
  // Both must outlive the build; `endBuild` detaches them. The node count
  // starts at the topology's size (0 for a fresh one), the unit count at 0,
  // and a previous stop is cleared.
  void beginBuild(RuntimeTopology& topology, std::vector<std::string>& warnings);
  void endBuild();
  // True once a size limit stopped the build; its line is in the warnings.
  bool buildStopped() const { return stopped_; }

  // Parameter scopes of construct and controller instances, innermost last.
  void pushParameterScope(std::unordered_map<std::string, double> scope);
  void popParameterScope();
  // Polarization values that the next neuron groups' nodes get.
  void setPolarization(double alpha, double eta, double mu);
  double polarizeAlpha() const { return polarizeAlpha_; }
  double polarizeEta() const { return polarizeEta_; }
  double polarizeMu() const { return polarizeMu_; }
  // Qualified name of the controller instance being expanded ("" outside).
  void setCurrentController(std::string name) { currentController_ = std::move(name); }
  const std::string& currentController() const { return currentController_; }
  std::int32_t nodeCount() const { return nodeCount_; }
  std::int32_t unitCount() const { return unitCount_; }

  // Next uniform number in [0, 1) from two consecutive generator outputs.
  double uniform01();

  // Appends the synapses of one resolved connect statement between the two
  // ranges. `weight` may be null; `gate` is a node index or -1.
  void connect(const std::string& pattern, const Expr* weight, std::int32_t delay,
               const std::string& plasticity, const std::string& synapse, std::int32_t gate,
               NeuronRange source, NeuronRange target);
  // Constant weight of an expression and the neuromodulator scaling it (-1
  // none).
  std::pair<double, std::int32_t> modulatedWeight(const Expr* expr) const;

  // Appends the nodes of one neuron group instance and returns their range.
  NeuronRange buildNeuronGroup(const NeuronGroupDecl& group, const std::string& qualifiedName,
                               std::int32_t unit);
  // Default of a state variable of `neuron` (may be null) when it is
  // constant, else `fallback`.
  double stateDefault(const NeuronDecl* neuron, const std::string& variable, double fallback) const;
  // Growth settings of a network's growth block.
  GrowthSettings buildGrowthSettings(const GrowthDecl& growth) const;

 private:
  // Settings of one connect statement, decided once per statement.
  struct ConnectPlan {
    bool random = false;
    double lo = 0.0;
    double hi = 0.0;
    double weight = 0.1;
    std::int32_t modulator = -1;
    PlasticitySetting learning;
    std::int32_t delay = 0;
    std::int32_t gate = -1;
    std::string plasticity;
    std::string synapse;
  };

  // One `use` statement of the declaration being expanded, with the unit
  // its nodes get; adds the instance's keys to `table`.
  void expandUse(const UseDecl& use, const std::string& prefix, std::int32_t unit,
                 NameTable& table);
  void recordController(const UseDecl& use, const std::string& instanceName, const NameTable& inner,
                        std::size_t edgesBefore);
  void buildLowRankAdapter(const LowRankAdapterSpec& lowRank, const std::string& prefix,
                           NeuronRange source, NeuronRange target);
  // False (and the build stops) when the adapter's nodes or edges would
  // pass the size limits.
  bool adapterFits(const std::string& adapterName, std::int64_t nodes, std::int64_t edges);

  void indexDeclarations();
  void warn(std::string message);
  // Records why the build stops and adds the line to the warnings.
  void stopBuild(std::string message);

  double drawBetween(double lo, double hi);
  double nextWeight(const ConnectPlan& plan);
  // Appends one synapse with the given weight; false once the edge limit
  // stopped the build.
  bool appendEdge(const ConnectPlan& plan, std::int32_t source, std::int32_t target, double weight);
  // Draws the weight (when random) and appends the synapse; self-synapses
  // are skipped without a draw. False once the build has stopped.
  bool emitEdge(const ConnectPlan& plan, std::int32_t source, std::int32_t target);
  void connectFull(const ConnectPlan& plan, NeuronRange source, NeuronRange target);
  void connectBanded(const ConnectPlan& plan, NeuronRange source, NeuronRange target);
  void connectConvolution(const ConnectPlan& plan, NeuronRange source, NeuronRange target,
                          std::int32_t side);
  void connectLocal(const ConnectPlan& plan, NeuronRange source, NeuronRange target,
                    std::int32_t side);
  void connectRandom(const ConnectPlan& plan, NeuronRange source, NeuronRange target);

  // Number of tokens of a group's vocabulary file; stops the build when the
  // file is over the vocabulary limits.
  std::int64_t vocabularySize(const NeuronGroupDecl& group);

  const Program& program_;
  std::mt19937 rng_;
  std::string modelFolder_;
  std::unordered_map<std::string, const NeuronDecl*> neuronsByName_;
  std::unordered_map<std::string, const PopulationDecl*> populationsByName_;
  std::unordered_map<std::string, const CircuitDecl*> circuitsByName_;
  std::unordered_map<std::string, const ConstructDecl*> constructsByName_;
  std::unordered_map<std::string, const ControllerDecl*> controllersByName_;
  std::unordered_map<std::string, const ModuleDecl*> modulesByName_;
  std::unordered_map<std::string, const NetworkDecl*> networksByName_;
  std::vector<std::unordered_map<std::string, double>> parameterScopes_;
  std::unordered_map<std::string, double> chemistryLevels_;
  std::unordered_map<std::string, std::int32_t> chemistryIndex_;
  std::unordered_map<std::string, PlasticitySetting> plasticityTable_;
  RuntimeTopology* topology_ = nullptr;
  std::int32_t nodeCount_ = 0;
  std::int32_t unitCount_ = 0;
  std::vector<std::string>* warnings_ = nullptr;
  double polarizeAlpha_ = 0.0;
  double polarizeEta_ = 0.15;
  double polarizeMu_ = 0.0;
  std::string currentController_;
  bool stopped_ = false;
  // Declarations being expanded, outermost first.
  std::vector<const void*> expansionStack_;
  std::int64_t instanceCount_ = 0;
};

}  // namespace Pelorin::Core::Nivora
