#pragma once

#include <cstdint>

// What the host backend's launch paths share: how the environment's numbers
// are read and whether a host launch mode is on.
namespace Pelorin::Core::Device::detail {

// The decimal number `text`, the value of environment variable `name`; throws
// std::invalid_argument naming the variable when it is not a number from 0 to
// `limit`.
std::uint64_t parseEnvironmentUnsigned(const char* name, const char* text, std::uint64_t limit);

// True when a host launch mode other than the default is on (see
// HostLaunchModes.h); loads the modes at the first call.
bool hostLaunchModesActive();

}  // namespace Pelorin::Core::Device::detail
