/*
 * Turns the live program's arguments into AppOptions. parseOptions starts from the defaults,
 * taking the model path from defaultModelPath, then applies each argument in turn. printUsage
 * prints the help text for the same options. Errors only clear parseOk and may print a line; the
 * caller decides what to do with them.
 */
#include "apps/Pelorin/AppOptions.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "Core/Platform/Process.h"

namespace Pelorin::App {

namespace {

// The port as the standard string-to-int conversion reads it (leading blanks,
// optional sign, digits, the rest ignored), or nothing when that conversion
// would fail, the number does not fit an int, or it is no TCP port: the
// socket layer would otherwise bind a truncated port. The range test covers
// every failure: strtol then gives 0, LONG_MIN or LONG_MAX.
std::optional<int> readPort(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::string defaultModelPath() {
  // The path is built from the executable's location, not the working directory; lexically_normal
  // collapses "." and ".." segments as text, without touching the file system.
  const std::filesystem::path model = Core::Platform::executableDirectory().parent_path() /
                                      "Nivora/examples/hierarchy/hierarchy.nivora";
  return model.lexically_normal().string();
}

AppOptions parseOptions(int argc, const char* const* argv) {
  AppOptions options;
  options.modelPath = defaultModelPath();
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A valued option takes the next argument whatever it looks like, so "--file --gui" sets the
    // model path to "--gui".
    const bool hasValue = i + 1 < argc;
    if (arg == "--headless" || arg == "--no-gui") {
      // Sets all four window switches at once; later switches still change them, so "--headless
      // --gui" ends with every window on.
      options.preview = options.wave = options.network = options.text = false;
    } else if (arg == "--gui") {
      options.preview = options.wave = options.network = options.text = true;
    } else if (arg == "--no-preview") {
      options.preview = false;
    } else if (arg == "--no-wave") {
      options.wave = false;
    } else if (arg == "--no-network") {
      options.network = false;
    } else if (arg == "--no-text") {
      options.text = false;
    } else if (arg == "--file") {
      if (hasValue) {
        options.modelPath = argv[++i];
      } else {
        options.parseOk = false;
      }
    } else if (arg == "--network") {
      if (hasValue) {
        options.networkName = argv[++i];
      } else {
        options.parseOk = false;
      }
    } else if (arg == "--monitor") {
      options.monitor = true;
    } else if (arg == "--monitor-port") {
      if (!hasValue) {
        options.parseOk = false;
        // Skips the port parsing; this was the last argument, so the loop ends here.
        continue;
      }
      const char* value = argv[++i];
      if (const std::optional<int> port = readPort(value)) {
        // A valid port also turns monitoring on, so --monitor is not needed alongside it.
        options.monitor = true;
        options.monitorPort = *port;
      } else {
        std::printf("[main] neplatny port monitoringu: %s\n", value);
        options.parseOk = false;
      }
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg.size() >= 2 && arg.substr(0, 2) == "--") {
      std::printf("[main] neznama volba: %s\n", argv[i]);
      options.parseOk = false;
    } else if (positional == 0) {
      options.modelPath = argv[i];
      ++positional;
    } else if (positional == 1) {
      options.networkName = argv[i];
      ++positional;
    }
  }
  return options;
}

void printUsage(const char* program) {
  std::printf(
      "Pouziti: %s [volby] [soubor.nivora] [sit]\n"
      "  soubor.nivora        Nivora model (jinak default z Config)\n"
      "  sit                  jmeno site u vic-sitovych souboru\n"
      "Volby oken (default: vse zapnuto):\n"
      "  --headless, --no-gui bez oken (shell/bez displeje; ukonci Ctrl+C)\n"
      "  --no-preview         bez nahledu neural inputu (kamera/audio)\n"
      "  --no-wave            bez okna audio vlny\n"
      "  --no-network         bez 3D vizualizace site\n"
      "  --no-text            bez okna textoveho vstupu\n"
      "  --file <cesta>       Nivora model (alternativa k pozicnimu)\n"
      "  --network <jmeno>    jmeno site (alternativa k pozicnimu)\n"
      "  --monitor            zverejni zivy monitoring na portu 8093\n"
      "  --monitor-port <n>   zivy monitoring na zadanem portu\n"
      "  -h, --help           tato napoveda\n",
      program);
}

}  // namespace Pelorin::App
