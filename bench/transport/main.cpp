// Round-trip latency and one-way throughput of the shared-memory transport
// between two processes, beside the same messages carried through a pair of
// pipes (length-prefixed frames, the same encoding). The child is a fork of
// this process; both sides poll without sleeping.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

TransportMessage makeMessage(std::uint64_t i) {
  TransportMessage t;
  t.message.id = {1, i + 1};
  t.message.connection = "bench";
  t.message.sourceEngine = "a";
  t.message.sourcePort = "out";
  t.message.destinationEngine = "b";
  t.message.destinationPort = "in";
  t.message.producerEpoch = 1;
  t.message.schema = "bytes-v1";
  t.message.sequence = i;
  t.payloadBytes.assign(kPayloadBytes, static_cast<std::uint8_t>(i));
  return t;
}

struct Figures {
  double p50us = 0;
  double p99us = 0;
  double messagesPerSecond = 0;
};

void print(const char* name, const Figures& f) {
  std::printf("%-14s round trip p50 %8.2f us  p99 %8.2f us   one-way %12.0f messages/s\n", name,
              f.p50us, f.p99us, f.messagesPerSecond);
}

Figures summarise(std::vector<double>& roundTrips, int streamed, double streamSeconds) {
  std::sort(roundTrips.begin(), roundTrips.end());
  Figures f;
  f.p50us = roundTrips[roundTrips.size() / 2] * 1e6;
  f.p99us = roundTrips[std::min(roundTrips.size() - 1, roundTrips.size() * 99 / 100)] * 1e6;
  f.messagesPerSecond = streamed / streamSeconds;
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
  const pid_t child = ::fork();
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
  TransportMessage back;
  for (int i = 0; i < sizes.roundTrips; ++i) {
    const TransportMessage m = makeMessage(i);
    const auto start = Clock::now();
    sendSpinning(*ping, m);
    receiveSpinning(*pong, back);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const TransportMessage m = makeMessage(0);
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
void sendFrame(int fd, const TransportMessage& m) {
  const std::vector<std::uint8_t> frame = encodeTransportMessage(m);
  const std::uint64_t length = frame.size();
  writeAll(fd, &length, sizeof length);
  writeAll(fd, frame.data(), frame.size());
}
TransportMessage receiveFrame(int fd, std::vector<std::uint8_t>& buffer) {
  std::uint64_t length = 0;
  readAll(fd, &length, sizeof length);
  if (length > (1u << 20)) std::_Exit(4);
  buffer.resize(length);
  readAll(fd, buffer.data(), buffer.size());
  return decodeTransportMessage(buffer.data(), buffer.size());
}

Figures pipes(const Sizes& sizes) {
  int toChild[2], toParent[2];
  if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) std::_Exit(5);
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<std::uint8_t> buffer;
    TransportMessage m;
    for (int i = 0; i < sizes.roundTrips; ++i) {
      m = receiveFrame(toChild[0], buffer);
      sendFrame(toParent[1], m);
    }
    for (int i = 0; i < sizes.streamed; ++i) m = receiveFrame(toChild[0], buffer);
    sendFrame(toParent[1], m);
    std::_Exit(0);
  }
  std::vector<double> times;
  std::vector<std::uint8_t> buffer;
  for (int i = 0; i < sizes.roundTrips; ++i) {
    const TransportMessage m = makeMessage(i);
    const auto start = Clock::now();
    sendFrame(toChild[1], m);
    receiveFrame(toParent[0], buffer);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const TransportMessage m = makeMessage(0);
  const auto start = Clock::now();
  for (int i = 0; i < sizes.streamed; ++i) sendFrame(toChild[1], m);
  receiveFrame(toParent[0], buffer);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::waitpid(child, nullptr, 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
  return summarise(times, sizes.streamed, seconds);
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
  print("shared memory", sharedMemory(sizes));
  print("pipes", pipes(sizes));
  return 0;
}
