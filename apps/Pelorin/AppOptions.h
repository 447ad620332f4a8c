#pragma once

#include <string>

namespace Pelorin::App {

// The live program's command line: `[volby] [soubor.nivora] [sit]`.
struct AppOptions {
  // The Nivora model to compile; defaults to the example model beside the
  // program's folder (defaultModelPath).
  std::string modelPath;
  // The network to pick in a file that declares several; empty for the first.
  std::string networkName;
  // Window switches; "windows on" means at least one of them is true.
  bool preview = true;
  bool wave = true;
  bool network = true;
  bool text = true;
  // False after any option error.
  bool parseOk = true;
  bool help = false;
  bool monitor = false;
  int monitorPort = 8093;

  bool anyWindow() const { return preview || wave || network || text; }
};

// The parent of the program's folder joined with
// "Nivora/examples/hierarchy/hierarchy.nivora", lexically normal.
std::string defaultModelPath();

// Reads arguments 1 .. argc - 1, all of them, later ones overriding earlier
// ones. Never fails: an unknown "--" option prints its line, and it, a
// missing value or a bad monitor port clear parseOk.
AppOptions parseOptions(int argc, const char* const* argv);

// Prints the usage with `program` as the program's name.
void printUsage(const char* program);

}  // namespace Pelorin::App
