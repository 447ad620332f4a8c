// Stagiro: plans where the engines of the built-in example system would run.
// Reads a placement description, lowers it against the example system,
// resolves it onto the fixed example inventory under memory budgets and prints
// the hashes, the assignment and the budgets. Probes no hardware and runs no
// engine.

#include <exception>
#include <fstream>
#include <ios>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Core/Placement/DeploymentResolver.h"
#include "Core/Placement/PlacementParser.h"
#include "apps/Stagiro/ExampleDeployment.h"

namespace {

using namespace Pelorin::Core::Placement;
using namespace Pelorin::Stagiro;

// The whole file as bytes; carriage returns stay, the lexer counts them as blanks.
// A path that opens but cannot be read (a folder) is reported the same way.
std::string readPlacementFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("cannot open placement file: " + path);
  try {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad()) return text;
  } catch (const std::ios_base::failure&) {
  }
  throw std::runtime_error("cannot open placement file: " + path);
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
  try {
    std::cout << run(argc, argv) << std::flush;
    if (!std::cout) throw std::runtime_error("cannot write the report");
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "deployment example: " << error.what() << "\n";
    return 1;
  }
}
