// Device selection on the host backend: one device, index 0.

#include "Core/Device/DeviceControl.h"
#include "Core/Device/host/PendingFaults.h"

namespace Pelorin::Core::Device {
namespace {

PendingFaults<faults::ControlOp, Error, Error::Success> gFaults;

}  // namespace

Error setDevice(int index) {
  if (const Error f = gFaults.take(faults::ControlOp::SetDevice); f != Error::Success) {
    return f;
  }
  return index == 0 ? Error::Success : Error::NoDevice;
}

Error streamCreateNonBlocking(Stream* stream) {
  if (const Error f = gFaults.take(faults::ControlOp::StreamCreate); f != Error::Success) {
    return f;
  }
  // Host streams run in issue order; the flag changes nothing here.
  return streamCreate(stream);
}

namespace faults {

void injectControlFault(ControlOp op, int nth, Error error) { gFaults.arm(op, nth, error); }

void clearControlFaults() { gFaults.clear(); }

}  // namespace faults
}  // namespace Pelorin::Core::Device
