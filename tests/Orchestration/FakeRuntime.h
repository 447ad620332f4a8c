#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Runtime/IRuntime.h"

namespace orchestration_test {

// A small runtime whose state is fully visible: one accumulator per input
// channel, the time and the advance count. Region "sum" reads, per element,
// the sum of all channels plus the number of advances; region "time" reads
// the runtime time in every element. Calls are counted outside the state
// (they survive restore) so tests can see what the bridge did.
class FakeRuntime final : public Pelorin::Core::Runtime::IRuntime {
 public:
  struct Calls {
    int injects = 0;
    int advances = 0;
    int restores = 0;
    std::vector<std::int64_t> advanceTimes;
  };

  explicit FakeRuntime(std::vector<std::string> channels, std::size_t width = 2,
                       Calls* calls = nullptr)
      : width_(width), calls_(calls) {
    for (const std::string& c : channels) channels_[c] = std::vector<float>(width, 0.0f);
  }

  void advance(std::int64_t time) override {
    if (time < time_) throw std::invalid_argument("fake runtime time reversal");
    time_ = time;
    ++advances_;
    if (calls_) {
      ++calls_->advances;
      calls_->advanceTimes.push_back(time);
    }
  }

  void inject(const std::string& channel, std::span<const float> values, std::int64_t) override {
    auto found = channels_.find(channel);
    if (found == channels_.end()) throw std::invalid_argument("fake runtime unknown channel");
    if (values.size() != width_) throw std::invalid_argument("fake runtime bad length");
    for (std::size_t i = 0; i < width_; ++i) found->second[i] += values[i];
    if (calls_) ++calls_->injects;
  }

  void read(const std::string& region, std::span<float> values) override {
    if (region == "time") {
      for (float& v : values) v = static_cast<float>(time_);
      return;
    }
    if (region != "sum") throw std::invalid_argument("fake runtime unknown region");
    for (std::size_t i = 0; i < values.size(); ++i) {
      float s = static_cast<float>(advances_);
      for (const auto& [name, acc] : channels_) s += i < acc.size() ? acc[i] : 0.0f;
      values[i] = s;
    }
  }

  Pelorin::Core::Bytes snapshot() override {
    Pelorin::Core::Bytes out;
    Pelorin::Core::appendText(out, "FAKE");
    Pelorin::Core::appendI64(out, time_);
    Pelorin::Core::appendU64(out, advances_);
    for (const auto& [name, acc] : channels_) {
      for (float v : acc) Pelorin::Core::appendF32(out, v);
    }
    return out;
  }

  void restore(std::span<const std::uint8_t> bytes) override {
    if (calls_) ++calls_->restores;
    if (rejectRestores_ > 0) {
      --rejectRestores_;
      // A failed restore may leave any state; scramble it to show that.
      time_ = -77;
      throw std::runtime_error("fake runtime rejected snapshot");
    }
    Pelorin::Core::ByteReader r(bytes);
    std::int64_t time = 0;
    std::uint64_t advances = 0;
    std::map<std::string, std::vector<float>> channels = channels_;
    if (!r.expectText("FAKE") || !r.readI64(time) || !r.readU64(advances)) {
      throw std::invalid_argument("fake runtime bad snapshot");
    }
    for (auto& [name, acc] : channels) {
      for (float& v : acc) {
        if (!r.readF32(v)) throw std::invalid_argument("fake runtime bad snapshot");
      }
    }
    if (!r.atEnd()) throw std::invalid_argument("fake runtime bad snapshot");
    time_ = time;
    advances_ = advances;
    channels_ = std::move(channels);
  }

  std::uint64_t capabilities() const override { return 0x5; }
  Pelorin::Core::Runtime::RuntimeProgress progress() const override {
    return {time_, advances_};
  }

  // The next `count` restores throw.
  void rejectRestores(int count) { rejectRestores_ = count; }
  const std::vector<float>& channel(const std::string& name) const { return channels_.at(name); }

 private:
  std::size_t width_;
  Calls* calls_;
  std::int64_t time_ = 0;
  std::uint64_t advances_ = 0;
  std::map<std::string, std::vector<float>> channels_;
  int rejectRestores_ = 0;
};

}  // namespace orchestration_test
