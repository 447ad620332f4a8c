// Allocation failures inside a step. This executable replaces the global operator new
// so that a test can make the k-th allocation after arming fail; every k up to the
// step's allocation count is tried.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "Core/Nivora/Transformer/TransformerRuntimeAdapter.h"
#include "Core/Nivora/Transformer/TransformerSession.h"
#include "KvModelFixture.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Nivora;
using namespace Pelorin::Core::Nivora::testing;

namespace {

long gFailAt = -1;  // index of the allocation to refuse, -1 for none
long gAllocations = 0;

void arm(long index) {
  gAllocations = 0;
  gFailAt = index;
}

// True when the armed failure was never reached (the operation needed fewer).
bool disarm() {
  const bool unused = gFailAt >= 0;
  gFailAt = -1;
  return unused;
}

}  // namespace

void* operator new(std::size_t size) {
  if (gFailAt >= 0 && gAllocations++ == gFailAt) {
    gFailAt = -1;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// The replacement new takes its memory from malloc, so free is the matching
// release; GCC 12 pairs the inlined free with operator new and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

TEST(TransformerSessionAllocation, EveryFailedAllocationIsCodeThreeAndChangesNothing) {
  const auto model = makeModel(groupedSpec(), 2);
  TransformerSession session(model, 1);
  decode(batchOf({1, 2}), session, KvDecodeOptions{});
  const Bytes before = session.save();
  std::set<std::string> seen;
  bool finished = false;
  for (long k = 0; k < 100000 && !finished; ++k) {
    const TokenBatch batch = batchOf({3, 4});
    try {
      arm(k);
      decode(batch, session, KvDecodeOptions{});
      finished = disarm();
      ASSERT_TRUE(finished) << "allocation " << k << " failed unnoticed";
    } catch (const TransformerKvError& e) {
      disarm();
      EXPECT_EQ(KvErrorCode::SizeOverflow, e.code()) << e.what();
      seen.insert(e.what());
      EXPECT_EQ(before, session.save()) << "allocation " << k;
    } catch (const std::exception& e) {
      disarm();
      ADD_FAILURE() << "allocation " << k << ": " << e.what();
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ((std::set<std::string>{"KV cache allocation failed", "token prefix allocation failed"}),
            seen);
  EXPECT_EQ(4u, session.position());
}

TEST(TransformerSessionAllocation, AdapterTokenInputChangesNothingWhenAnAllocationFails) {
  const auto model = makeModel(groupedSpec(), 2);
  TransformerRuntimeAdapter adapter(model, 1);
  adapter.inject("tokens", std::vector<float>{5.0f}, 0);
  const Bytes before = adapter.snapshot();
  const std::vector<float> ids = {6.0f, 7.0f};
  bool finished = false;
  for (long k = 0; k < 100000 && !finished; ++k) {
    try {
      arm(k);
      adapter.inject("tokens", ids, 1);
      finished = disarm();
      ASSERT_TRUE(finished) << "allocation " << k << " failed unnoticed";
    } catch (const std::exception&) {
      disarm();
      EXPECT_EQ(before, adapter.snapshot()) << "allocation " << k;
      EXPECT_EQ(1, adapter.progress().time);
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(3u, adapter.session().position());
}
