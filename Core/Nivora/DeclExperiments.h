#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Records of stimuli (named time segments) and pre-registered experiments.
// Times are signed counts of nanoseconds.
namespace Pelorin::Core::Nivora {

struct StimulusSegment {
  std::string name;
  std::int64_t from = 0;
  std::int64_t to = 0;
};

struct StimulusDecl {
  std::string name;
  std::vector<StimulusSegment> segments;
};

// `name ( arguments ) ;`: identifier arguments in order, and the last numeric
// argument when one was given.
struct InterventionDecl {
  std::string name;
  std::vector<std::string> args;
  double value = 0.0;
  bool hasValue = false;
};

// A branch without interventions is a control branch.
struct BranchDecl {
  std::string name;
  std::vector<InterventionDecl> interventions;
};

// `match <statistic> tolerance <number> percent ;`.
struct ControlDecl {
  std::string match;
  double tolerance = 0.0;  // the written percentage divided by 100
};

struct SweepAxis {
  std::string parameter;
  std::vector<double> values;
};

struct SweepDecl {
  std::vector<SweepAxis> axes;
  std::int64_t seeds = 1;
};

struct ExperimentDecl {
  std::string name;
  std::string hypothesis;
  std::string theory;
  std::string stimulus;
  std::optional<std::int64_t> seed;
  std::int64_t forkAt = -1;  // -1: no fork written
  std::int64_t trials = 1;
  std::vector<BranchDecl> branches;
  std::vector<ControlDecl> controls;
  std::vector<std::string> metrics;
  std::optional<SweepDecl> sweep;
  std::string prediction;
  std::string null;
  std::string falsification;
};

}  // namespace Pelorin::Core::Nivora
