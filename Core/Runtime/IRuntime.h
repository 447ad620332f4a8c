#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Core/Common/Binary.h"

// The engine-neutral face of a runtime: advance in its own time, feed named
// inputs, read named outputs, and save or replace its whole state. The
// orchestration layer wraps one in a RuntimeEngine.
namespace Pelorin::Core::Runtime {

struct RuntimeProgress {
  std::int64_t time = 0;        // runtime time of the last advance
  std::uint64_t advances = 0;   // number of advances

  bool operator==(const RuntimeProgress&) const = default;
};

class IRuntime {
 public:
  virtual ~IRuntime() = default;

  // Runs up to `time` (runtime clock). Throws on time reversal.
  virtual void advance(std::int64_t time) = 0;
  // Feeds one named input channel. Throws for an unknown name or a bad length.
  virtual void inject(const std::string& channel, std::span<const float> values,
                      std::int64_t time) = 0;
  // Fills `values` (the port's element count) from one named output region.
  // Throws for an unknown name or a bad length.
  virtual void read(const std::string& region, std::span<float> values) = 0;
  // The complete state; restore() of these bytes later returns to it exactly.
  virtual Bytes snapshot() = 0;
  // Replaces the state by one that snapshot() produced, or throws; after a
  // throw the state may be anything until another restore succeeds. The same
  // time may be advanced again afterwards.
  virtual void restore(std::span<const std::uint8_t> bytes) = 0;
  // A constant bit set describing the runtime.
  virtual std::uint64_t capabilities() const = 0;
  virtual RuntimeProgress progress() const = 0;

 protected:
  IRuntime() = default;
  IRuntime(const IRuntime&) = default;
  IRuntime& operator=(const IRuntime&) = default;
};

}  // namespace Pelorin::Core::Runtime
