#pragma once

#include <gtest/gtest.h>

#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Device/Gemm.h"
#include "Core/Trainer/TransformerCudaContext.h"

// A test of the CUDA trainer on a context over device 0: each test starts and
// ends with no injected device or GEMM faults and no pending device error.
class CudaTrainerFixture : public ::testing::Test {
 protected:
  void SetUp() override { clearAll(); }
  void TearDown() override { clearAll(); }
  static void clearAll() {
    Pelorin::Core::Device::faults::clearFaults();
    Pelorin::Core::Device::gemm::faults::clearFaults();
    Pelorin::Core::Device::getLastError();
  }
  Pelorin::Core::Trainer::TransformerCudaContext context_{0};
};
