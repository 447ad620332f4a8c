#pragma once

#include "Core/Device/Device.h"

// Device selection and stream flags: what a program that owns a whole run
// (one device, one non-blocking stream) needs beyond Device.h.
namespace Pelorin::Core::Device {

// Makes device `index` current for the calling thread. The host backend has
// exactly one device, index 0; any other index fails with NoDevice.
Error setDevice(int index);

// A stream that does not synchronise with the default stream.
Error streamCreateNonBlocking(Stream* stream);

namespace faults {

enum class ControlOp { SetDevice, StreamCreate };

// The nth call of `op` from now on fails with `error` (host backend).
void injectControlFault(ControlOp op, int nth, Error error);
void clearControlFaults();

}  // namespace faults
}  // namespace Pelorin::Core::Device
