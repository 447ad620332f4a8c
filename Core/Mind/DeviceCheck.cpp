/*
 * Turns a device error code into a bool and prints the tag, the step and the runtime's text for
 * anything but Success.
 */
#include "Core/Mind/DeviceCheck.h"

#include <cstdio>

namespace Pelorin::Core::Mind {

bool checkDevice(Device::Error error, const char* tag, const char* step) {
  if (error == Device::Error::Success) return true;
  std::printf("[%s] CUDA chyba (%s): %s\n", tag, step, Device::errorString(error));
  return false;
}

}  // namespace Pelorin::Core::Mind
