// A launch that fails inside a tick is printed where it fails, naming its
// kernel, and the tick goes on; the failure stays the thread's last error.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "BitIdentityFixtures.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Device/HostLaunchModes.h"
#include "Core/Device/HostPool.h"

namespace Pelorin::Core::Mind {
namespace {

std::string deviceLine(const char* tag, const char* step, Device::Error error) {
  return std::string("[") + tag + "] CUDA chyba (" + step + "): " + Device::errorString(error) +
         "\n";
}

// Ticks `net` once (its tick 1) and returns what the tick printed.
std::string tickOnce(RandomNetwork& net) {
  std::string printed;
  quietly(
      [&] {
        net.tick(1);
        return 0;
      },
      &printed);
  return printed;
}

class TickFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Device::faults::clearFaults();
    (void)Device::getLastError();
  }
  void TearDown() override {
    Device::faults::clearFaults();
    (void)Device::getLastError();
  }
};

}  // namespace

// Every launch shared on a pool of 3 threads, from empty rooms: the tick's
// first launch that keeps atomic adds, the first step's scatter, makes the
// rooms grow. When they cannot, the scatter fails and says so.
TEST_F(TickFailureTest, APooledLaunchWhoseRoomCannotGrowIsReported) {
  // The launch modes take precedence over the pool; here it must run.
  const Device::ScopedHostLaunchModes modes(Device::HostLaunchModes{});
  const Device::ScopedHostPoolSettings pool(Device::HostPoolSettings{3, 0, true});
  const std::string failed =
      deviceLine("NeuralGraph", "scatter kernel", Device::Error::MemoryAllocation);
  for (const RandomNetworkRow& row : kRandomNetworks) {
    for (const bool fault : {false, true}) {
      const std::string what = std::string(row.name) + (fault ? ", room cannot grow" : "");
      auto net = runRandomNetwork(row, 1);
      Device::releaseHostPoolMemory();
      if (fault) {
        Device::faults::injectFault(Device::faults::Op::PoolGrowth, 1,
                                    Device::Error::MemoryAllocation);
      }
      EXPECT_EQ(tickOnce(*net), fault ? failed : "") << what;
      EXPECT_EQ(Device::getLastError(),
                fault ? Device::Error::MemoryAllocation : Device::Error::Success)
          << what;
      Device::faults::clearFaults();
    }
  }
}

// Each launch of the tick in turn fails: each prints its own line, in the
// tick's order (four steps, each followed by a competition; firing; two
// learning updates; synaptic scaling), and no launch goes unseen.
TEST_F(TickFailureTest, EveryLaunchOfATickReportsItsFailure) {
  struct Launch {
    const char* tag;
    const char* step;
  };
  const std::vector<Launch> competition = {{"GlobalWorkspace", "zero kernel"},
                                           {"GlobalWorkspace", "accumulate kernel"}};
  const std::vector<Launch> plainStep = {{"NeuralGraph", "scatter kernel"},
                                         {"NeuralGraph", "activate kernel"}};
  // Two select groups, and polarization without control bindings.
  const std::vector<Launch> fullStep = {
      {"NeuralGraph", "scatter kernel"},         {"NeuralGraph", "activate kernel"},
      {"NeuralGraph", "select group kernel"},    {"NeuralGraph", "select group kernel"},
      {"NeuralGraph", "polarize reduce kernel"}, {"NeuralGraph", "polarize integrate kernel"}};
  auto tickOrder = [&](bool everything) {
    std::vector<Launch> order;
    for (int s = 0; s < 4; ++s) {
      for (const Launch& launch : everything ? fullStep : plainStep) order.push_back(launch);
      for (const Launch& launch : competition) order.push_back(launch);
    }
    order.push_back({"NeuralGraph", "fire kernel"});
    // With learning rules each synapse learns by its own rule.
    const char* update = everything ? "learn kernel" : "hebb kernel";
    for (int phase = 0; phase < 2; ++phase) {
      order.push_back({"NeuralGraph", "learning activation kernel"});
      order.push_back({"NeuralGraph", update});
    }
    for (const char* step : {"accum inW kernel", "scale factor kernel", "scale inW kernel"}) {
      order.push_back({"NeuralGraph", step});
    }
    return order;
  };

  for (const RandomNetworkRow& row : kRandomNetworks) {
    const std::vector<Launch> order = tickOrder(row.everything);
    auto net = runRandomNetwork(row, 1);
    Device::faults::resetCallCounts();
    EXPECT_EQ(tickOnce(*net), "") << row.name;
    EXPECT_EQ(Device::faults::callCounts().launches, static_cast<long long>(order.size()))
        << row.name;
    // Which launches a tick makes does not depend on the values the network
    // holds, so one network serves every failure.
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::string what = std::string(row.name) + ", launch " + std::to_string(k + 1);
      Device::faults::injectFault(Device::faults::Op::Launch, static_cast<int>(k + 1),
                                  Device::Error::LaunchFailure);
      EXPECT_EQ(tickOnce(*net),
                deviceLine(order[k].tag, order[k].step, Device::Error::LaunchFailure))
          << what;
      EXPECT_EQ(Device::getLastError(), Device::Error::LaunchFailure) << what;
      Device::faults::clearFaults();
    }
  }
}

}  // namespace Pelorin::Core::Mind
