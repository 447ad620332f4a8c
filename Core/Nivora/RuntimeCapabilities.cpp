#include "Core/Nivora/RuntimeCapabilities.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "Core/Nivora/Program.h"

namespace Pelorin::Core::Nivora {

namespace {

// Indexed by the numeric value of Capability, so the order must follow the enum for capabilityName
// to give the right word.
constexpr std::array<std::string_view, kCapabilityCount> kCapabilityNames = {
    "rate_activation",
    "event_driven",
    "spiking",
    "oscillator",
    "realtime_delay",
    "stdp",
    "experiment",
    "low_rank_adapter",
    "softmax_readout",
    "construct_cmod",
    "prediction",
    "multimodal",
    "recorder",
    "realtime",
    "token_sequence",
    "embedding_io",
    "autoregressive",
    "kv_cache",
    "transformer_training",
};

constexpr CapabilityMask kSyncMask =
    bitOf(Capability::RateActivation) | bitOf(Capability::Spiking) |
    bitOf(Capability::LowRankAdapter) | bitOf(Capability::SoftmaxReadout) |
    bitOf(Capability::ConstructCmod);

// dpsh is the only one of the three masks that includes Experiment.
constexpr CapabilityMask kDpshMask =
    bitOf(Capability::EventDriven) | bitOf(Capability::Spiking) | bitOf(Capability::Oscillator) |
    bitOf(Capability::RealtimeDelay) | bitOf(Capability::Stdp) | bitOf(Capability::Experiment) |
    bitOf(Capability::Prediction) | bitOf(Capability::Multimodal) | bitOf(Capability::Recorder) |
    bitOf(Capability::Realtime);

constexpr CapabilityMask kTransformerMask =
    bitOf(Capability::TokenSequence) | bitOf(Capability::EmbeddingIo) |
    bitOf(Capability::Autoregressive) | bitOf(Capability::KvCache) |
    bitOf(Capability::TransformerTraining);

// Only these words may stand in a capability use; the remaining table names
// describe what a runtime offers, not what a declaration can ask for.
struct AcceptedWord {
  std::string_view word;
  Capability bit;
};

// Ten of the nineteen names. A use naming rate_activation, spiking, softmax_readout,
// construct_cmod or any transformer word gets the unknown-capability error.
constexpr AcceptedWord kAcceptedWords[] = {
    {"event_driven", Capability::EventDriven},
    {"oscillator", Capability::Oscillator},
    {"realtime_delay", Capability::RealtimeDelay},
    {"stdp", Capability::Stdp},
    {"experiment", Capability::Experiment},
    {"low_rank_adapter", Capability::LowRankAdapter},
    {"prediction", Capability::Prediction},
    {"multimodal", Capability::Multimodal},
    {"recorder", Capability::Recorder},
    {"realtime", Capability::Realtime},
};

// Linear search with an exact, case-sensitive comparison.
std::optional<Capability> acceptedCapability(std::string_view word) {
  for (const AcceptedWord& accepted : kAcceptedWords) {
    if (accepted.word == word) return accepted.bit;
  }
  return std::nullopt;
}

constexpr std::string_view kReservedName = "global_error";

// Looks at this field's own name and values only; nested fields are walked by
// checkReservedPredictionNames.
bool usesReservedName(const Runtime2Field& field) {
  if (field.name == kReservedName) return true;
  for (const std::string& value : field.values) {
    if (value == kReservedName) return true;
  }
  return false;
}

// Any construct kind other than transformer, any neuron dynamics setting, or any plasticity rule
// field counts as runtime-2 syntax.
bool usesRuntime2Surface(const Program& program) {
  for (const Runtime2Construct& construct : program.runtime2Constructs) {
    if (construct.kind != "transformer") return true;
  }
  for (const NeuronDecl& neuron : program.neurons) {
    if (!neuron.dynamics.empty()) return true;
  }
  for (const PlasticityDecl& plasticity : program.plasticities) {
    if (!plasticity.ruleFields.empty()) return true;
  }
  return false;
}

bool usesRuntime3Surface(const Program& program) {
  for (const Runtime2Construct& construct : program.runtime2Constructs) {
    if (construct.kind == "transformer") return true;
  }
  return false;
}

}  // namespace

CapabilityMask runtimeCapabilities(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::sync: return kSyncMask;
    case RuntimeKind::dpsh: return kDpshMask;
    case RuntimeKind::transformer: return kTransformerMask;
  }
  // Reached only for a value outside the listed enumerators, which yields an empty mask.
  return 0;
}

