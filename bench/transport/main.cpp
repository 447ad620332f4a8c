// Round-trip latency and one-way throughput of the shared-memory transport
// between two processes, beside the same messages carried through a pair of
// pipes (length-prefixed frames, the same encoding) and beside a spin floor:
// two processes handing the payload back and forth through one shared cache
// line each way, with nothing else in the path. The child is a fork of this
// process; both sides poll without sleeping. When the process may run on two
// or more CPUs the parent stays on the first and each child on the second, so
// every round trip crosses cores (run it under taskset with two cores). Both
// ends reuse their messages, as a steady producer and consumer would.

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Core/Orchestration/SharedMemoryTransport.h"
#include "Core/Orchestration/TransportFrame.h"

using namespace Pelorin::Core::Orchestration;
using Clock = std::chrono::steady_clock;

namespace {

constexpr TransportIdentity kIdentity{1, 2, 3, 1};
constexpr std::size_t kPayloadBytes = 64;

struct Sizes {
  int roundTrips = 100000;
  int streamed = 1000000;
};

TransportMessage makeMessage() {
  TransportMessage t;
  t.message.id = {1, 1};
  t.message.connection = "bench";
  t.message.sourceEngine = "a";
  t.message.sourcePort = "out";
  t.message.destinationEngine = "b";
  t.message.destinationPort = "in";
  t.message.producerEpoch = 1;
  t.message.schema = "bytes-v1";
  t.payloadBytes.assign(kPayloadBytes, 0);
  return t;
}

// Message i in place: a new serial, sequence and payload, no allocation.
void renumber(TransportMessage& t, std::uint64_t i) {
  t.message.id.serial = i + 1;
  t.message.sequence = i;
  std::fill(t.payloadBytes.begin(), t.payloadBytes.end(), static_cast<std::uint8_t>(i));
}

// The CPUs this process may run on, in order, as found at start.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

const std::vector<int> kCpus = allowedCpus();

// Parent on the first allowed CPU, child on the second; nothing with one CPU.
void pinSide(bool child) {
  if (kCpus.size() < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(kCpus[child ? 1 : 0], &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

pid_t forkPinned() {
  const pid_t child = ::fork();
  if (child < 0) std::_Exit(5);
  pinSide(child == 0);
  return child;
}

struct Figures {
  double p50us = 0;
  double p99us = 0;
  double messagesPerSecond = 0;
};

void print(const char* name, const Figures& f) {
  std::printf("%-14s round trip p50 %8.2f us  p99 %8.2f us", name, f.p50us, f.p99us);
  if (f.messagesPerSecond > 0) std::printf("   one-way %12.0f messages/s", f.messagesPerSecond);
  std::printf("\n");
}

Figures summarise(std::vector<double>& roundTrips, int streamed, double streamSeconds) {
  std::sort(roundTrips.begin(), roundTrips.end());
  Figures f;
  f.p50us = roundTrips[roundTrips.size() / 2] * 1e6;
  f.p99us = roundTrips[std::min(roundTrips.size() - 1, roundTrips.size() * 99 / 100)] * 1e6;
  f.messagesPerSecond = streamed > 0 ? streamed / streamSeconds : 0.0;
  return f;
}

void sendSpinning(ITransport& t, const TransportMessage& m) {
  while (t.send(m) == TransportStatus::Full) {
  }
}
void receiveSpinning(ITransport& t, TransportMessage& out) {
  while (t.receive(out) == TransportStatus::Empty) {
  }
}

Figures sharedMemory(const Sizes& sizes) {
  const std::string pingName = makeSharedTransportName();
  const std::string pongName = makeSharedTransportName();
  auto ping = WindowsSharedMemoryTransport::create(pingName, kIdentity, 64, 512);
  auto pong = WindowsSharedMemoryTransport::create(pongName, kIdentity, 64, 512);
  const pid_t child = forkPinned();
  if (child == 0) {
    auto in = WindowsSharedMemoryTransport::open(pingName, kIdentity);
    auto out = WindowsSharedMemoryTransport::open(pongName, kIdentity);
    TransportMessage m;
    for (int i = 0; i < sizes.roundTrips; ++i) {
      receiveSpinning(*in, m);
      sendSpinning(*out, m);
    }
    for (int i = 0; i < sizes.streamed; ++i) receiveSpinning(*in, m);
    sendSpinning(*out, m);
    std::_Exit(0);
  }
  std::vector<double> times;
  times.reserve(sizes.roundTrips);
  TransportMessage m = makeMessage();
  TransportMessage back;
  for (int i = 0; i < sizes.roundTrips; ++i) {
    renumber(m, i);
    const auto start = Clock::now();
    sendSpinning(*ping, m);
    receiveSpinning(*pong, back);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  renumber(m, 0);
  const auto start = Clock::now();
  for (int i = 0; i < sizes.streamed; ++i) sendSpinning(*ping, m);
  receiveSpinning(*pong, back);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::waitpid(child, nullptr, 0);
  return summarise(times, sizes.streamed, seconds);
}

void writeAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) std::_Exit(3);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}
void readAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) std::_Exit(3);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}
// Length-prefixed frames through a reused buffer, decoded into a reused record.
void sendFrame(int fd, const TransportMessage& m, std::vector<std::uint8_t>& buffer) {
  buffer.resize(transportFrameBytes(m));
  encodeTransportMessage(m, buffer);
  const std::uint64_t length = buffer.size();
  writeAll(fd, &length, sizeof length);
  writeAll(fd, buffer.data(), buffer.size());
}
void receiveFrame(int fd, std::vector<std::uint8_t>& buffer, TransportMessage& out) {
  std::uint64_t length = 0;
  readAll(fd, &length, sizeof length);
  if (length > (1u << 20)) std::_Exit(4);
  buffer.resize(length);
  readAll(fd, buffer.data(), buffer.size());
  decodeTransportMessage(buffer.data(), buffer.size(), out);
}

Figures pipes(const Sizes& sizes) {
  int toChild[2], toParent[2];
  if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) std::_Exit(5);
  const pid_t child = forkPinned();
  if (child == 0) {
    std::vector<std::uint8_t> in, out;
    TransportMessage m;
    for (int i = 0; i < sizes.roundTrips; ++i) {
      receiveFrame(toChild[0], in, m);
      sendFrame(toParent[1], m, out);
    }
    for (int i = 0; i < sizes.streamed; ++i) receiveFrame(toChild[0], in, m);
    sendFrame(toParent[1], m, out);
    std::_Exit(0);
  }
  std::vector<double> times;
  times.reserve(sizes.roundTrips);
  std::vector<std::uint8_t> in, out;
  TransportMessage m = makeMessage();
  TransportMessage back;
  for (int i = 0; i < sizes.roundTrips; ++i) {
    renumber(m, i);
    const auto start = Clock::now();
    sendFrame(toChild[1], m, out);
    receiveFrame(toParent[0], in, back);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  renumber(m, 0);
  const auto start = Clock::now();
  for (int i = 0; i < sizes.streamed; ++i) sendFrame(toChild[1], m, out);
  receiveFrame(toParent[0], in, back);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::waitpid(child, nullptr, 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
  return summarise(times, sizes.streamed, seconds);
}

// One cache line each way: a sequence word and the payload. Only a pointer
// to the mapping crosses the fork; the words are lock-free, so they work
// between processes.
struct alignas(64) SpinLine {
  std::atomic<std::uint64_t> sequence{0};
  std::uint8_t bytes[kPayloadBytes] = {};
};
struct SpinBlock {
  SpinLine ping;
  SpinLine pong;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

Figures spinFloor(const Sizes& sizes) {
  void* memory = ::mmap(nullptr, sizeof(SpinBlock), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) std::_Exit(6);
  auto* block = new (memory) SpinBlock;
  const pid_t child = forkPinned();
  if (child == 0) {
    for (std::uint64_t i = 1; i <= static_cast<std::uint64_t>(sizes.roundTrips); ++i) {
      while (block->ping.sequence.load(std::memory_order_acquire) != i) {
      }
      std::memcpy(block->pong.bytes, block->ping.bytes, kPayloadBytes);
      block->pong.sequence.store(i, std::memory_order_release);
    }
    std::_Exit(0);
  }
  std::vector<double> times;
  times.reserve(sizes.roundTrips);
  std::uint8_t payload[kPayloadBytes];
  std::uint8_t back[kPayloadBytes];
  for (std::uint64_t i = 1; i <= static_cast<std::uint64_t>(sizes.roundTrips); ++i) {
    std::memset(payload, static_cast<int>(i & 0xFF), kPayloadBytes);
    const auto start = Clock::now();
    std::memcpy(block->ping.bytes, payload, kPayloadBytes);
    block->ping.sequence.store(i, std::memory_order_release);
    while (block->pong.sequence.load(std::memory_order_acquire) != i) {
    }
    std::memcpy(back, block->pong.bytes, kPayloadBytes);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (std::memcmp(back, payload, kPayloadBytes) != 0) std::_Exit(7);
  }
  ::waitpid(child, nullptr, 0);
  ::munmap(memory, sizeof(SpinBlock));
  return summarise(times, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  Sizes sizes;
  if (argc == 2 && std::string(argv[1]) == "--tiny") {
    sizes.roundTrips = 50;
    sizes.streamed = 200;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: bench_transport [--tiny]\n");
    return 2;
  }
  std::printf("%d round trips and %d streamed messages of %zu payload bytes, two processes\n",
              sizes.roundTrips, sizes.streamed, kPayloadBytes);
  if (kCpus.size() >= 2) {
    std::printf("parent on cpu %d, child on cpu %d\n", kCpus[0], kCpus[1]);
  } else {
    std::printf("one cpu allowed: parent and child share it\n");
  }
  const Figures shared = sharedMemory(sizes);
  const Figures floor = spinFloor(sizes);
  print("shared memory", shared);
  print("spin floor", floor);
  print("pipes", pipes(sizes));
  std::printf("shared memory / spin floor: p50 %.2fx  p99 %.2fx\n", shared.p50us / floor.p50us,
              shared.p99us / floor.p99us);
  return 0;
}
