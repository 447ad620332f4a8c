#pragma once

#include "Core/Device/Device.h"

namespace Pelorin::Core::Mind {

// The one way the live program's GPU code reports a failed device call.
// Returns true when `error` is Success. Otherwise prints
// "[<tag>] CUDA chyba (<step>): <runtime error text>\n" on standard output and
// returns false; nothing is thrown, and the caller goes on with the state it
// documents for that step. The thread's last device error is left as it is.
bool checkDevice(Device::Error error, const char* tag, const char* step);

}  // namespace Pelorin::Core::Mind
