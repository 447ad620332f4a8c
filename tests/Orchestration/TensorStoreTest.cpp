/*
 * Tests TensorStore, a slot store for tensor payloads. allocate gives a write lease over a slot
 * sized to a power-of-two class; seal turns the lease into a PayloadHandle; resolve opens counted
 * read leases, either in place or copied; release frees the slot, or waits until the last read
 * lease ends. The tests check slot numbering, generation bumps on reuse, capacity accounting, the
 * order of descriptor checks with their exact messages, fences, and device tensors through a
 * recording DeviceArena. The helpers desc, put and expectThrow build descriptors, write and seal
 * tensors, and pin both exception type and text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Orchestration/TensorStore.h"

namespace Pelorin::Core::Orchestration {
namespace {

// Used as a capacity that never limits, as an initial generation that cannot be bumped, and as
// TestArena's mark that copyToHost was never called.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Runs f and checks that it throws exactly E with the given message.
template <typename E>
void expectThrow(const std::function<void()>& f, const std::string& message,
                 const std::string& row = "") {
  // A normal return from f reaches ADD_FAILURE. An E, or a type derived from E, is compared by
  // message. Any other std::exception is reported as the wrong type, and anything not derived from
  // std::exception escapes and fails the test.
  try {
    f();
    ADD_FAILURE() << row << ": no exception, expected \"" << message << "\"";
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message) << row;
  } catch (const std::exception& e) {
    ADD_FAILURE() << row << ": wrong exception type, message \"" << e.what() << "\"";
  }
}

// Every descriptor gets the same schema, and format keeps its default. The default placement is
// the one the tests use for host tensors, while {1, 0, 0} and the like ask for a device.
TensorDescriptor desc(std::vector<std::uint64_t> shape, DType dtype = DType::Float32,
                      TensorPlacement placement = {}) {
  TensorDescriptor d;
  d.schema = "Vector/1";
  d.shape = std::move(shape);
  d.dtype = dtype;
  d.placement = placement;
  return d;
}

// Writes `bytes` into a new tensor and seals it.
PayloadHandle put(TensorStore& store, const TensorDescriptor& d, std::uint64_t epoch,
                  const std::vector<std::uint8_t>& bytes) {
  // The lease's host view is exactly the tensor's byte size, not its size class, so bytes.size()
  // has to equal that size for the copy to fill it.
  TensorWriteLease lease = store.allocate(d, epoch);
  auto view = lease.hostBytes();
  EXPECT_EQ(view.size(), bytes.size());
  std::memcpy(view.data(), bytes.data(), bytes.size());
  return lease.seal();
}

// The constructor takes id, capacity in bytes and initial generation, and each invalid argument
// yields the same message.
TEST(TensorStoreTest, ConstructorRejectsEmptyIdZeroCapacityAndZeroGeneration) {
  const std::string msg = "tensor store requires id, capacity and nonzero initial generation";
  expectThrow<std::invalid_argument>([] { TensorStore s("", 1, 1); }, msg, "empty id");
  expectThrow<std::invalid_argument>([] { TensorStore s("s", 0, 1); }, msg, "capacity 0");
  expectThrow<std::invalid_argument>([] { TensorStore s("s", 1, 0); }, msg, "generation 0");
  TensorStore ok("s", 1, 1);
  EXPECT_EQ(ok.slotCount(), 0u);
  EXPECT_EQ(ok.reservedBytes(), 0u);
}

TEST(TensorStoreTest, SealsFirstTensorIntoNewSlotAndReadsItInPlace) {
  // Slot numbers start at 1, because a handle naming slot 0 is rejected as unknown. A new slot
  // carries the store's initial generation, 7 here.
  TensorStore store("store-a", 1048576, 7);
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  // Shape {2} of Float32 is 2 × 4 = 8 bytes, already a power of two, so the class and
  // reservedBytes are both 8.
  const PayloadHandle h = put(store, desc({2}), 42, bytes);

  EXPECT_EQ(h.store, "store-a");
  EXPECT_EQ(h.slot, 1u);
  EXPECT_EQ(h.generation, 7u);
  EXPECT_EQ(h.ownerEpoch, 42u);
  EXPECT_EQ(h.sealed, 1u);
  EXPECT_EQ(h.descriptor, desc({2}));
  // FNV-1a of bytes 1..8 (basis 0x14650fb0739d0383, prime 0x100000001b3), by hand in Python.
  EXPECT_EQ(h.contentHash, 0xf2a57b68e1fd4d73u);
  EXPECT_EQ(store.slot(1).sizeClass, 8u);
  EXPECT_EQ(store.slot(1).state, SlotState::Sealed);
  EXPECT_EQ(store.reservedBytes(), 8u);
  EXPECT_TRUE(store.validate(h));

  // The arguments are placement, format and force-copy. A host placement, format 0 and no forced
  // copy match the sealed slot, so the lease points straight into the slot's buffer.
  const TensorReadLease read = store.resolve(h, {}, 0, false);
  EXPECT_TRUE(read.zeroCopy());
  EXPECT_EQ(read.bytes().data(), store.slot(1).hostBytes.data());
  EXPECT_EQ(std::vector<std::uint8_t>(read.bytes().begin(), read.bytes().end()), bytes);
  EXPECT_EQ(read.contentHash(), h.contentHash);
  EXPECT_EQ(read.slot(), 1u);
  EXPECT_EQ(read.generation(), 7u);
  EXPECT_FALSE(read.deviceView().has_value());
  // Each open read lease counts in the slot until it ends.
  EXPECT_EQ(store.slot(1).leases, 1u);
}

// Each row is a byte size rounded up to the next power of two. 3 Bool bytes give 4, 3 Float64 give
// 24 and so 32, and 1025 gives 2048. The slot buffer has the class size, and the lease view has
// the exact size.
TEST(TensorStoreTest, SizeClassesArePowersOfTwo) {
  struct Row {
    std::vector<std::uint64_t> shape;
    DType dtype;
    std::uint64_t sizeClass;
  } rows[] = {
      {{1}, DType::UInt8, 1}, {{2}, DType::UInt8, 2},    {{3}, DType::Bool, 4},
      {{5}, DType::UInt8, 8}, {{3}, DType::Float64, 32}, {{1025}, DType::UInt8, 2048},
  };
  for (const Row& r : rows) {
    // A fresh store per row, so each row's tensor lands in slot 1.
    TensorStore store("s", 4096, 1);
    TensorWriteLease lease = store.allocate(desc(r.shape, r.dtype), 1);
    EXPECT_EQ(store.slot(1).sizeClass, r.sizeClass) << r.shape[0];
    EXPECT_EQ(store.slot(1).hostBytes.size(), r.sizeClass);
    EXPECT_EQ(lease.hostBytes().size(), *tensorByteSize(r.shape, r.dtype));
  }
}

// Releasing a sealed slot with no readers makes it Free. It bumps the generation from 7 to 8 and
// clears epoch, byte size and hash.
TEST(TensorStoreTest, ReleasedSlotIsReusedAtNextGenerationAndOldHandleIsStale) {
  TensorStore store("s", 1048576, 7);
  const PayloadHandle old = put(store, desc({2}), 3, {1, 2, 3, 4, 5, 6, 7, 8});
  store.release(old);
  EXPECT_EQ(store.slot(1).state, SlotState::Free);
  EXPECT_EQ(store.slot(1).generation, 8u);
  EXPECT_EQ(store.slot(1).ownerEpoch, 0u);
  EXPECT_EQ(store.slot(1).byteSize, 0u);
  EXPECT_EQ(store.slot(1).contentHash, 0u);

  // Any 5-to-8-byte host tensor takes slot 1 again; its old bytes are kept.
  TensorWriteLease lease = store.allocate(desc({5}, DType::UInt8), 9);
  // Allocation does not bump the generation again; only the release did, so the reused slot is
  // still at 8.
  EXPECT_EQ(lease.slot(), 1u);
  EXPECT_EQ(lease.generation(), 8u);
  EXPECT_EQ(store.slotCount(), 1u);
  // The view shows only 5 of the 8 bytes, and they are the previous tensor's, because the buffer
  // is not cleared on reuse.
  EXPECT_EQ(std::vector<std::uint8_t>(lease.hostBytes().begin(), lease.hostBytes().end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  const PayloadHandle fresh = lease.seal();
  EXPECT_EQ(fresh.generation, 8u);

  // old carries generation 7 while the slot is at 8, so validate, resolve and release all reject
  // it, and release gives its own message.
  EXPECT_FALSE(store.validate(old));
  expectThrow<std::invalid_argument>([&] { (void)store.resolve(old); },
                                     "stale or foreign payload handle");
  expectThrow<std::invalid_argument>([&] { store.release(old); },
                                     "stale tensor generation/epoch/state");
  EXPECT_TRUE(store.validate(fresh));

  // Other size classes and placements never take the slot.
  store.release(fresh);
  // Slot 1 is Free at class 8. A 4-byte tensor (class 4) and a 9-byte tensor (class 16) each need
  // a new slot, and the free slot still counts in reservedBytes: 8 + 4 + 16.
  TensorWriteLease four = store.allocate(desc({4}, DType::UInt8), 1);
  TensorWriteLease nine = store.allocate(desc({9}, DType::UInt8), 1);
  EXPECT_EQ(four.slot(), 2u);
  EXPECT_EQ(nine.slot(), 3u);
  EXPECT_EQ(store.reservedBytes(), 8u + 4u + 16u);
}

TEST(TensorStoreTest, ReleaseWithOpenLeasesWaitsForTheLastLease) {
  TensorStore store("s", 64, 1);
  const PayloadHandle h = put(store, desc({2}), 1, {9, 9, 9, 9, 9, 9, 9, 9});
  {
    TensorReadLease a = store.resolve(h);
    // A forced copy still holds a lease on the slot, so the count is 2.
    TensorReadLease b = store.resolve(h, {}, 0, true);
    EXPECT_EQ(store.slot(1).leases, 2u);
    // With readers open, release moves the slot to Released instead of Free, and the handle stops
    // being valid at once.
    store.release(h);
    EXPECT_EQ(store.slot(1).state, SlotState::Released);
    EXPECT_FALSE(store.validate(h));
    expectThrow<std::invalid_argument>([&] { (void)store.resolve(h); },
                                       "stale or foreign payload handle");
    // Reads already open keep their bytes.
    EXPECT_EQ(a.bytes()[0], 9u);
    // A released slot is not Free, so a new tensor needs a new slot.
    TensorWriteLease other = store.allocate(desc({2}), 1);
    EXPECT_EQ(other.slot(), 2u);

    TensorReadLease moved = std::move(a);  // moving does not end the read twice
    { TensorReadLease gone = std::move(b); }
    EXPECT_EQ(store.slot(1).leases, 1u);
    EXPECT_EQ(store.slot(1).state, SlotState::Released);
  }
  // The last lease ending does the deferred free: state Free, generation 1 → 2.
  EXPECT_EQ(store.slot(1).leases, 0u);
  EXPECT_EQ(store.slot(1).state, SlotState::Free);
  EXPECT_EQ(store.slot(1).generation, 2u);
}

TEST(TensorStoreTest, ReadLeaseEndingOnSealedSlotOnlyDropsItsCount) {
  TensorStore store("s", 64, 1);
  const PayloadHandle h = put(store, desc({2}), 1, {1, 1, 1, 1, 1, 1, 1, 1});
  { TensorReadLease r = store.resolve(h); }
  EXPECT_EQ(store.slot(1).leases, 0u);
  EXPECT_EQ(store.slot(1).state, SlotState::Sealed);
  EXPECT_TRUE(store.validate(h));
  TensorReadLease r = store.resolve(h);
  TensorReadLease s = store.resolve(h);
  // After the assignment r holds s's read and s holds none, so only one lease remains.
  r = std::move(s);  // ends the read r held
  EXPECT_EQ(store.slot(1).leases, 1u);
}

// With capacity 12, an 8-byte slot leaves 4 bytes. A 5-byte tensor needs class 8, which does not
// fit, and the failure reserves nothing.
TEST(TensorStoreTest, NewSlotMayFillTheCapacityExactlyButNotBeyond) {
  TensorStore store("s", 12, 1);
  TensorWriteLease eight = store.allocate(desc({8}, DType::UInt8), 1);
  // The message of std::bad_alloc is implementation-defined, so the expected text comes from the
  // same library.
  expectThrow<std::bad_alloc>([&] { (void)store.allocate(desc({5}, DType::UInt8), 1); },
                              std::bad_alloc().what(), "5 bytes into 4 free");
  EXPECT_EQ(store.reservedBytes(), 8u);
  EXPECT_EQ(store.slotCount(), 1u);

  // A 4-byte tensor is class 4, which fills the store to exactly 12, so after it even a 1-byte
  // tensor is refused.
  TensorWriteLease four = store.allocate(desc({4}, DType::UInt8), 1);
  EXPECT_EQ(store.reservedBytes(), 12u);
  EXPECT_EQ(four.slot(), 2u);
  expectThrow<std::bad_alloc>([&] { (void)store.allocate(desc({1}, DType::UInt8), 1); },
                              std::bad_alloc().what(), "full store");

  // A full store still serves tensors that fit a free slot of their class.
  const PayloadHandle h = eight.seal();
  store.release(h);
  // 7 bytes round to class 8 and match freed slot 1, so no new capacity is needed.
  TensorWriteLease again = store.allocate(desc({7}, DType::UInt8), 2);
  EXPECT_EQ(again.slot(), 1u);
}

// Checks run in this order: epoch and format first, then byte size, then the device arena. That is
// why an epoch of 0 wins over an empty shape, and an empty shape wins over a device placement with
// no arena.
TEST(TensorStoreTest, AllocateChecksDescriptorInOrder) {
  const std::string badEpoch = "invalid tensor descriptor/owner epoch";
  const std::string badSize = "tensor descriptor has invalid or overflowing byte size";
  // Capacity kMax keeps capacity out of every row, so only the descriptor can fail.
  TensorStore store("s", kMax, 1);
  TensorDescriptor format3 = desc({2});
  format3.format = 3;
  TensorDescriptor format2 = desc({2});
  format2.format = 2;

  struct Row {
    const char* name;
    TensorDescriptor d;
    std::uint64_t epoch;
    std::string message;
  } rows[] = {
      {"epoch 0", desc({2}), 0, badEpoch},
      {"epoch 0 before size", desc({}), 0, badEpoch},
      {"format 3", format3, 1, badEpoch},
      {"empty shape", desc({}), 1, badSize},
      {"zero extent", desc({2, 0}), 1, badSize},
      {"unknown dtype", desc({2}, static_cast<DType>(8)), 1, badSize},
      {"overflowing bytes", desc({std::uint64_t{1} << 62}, DType::Float32), 1, badSize},
      {"size before arena", desc({}, DType::Float32, {1, 0, 0}), 1, badSize},
      {"device without arena", desc({2}, DType::Float32, {1, 0, 0}), 1,
       "CUDA tensor requested without explicit device arena"},
  };
  for (const Row& r : rows) {
    expectThrow<std::invalid_argument>([&] { (void)store.allocate(r.d, r.epoch); }, r.message,
                                       r.name);
  }
  // Byte sizes above 2^63 have no size class, whatever the capacity.
  expectThrow<std::overflow_error>(
      [&] { (void)store.allocate(desc({(std::uint64_t{1} << 63) + 1}, DType::UInt8), 1); },
      "tensor size class overflow");
  // 2^63 bytes has a class; it fails only for lack of room.
  TensorStore small("t", 1u << 20, 1);
  // 2^63 is itself a power of two, so it gets a class, and only the 1 MiB capacity refuses it.
  expectThrow<std::bad_alloc>(
      [&] { (void)small.allocate(desc({std::uint64_t{1} << 63}, DType::UInt8), 1); },
      std::bad_alloc().what());
  // None of the failed calls left a slot or reserved bytes behind.
  EXPECT_EQ(store.slotCount(), 0u);
  EXPECT_EQ(store.reservedBytes(), 0u);

  // Format 2 passes the checks and is kept in the sealed descriptor.
  TensorWriteLease ok = store.allocate(format2, 1);
  EXPECT_EQ(ok.seal().descriptor.format, 2u);
}

TEST(TensorStoreTest, AbandonedWriteRetiresSlotToNextGeneration) {
  TensorStore store("s", 64, 5);
  { TensorWriteLease lease = store.allocate(desc({2}), 1); }
  EXPECT_EQ(store.slot(1).state, SlotState::Free);
  EXPECT_EQ(store.slot(1).generation, 6u);

  // first reuses slot 1 at generation 6; second opens slot 2 at the initial generation 5.
  TensorWriteLease first = store.allocate(desc({2}), 1);
  EXPECT_EQ(first.slot(), 1u);
  TensorWriteLease second = store.allocate(desc({2}), 1);
  EXPECT_EQ(second.slot(), 2u);
  first = std::move(second);  // abandons slot 1, takes over slot 2
  EXPECT_EQ(store.slot(1).state, SlotState::Free);
  // Abandoning slot 1 again bumps it from 6 to 7.
  EXPECT_EQ(store.slot(1).generation, 7u);
  EXPECT_EQ(store.slot(2).state, SlotState::Writing);
  { TensorWriteLease gone = std::move(second); }  // moved from: nothing to abandon
  EXPECT_EQ(store.slot(2).state, SlotState::Writing);

  const PayloadHandle h = first.seal();
  EXPECT_EQ(h.slot, 2u);
  // Slot 2 was never released, so it keeps the initial generation 5.
  EXPECT_EQ(h.generation, 5u);
  // Once sealed, a lease is spent: both hostBytes and a second seal throw logic_error.
  expectThrow<std::logic_error>([&] { (void)first.hostBytes(); },
                                "write lease is sealed or moved from");
  expectThrow<std::logic_error>([&] { (void)first.seal(); }, "write lease is sealed or moved from");
  EXPECT_EQ(store.slot(2).state, SlotState::Sealed);  // destroying a sealed lease keeps it
}

// Each row changes one field of a valid handle. validate and resolve reject all of them alike, but
// release tells apart an unknown slot, a generation or epoch mismatch ("stale"), and any other
// field ("differs").
TEST(TensorStoreTest, AlteredHandlesFailValidationResolveAndRelease) {
  TensorStore store("store", 1024, 3);
  const PayloadHandle good = put(store, desc({2}), 11, {1, 2, 3, 4, 5, 6, 7, 8});
  const std::string stale = "stale tensor generation/epoch/state";
  const std::string differs = "payload descriptor differs from sealed slot";

  struct Row {
    const char* name;
    std::function<void(PayloadHandle&)> alter;
    std::string releaseMessage;
  } rows[] = {
      {"content hash", [](PayloadHandle& h) { h.contentHash ^= 1; }, differs},
      {"sealed 0", [](PayloadHandle& h) { h.sealed = 0; }, differs},
      {"store id", [](PayloadHandle& h) { h.store = "storf"; }, differs},
      {"store id prefix", [](PayloadHandle& h) { h.store = "stor"; }, differs},
      {"schema", [](PayloadHandle& h) { h.descriptor.schema = "Vector/2"; }, differs},
      {"extent", [](PayloadHandle& h) { h.descriptor.shape = {3}; }, differs},
      {"shape length",
       [](PayloadHandle& h) {
         h.descriptor.shape = {2, 1};
       },
       differs},
      {"dtype", [](PayloadHandle& h) { h.descriptor.dtype = DType::Int32; }, differs},
      {"format", [](PayloadHandle& h) { h.descriptor.format = 1; }, differs},
      {"device index", [](PayloadHandle& h) { h.descriptor.placement.deviceIndex = 1; }, differs},
      {"device extra", [](PayloadHandle& h) { h.descriptor.placement.deviceExtra = 1; }, differs},
      {"generation", [](PayloadHandle& h) { h.generation += 1; }, stale},
      {"owner epoch", [](PayloadHandle& h) { h.ownerEpoch = 12; }, stale},
      {"slot 0", [](PayloadHandle& h) { h.slot = 0; }, "unknown tensor slot"},
      {"slot beyond", [](PayloadHandle& h) { h.slot = 2; }, "unknown tensor slot"},
  };
  for (const Row& r : rows) {
    PayloadHandle h = good;
    r.alter(h);
    EXPECT_FALSE(store.validate(h)) << r.name;
    expectThrow<std::invalid_argument>([&] { (void)store.resolve(h); },
                                       "stale or foreign payload handle", r.name);
    expectThrow<std::invalid_argument>([&] { store.release(h); }, r.releaseMessage, r.name);
  }
  // None of the failed releases changed the slot or its lease count.
  EXPECT_EQ(store.slot(1).state, SlotState::Sealed);
  EXPECT_EQ(store.slot(1).leases, 0u);
  EXPECT_TRUE(store.validate(good));
  store.release(good);
  // After the first release the slot is Free at generation 4, so the same handle is now stale.
  expectThrow<std::invalid_argument>([&] { store.release(good); }, stale, "double release");
}

TEST(TensorStoreTest, CopiedReadOwnsItsBytes) {
  TensorStore store("s", 1024, 1);
  const std::vector<std::uint8_t> bytes = {10, 20, 30, 40, 50, 60, 70, 80};
  const PayloadHandle h = put(store, desc({2}), 1, bytes);

  // Forced, other format, other placement: all copy.
  TensorReadLease forced = store.resolve(h, {}, 0, true);
  // A format or placement other than the sealed one gives a copied read. Each copy still counts as
  // a lease, so there are three.
  TensorReadLease otherFormat = store.resolve(h, {}, 1, false);
  TensorReadLease otherPlace = store.resolve(h, {1, 0, 0}, 0, false);
  for (const TensorReadLease* r : {&forced, &otherFormat, &otherPlace}) {
    EXPECT_FALSE(r->zeroCopy());
    EXPECT_NE(r->bytes().data(), store.slot(1).hostBytes.data());
    EXPECT_EQ(std::vector<std::uint8_t>(r->bytes().begin(), r->bytes().end()), bytes);
    EXPECT_EQ(r->contentHash(), h.contentHash);
  }
  EXPECT_EQ(store.slot(1).leases, 3u);

  // Writing into the copy leaves the stored tensor and its hash alone.
  auto* writable = const_cast<std::uint8_t*>(forced.bytes().data());
  writable[0] = 99;
  const TensorReadLease inPlace = store.resolve(h);
  EXPECT_TRUE(inPlace.zeroCopy());
  EXPECT_EQ(inPlace.bytes()[0], 10u);
  EXPECT_EQ(forced.bytes()[0], 99u);
  // The stored bytes are unchanged, so the handle's hash still matches and it validates.
  EXPECT_TRUE(store.validate(h));

  // A moved copy keeps its buffer.
  const std::uint8_t* before = otherFormat.bytes().data();
  // Moving passes the copy's buffer along and empties the source. The lease count stays 4: three
  // copies plus inPlace.
  TensorReadLease moved = std::move(otherFormat);
  EXPECT_EQ(moved.bytes().data(), before);
  EXPECT_TRUE(otherFormat.bytes().empty());
  EXPECT_EQ(store.slot(1).leases, 4u);
}

TEST(TensorStoreTest, ExhaustedGenerationRetiresSlotForGood) {
  // With initial generation kMax, release has no next generation to bump to, and capacity 8 fits
  // only one slot of class 8.
  TensorStore store("s", 8, kMax);
  const PayloadHandle h = put(store, desc({2}), 1, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(h.generation, kMax);
  store.release(h);
  // Retiring drops the buffer and gives its 8 bytes back to the store's capacity.
  EXPECT_EQ(store.slot(1).state, SlotState::Retired);
  EXPECT_TRUE(store.slot(1).hostBytes.empty());
  EXPECT_EQ(store.reservedBytes(), 0u);

  // The capacity it held serves a new slot; the retired one is never reused.
  TensorWriteLease next = store.allocate(desc({2}), 1);
  // Slot 2 fits only because retiring slot 1 returned its bytes, and it also starts at kMax.
  EXPECT_EQ(next.slot(), 2u);
  EXPECT_EQ(store.reservedBytes(), 8u);
  { TensorWriteLease abandoned = std::move(next); }
  // Abandoning a write at kMax retires the slot, just as a release does.
  EXPECT_EQ(store.slot(2).state, SlotState::Retired);
  EXPECT_EQ(store.reservedBytes(), 0u);

  // Last read lease of a released slot retires it for good too.
  const PayloadHandle h3 = put(store, desc({2}), 1, {1, 2, 3, 4, 5, 6, 7, 8});
  {
    TensorReadLease r = store.resolve(h3);
    store.release(h3);
    // Released with a reader open, so the 8 bytes stay reserved until that read ends.
    EXPECT_EQ(store.reservedBytes(), 8u);
  }
  EXPECT_EQ(store.slot(3).state, SlotState::Retired);
  EXPECT_EQ(store.reservedBytes(), 0u);
}

// seal refuses to finish while the fence says it is incomplete.
class TestFence : public ProducerFence {
 public:
  // Flipped by the test to let a later seal go through.
  bool complete = false;
  bool isComplete() const override { return complete; }
};

TEST(TensorStoreTest, IncompleteFenceKeepsSlotWritingAndLeaseArmed) {
  TensorStore store("s", 64, 1);
  TensorWriteLease lease = store.allocate(desc({2}), 1);
  auto fence = std::make_shared<TestFence>();
  expectThrow<std::logic_error>([&] { (void)lease.seal(fence); },
                                "producer fence is not complete; payload cannot be sealed");
  // The failed seal left the slot Writing with no hash, so the same lease can seal again.
  EXPECT_EQ(store.slot(1).state, SlotState::Writing);
  EXPECT_EQ(store.slot(1).contentHash, 0u);
  fence->complete = true;
  const PayloadHandle h = lease.seal(fence);
  EXPECT_TRUE(store.validate(h));

  TensorWriteLease unsealed = store.allocate(desc({2}), 1);
  fence->complete = false;
  EXPECT_THROW((void)unsealed.seal(fence), std::logic_error);
  { TensorWriteLease gone = std::move(unsealed); }  // a failed seal still abandons
  EXPECT_EQ(store.slot(2).state, SlotState::Free);
  // The abandoned slot is freed and bumps from 1 to 2, like any unsealed lease.
  EXPECT_EQ(store.slot(2).generation, 2u);
}

// Records every call; its memory is a plain byte array per allocation.
class TestArena : public DeviceArena {
 public:
  std::vector<std::vector<std::uint8_t>> memory;  // index = handle - 1
  // Handles passed to release, in call order.
  std::vector<std::uint64_t> released;
  // Byte count and placement of each allocate request.
  std::vector<std::pair<std::uint64_t, TensorPlacement>> allocations;
  // When set, it alters the allocation before it is returned, so the store's compatibility checks
  // can be tested.
  std::function<void(DeviceAllocation&)> tamper;
  std::uint64_t copyOffset = kMax;
  // byteCount from the last contentHash call.
  std::uint64_t hashedBytes = 0;

  // The handle is the 1-based index into memory, so it is never 0 unless tamper sets it. The
  // address grows with the handle, the capacity equals the request, and the device fields echo the
  // placement.
  DeviceAllocation allocate(std::uint64_t bytes, const TensorPlacement& p) override {
    allocations.push_back({bytes, p});
    memory.emplace_back(bytes, std::uint8_t{0});
    DeviceAllocation a{memory.size(), 0x1000 * memory.size(), bytes,
                       p.deviceKind,  p.deviceIndex,          p.deviceExtra};
    if (tamper) tamper(a);
    return a;
  }
  // Only records the call; memory is kept, so the handle indexes stay valid.
  void release(const DeviceAllocation& a) override { released.push_back(a.handle); }
  void copyToHost(const DeviceAllocation& a, std::uint64_t offset,
                  std::span<std::uint8_t> destination) override {
    copyOffset = offset;
    // Copies destination.size() bytes, starting at offset, out of the allocation's backing array.
    std::memcpy(destination.data(), memory[a.handle - 1].data() + offset, destination.size());
  }
  std::uint64_t contentHash(const DeviceAllocation& a, std::uint64_t byteCount) override {
    hashedBytes = byteCount;
    // Uses the same hash64 the test applies to its expected bytes, so the two hashes match only if
    // exactly byteCount bytes were hashed.
    return hash64(memory[a.handle - 1].data(), byteCount);
  }
};

TEST(TensorStoreTest, DeviceTensorsUseTheArena) {
  TestArena arena;
  // In allocation order these are deviceKind, deviceIndex and deviceExtra.
  const TensorPlacement gpu{1, 2, 9};
  {
    TensorStore store("dev", 1024, 1, &arena);
    TensorWriteLease lease = store.allocate(desc({3}, DType::Float32, gpu), 5);
    ASSERT_EQ(arena.allocations.size(), 1u);
    // 3 Float32 is 12 bytes, so the arena is asked for class 16.
    EXPECT_EQ(arena.allocations[0].first, 16u);
    EXPECT_EQ(arena.allocations[0].second, gpu);
    EXPECT_TRUE(store.slot(1).hasDevice);
    // A device slot has no host buffer, so the write lease has no host view to fill.
    EXPECT_TRUE(store.slot(1).hostBytes.empty());
    expectThrow<std::logic_error>([&] { (void)lease.hostBytes(); },
                                  "device allocation has no mutable host view");

    for (std::uint8_t i = 0; i < 12; ++i) arena.memory[0][i] = static_cast<std::uint8_t>(i + 1);
    arena.memory[0][12] = 0xEE;  // beyond the tensor; must not be hashed or copied
    const PayloadHandle h = lease.seal();
    const std::vector<std::uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // seal hashes through the arena over the 12-byte tensor, not the 16-byte class.
    EXPECT_EQ(arena.hashedBytes, 12u);
    EXPECT_EQ(h.contentHash, hash64(expected.data(), expected.size()));

    {
      // The same placement reads in place: a device view with the allocation's address and the
      // 12-byte size, and no host bytes.
      TensorReadLease inPlace = store.resolve(h, gpu, 0, false);
      EXPECT_TRUE(inPlace.zeroCopy());
      EXPECT_TRUE(inPlace.bytes().empty());
      ASSERT_TRUE(inPlace.deviceView().has_value());
      EXPECT_EQ(inPlace.deviceView()->address, 0x1000u);
      EXPECT_EQ(inPlace.deviceView()->byteSize, 12u);
      EXPECT_EQ(inPlace.deviceView()->placement, gpu);

      // A host read of a device tensor is copied out through copyToHost, starting at offset 0.
      TensorReadLease onHost = store.resolve(h, {}, 0, false);
      EXPECT_FALSE(onHost.zeroCopy());
      EXPECT_FALSE(onHost.deviceView().has_value());
      EXPECT_EQ(arena.copyOffset, 0u);
      EXPECT_EQ(std::vector<std::uint8_t>(onHost.bytes().begin(), onHost.bytes().end()), expected);
    }
    store.release(h);
    EXPECT_EQ(store.slot(1).state, SlotState::Free);
    EXPECT_TRUE(arena.released.empty());  // a free slot keeps its allocation

    // Placement is part of the reuse key: a host tensor of the same class gets its own slot.
    TensorWriteLease host = store.allocate(desc({4}), 1);
    EXPECT_EQ(host.slot(), 2u);
    // Same class and same placement, so freed slot 1 and its allocation are reused without asking
    // the arena again.
    TensorWriteLease again = store.allocate(desc({4}, DType::Float32, gpu), 1);
    EXPECT_EQ(again.slot(), 1u);
    // A different deviceIndex does not match slot 1, so slot 3 opens with the second arena
    // allocation. Host slot 2 never asked the arena.
    TensorWriteLease otherDevice = store.allocate(desc({4}, DType::Float32, {1, 3, 9}), 1);
    EXPECT_EQ(otherDevice.slot(), 3u);
    EXPECT_EQ(arena.allocations.size(), 2u);
  }
  // Destroying the store hands back the allocations it still holds.
  EXPECT_EQ(arena.released, (std::vector<std::uint64_t>{1, 2}));
}

// Each row spoils one property the store checks: a nonzero handle, a capacity of at least the
// class (16), or device fields that match the placement. The store must hand the allocation back
// and record nothing.
TEST(TensorStoreTest, IncompatibleArenaAllocationIsHandedBack) {
  struct Row {
    const char* name;
    std::function<void(DeviceAllocation&)> tamper;
  } rows[] = {
      {"null handle", [](DeviceAllocation& a) { a.handle = 0; }},
      {"too small", [](DeviceAllocation& a) { a.capacity = 15; }},
      {"kind", [](DeviceAllocation& a) { a.deviceKind = 0; }},
      {"index", [](DeviceAllocation& a) { a.deviceIndex = 3; }},
      {"extra", [](DeviceAllocation& a) { a.deviceExtra = 0; }},
  };
  for (const Row& r : rows) {
    TestArena arena;
    arena.tamper = r.tamper;
    TensorStore store("dev", 1024, 1, &arena);
    expectThrow<std::runtime_error>(
        [&] {
          (void)store.allocate(desc({3}, DType::Float32, {1, 2, 9}), 1);
        },
        "device arena returned incompatible allocation", r.name);
    EXPECT_EQ(arena.released.size(), 1u) << r.name;
    EXPECT_EQ(store.slotCount(), 0u) << r.name;
    EXPECT_EQ(store.reservedBytes(), 0u) << r.name;
  }
  TestArena roomy;
  // A capacity above the class is accepted, and reservedBytes still counts the class, 16, not the
  // arena's capacity.
  roomy.tamper = [](DeviceAllocation& a) { a.capacity = 1 << 20; };  // larger is fine
  TensorStore store("dev", 1024, 1, &roomy);
  TensorWriteLease lease = store.allocate(desc({3}, DType::Float32, {1, 2, 9}), 1);
  EXPECT_EQ(store.reservedBytes(), 16u);
}

TEST(TensorStoreTest, ExhaustedDeviceSlotHandsItsAllocationBack) {
  TestArena arena;
  {
    // Capacity 16 fits exactly one class-16 slot, and generation kMax makes the first release
    // retire it.
    TensorStore store("dev", 16, kMax, &arena);
    TensorWriteLease lease = store.allocate(desc({3}, DType::Float32, {1, 0, 0}), 1);
    store.release(lease.seal());
    EXPECT_EQ(arena.released, (std::vector<std::uint64_t>{1}));
    // Retiring hands the allocation back at once and clears hasDevice, so destroying the store
    // does not release it again.
    EXPECT_FALSE(store.slot(1).hasDevice);
    EXPECT_EQ(store.slot(1).state, SlotState::Retired);
  }
  EXPECT_EQ(arena.released, (std::vector<std::uint64_t>{1}));  // not twice
}

// Whatever order slots were freed in, a new tensor takes the lowest-numbered
// free slot of its size class, and a new slot only when its class has none.
TEST(TensorStoreTest, ReuseTakesTheFirstFreeSlotOfTheClassInSlotOrder) {
  TensorStore store("s", 1048576, 1);
  const auto bytesOf = [](std::uint64_t n) { return desc({n}, DType::UInt8); };
  // Slots 1..6 of classes 8, 16, 8, 8, 16, 8.
  std::vector<PayloadHandle> made;
  // Each entry is a byte count, and the tensor is that many bytes of value 1.
  for (std::uint64_t n : {8, 16, 8, 8, 16, 8}) {
    made.push_back(put(store, bytesOf(n), 1, std::vector<std::uint8_t>(n, 1)));
  }
  // The frees are scrambled on purpose, so reuse cannot depend on the order of release.
  for (std::uint64_t slot : {6, 3, 5, 1, 2}) store.release(made[slot - 1]);
  // Free now: class 8 {1, 3, 6}, class 16 {2, 5}; slot 4 stays sealed.
  const struct {
    std::uint64_t bytes;
    std::uint64_t slot;
  } rows[] = {{8, 1}, {16, 2}, {5, 3}, {8, 6}, {8, 7}, {12, 5}, {16, 8}, {1, 9}};
  std::vector<PayloadHandle> taken;
  for (const auto& row : rows) {
    taken.push_back(put(store, bytesOf(row.bytes), 2, std::vector<std::uint8_t>(row.bytes, 2)));
    EXPECT_EQ(taken.back().slot, row.slot) << row.bytes << " bytes";
  }
  // Freed again in descending order: the lowest comes back first.
  store.release(taken[3]);  // slot 6
  store.release(made[3]);   // slot 4
  store.release(taken[2]);  // slot 3
  // 7 bytes are class 8, whose free slots are {3, 4, 6}. They come back in ascending order, and
  // then slot 10 is new.
  for (std::uint64_t expected : {3, 4, 6, 10}) {
    EXPECT_EQ(put(store, bytesOf(7), 3, std::vector<std::uint8_t>(7, 3)).slot, expected);
  }
}

}  // namespace
}  // namespace Pelorin::Core::Orchestration
