// Stimulus time lines and pre-registered experiments.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "Core/Nivora/Program.h"
#include "Core/Nivora/SemanticAnalyzer.h"
#include "Core/Nivora/SemanticHelpers.h"

namespace Pelorin::Core::Nivora {

namespace {

// "H" followed by at least one digit: "H12" passes, while "H", "h1" and "H1a" fail. The size check
// is needed because isAllDigits accepts an empty string.
bool isHypothesisName(const std::string& hypothesis) {
  return hypothesis.size() >= 2 && hypothesis.front() == 'H' &&
         isAllDigits(std::string_view(hypothesis).substr(1));
}

bool isControlStatistic(const std::string& statistic) {
  return statistic == "firing_rate" || statistic == "spike_count" || statistic == "isi_variance";
}

// a * b, held at the int64 limits instead of overflowing: a huge trial count
// must not wrap the stimulus span around to a small or negative value.
std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
}

// Two equal values on one axis. NaN is equal to nothing; it is left out so
// the sort sees a strict weak order.
bool repeatsValue(const std::vector<double>& values) {
  std::vector<double> sorted;
  sorted.reserve(values.size());
  for (const double value : values) {
    if (!std::isnan(value)) sorted.push_back(value);
  }
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

// Stimuli are checked first so that stimulusNames is complete before any experiment's reference is
// checked. A duplicate stimulus is reported but its segments are still checked.
void SemanticAnalyzer::checkStimuliAndExperiments() {
  std::unordered_set<std::string> stimulusNames;
  for (const StimulusDecl& stimulus : program_.stimuli) {
    if (!stimulusNames.insert(stimulus.name).second) {
      errors_.push_back("duplicitni stimulus '" + stimulus.name + "'");
    }
    const std::string owner = "stimulus '" + stimulus.name + "'";
    if (stimulus.segments.empty()) {
      errors_.push_back(owner + ": zadny segment");
      // A stimulus with no segments skips the segment checks and contributes no span later.
      continue;
    }
    // Segments must tile the time line from 0 without gaps or overlaps.
    std::int64_t previousEnd = 0;
    for (const StimulusSegment& segment : stimulus.segments) {
      const std::string prefix = owner + " segment '" + segment.name + "': ";
      // The else-if chain gives each segment at most one error. previousEnd advances even past a
      // bad segment, so the next one is judged against its end. Segments [0,10), [10,20) pass;
      // [0,10), [12,20) is a gap; [0,10), [8,20) overlaps; a first segment starting at 5 is a gap.
      if (!(segment.from < segment.to)) {
        errors_.push_back(prefix + "konec musi byt za zacatkem");
      } else if (segment.from < previousEnd) {
        errors_.push_back(prefix + "prekryva predchozi");
      } else if (segment.from > previousEnd) {
        errors_.push_back(prefix + "mezera v case; deklaruj explicitni blank");
      }
      previousEnd = segment.to;
    }
  }

  std::unordered_set<std::string> experimentNames;
  for (const ExperimentDecl& experiment : program_.experiments) {
    const std::string owner = "experiment '" + experiment.name + "'";
    if (!experimentNames.insert(experiment.name).second) {
      errors_.push_back("duplicitni experiment '" + experiment.name + "'");
    }

    if (experiment.hypothesis.empty()) {
      errors_.push_back(owner + ": chybi 'hypothesis'");
    } else if (!isHypothesisName(experiment.hypothesis)) {
      errors_.push_back(owner + ": 'hypothesis' musi mit tvar H<n>, ne '" + experiment.hypothesis +
                        "'");
    }

    if (experiment.stimulus.empty()) {
      errors_.push_back(owner + ": chybi 'stimulus'");
    } else if (stimulusNames.count(experiment.stimulus) == 0) {
      errors_.push_back(owner + ": neznamy stimulus '" + experiment.stimulus + "'");
    }

    // A global program seed is enough when the experiment has none.
    if (!experiment.seed && !program_.seed) {
      errors_.push_back(owner + ": chybi 'seed' (ani globalni neni deklarovany)");
    }
    if (experiment.trials < 1) errors_.push_back(owner + ": 'trials' musi byt aspon 1");

    std::unordered_set<std::string> branchNames;
    bool hasControlBranch = false;
    bool hasInterventionBranch = false;
    for (const BranchDecl& branch : experiment.branches) {
      if (!branchNames.insert(branch.name).second) {
        errors_.push_back(owner + ": duplicitni vetev '" + branch.name + "'");
      }
      // A branch with no interventions is a control branch; several of either kind are allowed.
      if (branch.interventions.empty()) {
        hasControlBranch = true;
      } else {
        hasInterventionBranch = true;
      }
    }
    if (!hasControlBranch) {
      errors_.push_back(owner + ": chybi kontrolni vetev (vetev bez zasahu)");
    }
    // A sweep can stand in for an intervention branch, but a control branch is still required.
    if (!hasInterventionBranch && !experiment.sweep) {
      errors_.push_back(owner + ": chybi intervencni vetev nebo sweep; neni co srovnavat");
    }

    for (const ControlDecl& control : experiment.controls) {
      if (!isControlStatistic(control.match)) {
        errors_.push_back(owner + ": neznama kontrolovana statistika '" + control.match +
                          "' (firing_rate|spike_count|isi_variance)");
      }
      // Tolerance is a fraction in (0, 1]: 0.05 passes, while 0, 1.5 and NaN fail. NaN fails
      // through the negated first test.
      if (!(control.tolerance > 0.0) || control.tolerance > 1.0) {
        errors_.push_back(owner + ": tolerance musi byt v (0, 100 %]");
      }
    }

    if (experiment.metrics.empty()) {
      errors_.push_back(owner + ": zadna metrika; prvni deklarovana je primarni");
    }
    std::unordered_set<std::string> metricNames;
    for (const std::string& metric : experiment.metrics) {
      if (!metricNames.insert(metric).second) {
        errors_.push_back(owner + ": duplicitni metrika '" + metric + "'");
      }
    }

    if (experiment.prediction.empty()) {
      errors_.push_back(owner + ": chybi 'prediction' (pre-registrace)");
    }
    if (experiment.null.empty()) errors_.push_back(owner + ": chybi 'null' (pre-registrace)");
    if (experiment.falsification.empty()) {
      errors_.push_back(owner + ": chybi 'falsification' (pre-registrace)");
    }

    if (experiment.sweep) {
      const SweepDecl& sweep = *experiment.sweep;
      if (sweep.seeds < 1) errors_.push_back(owner + ": 'seeds' musi byt aspon 1");
      if (sweep.axes.empty()) errors_.push_back(owner + ": sweep bez parametru");
      std::unordered_set<std::string> axisNames;
      for (const SweepAxis& axis : sweep.axes) {
        if (!axisNames.insert(axis.parameter).second) {
          errors_.push_back(owner + ": duplicitni osa sweepu '" + axis.parameter + "'");
        }
        if (axis.values.size() < 2) {
          errors_.push_back(owner + ": osa '" + axis.parameter +
                            "' ma jednu hodnotu; to neni sweep");
        }
        if (repeatsValue(axis.values)) {
          errors_.push_back(owner + ": osa '" + axis.parameter + "' opakuje hodnotu");
        }
      }
      // Only a warning. Seeds of 1 or 2 warn, and 0 gives both the error above and this warning.
      if (sweep.seeds < 3) {
        warnings_.push_back(owner + ": sweep pres " + std::to_string(sweep.seeds) +
                            " seed(y) nedava rozdeleni; interval spolehlivosti bude "
                            "nedefinovany");
      }
    }

    // The whole run is the stimulus repeated once per trial; with several
    // stimuli of the name the last one counts.
    std::int64_t span = 0;
    for (const StimulusDecl& stimulus : program_.stimuli) {
      if (stimulus.name != experiment.stimulus || stimulus.segments.empty()) continue;
      // For example, a stimulus ending at 100 with 5 trials gives a span of 500. A fork at 500 is
      // reported and 499 passes.
      span = saturatingProduct(stimulus.segments.back().to, experiment.trials);
    }
    // A negative forkAt marks a missing fork. A span of 0, from an unknown or empty stimulus,
    // skips the end check.
    if (experiment.forkAt < 0) {
      errors_.push_back(owner + ": chybi 'fork at <cas>'; vetve musi forkovat z jednoho snapshotu");
    } else if (span >= 1 && experiment.forkAt >= span) {
      errors_.push_back(owner + ": 'fork at' lezi za koncem stimulu");
    }
  }

  for (const StimulusDecl& stimulus : program_.stimuli) {
    const bool used = std::any_of(
        program_.experiments.begin(), program_.experiments.end(),
        [&](const ExperimentDecl& experiment) { return experiment.stimulus == stimulus.name; });
    // Checked per declaration, so a repeated stimulus name gives one warning for each unused copy.
    if (!used) warnings_.push_back("stimulus '" + stimulus.name + "' nepouziva zadny experiment");
  }
}

}  // namespace Pelorin::Core::Nivora
