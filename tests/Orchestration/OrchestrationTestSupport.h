/*
 * Shared helper for the orchestration tests that builds a PortSpec from an id, direction, shape
 * and schema, defaulting to a one-extent shape of 2 and the Vector/1 schema.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Core/Orchestration/SystemSpec.h"

namespace orchestration_test {

// A port on clock 1; direction 0 is an input, 1 an output.
inline Pelorin::Core::Orchestration::PortSpec port(const std::string& id, std::uint8_t direction,
                                                   std::vector<std::uint64_t> shape = {2},
                                                   const std::string& schema = "Vector/1") {
  Pelorin::Core::Orchestration::PortSpec p;
  p.id = id;
  p.direction = direction;
  p.schema = schema;
  p.shape = std::move(shape);
  p.clock = 1;
  return p;
}

}  // namespace orchestration_test
