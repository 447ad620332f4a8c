// Stagiro: plans where the engines of the built-in example system would run.
// Reads a placement description, lowers it against the example system,
// resolves it onto the fixed example inventory under memory budgets and prints
// the hashes, the assignment and the budgets. Probes no hardware and runs no
// engine.

#include <cstdint>
#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Core/Placement/DeploymentResolver.h"
#include "Core/Placement/PlacementParser.h"
#include "Core/Platform/FileRead.h"
#include "Core/Platform/StandardOutput.h"
#include "apps/Stagiro/ExampleDeployment.h"

namespace {

using namespace Pelorin::Core::Placement;
using namespace Pelorin::Stagiro;

// Largest placement description read: a real one is a few hundred bytes.
constexpr std::uint64_t kMaxPlacementFileBytes = 1048576;

// The whole file as bytes; carriage returns stay, the lexer counts them as blanks. A path
// that cannot be read (a folder) is reported as one that cannot be opened; a pipe is read
// to its end; a file above the limit is refused before it is read.
std::string readPlacementFile(const std::string& path) {
  try {
    return Pelorin::Core::Platform::readFileWithin(
        path, kMaxPlacementFileBytes, Pelorin::Core::Platform::NonRegularFile::ReadToLimit);
  } catch (const Pelorin::Core::Platform::FileReadError& error) {
    if (error.problem() == Pelorin::Core::Platform::FileReadProblem::TooLarge) {
      throw std::runtime_error("placement file exceeds size limit of " +
                               std::to_string(kMaxPlacementFileBytes) + " bytes: " + path);
    }
    throw std::runtime_error("cannot open placement file: " + path);
  }
}

std::string run(int argc, char** argv) {
  if (argc != 2) throw std::invalid_argument("usage: Stagiro <file.nplace>");
  const SystemSpec system = exampleSystemSpec();

  const std::string source = argv[1];
  const std::string text = readPlacementFile(source);
  const PlacementDocument document = parsePlacement(text, source);

  const PlacementLowering lowering = lowerPlacement(document, system);
  if (!lowering.ir) {
    const ValidationIssue& first = lowering.issues.front();
    throw std::runtime_error(first.path + ": " + first.message);
  }

  const DeploymentResolution resolution =
      resolveDeployment(*lowering.ir, portableInventoryFixture(), exampleWorkloads());
  if (!resolution.placement) {
    const DeploymentIssue& first = resolution.issues.front();
    throw std::runtime_error(first.path + ": " + first.message);
  }

  // Built whole before anything is written, so a failed run prints nothing here.
  std::ostringstream report;
  report << "Resolved deployment (portable inventory fixture)\n";
  report << "placement_hash=" << resolution.placement_hash
         << " hardware_fingerprint=" << resolution.hardware_fingerprint << "\n";
  for (const LoweredEngine& engine : resolution.placement->engines) {
    report << engine.id << " -> " << engine.device.value_or("") << "\n";
  }
  for (const DeviceBudget& budget : resolution.budgets) {
    report << budget.device << " requested=" << budget.requested << " usable=" << budget.usable
           << " headroom=" << budget.headroom << "\n";
  }
  return report.str();
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kPrefix = "deployment example: ";
  try {
    std::cout << run(argc, argv);
    return Pelorin::Core::Platform::exitCodeAfterStandardOutput(0, kPrefix);
  } catch (const std::exception& error) {
    std::cerr << kPrefix << error.what() << "\n";
    return 1;
  }
}
