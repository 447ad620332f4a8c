/*
 * Tests GlobalWorkspace, which picks a winning module from neuron activations held on the device.
 * Net uploads activations and module numbers; compete averages activations per module over a
 * neuron range, picks the highest or lowest mean, ignites when that salience is above the
 * threshold, and then scales losing modules in the range down by the suppress strength. The tests
 * also cover defaults and configure, workspaces without modules, suppressModule, and failed
 * allocations, launches and copies, which are printed and end with no winner instead of throwing.
 * SetUp clears faults, reads the pending error and zeroes call counts before each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Mind/DeviceBuffer.h"
#include "Core/Mind/GlobalWorkspace.h"

using namespace Pelorin::Core;
using Mind::DeviceBuffer;
using Mind::GlobalWorkspace;
using Mind::WorkspaceResult;

namespace {

// Activations and module numbers of a small network on the device.
struct Net {
  DeviceBuffer<float> act;
  DeviceBuffer<std::int32_t> moduleOf;

  // Sizes both buffers from the host vectors before copying into them; a failed copy is reported
  // but does not stop the test.
  Net(const std::vector<float>& a, const std::vector<std::int32_t>& m)
      : act(a.size()), moduleOf(m.size()) {
    EXPECT_EQ(Device::copyToDevice(act.data(), a.data(), a.size()), Device::Error::Success);
    EXPECT_EQ(Device::copyToDevice(moduleOf.data(), m.data(), m.size()), Device::Error::Success);
  }

  std::vector<float> acts() const {
    std::vector<float> out(act.size(), 0.0f);
    EXPECT_EQ(Device::copyToHost(out.data(), act.data(), out.size()), Device::Error::Success);
    return out;
  }
};

class GlobalWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Device::faults::clearFaults();
    Device::getLastError();
    Device::faults::resetCallCounts();
  }
  void TearDown() override { Device::faults::clearFaults(); }
};

void expectResult(const WorkspaceResult& r, std::int32_t winner, float salience, bool ignited,
                  float broadcastGain) {
  EXPECT_EQ(r.winner, winner);
  EXPECT_FLOAT_EQ(r.salience, salience);
  EXPECT_EQ(r.ignited, ignited);
  EXPECT_FLOAT_EQ(r.broadcastGain, broadcastGain);
}

}  // namespace

// From the rows: a module with no neuron in the range has mean -1, and numbers outside
// 0..modules-1 are skipped. The broadcast gain is 0.4 times the salience when ignited, e.g. 0.4 x
// 0.875 = 0.35, and otherwise 0. Suppression multiplies losing neurons inside the range by 1 -
// suppress, e.g. 0.5 to 0.25, floored at 0. It happens only on ignition and never with the
// emergent selector.
TEST_F(GlobalWorkspaceTest, Competitions) {
  struct Row {
    std::string name;
    std::int32_t modules;
    std::vector<float> acts;
    std::vector<std::int32_t> moduleOf;
    std::int32_t first;
    std::int32_t count;
    float threshold;
    float suppress;
    bool winnerIsMax;
    bool emergent;
    std::int32_t winner;
    float salience;
    bool ignited;
    float broadcastGain;
    std::vector<float> means;
    std::vector<float> actsAfter;
  };
  // Columns: modules, activations, module numbers, first, count, threshold,
  // suppress, max mode, emergent | winner, salience, ignited, broadcast gain,
  // means, activations afterwards. Gain is 0.4 throughout.
  // clang-format off
  const std::vector<Row> rows = {
      {"highest mean wins; unused module and foreign numbers count nowhere",
       4, {0.5f, 0.75f, 0.25f, 0.25f, 0.875f, 5.0f, 9.0f}, {0, 0, 1, 1, 3, -1, 7},
       0, 7, 0.25f, 0.0f, true, false,
       3, 0.875f, true, 0.35f, {0.625f, 0.25f, -1.0f, 0.875f},
       {0.5f, 0.75f, 0.25f, 0.25f, 0.875f, 5.0f, 9.0f}},
      {"equal means: the lower module wins",
       2, {0.25f, 0.5f, 0.75f}, {1, 0, 1}, 0, 3, 0.25f, 0.0f, true, false,
       0, 0.5f, true, 0.2f, {0.5f, 0.5f}, {0.25f, 0.5f, 0.75f}},
      {"salience equal to the threshold does not ignite",
       2, {0.5f, 0.25f}, {0, 1}, 0, 2, 0.5f, 0.5f, true, false,
       0, 0.5f, false, 0.0f, {0.5f, 0.25f}, {0.5f, 0.25f}},
      {"emergent selector only reports",
       2, {0.75f, 0.25f}, {0, 1}, 0, 2, 0.25f, 0.5f, true, true,
       0, 0.75f, true, 0.0f, {0.75f, 0.25f}, {0.75f, 0.25f}},
      {"losers in the range are suppressed",
       3, {0.5f, 0.75f, 0.75f, 0.5f, 0.25f, 0.5f, 0.5f, 0.5f}, {1, 0, 0, 1, 2, -1, 5, 2},
       1, 6, 0.25f, 0.5f, true, false,
       0, 0.75f, true, 0.3f, {0.75f, 0.5f, 0.25f},
       {0.5f, 0.75f, 0.75f, 0.25f, 0.125f, 0.5f, 0.5f, 0.5f}},
      {"strength of one or more silences losers",
       2, {0.75f, 0.5f}, {0, 1}, 0, 2, 0.25f, 2.0f, true, false,
       0, 0.75f, true, 0.3f, {0.75f, 0.5f}, {0.75f, 0.0f}},
      {"lowest mean wins in min mode",
       3, {0.5f, 0.25f}, {0, 1}, 0, 2, 0.125f, 0.0f, false, false,
       1, 0.25f, true, 0.1f, {0.5f, 0.25f, -1.0f}, {0.5f, 0.25f}},
      {"min mode: means of 1e30 or more never win",
       2, {2.0e30f, 1.0e30f}, {0, 1}, 0, 2, 0.25f, 0.0f, false, false,
       -1, 0.0f, false, 0.0f, {2.0e30f, 1.0e30f}, {2.0e30f, 1.0e30f}},
      {"max mode: means of -1 or less never win",
       2, {-1.0f, -3.0f}, {0, 1}, 0, 2, -5.0f, 0.0f, true, false,
       -1, 0.0f, false, 0.0f, {-1.0f, -3.0f}, {-1.0f, -3.0f}},
      {"empty range",
       2, {0.5f, 0.5f}, {0, 1}, 1, 0, 0.25f, 0.5f, true, false,
       -1, 0.0f, false, 0.0f, {-1.0f, -1.0f}, {0.5f, 0.5f}},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Net net(r.acts, r.moduleOf);
    // The constructor takes modules, threshold and gain; configure then overrides the threshold
    // and suppress strength for the row.
    GlobalWorkspace ws(r.modules, 0.25f, 0.4f);
    ws.configure(r.threshold, 0.4f, r.suppress, r.winnerIsMax);
    ws.setEmergentSelector(r.emergent);

    // In the suppression row, first 1 and count 6 cover neurons 1..6, so neuron 0 (module 1) and
    // neuron 7 (module 2) keep their values although their modules lost.
    const WorkspaceResult res = ws.compete(net.act.data(), net.moduleOf.data(), r.first, r.count);
    expectResult(res, r.winner, r.salience, r.ignited, r.broadcastGain);
    EXPECT_EQ(ws.means(), r.means);
    EXPECT_EQ(net.acts(), r.actsAfter);

    // Only rows whose activations were not suppressed can expect the same result from the same
    // inputs a second time.
    if (r.actsAfter == r.acts) {
      // The accumulators start from zero on every competition.
      const WorkspaceResult again =
          ws.compete(net.act.data(), net.moduleOf.data(), r.first, r.count);
      expectResult(again, r.winner, r.salience, r.ignited, r.broadcastGain);
      EXPECT_EQ(ws.means(), r.means);
    }
  }
}

TEST_F(GlobalWorkspaceTest, DefaultsAndConfiguration) {
  GlobalWorkspace ws(3, 0.25f, 0.4f);
  EXPECT_EQ(ws.modules(), 3);
  EXPECT_EQ(ws.threshold(), 0.25f);
  EXPECT_EQ(ws.gain(), 0.4f);
  EXPECT_EQ(ws.suppress(), 0.0f);
  EXPECT_TRUE(ws.winnerIsMax());
  EXPECT_FALSE(ws.emergentSelector());
  EXPECT_TRUE(ws.means().empty());
  // configure's arguments are threshold, gain, suppress and max mode, in that order.
  ws.configure(0.5f, 2.0f, 0.3f, false);
  ws.setEmergentSelector(true);
  EXPECT_EQ(ws.threshold(), 0.5f);
  EXPECT_EQ(ws.gain(), 2.0f);
  EXPECT_EQ(ws.suppress(), 0.3f);
  EXPECT_FALSE(ws.winnerIsMax());
  EXPECT_TRUE(ws.emergentSelector());
}

TEST_F(GlobalWorkspaceTest, WithoutModulesNothingRuns) {
  for (const std::int32_t modules : {0, -3}) {
    SCOPED_TRACE(modules);
    Device::faults::resetCallCounts();
    Net net({0.5f}, {0});
    // Counts are zeroed again after Net is built, so its allocations and copies are not counted.
    Device::faults::resetCallCounts();
    GlobalWorkspace ws(modules, 0.25f, 0.4f);
    // A negative module count is stored as 0, and compete then returns no winner without any
    // allocation, copy or launch.
    EXPECT_EQ(ws.modules(), 0);
    expectResult(ws.compete(net.act.data(), net.moduleOf.data(), 0, 1), -1, 0.0f, false, 0.0f);
    EXPECT_TRUE(ws.means().empty());
    const auto c = Device::faults::callCounts();
    EXPECT_EQ(c.allocations + c.copies + c.launches, 0);
  }
}

TEST_F(GlobalWorkspaceTest, SuppressModuleScalesOnlyThatModuleInTheRange) {
  const std::vector<float> acts = {0.8f, 0.8f, 0.4f, 0.8f, 0.8f};
  const std::vector<std::int32_t> mods = {2, 2, 1, 2, 2};
  GlobalWorkspace ws(3, 0.25f, 0.4f);

  struct Guard {
    const char* name;
    std::int32_t count;
    std::int32_t module;
    float strength;
  };
  // Each guard (module -1, a count of 0 or below, strength 0) must return without launching a
  // kernel and leave activations untouched.
  for (const Guard& g : {Guard{"module -1", 3, -1, 0.85f}, Guard{"count 0", 0, 2, 0.85f},
                         Guard{"negative count", -2, 2, 0.85f}, Guard{"strength 0", 3, 2, 0.0f}}) {
    SCOPED_TRACE(g.name);
    Net net(acts, mods);
    Device::faults::resetCallCounts();
    ws.suppressModule(net.act.data(), net.moduleOf.data(), 1, g.count, g.module, g.strength);
    EXPECT_EQ(Device::faults::callCounts().launches, 0);
    EXPECT_EQ(net.acts(), acts);
  }

  Net net(acts, mods);
  // Range 1..3 holds neurons 1 and 3 of module 2; neurons 0 and 4 are module 2 as well but lie
  // outside the range.
  ws.suppressModule(net.act.data(), net.moduleOf.data(), 1, 3, 2, 0.85f);
  const std::vector<float> after = net.acts();
  // 0.8 x (1 - 0.85) = 0.12 for module 2 inside neurons 1..3.
  const std::vector<float> expected = {0.8f, 0.12f, 0.4f, 0.12f, 0.8f};
  // A tolerance is used because 0.8f times 0.15f is not exactly 0.12f.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(after[i], expected[i], 1e-6f) << i;
}

TEST_F(GlobalWorkspaceTest, FailedAllocationIsPrintedAndCompetitionFindsNoWinner) {
  Net net({0.9f, 0.9f}, {0, 1});
  // The fault hits the first allocation, the workspace's own in its constructor, which prints the
  // DeviceBuffer message.
  Device::faults::injectFault(Device::faults::Op::Allocate, 1, Device::Error::MemoryAllocation);
  testing::internal::CaptureStdout();
  GlobalWorkspace ws(2, 0.25f, 0.4f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[DeviceBuffer] CUDA chyba (cudaMalloc): out of memory\n");

  ws.configure(0.25f, 0.4f, 0.5f, true);
  Device::faults::resetCallCounts();
  testing::internal::CaptureStdout();
  // With the workspace buffers not allocated, no kernel is launched and the first copy back
  // reports invalid argument; all means stay -1 and nothing is suppressed.
  const WorkspaceResult res = ws.compete(net.act.data(), net.moduleOf.data(), 0, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[GlobalWorkspace] CUDA chyba (cp sum): invalid argument\n");
  expectResult(res, -1, 0.0f, false, 0.0f);
  EXPECT_EQ(ws.means(), (std::vector<float>{-1.0f, -1.0f}));
  EXPECT_EQ(Device::faults::callCounts().launches, 0);
  EXPECT_EQ(net.acts(), (std::vector<float>{0.9f, 0.9f}));
}

// A failed launch is printed, naming its kernel; nothing is thrown.
TEST_F(GlobalWorkspaceTest, AFailedLaunchIsPrinted) {
  struct Row {
    int nthLaunch;
    bool suppressModule;  // else a competition that ignites and suppresses
    const char* step;
  };
  // An igniting competition launches the zero, accumulate and suppress kernels in that order; 0.9
  // against 0.1 ignites above 0.25, so all three run. suppressModule launches only one.
  const std::vector<Row> rows = {
      {1, false, "zero kernel"},
      {2, false, "accumulate kernel"},
      {3, false, "suppress kernel"},
      {1, true, "suppress module kernel"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.step);
    Net net({0.9f, 0.1f}, {0, 1});
    GlobalWorkspace ws(2, 0.25f, 0.4f);
    ws.configure(0.25f, 0.4f, 0.5f, true);
    Device::faults::injectFault(Device::faults::Op::Launch, r.nthLaunch,
                                Device::Error::LaunchFailure);
    testing::internal::CaptureStdout();
    if (r.suppressModule) {
      ws.suppressModule(net.act.data(), net.moduleOf.data(), 0, 2, 1, 0.85f);
    } else {
      (void)ws.compete(net.act.data(), net.moduleOf.data(), 0, 2);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("[GlobalWorkspace] CUDA chyba (") + r.step + "): " +
                  Device::errorString(Device::Error::LaunchFailure) + "\n");
    // Clears the fault and reads the error, so each row starts from the same state as a fresh
    // test.
    Device::faults::clearFaults();
    Device::getLastError();
  }
}

TEST_F(GlobalWorkspaceTest, AFailedCopyMeansNoWinner) {
  struct Row {
    int nthCopy;
    std::string message;
  };
  // The first copy back brings the sums, the second the counts; either failure leaves the means at
  // -1 and the activations unchanged.
  const std::vector<Row> rows = {
      {1, "[GlobalWorkspace] CUDA chyba (cp sum): an illegal memory access was encountered\n"},
      {2, "[GlobalWorkspace] CUDA chyba (cp cnt): an illegal memory access was encountered\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    Net net({0.9f, 0.5f}, {0, 1});
    GlobalWorkspace ws(2, 0.25f, 0.4f);
    ws.configure(0.25f, 0.4f, 0.5f, true);
    Device::faults::injectFault(Device::faults::Op::Copy, r.nthCopy, Device::Error::IllegalAddress);
    testing::internal::CaptureStdout();
    const WorkspaceResult res = ws.compete(net.act.data(), net.moduleOf.data(), 0, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.message);
    expectResult(res, -1, 0.0f, false, 0.0f);
    EXPECT_EQ(ws.means(), (std::vector<float>{-1.0f, -1.0f}));
    EXPECT_EQ(net.acts(), (std::vector<float>{0.9f, 0.5f}));
  }
}
