/*
 * Turns one resolved connect statement into synapses. `connect` first treats out-of-range
 * endpoints as empty and settles a ConnectPlan once per statement: a fixed or random weight, an
 * optional neuromodulator that scales it, and the learning setting. It then hands the plan to the
 * routine for the requested pattern. Every routine appends through emitEdge or appendEdge;
 * appendEdge enforces the edge limit and copies the plan into the TopologyEdge, and once the build
 * has stopped every later append fails so the loops unwind. Random weights and random pattern
 * choices all come from the builder's one generator, so for a given seed the weights depend on the
 * order of statements and of node pairs.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "Core/Nivora/TopologyBuilder.h"

namespace Pelorin::Core::Nivora {

namespace {

// Index of the neuromodulator that `expr` names as chemistry.<name>, or -1.
std::int32_t chemistryPathIndex(const TopologyBuilder& builder, const Expr* expr) {
  // Only a path of exactly two parts whose first part is chemistry qualifies; a bare name, a
  // longer path or an unknown neuromodulator gives -1, the last through chemistryIndexOf.
  if (expr == nullptr || expr->kind != ExprKind::Path || expr->path.size() != 2 ||
      expr->path[0] != "chemistry") {
    return -1;
  }
  return builder.chemistryIndexOf(expr->path[1]);
}

// Number of pairs (i, j) of the two ranges whose nodes coincide.
std::int64_t overlap(NeuronRange a, NeuronRange b) {
  // The coinciding pairs are exactly the self-synapses that emitEdge skips. Example: source [0,4)
  // and target [2,6) give lo 2 and hi 4, so 2 shared nodes.
  const std::int64_t lo = std::max<std::int64_t>(a.begin, b.begin);
  const std::int64_t hi =
      std::min<std::int64_t>(std::int64_t{a.begin} + a.count, std::int64_t{b.begin} + b.count);
  return hi > lo ? hi - lo : 0;
}

// Side of a square grid of `count` cells, or -1 when the count is not a
// square.
std::int32_t squareSide(std::int32_t count) {
  // The rounded root is checked by squaring it back. Example: 9 gives side 3; 10 rounds to 3, but
  // 9 is not 10, so -1; a count of 0 gives side 0.
  const auto side = static_cast<std::int64_t>(std::lround(std::sqrt(static_cast<double>(count))));
  return side * side == count ? static_cast<std::int32_t>(side) : -1;
}

}  // namespace

// Results: a null weight gives {0.1, -1}; `k * chemistry.<name>` in either operand order gives {k,
// index}; a bare chemistry.<name> gives {1.0, index}; a constant gives {value, -1}; anything else
// gives {0.1, -1}. Example: `0.5 * chemistry.<name>` with a known name gives {0.5, its index}.
std::pair<double, std::int32_t> TopologyBuilder::modulatedWeight(const Expr* expr) const {
  if (expr == nullptr) return {0.1, -1};
  // Only a product at the top of the expression is split. When the left side names a
  // neuromodulator but the right side is not constant, the other order is still tried.
  if (expr->kind == ExprKind::Binary && expr->op == "*") {
    const std::int32_t leftChemical = chemistryPathIndex(*this, expr->left.get());
    if (leftChemical >= 0) {
      bool ok = true;
      const double value = evalConstant(expr->right.get(), ok);
      if (ok) return {value, leftChemical};
    }
    const std::int32_t rightChemical = chemistryPathIndex(*this, expr->right.get());
    if (rightChemical >= 0) {
      bool ok = true;
      const double value = evalConstant(expr->left.get(), ok);
      if (ok) return {value, rightChemical};
    }
  }
  const std::int32_t chemical = chemistryPathIndex(*this, expr);
  if (chemical >= 0) return {1.0, chemical};
  bool ok = true;
  const double value = evalConstant(expr, ok);
  // A weight that is not constant falls back to the same 0.1 that a missing weight gets.
  return {ok ? value : 0.1, -1};
}

double TopologyBuilder::nextWeight(const ConnectPlan& plan) {
  // A random plan draws on every call, so each synapse gets its own weight.
  return plan.random ? drawBetween(plan.lo, plan.hi) : plan.weight;
}

bool TopologyBuilder::appendEdge(const ConnectPlan& plan, std::int32_t source, std::int32_t target,
                                 double weight) {
  // This makes every append after a stop fail, which the pattern loops use as their signal to
  // return.
  if (stopped_ || topology_ == nullptr) return false;
  // The limit is checked before the push, so the edge list never grows past kMaxEdges.
  if (topology_->edges.size() >= static_cast<std::size_t>(kMaxEdges)) {
    stopBuild("sit prekrocila limit " + std::to_string(kMaxEdges) + " synapsi");
    return false;
  }
  TopologyEdge edge;
  edge.source = source;
  edge.target = target;
  edge.weight = weight;
  edge.delay = plan.delay;
  edge.plasticity = plan.plasticity;
  // A random weight is never tied to a neuromodulator.
  edge.modulator = plan.random ? -1 : plan.modulator;
  edge.learningRule = plan.learning.learningRule;
  edge.learningRate = plan.learning.learningRate;
  edge.learningModulator = plan.learning.learningModulator;
  edge.gate = plan.gate;
  // Only learning synapses get an owner: the controller instance being expanded, or "" outside
  // any. recordController later collects a controller's edges by matching this name.
  if (plan.learning.learningRule != 0) edge.owner = currentController_;
  edge.synapse = plan.synapse;
  topology_->edges.push_back(std::move(edge));
  return true;
}

bool TopologyBuilder::emitEdge(const ConnectPlan& plan, std::int32_t source, std::int32_t target) {
  if (stopped_) return false;
  // Returning true lets the loops go on. No weight is drawn here, so a skipped self pair does not
  // advance the generator.
  if (source == target) return true;
  return appendEdge(plan, source, target, nextWeight(plan));
}

void TopologyBuilder::connect(const std::string& pattern, const Expr* weight, std::int32_t delay,
                              const std::string& plasticity, const std::string& synapse,
                              std::int32_t gate, NeuronRange source, NeuronRange target) {
  if (stopped_ || topology_ == nullptr) return;
  // Ranges come from the name tables of this build; anything else is treated
  // as empty rather than trusted.
  const auto valid = [this](NeuronRange range) {
    // A range must lie inside the nodes built so far. A range that does not is emptied, so no
    // pattern emits anything for it, although one_to_one still warns about the size mismatch.
    return range.begin >= 0 && range.count >= 0 &&
           std::int64_t{range.begin} + range.count <= std::int64_t{nodeCount_};
  };
  if (!valid(source)) source.count = 0;
  if (!valid(target)) target.count = 0;

  ConnectPlan plan;
  plan.delay = delay;
  plan.gate = gate;
  plan.plasticity = plasticity;
  plan.synapse = synapse;

  bool decided = false;
  // random(lo, hi) draws from [lo, hi]; random(m) draws from [-|m|, |m|]. Example: random(0.3)
  // gives lo -0.3 and hi 0.3. Any other argument count, or a non-constant argument, warns.
  if (weight != nullptr && weight->kind == ExprKind::Call &&
      (weight->callee == "random" || weight->callee == "uniform")) {
    bool ok = true;
    double lo = 0.0;
    double hi = 0.0;
    if (weight->args.size() == 2) {
      lo = evalConstant(weight->args[0].get(), ok);
      hi = evalConstant(weight->args[1].get(), ok);
    } else if (weight->args.size() == 1) {
      const double m = std::fabs(evalConstant(weight->args[0].get(), ok));
      lo = -m;
      hi = m;
    } else {
      ok = false;
    }
    // Equal bounds are accepted, which in effect gives a fixed weight drawn from a zero-width
    // interval.
    if (ok && hi >= lo) {
      plan.random = true;
      plan.lo = lo;
      plan.hi = hi;
      decided = true;
    } else {
      warn("random() vaha: ocekavam random(mag) nebo random(lo,hi) s konstantami, lo<=hi");
    }
  }
  // Reached both for an ordinary weight and for a malformed random call after its warning.
  if (!decided) {
    const auto [value, modulator] = modulatedWeight(weight);
    plan.weight = value;
    plan.modulator = modulator;
  }

  // A declared plasticity takes its learning setting. An undeclared name is mapped to a built-in
  // rule with rate 0.02. Without plasticity the rule stays 0, so the edges get no owner.
  if (!plasticity.empty()) {
    if (const PlasticitySetting* setting = plasticitySetting(plasticity)) {
      plan.learning = *setting;
    } else {
      plan.learning.learningRule = learningRuleFromName(plasticity);
      plan.learning.learningRate = 0.02;
      plan.learning.learningModulator = -1;
    }
  }

  if (pattern == "full" || pattern == "broadcast") {
    connectFull(plan, source, target);
  } else if (pattern == "one_to_one") {
    // With different sizes only the first min(count) pairs are connected, after the warning.
    if (source.count != target.count) {
      warn("one_to_one nestejne velikosti (" + std::to_string(source.count) + " vs " +
           std::to_string(target.count) + ")");
    }
    const std::int32_t n = std::min(source.count, target.count);
    for (std::int32_t k = 0; k < n; ++k) {
      if (!emitEdge(plan, source.begin + k, target.begin + k)) break;
    }
  } else if (pattern == "convolution") {
    // Convolution needs equal-sized square grids; otherwise it falls back to the banded routine.
    // The message names that fallback local.
    const std::int32_t side = squareSide(source.count);
    if (side >= 0 && source.count == target.count) {
      connectConvolution(plan, source, target, side);
    } else {
      warn("convolution vyzaduje stejne velke ctvercove oblasti; pouzivam local");
      connectBanded(plan, source, target);
    }
  } else if (pattern == "local") {
    const std::int32_t side = squareSide(source.count);
    // Unlike convolution, this falls back to banded without a warning.
    if (side >= 0 && source.count == target.count) {
      connectLocal(plan, source, target, side);
    } else {
      connectBanded(plan, source, target);
    }
  } else if (pattern == "random") {
    connectRandom(plan, source, target);
  } else if (pattern == "chain") {
    // Links node k of the source to node k+1 of the target. Example: counts 4 and 4 give 0→1, 1→2
    // and 2→3, so 3 synapses.
    const std::int32_t n = std::min(source.count, target.count);
    for (std::int32_t k = 0; k + 1 < n; ++k) {
      if (!emitEdge(plan, source.begin + k, target.begin + k + 1)) break;
    }
  } else {
    warn("neznamy pattern '" + pattern + "' -> full");
    connectFull(plan, source, target);
  }
}

// made is exactly the number of synapses the loops append. Example: 4 × 4 nodes with 2 shared
// nodes gives 16 − 2 = 14.
void TopologyBuilder::connectFull(const ConnectPlan& plan, NeuronRange source, NeuronRange target) {
  // The count is known up front, so a connection that cannot fit stops the
  // build before it allocates anything.
  const std::int64_t made =
      std::int64_t{source.count} * std::int64_t{target.count} - overlap(source, target);
  if (static_cast<std::int64_t>(topology_->edges.size()) + made > kMaxEdges) {
    stopBuild("spojeni " + std::to_string(source.count) + " x " + std::to_string(target.count) +
              " neuronu by prekrocilo limit " + std::to_string(kMaxEdges) + " synapsi");
    return;
  }
  for (std::int32_t i = 0; i < source.count; ++i) {
    for (std::int32_t j = 0; j < target.count; ++j) {
      if (!emitEdge(plan, source.begin + i, target.begin + j)) return;
    }
  }
}

void TopologyBuilder::connectBanded(const ConnectPlan& plan, NeuronRange source,
                                    NeuronRange target) {
  for (std::int32_t i = 0; i < source.count; ++i) {
    // Source node i is centred on the proportional target position, and the inner loop reaches up
    // to 2 targets on each side, clipped to the range. Example: 4 sources and 8 targets give node
    // 1 centre 2, so targets 0 to 4. The 64-bit product avoids overflow, and an empty source never
    // reaches the division.
    const std::int64_t centre = std::int64_t{i} * target.count / source.count;
    for (std::int64_t j = centre - 2; j <= centre + 2; ++j) {
      if (j < 0 || j >= target.count) continue;
      if (!emitEdge(plan, source.begin + i, target.begin + static_cast<std::int32_t>(j))) return;
    }
  }
}

void TopologyBuilder::connectConvolution(const ConnectPlan& plan, NeuronRange source,
                                         NeuronRange target, std::int32_t side) {
  // One 3×3 kernel is drawn (or fixed) per statement and shared by every cell. Each weight is
  // picked by its offset, so all cells use the same weights.
  std::array<double, 9> kernel{};
  for (double& w : kernel) w = nextWeight(plan);
  for (std::int32_t y = 0; y < side; ++y) {
    for (std::int32_t x = 0; x < side; ++x) {
      const std::int32_t cell = y * side + x;
      for (std::int32_t dy = -1; dy <= 1; ++dy) {
        for (std::int32_t dx = -1; dx <= 1; ++dx) {
          const std::int32_t sx = x + dx;
          const std::int32_t sy = y + dy;
          if (sx < 0 || sx >= side || sy < 0 || sy >= side) continue;
          const std::int32_t from = source.begin + sy * side + sx;
          const std::int32_t to = target.begin + cell;
          // Weights are already chosen here, so the code calls appendEdge directly and must skip a
          // self pair itself.
          if (from == to) continue;
          const double w = kernel[static_cast<std::size_t>((dy + 1) * 3 + (dx + 1))];
          if (!appendEdge(plan, from, to, w)) return;
        }
      }
    }
  }
}

void TopologyBuilder::connectLocal(const ConnectPlan& plan, NeuronRange source, NeuronRange target,
                                   std::int32_t side) {
  // Each source cell connects to the up to 9 target cells around its own position, including the
  // same position. emitEdge drops that pair when both are the same node, and each kept synapse
  // draws its own weight.
  for (std::int32_t y = 0; y < side; ++y) {
    for (std::int32_t x = 0; x < side; ++x) {
      const std::int32_t cell = y * side + x;
      for (std::int32_t dy = -1; dy <= 1; ++dy) {
        for (std::int32_t dx = -1; dx <= 1; ++dx) {
          const std::int32_t tx = x + dx;
          const std::int32_t ty = y + dy;
          if (tx < 0 || tx >= side || ty < 0 || ty >= side) continue;
          if (!emitEdge(plan, source.begin + cell, target.begin + ty * side + tx)) return;
        }
      }
    }
  }
}

void TopologyBuilder::connectRandom(const ConnectPlan& plan, NeuronRange source,
                                    NeuronRange target) {
  for (std::int32_t i = 0; i < source.count; ++i) {
    for (std::int32_t j = 0; j < target.count; ++j) {
      // One number is drawn for every pair, so about a tenth of the pairs are kept. A random
      // weight adds one more draw per kept pair, and short-circuiting means emitEdge runs only for
      // kept pairs.
      const double u = uniform01();
      if (u < 0.1 && !emitEdge(plan, source.begin + i, target.begin + j)) return;
    }
  }
}

}  // namespace Pelorin::Core::Nivora