std::string capabilityName(std::uint8_t bit) {
  if (bit >= kCapabilityCount) return "unknown";
  return std::string(kCapabilityNames[bit]);
}

std::string runtimeKindName(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::sync: return "sync";
    case RuntimeKind::dpsh: return "dpsh";
    case RuntimeKind::transformer: return "transformer";
  }
  return "unknown";
}

bool hasCapability(CapabilityMask mask, std::uint8_t bit) {
  // The shift amount is taken modulo 64, so bit 65 would test bit 1; callers pass bits below
  // kCapabilityCount.
  return ((mask >> (bit % 64u)) & 1u) != 0;
}

void checkReservedPredictionNames(const Runtime2Field& field, std::vector<std::string>& errors) {
  // Depth-first with an explicit stack: field trees built by hand may nest
  // deeper than the parser would ever allow.
  std::vector<const Runtime2Field*> pending{&field};
  while (!pending.empty()) {
    const Runtime2Field* next = pending.back();
    pending.pop_back();
    if (usesReservedName(*next)) {
      errors.push_back("radek " + std::to_string(next->line) +
                       ": rezervovane jmeno 'global_error' je zakazane; predikcni chyba musi mit "
                       "lokalni cile");
    }
    // Children are pushed in reverse so they are popped, and reported, in source order.
    for (auto it = next->fields.rbegin(); it != next->fields.rend(); ++it) pending.push_back(&*it);
  }
}

void validateCapabilities(const Program& program, RuntimeKind kind,
                          std::vector<std::string>& errors) {
  const CapabilityMask mask = runtimeCapabilities(kind);

  for (const CapabilityUse& use : program.capabilityUses) {
    const std::string prefix =
        "radek " + std::to_string(use.line) + ": konstrukt '" + use.construct;
    const std::optional<Capability> bit = acceptedCapability(use.capability);
    // An unknown word gets its own message and skips the mask test.
    if (!bit) {
      errors.push_back(prefix + "' pozaduje neznamou capability '" + use.capability + "'");
      continue;
    }
    const auto number = static_cast<std::uint8_t>(*bit);
    if (!hasCapability(mask, number)) {
      errors.push_back(prefix + "' pozaduje capability '" + capabilityName(number) +
                       "', kterou runtime '" + runtimeKindName(kind) + "' nema");
    }
  }

  if (usesRuntime2Surface(program) && program.version != "2.0") {
    errors.push_back("jazykovy povrch runtime 2 vyzaduje 'nivora \"2.0\";'");
  }
  if (usesRuntime3Surface(program) && program.version != "3.0") {
    errors.push_back("jazykovy povrch runtime 3 vyzaduje 'nivora \"3.0\";'");
  }

  for (const Runtime2Construct& construct : program.runtime2Constructs) {
    // Only prediction constructs are scanned, each of their top-level field trees in full.
    if (construct.kind != "prediction") continue;
    for (const Runtime2Field& field : construct.fields) checkReservedPredictionNames(field, errors);
  }

  // Checked apart from capabilityUses: any experiment declaration fails under the sync and
  // transformer runtimes.
  if (!program.experiments.empty() &&
      !hasCapability(mask, static_cast<std::uint8_t>(Capability::Experiment))) {
    errors.push_back("konstrukt 'experiment' pozaduje capability 'experiment', kterou runtime '" +
                     runtimeKindName(kind) + "' nema");
  }
}

}  // namespace Pelorin::Core::Nivora
