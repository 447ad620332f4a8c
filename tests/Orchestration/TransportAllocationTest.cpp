// A steady producer and consumer that reuse their records move messages
// through the shared-memory ring without allocating. This executable counts
// every allocation made through the global operator new.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include "Core/Orchestration/SharedMemoryTransport.h"

using namespace Pelorin::Core::Orchestration;

namespace {

long gAllocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr TransportIdentity kIdentity{5, 6, 7, 3};

// Texts longer than any short-string buffer, so each one lives on the heap.
void fill(TransportMessage& t, std::uint64_t i, std::size_t payload) {
  t.message.id = {3, i};
  t.message.connection = "connection-with-a-long-name-" + std::to_string(i % 10);
  t.message.sourceEngine = "source-engine-with-a-long-name";
  t.message.sourcePort = "source-port-with-a-long-name";
  t.message.destinationEngine = "destination-engine-long-name";
  t.message.destinationPort = "destination-port-long-name";
  t.message.producerEpoch = 3;
  t.message.schema = "Embedding-with-a-long-schema/1";
  t.message.modelTime = static_cast<std::int64_t>(i);
  t.message.sequence = i;
  t.message.provenance = "engine:source-engine-with-a-long-name:impl";
  t.message.replayId = "orchestration-replay-identity";
  t.message.payload.contentHash = i;
  t.payloadBytes.assign(payload, static_cast<std::uint8_t>(i));
}

}  // namespace

TEST(TransportAllocation, ReusedRecordsCrossTheRingWithoutAllocating) {
  const std::string name = "Local\\Nivora-test-" + std::to_string(::getpid()) + "-alloc";
  auto producer = WindowsSharedMemoryTransport::create(name, kIdentity, 4, 4096);
  auto consumer = WindowsSharedMemoryTransport::open(name, kIdentity);
  TransportMessage sent;
  TransportMessage received;
  fill(sent, 0, 1000);
  // The first message sizes the consumer's record.
  ASSERT_EQ(producer->send(sent), TransportStatus::Ok);
  ASSERT_EQ(consumer->receive(received), TransportStatus::Ok);

  // Messages of the same size or smaller, one at a time and a full ring at once.
  const long before = gAllocations;
  std::uint64_t next = 1;
  for (int round = 0; round < 50; ++round) {
    const int burst = round % 2 == 0 ? 1 : 4;
    for (int k = 0; k < burst; ++k, ++next) {
      sent.message.id.serial = next;
      sent.message.sequence = next;
      sent.message.connection.back() = static_cast<char>('0' + next % 10);
      sent.payloadBytes.resize(1000 - next % 7);
      ASSERT_EQ(producer->send(sent), TransportStatus::Ok);
    }
    for (int k = 0; k < burst; ++k) ASSERT_EQ(consumer->receive(received), TransportStatus::Ok);
    EXPECT_EQ(received.message.sequence, next - 1);
    EXPECT_EQ(received.payloadBytes.size(), 1000 - (next - 1) % 7);
  }
  EXPECT_EQ(gAllocations, before);
}
