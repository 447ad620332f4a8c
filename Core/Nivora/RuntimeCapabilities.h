#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Nivora/Syntax.h"

// Which language features each target runtime can execute, and the checks a
// model must pass before it is analysed further for that runtime.
namespace Pelorin::Core::Nivora {

struct Program;

// The runtime a model is checked for. The live program always uses sync.
enum class RuntimeKind : std::uint8_t {
  sync = 0,
  dpsh = 1,
  transformer = 2,
};

// A set of capabilities: bit i set means capability i is available.
using CapabilityMask = std::uint64_t;

// Bit numbers of the capabilities in a CapabilityMask.
enum class Capability : std::uint8_t {
  RateActivation = 0,
  EventDriven = 1,
  Spiking = 2,
  Oscillator = 3,
  RealtimeDelay = 4,
  Stdp = 5,
  Experiment = 6,
  LowRankAdapter = 7,
  SoftmaxReadout = 8,
  ConstructCmod = 9,
  Prediction = 10,
  Multimodal = 11,
  Recorder = 12,
  Realtime = 13,
  TokenSequence = 14,
  EmbeddingIo = 15,
  Autoregressive = 16,
  KvCache = 17,
  TransformerTraining = 18,
};

// Number of named capabilities (bits 0 to kCapabilityCount - 1).
inline constexpr std::uint8_t kCapabilityCount = 19;

// The mask bit of one capability.
constexpr CapabilityMask bitOf(Capability capability) {
  return CapabilityMask{1} << static_cast<unsigned>(capability);
}

// The capabilities of `kind`; 0 for a value outside the enumeration.
CapabilityMask runtimeCapabilities(RuntimeKind kind);

// The capability's name as models write it ("stdp", "realtime_delay", ...);
// "unknown" for a bit number above 18.
std::string capabilityName(std::uint8_t bit);

// "sync", "dpsh" or "transformer"; "unknown" for any other value.
std::string runtimeKindName(RuntimeKind kind);

// Whether bit (`bit` modulo 64) of `mask` is set.
bool hasCapability(CapabilityMask mask, std::uint8_t bit);

// Appends to `errors`, in this order: one message per capability use of the
// program that names an unknown capability or one that `kind` lacks; the
// runtime-2 and runtime-3 version-pragma messages; one message per field of
// a prediction construct that uses the reserved name "global_error"; and one
// message when the program has experiments and `kind` cannot run them.
// Never throws for model content; `errors` keeps what it held before.
void validateCapabilities(const Program& program, RuntimeKind kind,
                          std::vector<std::string>& errors);

// Appends a reserved-name message for `field` (at its own line) when its name
// or one of its values is "global_error", then does the same for its nested
// fields, depth first.
void checkReservedPredictionNames(const Runtime2Field& field, std::vector<std::string>& errors);

}  // namespace Pelorin::Core::Nivora
