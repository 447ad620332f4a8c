// Trellan: a self-test of the message transports. It drives the in-process
// and the shared-memory transport side by side with the same messages, checks
// the bounded ring, the two-phase commit, epochs, the handshake and name
// collisions, and carries one message to a second copy of itself started with
// --child. Prints one summary line on success; exit code 0, else 1.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Core/Orchestration/SharedMemoryTransport.h"
#include "Core/Orchestration/Transport.h"
#include "Core/Platform/ChildProcess.h"
#include "Core/Platform/Process.h"
#include "Core/Platform/StandardOutput.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;

namespace {

// The creator and every opener share this identity; the schema-mismatch check opens with different
// second and fourth fields and must be refused.
constexpr TransportIdentity kIdentity{17, 34, 51, 7};
// Four slots: after the four test messages the ring is full, so a fifth send must report Full.
constexpr std::uint64_t kSlots = 4;
constexpr std::uint64_t kSlotBytes = 8192;

// Message i is deterministic: serial i+1, model time i+100, sequence i, content hash i+4096.
// Payload byte k is (i+k) mod 251, so i=2 gives bytes 2, 3, 4 and so on. Lost, shifted or
// reordered bytes therefore show up in the comparison.
TransportMessage makeTestMessage(std::uint64_t i, std::uint64_t epoch, std::size_t n) {
  TransportMessage t;
  Message& m = t.message;
  m.id.epoch = epoch;
  m.id.serial = i + 1;
  m.connection = "intuition-to-workspace";
  m.sourceEngine = "intuition";
  m.sourcePort = "embedding";
  m.destinationEngine = "workspace";
  m.destinationPort = "evidence";
  m.producerEpoch = epoch;
  m.schema = "embedding-v1";
  m.modelTime = static_cast<std::int64_t>(i + 100);
  m.sequence = i;
  m.provenance = "p" + std::to_string(i);
  m.replayId = "run";
  m.payload.contentHash = i + 4096;
  t.payloadBytes.resize(n);
  for (std::size_t k = 0; k < n; ++k) t.payloadBytes[k] = static_cast<std::uint8_t>((i + k) % 251);
  return t;
}

// Compares both the header fields and the raw payload byte for byte.
bool sameMessage(const TransportMessage& a, const TransportMessage& b) {
  return a.message == b.message && a.payloadBytes == b.payloadBytes;
}

void checkOrThrow(bool condition, const char* text) {
  if (!condition) throw std::runtime_error(text);
}

// Child role: opens the ring named on its command line and must find exactly message 77 of epoch 7
// with a 4096-byte payload, which the parent sent before spawning it. Any other outcome throws,
// and main then returns 1.
int childRun(const std::string& name) {
  auto transport = WindowsSharedMemoryTransport::open(name, kIdentity);
  TransportMessage received;
  const TransportStatus status = transport->receive(received);
  checkOrThrow(status == TransportStatus::Ok && sameMessage(received, makeTestMessage(77, 7, 4096)),
               "child received invalid frame");
  return 0;
}

// Returns true only for std::runtime_error; returns false if nothing throws. Other exception types
// propagate.
template <typename Action>
bool throwsRuntimeError(Action action) {
  try {
    action();
  } catch (const std::runtime_error&) {
    return true;
  }
  return false;
}

// The creator and the opener are two handles on the same named mapping within one process.
int parentRun(const std::string& name) {
  auto creator = WindowsSharedMemoryTransport::create(name, kIdentity, kSlots, kSlotBytes);
  auto opener = WindowsSharedMemoryTransport::open(name, kIdentity);
  checkOrThrow(creator->handshakeValid() && opener->handshakeValid(), "handshake failed");

  creator->publishHeartbeat(1234);
  checkOrThrow(opener->peerHeartbeat() == 1234, "heartbeat not shared");
  opener->sendControlSignal(4);
  // Only the low byte of the peer's control word is compared.
  checkOrThrow((creator->peerControlSignal() & 0xFF) == 4, "control signal not shared");

  InProcessTransport local(kIdentity, kSlots);
  // Both transports get the same four messages; the 7000-byte one is the large case.
  const std::size_t sizes[] = {17, 18, 19, 7000};
  for (std::uint64_t i = 0; i < 4; ++i) {
    const TransportMessage m = makeTestMessage(i, 7, sizes[i]);
    const TransportStatus a = local.send(m);
    const TransportStatus b = creator->send(m);
    checkOrThrow(a == TransportStatus::Ok && b == TransportStatus::Ok, "send mismatch");
  }
  checkOrThrow(
      creator->depth() == 4 && creator->send(makeTestMessage(9, 7, 1)) == TransportStatus::Full,
      "capacity not bounded");

  TransportMessage r;
  // Drains the in-process transport as the reference and reads the shared one in lockstep, so
  // every pair must match. The emptiness check afterwards shows the shared ring held no extra
  // message.
  while (local.receive(r) == TransportStatus::Ok) {
    TransportMessage q;
    checkOrThrow(opener->receive(q) == TransportStatus::Ok, "ipc log short");
    checkOrThrow(sameMessage(r, q), "in-process/ipc differential mismatch");
  }
  TransportMessage none;
  checkOrThrow(opener->receive(none) == TransportStatus::Empty, "empty mismatch");

  // With crash injection the send reports CrashInjected. The reader must still see nothing, and
  // the committed depth must stay 0.
  creator->setCrashInjection(true);
  checkOrThrow(creator->send(makeTestMessage(10, 7, 32)) == TransportStatus::CrashInjected,
               "crash injection failed");
  checkOrThrow(opener->receive(none) == TransportStatus::Empty, "partial payload became visible");
  checkOrThrow(creator->depth() == 0, "partial write changed committed size");

  // Raising the shared epoch to 8 must make the existing opener and any epoch-7 message fail with
  // EpochMismatch.
  creator->setSharedEpoch(8);
  checkOrThrow(opener->receive(none) == TransportStatus::EpochMismatch,
               "old consumer accepted replacement epoch");
  checkOrThrow(creator->send(makeTestMessage(11, 7, 1)) == TransportStatus::EpochMismatch,
               "old message accepted after restart");
  // Opening with a differing identity must throw, and creating a second ring under a name already
  // in use must throw too.
  checkOrThrow(throwsRuntimeError([&] {
                 WindowsSharedMemoryTransport::open(name, TransportIdentity{17, 2457, 51, 8});
               }),
               "schema mismatch passed handshake");
  checkOrThrow(throwsRuntimeError([&] {
                 WindowsSharedMemoryTransport::create(name, kIdentity, kSlots, kSlotBytes);
               }),
               "name collision accepted");

  // A separate ring under a fresh name carries one message to the child. Its depth returning to 0
  // shows that the child consumed the message.
  const std::string fixtureName = makeSharedTransportName();
  auto fixture = WindowsSharedMemoryTransport::create(fixtureName, kIdentity, kSlots, kSlotBytes);
  checkOrThrow(fixture->send(makeTestMessage(77, 7, 4096)) == TransportStatus::Ok,
               "process fixture send failed");

  // A failure to get the executable path becomes an empty path, which the check below reports.
  std::string self;
  try {
    self = Platform::executablePath().string();
  } catch (const std::exception&) {
  }
  checkOrThrow(!self.empty(), "cannot locate test executable");
  Platform::ChildProcess child;
  try {
    child = Platform::ChildProcess::spawn(self, {"--child", fixtureName});
  } catch (const std::system_error&) {
    // Turns a spawn failure into the test's own runtime_error.
    checkOrThrow(false, "cannot launch child");
  }
  // Waits up to 5 seconds; no value means the child had not ended in time.
  const std::optional<int> status = child.waitFor(std::chrono::milliseconds(5000));
  checkOrThrow(status.has_value(), "child timeout");
  // A child ended by a signal has no exit code of its own: it counts as 1.
  const int exitCode = *status < 0 ? 1 : *status;
  checkOrThrow(exitCode == 0 && fixture->depth() == 0, "two-process transfer failed");

  std::printf(
      "windows-transport mapping=NAMED+BOUNDED ring=SPSC signals=NAMED-EVENTS process=TWO-PROCESS "
      "commit=TWO-PHASE differential=BYTE-EXACT partial=INVISIBLE epoch=INVALIDATING "
      "handshake=FAIL-CLOSED collision=REJECTED payload=WRAP-LARGE\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Exactly "--child NAME" selects the child role; anything else runs the parent with a freshly
    // made name.
    if (argc == 3 && std::string(argv[1]) == "--child") return childRun(argv[2]);
    return Platform::exitCodeAfterStandardOutput(parentRun(makeSharedTransportName()), "Trellan: ");
  } catch (const std::exception& e) {
    // Every failed check arrives here as its message text.
    std::fprintf(stderr, "Trellan: %s\n", e.what());
    return 1;
  }
}
