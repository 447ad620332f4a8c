/*
 * Declares the spiking engine's exception types through one macro, each a direct subclass of a
 * standard exception, so callers can catch either the specific type or its standard base.
 */
#pragma once

#include <stdexcept>
#include <string>

// The spiking engine's error classes. Each carries only its message.
namespace Pelorin::Core::Dpsh {

// Expands to a class whose only member forwards the message to Base; it is undefined after the
// list so the name does not leak to includers.
#define PELORIN_DPSH_ERROR(Name, Base)                           \
  class Name : public Base {                                     \
   public:                                                       \
    explicit Name(const std::string& message) : Base(message) {} \
  }

PELORIN_DPSH_ERROR(TimeOverflow, std::runtime_error);
PELORIN_DPSH_ERROR(InvalidSynapse, std::invalid_argument);
// Because std::out_of_range derives from std::logic_error, this one is also caught as a
// logic_error.
PELORIN_DPSH_ERROR(SynapseRoutingViolation, std::out_of_range);
PELORIN_DPSH_ERROR(WindowEngineError, std::logic_error);
PELORIN_DPSH_ERROR(InvalidLookahead, std::invalid_argument);
PELORIN_DPSH_ERROR(LookaheadViolation, std::logic_error);
PELORIN_DPSH_ERROR(InvalidModality, std::invalid_argument);
PELORIN_DPSH_ERROR(InvalidPrediction, std::invalid_argument);
PELORIN_DPSH_ERROR(InvalidPlasticity, std::invalid_argument);
PELORIN_DPSH_ERROR(InvalidLearningControl, std::invalid_argument);
PELORIN_DPSH_ERROR(InvalidOscillator, std::invalid_argument);
PELORIN_DPSH_ERROR(InvalidPhaseModulation, std::invalid_argument);
PELORIN_DPSH_ERROR(BrokenCausalTrace, std::logic_error);
PELORIN_DPSH_ERROR(IncompatibleCheckpoint, std::runtime_error);

#undef PELORIN_DPSH_ERROR

}  // namespace Pelorin::Core::Dpsh
