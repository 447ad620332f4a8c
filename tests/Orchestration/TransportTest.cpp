/*
 * Tests the message transports and their frame format. InProcessTransport serves as a bounded FIFO
 * reference. The byte layout and decode checks of transport frames are verified field by field.
 * WindowsSharedMemoryTransport uses a named shared block that a creator makes and an opener
 * attaches to with the same identity. Several tests map that block a second time through
 * Platform::SharedMemory to read or damage slot bytes, relying on a 104-byte header followed by
 * slots of 16 state bytes plus the slot capacity. uniqueName keeps objects apart, and leftovers
 * confirms none remain afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Orchestration/SharedMemoryTransport.h"
#include "Core/Orchestration/Transport.h"
#include "Core/Orchestration/TransportFrame.h"
#include "Core/Platform/SharedMemory.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;

namespace {

// Every transport here is built with this identity. Its fourth word must equal a message's
// producer epoch, which is 7 in most calls below, as the epoch tests show.
constexpr TransportIdentity kIdentity{17, 34, 51, 7};

// The serial is i + 1, so no id has serial 0. Model time is negative (i = 2 gives -7), which
// exercises signed encoding. Payload bytes differ by message and position, so i = 1, k = 0 gives
// 7, and provenance "p" + i varies the text lengths.
TransportMessage message(std::uint64_t i, std::uint64_t epoch, std::size_t payload) {
  TransportMessage t;
  t.message.id = {epoch, i + 1};
  t.message.connection = "c";
  t.message.sourceEngine = "src";
  t.message.sourcePort = "out";
  t.message.destinationEngine = "dst";
  t.message.destinationPort = "in";
  t.message.producerEpoch = epoch;
  t.message.schema = "s-v1";
  t.message.modelTime = -static_cast<std::int64_t>(i) - 5;
  t.message.sequence = i;
  t.message.provenance = "p" + std::to_string(i);
  t.message.replayId = "r";
  t.message.payload.contentHash = 1000 + i;
  for (std::size_t k = 0; k < payload; ++k) {
    t.payloadBytes.push_back(static_cast<std::uint8_t>((i * 7 + k) % 251));
  }
  return t;
}

// The carried fields; stamp and the rest of the payload handle do not travel.
void expectSameCarried(const TransportMessage& a, const TransportMessage& b) {
  EXPECT_EQ(a.message.id, b.message.id);
  EXPECT_EQ(a.message.connection, b.message.connection);
  EXPECT_EQ(a.message.sourceEngine, b.message.sourceEngine);
  EXPECT_EQ(a.message.sourcePort, b.message.sourcePort);
  EXPECT_EQ(a.message.destinationEngine, b.message.destinationEngine);
  EXPECT_EQ(a.message.destinationPort, b.message.destinationPort);
  EXPECT_EQ(a.message.producerEpoch, b.message.producerEpoch);
  EXPECT_EQ(a.message.schema, b.message.schema);
  EXPECT_EQ(a.message.modelTime, b.message.modelTime);
  EXPECT_EQ(a.message.sequence, b.message.sequence);
  EXPECT_EQ(a.message.provenance, b.message.provenance);
  EXPECT_EQ(a.message.replayId, b.message.replayId);
  EXPECT_EQ(a.message.payload.contentHash, b.message.payload.contentHash);
  EXPECT_EQ(a.payloadBytes, b.payloadBytes);
}

// The static counter separates names within one process and the pid separates processes; with tag
// "ring" the first name ends in "-ring-0".
std::string uniqueName(const char* tag) {
  static int serial = 0;
  return "Local\\Nivora-test-" + std::to_string(::getpid()) + "-" + tag + "-" +
         std::to_string(serial++);
}

// What this test process left in /dev/shm (block and semaphores).
std::vector<std::string> leftovers() {
  std::vector<std::string> found;
  const std::string mark = "Nivora-test-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    if (name.find(mark) != std::string::npos) found.push_back(name);
  }
  return found;
}

}  // namespace

// Capacity 0 throws. A send with epoch 8 against identity epoch 7 is refused and leaves depth 0.
// Four sends fill the queue, the last with a 7000-byte payload, and a fifth reports Full. One
// receive frees room for another send, order stays first-in first-out, and the output record
// starts as a different message to show receive overwrites it.
TEST(InProcessTransport, BoundedOrderedEpochCheckedCopies) {
  test_support::expectThrow<std::invalid_argument>([&] { (void)InProcessTransport(kIdentity, 0); },
                                                   "transport capacity must be positive");
  InProcessTransport t(kIdentity, 4);
  EXPECT_EQ(t.capacity(), 4u);
  EXPECT_EQ(t.send(message(0, 8, 3)), TransportStatus::EpochMismatch);
  EXPECT_EQ(t.depth(), 0u);
  std::vector<TransportMessage> sent;
  for (std::uint64_t i = 0; i < 4; ++i) {
    sent.push_back(message(i, 7, i == 3 ? 7000 : i));
    EXPECT_EQ(t.send(sent.back()), TransportStatus::Ok);
  }
  EXPECT_EQ(t.send(message(9, 7, 1)), TransportStatus::Full);
  TransportMessage out = message(50, 3, 2);
  const TransportMessage before = out;
  ASSERT_EQ(t.receive(out), TransportStatus::Ok);
  expectSameCarried(out, sent[0]);
  EXPECT_EQ(t.send(message(4, 7, 1)), TransportStatus::Ok);
  for (std::size_t i = 1; i < 4; ++i) {
    ASSERT_EQ(t.receive(out), TransportStatus::Ok);
    expectSameCarried(out, sent[i]);
  }
  ASSERT_EQ(t.receive(out), TransportStatus::Ok);
  // Reset to a known record so the Empty receive can be shown to leave it untouched.
  out = before;
  EXPECT_EQ(t.receive(out), TransportStatus::Empty);
  expectSameCarried(out, before);
}

TEST(TransportFrame, LayoutIsLittleEndianWordsAndLengthPrefixedTexts) {
  TransportMessage m;
  m.message.id = {0x0102030405060708ull, 2};
  m.message.connection = "ab";
  m.message.producerEpoch = 9;
  m.message.schema = "s";
  m.message.modelTime = -1;
  m.message.sequence = 3;
  m.message.payload.contentHash = 0xAA;
  m.message.stamp = 44;         // not carried
  m.message.payload.slot = 12;  // not carried
  m.payloadBytes = {0xFE, 0xFF};

  // The id epoch 0x0102030405060708 comes out as bytes 8 down to 1, then serial 2 as a word, then
  // "ab" as an 8-byte length 2 and its two bytes.
  Bytes expected = {8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 0, 0,   0,
                    0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'};
  for (int empty = 0; empty < 4; ++empty) expected.insert(expected.end(), 8, 0);  // four texts
  // Producer epoch 9, schema "s" (length 1), model time -1 as eight 0xFF bytes in two's
  // complement, then sequence 3.
  const Bytes tail = {9,    0,    0,    0,    0,    0,    0,    0,    1, 0, 0, 0, 0, 0, 0, 0, 's',
                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), tail.begin(), tail.end());
  for (int empty = 0; empty < 2; ++empty)
    expected.insert(expected.end(), 8, 0);  // provenance, replay
  // Content hash 0xAA, payload length 2 and the payload's own bytes, for a frame of 16 + 10 + 32 +
  // 8 + 9 + 16 + 16 + 16 + 2 = 125 bytes.
  const Bytes end = {0xAA, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF};
  expected.insert(expected.end(), end.begin(), end.end());
  EXPECT_EQ(encodeTransportMessage(m), expected);
  EXPECT_EQ(transportFrameBytes(m), expected.size());
  // Into a buffer of any other size: refused before a byte is written.
  for (const std::size_t size : {expected.size() - 1, expected.size() + 1}) {
    Bytes buffer(size, 0x5A);
    test_support::expectThrow<std::invalid_argument>(
        [&] { encodeTransportMessage(m, buffer); }, "transport frame buffer size mismatch");
    EXPECT_EQ(buffer, Bytes(size, 0x5A));
  }

  // The stamp 44 and slot 12 were never encoded, so the decoded record has no stamp and slot 0.
  const TransportMessage back = decodeTransportMessage(expected.data(), expected.size());
  expectSameCarried(back, m);
  EXPECT_FALSE(back.message.stamp.has_value());
  EXPECT_EQ(back.message.payload.slot, 0u);
}

TEST(TransportFrame, DamagedFramesAreRefusedWithTheirMessages) {
  const Bytes frame = encodeTransportMessage(message(3, 7, 40));
  // Every cut reaches one of the three errors and never reads past the end.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(decodeTransportMessage(frame.data(), cut), std::runtime_error);
  }
  // Twelve bytes cannot hold the two 8-byte id words.
  test_support::expectThrow<std::runtime_error>(
      [&] { (void)decodeTransportMessage(frame.data(), 12); }, "truncated transport frame");
  Bytes longText = frame;
  // Byte 16 is the low byte of the connection's length, right after the 16 id bytes. Its length of
  // 1 ("c") becomes 255, far past the frame's end.
  longText[16] = 0xFF;  // the connection's length
  test_support::expectThrow<std::runtime_error>(
      [&] { (void)decodeTransportMessage(longText.data(), longText.size()); },
      "truncated transport string");
  // An extra trailing byte, or a frame cut inside the 40-byte payload, still decodes every text.
  // Only the payload length word then disagrees with the bytes that remain.
  Bytes extra = frame;
  extra.push_back(0);
  test_support::expectThrow<std::runtime_error>(
      [&] { (void)decodeTransportMessage(extra.data(), extra.size()); },
      "invalid transport payload size");
  test_support::expectThrow<std::runtime_error>(
      [&] { (void)decodeTransportMessage(frame.data(), frame.size() - 1); },
      "invalid transport payload size");
}

TEST(SharedTransport, BlockSizeAndCapacityLimits) {
  // Each slot takes its capacity plus 16 state bytes, and a 104-byte header is added: 4 × 8208 +
  // 104 = 32936.
  EXPECT_EQ(sharedTransportBytes(4, 8192), 4u * 8208u + 104u);
  EXPECT_EQ(sharedTransportBytes(1000000, 268435456), 1000000ull * (268435456ull + 16) + 104);
  // A slot count of zero, or one above 1000000, is refused, as is a slot size of zero or one above
  // 268435456.
  const std::uint64_t bad[][2] = {{0, 8}, {1000001, 8}, {4, 0}, {4, 268435457}};
  for (const auto& b : bad) {
    test_support::expectThrow<std::invalid_argument>(
        [&] { (void)sharedTransportBytes(b[0], b[1]); }, "invalid shared transport capacity");
  }
}

TEST(SharedTransport, NamesAndTheirObjectNames) {
  const std::string made = makeSharedTransportName();
  // Generated names are the fixed prefix, this process's pid, a dash and digits.
  EXPECT_TRUE(std::regex_match(
      made, std::regex("Local\\\\Nivora-" + std::to_string(::getpid()) + "-[0-9]+")))
      << made;
  EXPECT_EQ(sharedTransportObjectName("Local\\Nivora-12-34"), "/pelorin-Local.Nivora-12-34");
  EXPECT_EQ(sharedTransportObjectName("Global\\x"), "/pelorin-Global.x");
  EXPECT_EQ(sharedTransportObjectName("plain_name.1"), "/pelorin-plain_name.1");
  // Refused: empty, nothing after the prefix, a slash, a second backslash, a bare or prefixed
  // "..", a space, non-ASCII bytes, and a 201-character name.
  const std::string refused[] = {"",          "Local\\", "a/b",      "Local\\a\\b",        "..",
                                 "Local\\..", "sp ace",  "\xC3\xA9", std::string(201, 'a')};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    test_support::expectThrow<std::runtime_error>([&] { (void)sharedTransportObjectName(name); },
                                                  "invalid shared transport name");
  }
}

// Opening before creating fails, and a second create under a live name is refused. Changing any
// single identity word breaks the handshake. Both transports close at the end of the inner scope,
// after which no objects remain and opening fails again.
TEST(SharedTransport, SetupRefusals) {
  const std::string name = uniqueName("setup");
  test_support::expectThrow<std::runtime_error>(
      [&] { (void)WindowsSharedMemoryTransport::open(name, kIdentity); },
      "shared transport not found");
  {
    auto creator = WindowsSharedMemoryTransport::create(name, kIdentity, 4, 8192);
    EXPECT_TRUE(creator->handshakeValid());
    EXPECT_EQ(creator->capacity(), 4u);
    test_support::expectThrow<std::runtime_error>(
        [&] { (void)WindowsSharedMemoryTransport::create(name, kIdentity, 4, 8192); },
        "shared transport name collision");
    const TransportIdentity wrong[] = {
        {18, 34, 51, 7}, {17, 35, 51, 7}, {17, 34, 52, 7}, {17, 34, 51, 8}};
    for (const TransportIdentity& id : wrong) {
      test_support::expectThrow<std::runtime_error>(
          [&] { (void)WindowsSharedMemoryTransport::open(name, id); },
          "shared transport handshake mismatch");
    }
    auto opener = WindowsSharedMemoryTransport::open(name, kIdentity);
    EXPECT_TRUE(opener->handshakeValid());
    EXPECT_EQ(opener->capacity(), 4u);
  }
  // The creator took its names with it.
  EXPECT_TRUE(leftovers().empty());
  test_support::expectThrow<std::runtime_error>(
      [&] { (void)WindowsSharedMemoryTransport::open(name, kIdentity); },
      "shared transport not found");
}

// The hand-written header sets version 1 at offset 8 and header size 104 at 12. Six words start at
// 16: the four identity words, a slot count of 4 at 48 and a slot size of 8192 at 56. That implies
// 104 + 4 × 8208 bytes against an object of 204, and both signals exist, so only the size check
// can refuse it.
TEST(SharedTransport, OpenerRefusesAHeaderThatClaimsMoreThanTheObjectHolds) {
  const std::string name = uniqueName("short");
  const std::string object = sharedTransportObjectName(name);
  // A block written by hand: a valid header for 4 x 8192 in only 104 + 100
  // bytes, with its signals present.
  Platform::SharedMemory block = Platform::SharedMemory::create(object, 204);
  Platform::NamedSignal data = Platform::NamedSignal::create(object + "-data");
  Platform::NamedSignal space = Platform::NamedSignal::create(object + "-space");
  std::uint8_t* h = block.data();
  std::memcpy(h, "NIVOICP1", 8);
  const std::uint32_t version = 1, headerSize = 104;
  std::memcpy(h + 8, &version, 4);
  std::memcpy(h + 12, &headerSize, 4);
  const std::uint64_t words[] = {17, 34, 51, 7, 4, 8192};
  std::memcpy(h + 16, words, sizeof words);
  test_support::expectThrow<std::runtime_error>(
      [&] { (void)WindowsSharedMemoryTransport::open(name, kIdentity); },
      "shared transport block is smaller than its header states");
  // With zero slots the implied size, 104, fits in 204 bytes, so this refusal comes from the same
  // capacity rule that sharedTransportBytes applies.
  const std::uint64_t zeroSlots = 0;
  std::memcpy(h + 48, &zeroSlots, 8);
  test_support::expectThrow<std::invalid_argument>(
      [&] { (void)WindowsSharedMemoryTransport::open(name, kIdentity); },
      "invalid shared transport capacity");

  // An object too small for a header fails the handshake without reading
  // past it.
  const std::string tinyName = uniqueName("tiny");
  // Sixteen bytes hold the 8-byte tag but not the 104-byte header.
  Platform::SharedMemory tiny =
      Platform::SharedMemory::create(sharedTransportObjectName(tinyName), 16);
  std::memcpy(tiny.data(), "NIVOICP1", 8);
  test_support::expectThrow<std::runtime_error>(
      [&] { (void)WindowsSharedMemoryTransport::open(tinyName, kIdentity); },
      "shared transport handshake mismatch");
}

// Heartbeats start at 0. Each end reads only what the other end published. Control signals work
// the same way: after the creator sends 200, its own reading still shows the 4 the opener sent.
TEST(SharedTransport, HeartbeatsAndControlSignalsCrossToThePeerOnly) {
  const std::string name = uniqueName("beat");
  auto creator = WindowsSharedMemoryTransport::create(name, kIdentity, 2, 256);
  auto opener = WindowsSharedMemoryTransport::open(name, kIdentity);
  EXPECT_EQ(creator->peerHeartbeat(), 0u);
  creator->publishHeartbeat(1234);
  opener->publishHeartbeat(99);
  EXPECT_EQ(opener->peerHeartbeat(), 1234u);
  EXPECT_EQ(creator->peerHeartbeat(), 99u);
  opener->sendControlSignal(4);
  EXPECT_EQ(creator->peerControlSignal(), 4u);
  EXPECT_EQ(opener->peerControlSignal(), 0u);
  creator->sendControlSignal(200);
  EXPECT_EQ(opener->peerControlSignal(), 200u);
  EXPECT_EQ(creator->peerControlSignal(), 4u);
}

// Slot sizes 1, 7 and 8 cannot hold even the empty-payload message. Six TooLarge sends, more than
// the four slots, show refused sends take no slot. The other sizes run 20 messages, five laps of
// the 4-slot ring, and compare each round against InProcessTransport in order.
TEST(SharedTransport, RingBoundsWrapAroundAndEqualsTheInProcessTransport) {
  // Payload sizes that leave most slot state words misaligned, and aligned
  // ones; messages cross several laps of the ring.
  for (std::uint64_t slotBytes : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{8},
                                  std::uint64_t{8192}, std::uint64_t{8193}, std::uint64_t{4099}}) {
    SCOPED_TRACE(slotBytes);
    const std::string name = uniqueName("ring");
    auto creator = WindowsSharedMemoryTransport::create(name, kIdentity, 4, slotBytes);
    auto opener = WindowsSharedMemoryTransport::open(name, kIdentity);
    InProcessTransport local(kIdentity, 4);
    const TransportMessage small = message(0, 7, 0);
    const bool fits = encodeTransportMessage(small).size() <= slotBytes;
    if (!fits) {
      // Too large for any slot: refused, and the slot is free again.
      for (int i = 0; i < 6; ++i) EXPECT_EQ(creator->send(small), TransportStatus::TooLarge);
      EXPECT_EQ(creator->depth(), 0u);
      continue;
    }
    std::uint64_t next = 0;
    for (int round = 0; round < 5; ++round) {
      for (int k = 0; k < 4; ++k, ++next) {
        // The frames of message(next, 7, 0) stay under 150 bytes, so subtracting 150 keeps each
        // frame inside a slot. For next = 3: 111 % 3000 = 111, and 111 % 8042 = 111 payload bytes.
        const TransportMessage m = message(next, 7, (next * 37) % 3000 % (slotBytes - 150));
        ASSERT_EQ(local.send(m), TransportStatus::Ok);
        ASSERT_EQ(creator->send(m), TransportStatus::Ok);
      }
      EXPECT_EQ(creator->depth(), 4u);
      EXPECT_EQ(creator->send(message(99, 7, 1)), TransportStatus::Full);
      TransportMessage a, b;
      while (local.receive(a) == TransportStatus::Ok) {
        ASSERT_EQ(opener->receive(b), TransportStatus::Ok);
        expectSameCarried(a, b);
      }
      EXPECT_EQ(opener->receive(b), TransportStatus::Empty);
    }
    // A frame larger than a slot is refused and its slot can be used again.
    EXPECT_EQ(creator->send(message(100, 7, slotBytes)), TransportStatus::TooLarge);
    EXPECT_EQ(creator->send(small), TransportStatus::Ok);
    TransportMessage out;
    EXPECT_EQ(opener->receive(out), TransportStatus::Ok);
  }
  EXPECT_TRUE(leftovers().empty());
}

// The injected crash leaves a slot half written. Depth counts only committed messages, so it reads
// 0 while the next send still reports Full.
TEST(SharedTransport, APartialWriteStaysInvisibleAndBlocksItsSlot) {
  const std::string name = uniqueName("crash");
  auto creator = WindowsSharedMemoryTransport::create(name, kIdentity, 2, 512);
  auto opener = WindowsSharedMemoryTransport::open(name, kIdentity);
  creator->setCrashInjection(true);
  EXPECT_EQ(creator->send(message(0, 7, 32)), TransportStatus::CrashInjected);
  TransportMessage out;
  EXPECT_EQ(opener->receive(out), TransportStatus::Empty);
  EXPECT_EQ(creator->depth(), 0u);
  // The abandoned slot is still being written as far as anyone can tell.
  EXPECT_EQ(creator->send(message(1, 7, 32)), TransportStatus::Full);
  EXPECT_EQ(opener->receive(out), TransportStatus::Empty);
}

// The message committed at epoch 7 survives the switch to epoch 8. The old opener gets
// EpochMismatch, and the creator refuses sends at both 7 and 8. An opener with epoch 8 in its
// identity receives the message, sequence 0.
TEST(SharedTransport, ANewEpochShutsOutBothEndsOfTheOldOne) {
  const std::string name = uniqueName("epoch");
  auto creator = WindowsSharedMemoryTransport::create(name, kIdentity, 4, 512);
  auto opener = WindowsSharedMemoryTransport::open(name, kIdentity);
  ASSERT_EQ(creator->send(message(0, 7, 4)), TransportStatus::Ok);
  EXPECT_EQ(creator->send(message(1, 6, 4)), TransportStatus::EpochMismatch);
  creator->setSharedEpoch(8);
  TransportMessage out;
  EXPECT_EQ(opener->receive(out), TransportStatus::EpochMismatch);
  EXPECT_EQ(creator->send(message(2, 7, 4)), TransportStatus::EpochMismatch);
  EXPECT_EQ(creator->send(message(2, 8, 4)), TransportStatus::EpochMismatch);
  EXPECT_FALSE(opener->handshakeValid());
  auto fresh = WindowsSharedMemoryTransport::open(name, TransportIdentity{17, 34, 51, 8});
  ASSERT_EQ(fresh->receive(out), TransportStatus::Ok);
  EXPECT_EQ(out.message.sequence, 0u);
}

TEST(SharedTransport, DamagedCommittedFramesAreReportedAgainAndNeverConsumed) {
  const std::string name = uniqueName("damage");
  // One slot, so every message lands in slot 0 (lap = message number).
  auto creator = WindowsSharedMemoryTransport::create(name, kIdentity, 1, 512);
  auto opener = WindowsSharedMemoryTransport::open(name, kIdentity);
  // A second mapping of the same block, to damage slot 0 as a faulty peer
  // would: state word at 104, length at 108, lap at 112, frame at 120.
  Platform::SharedMemory raw = Platform::SharedMemory::open(sharedTransportObjectName(name));
  std::uint8_t* slot0 = raw.data() + 104;

  // In message(i, 7, 10) the payload length follows two ids (16 bytes), the
  // texts "c", "src", "out", "dst", "in" (9 + 11 + 11 + 11 + 10), the producer
  // epoch (8), "s-v1" (12), model time and sequence (16), "p0" (10), "r" (9)
  // and the content hash (8): frame offset 131, slot offset 147.
  const struct {
    const char* name;
    std::size_t offset;
  } damages[] = {
      {"length beyond the slot", 4 + 1},
      {"lap of another round", 8},
      {"payload length not matching the frame", 16 + 131},
  };
  // Each case sends message(0, 7, 10). Offset 5 is the second byte of the length word, so XOR 0x40
  // adds 16384, far beyond 512. Offset 8 is the lap's low byte, so laps 0, 1, 2 become 64, 65, 66.
  // Offset 147 turns payload length 10 into 74. A damaged slot reports TooLarge on every read and
  // stays queued; restoring the byte lets it be received.
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(creator->send(message(0, 7, 10)), TransportStatus::Ok);
    slot0[d.offset] ^= 0x40;
    TransportMessage out;
    EXPECT_EQ(opener->receive(out), TransportStatus::TooLarge);
    EXPECT_EQ(opener->receive(out), TransportStatus::TooLarge);
    EXPECT_EQ(creator->depth(), 1u);
    slot0[d.offset] ^= 0x40;
    ASSERT_EQ(opener->receive(out), TransportStatus::Ok);
  }
}

// The bytes a send leaves in its slot, built here field by field from the
// slot and frame layouts: state 2, the frame length, the lap, then every
// integer as 8 little-endian bytes and every text as its 8-byte length and
// its bytes. A receive into a record that held another message replaces
// every field, the ones the frame does not carry included.
TEST(SharedTransport, SlotsHoldTheExactFrameAndReceiveReplacesEveryField) {
  // Build expected bytes with the same appendU64 and appendString64 encoders, independent of the
  // transport's own encoder.
  const auto word = [](std::uint64_t v) {
    Bytes b;
    appendU64(b, v);
    return b;
  };
  const auto text = [](const std::string& s) {
    Bytes b;
    appendString64(b, s);
    return b;
  };
  TransportMessage m;
  m.message.id = {0x1122334455667788ull, 5};
  m.message.connection = "conn";
  m.message.sourceEngine = "se";
  m.message.sourcePort = "sp";
  m.message.destinationEngine = "dest";
  m.message.destinationPort = "dp";
  m.message.producerEpoch = 7;
  m.message.schema = "Vector/1";
  m.message.modelTime = -3;
  m.message.stamp = 9;
  m.message.sequence = 0x0102;
  m.message.provenance = "engine:se:x";
  m.message.replayId = "orchestration";
  m.message.payload.store = "store";
  m.message.payload.slot = 4;
  m.message.payload.contentHash = 0xCAFEBABEull;
  m.message.payload.sealed = 1;
  m.payloadBytes = {1, 2, 3, 250};

  Bytes frame;
  // Model time -3 is written as ~2, the same 64 bits. The frame totals 170 bytes: 16 + 54 + 8 + 16
  // + 16 + 19 + 21 + 8 + 8 + 4.
  for (const Bytes& part :
       {word(m.message.id.epoch), word(5), text("conn"), text("se"), text("sp"), text("dest"),
        text("dp"), word(7), text("Vector/1"), word(~std::uint64_t{2}), word(0x0102),
        text("engine:se:x"), text("orchestration"), word(0xCAFEBABEull), word(4),
        Bytes{1, 2, 3, 250}}) {
    frame.insert(frame.end(), part.begin(), part.end());
  }

  const std::string name = uniqueName("bytes");
  constexpr std::uint64_t kSlotBytes = 256;
  auto creator = WindowsSharedMemoryTransport::create(name, kIdentity, 2, kSlotBytes);
  auto opener = WindowsSharedMemoryTransport::open(name, kIdentity);
  Platform::SharedMemory raw = Platform::SharedMemory::open(sharedTransportObjectName(name));
  // Slot k starts at 104 + k × (256 + 16). The copy covers its 16 state bytes and exactly the
  // frame's length.
  const auto slotBytes = [&](std::uint64_t k) {
    const std::uint8_t* at = raw.data() + 104 + k * (kSlotBytes + 16);
    return Bytes(at, at + 16 + frame.size());
  };
  const auto expectedSlot = [&](std::uint64_t lap) {
    // State 2 is a 4-byte word, and the frame length goes in the next byte only. This is valid
    // because the frame is under 256 bytes, as asserted below.
    Bytes b = {2, 0, 0, 0, static_cast<std::uint8_t>(frame.size()), 0, 0, 0};
    const Bytes lapWord = word(lap);
    b.insert(b.end(), lapWord.begin(), lapWord.end());
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
  };
  ASSERT_LT(frame.size(), 256u);
  EXPECT_EQ(encodeTransportMessage(m), frame);

  // The record starts full of values the frame does not carry, so a receive must reset them.
  TransportMessage out = message(3, 9, 5000);
  out.message.stamp = 1;
  out.message.payload.store = "elsewhere";
  out.message.payload.slot = 8;
  out.message.payload.generation = 2;
  out.message.payload.ownerEpoch = 9;
  out.message.payload.descriptor.schema = "Other/1";
  out.message.payload.descriptor.shape = {3, 4};
  out.message.payload.sealed = 1;
  // Expected after receive: no stamp, and a default payload handle except the carried content
  // hash.
  TransportMessage expected;
  expected.message = m.message;
  expected.message.stamp.reset();
  expected.message.payload = PayloadHandle{};
  expected.message.payload.contentHash = 0xCAFEBABEull;
  expected.payloadBytes = m.payloadBytes;

  // Messages 0 and 1 fill both slots (lap 0); message 2 reuses slot 0 (lap 1).
  for (std::uint64_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(creator->send(m), TransportStatus::Ok);
    EXPECT_EQ(slotBytes(n % 2), expectedSlot(n / 2));
    // No receive after message 0, so message 1 finds both slots occupied. Message 2 can use slot 0
    // only because the receive at n = 1 freed it.
    if (n == 0) continue;
    ASSERT_EQ(opener->receive(out), TransportStatus::Ok);
    EXPECT_EQ(out.message, expected.message);
    EXPECT_EQ(out.payloadBytes, expected.payloadBytes);
  }
}

// A committed frame that does not decode leaves the caller's record exactly
// as it was, whichever field the damage reaches.
TEST(SharedTransport, ACorruptFrameLeavesTheReceivingRecordUntouched) {
  const std::string name = uniqueName("untouched");
  auto creator = WindowsSharedMemoryTransport::create(name, kIdentity, 1, 512);
  auto opener = WindowsSharedMemoryTransport::open(name, kIdentity);
  Platform::SharedMemory raw = Platform::SharedMemory::open(sharedTransportObjectName(name));
  std::uint8_t* frame = raw.data() + 104 + 16;
  const TransportMessage sent = message(2, 7, 10);
  // message(2, 7, 10) encodes to 149 bytes, so the payload length word sits at 149 - 18 = 131.
  const std::size_t frameBytes = encodeTransportMessage(sent).size();
  // Offsets into the frame: the connection's length (16), the source
  // engine's length (16 + 9), the payload length (frame end - 10 - 8) and the
  // frame's last byte read as one byte too few (the slot's length word).
  const struct {
    const char* name;
    std::uint8_t* at;
  } damages[] = {
      {"text length beyond the frame", frame + 16 + 7},
      {"second text length beyond the frame", frame + 16 + 9 + 6},
      {"payload length", frame + frameBytes - 10 - 8},
      {"frame length one short", raw.data() + 104 + 4},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(creator->send(sent), TransportStatus::Ok);
    const std::uint8_t original = *d.at;
    *d.at = d.at == raw.data() + 104 + 4 ? static_cast<std::uint8_t>(original - 1)
                                         : static_cast<std::uint8_t>(original ^ 0x80);
    TransportMessage out = message(40, 3, 70);
    out.message.stamp = 6;
    out.message.payload.slot = 2;
    const TransportMessage before = out;
    // The non-carried stamp 6 and slot 2 must survive too, showing the record is untouched when
    // decoding fails.
    EXPECT_EQ(opener->receive(out), TransportStatus::TooLarge);
    EXPECT_EQ(out.message, before.message);
    EXPECT_EQ(out.payloadBytes, before.payloadBytes);
    *d.at = original;
    // Restoring the byte makes the same committed frame decode normally.
    ASSERT_EQ(opener->receive(out), TransportStatus::Ok);
    expectSameCarried(out, sent);
  }
}
