// Device selection on the host backend: one device, index 0.

#include <mutex>
#include <vector>

#include "Core/Device/DeviceControl.h"

namespace Pelorin::Core::Device {
namespace {

struct ControlFault {
  faults::ControlOp op;
  int remaining;
  Error error;
};

std::mutex gMutex;
std::vector<ControlFault> gFaults;

Error takeControlFault(faults::ControlOp op) {
  std::lock_guard lock(gMutex);
  Error fired = Error::Success;
  for (auto it = gFaults.begin(); it != gFaults.end();) {
    if (it->op == op && --it->remaining == 0) {
      if (fired == Error::Success) fired = it->error;
      it = gFaults.erase(it);
    } else {
      ++it;
    }
  }
  return fired;
}

}  // namespace

Error setDevice(int index) {
  if (const Error f = takeControlFault(faults::ControlOp::SetDevice); f != Error::Success) {
    return f;
  }
  return index == 0 ? Error::Success : Error::NoDevice;
}

Error streamCreateNonBlocking(Stream* stream) {
  if (const Error f = takeControlFault(faults::ControlOp::StreamCreate); f != Error::Success) {
    return f;
  }
  // Host streams run in issue order; the flag changes nothing here.
  return streamCreate(stream);
}

namespace faults {

void injectControlFault(ControlOp op, int nth, Error error) {
  std::lock_guard lock(gMutex);
  gFaults.push_back(ControlFault{op, nth < 1 ? 1 : nth, error});
}

void clearControlFaults() {
  std::lock_guard lock(gMutex);
  gFaults.clear();
}

}  // namespace faults
}  // namespace Pelorin::Core::Device
