/*
 * Tests MicrophoneInput over its PCM capture interface. FakePcm plays back a script of readBlock
 * results and logs each open, start, read and close into a FakeLog that the test owns, so the
 * calls stay visible after the fake has been moved into the microphone and destroyed with it. The
 * checks cover the device parameters and call order of open, how one block of 16-bit samples
 * becomes a frame of little-endian bytes, quiet handling of an empty poll and of an overrun, the
 * stdout lines on failure, and close reaching the device once, on destruction included. The last
 * two tests use the real ALSA capture: with no sound card open fails, and ALSA's null device
 * yields silent blocks paced 64 ms apart.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/Input/MicrophoneInput.h"
#include "Core/Platform/Clock.h"

using Pelorin::Core::Input::IPcmCapture;
using Pelorin::Core::Input::MicrophoneInput;
using Pelorin::Core::Sensor::SensorFrame;

namespace {

// What a fake device returns for one readBlock call: samples, or an overrun
// (-1) or nothing yet (0) when `samples` is empty.
struct Poll {
  std::vector<std::int16_t> samples;
  // The count of samples for a block, 0 for nothing yet, -1 for an overrun.
  int result = 0;
};

// The result is the sample count, so a scripted block of 300 samples reads as 300.
Poll block(std::vector<std::int16_t> samples) {
  const int n = static_cast<int>(samples.size());
  return {std::move(samples), n};
}
Poll nothingYet() { return {{}, 0}; }
Poll overrun() { return {{}, -1}; }

// A PCM device that plays back a script of polls and logs the calls made.
struct FakeLog {
  std::vector<std::string> calls;
  // The arguments of the last open call.
  int openRate = 0, openBlock = 0, openBlocks = 0;
};

class FakePcm final : public IPcmCapture {
 public:
  // The log is held by reference and must outlive the fake; tests declare it before the microphone
  // so it can still be read once the microphone is gone.
  FakePcm(FakeLog& log, std::deque<Poll> script, bool opens = true, bool starts = true)
      : log_(log), script_(std::move(script)), opens_(opens), starts_(starts) {}

  bool open(int sampleRate, int blockSamples, int blocks) override {
    log_.calls.push_back("open");
    log_.openRate = sampleRate;
    log_.openBlock = blockSamples;
    log_.openBlocks = blocks;
    return opens_;
  }
  bool start() override {
    log_.calls.push_back("start");
    return starts_;
  }
  int readBlock(std::int16_t* out, int maxSamples) override {
    log_.calls.push_back("read");
    // An exhausted script answers like a device with nothing ready yet.
    if (script_.empty()) return 0;
    Poll next = std::move(script_.front());
    script_.pop_front();
    // Zero and -1 pass through unchanged and write nothing to the caller's buffer.
    if (next.result <= 0) return next.result;
    // A scripted block larger than the caller's buffer is cut to maxSamples and the rest is
    // dropped with the popped entry.
    const int n = std::min(next.result, maxSamples);
    std::copy(next.samples.begin(), next.samples.begin() + n, out);
    return n;
  }
  void close() override { log_.calls.push_back("close"); }

 private:
  FakeLog& log_;
  std::deque<Poll> script_;
  bool opens_;
  bool starts_;
};

// Consecutive values from start: ramp(1024, -300) runs from -300 to 723.
std::vector<std::int16_t> ramp(int n, int start) {
  std::vector<std::int16_t> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(start + i);
  return v;
}

std::int16_t sampleAt(const SensorFrame& frame, std::size_t i) {
  // Rebuilds a sample from two little-endian bytes: 0xD4 then 0xFE give 0xFED4, which as int16 is
  // -300.
  return static_cast<std::int16_t>(frame.data[2 * i] | (frame.data[2 * i + 1] << 8));
}

}  // namespace

TEST(MicrophoneInput, OpensAt16000HzMonoWithFourBlocksOf1024) {
  FakeLog log;
  MicrophoneInput mic(std::make_unique<FakePcm>(log, std::deque<Poll>{}));
  EXPECT_EQ(mic.name(), "Microphone");
  EXPECT_EQ(mic.modality(), 1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(mic.open());
  // open prints exactly this one line to stdout on success.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Microphone] otevreno: 16000 Hz mono, blok 1024 vzorku\n");
  EXPECT_EQ(log.openRate, 16000);
  EXPECT_EQ(log.openBlock, 1024);
  EXPECT_EQ(log.openBlocks, 4);
  // open makes no read; it opens the device, then starts it.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"open", "start"}));
}

TEST(MicrophoneInput, FullAndShortBlocksInOrder) {
  FakeLog log;
  // -300 and up crosses zero, so both byte orders of negative samples show.
  MicrophoneInput mic(std::make_unique<FakePcm>(
      log, std::deque<Poll>{block(ramp(1024, -300)), block(ramp(300, 7000))}));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mic.open());
  (void)testing::internal::GetCapturedStdout();

  SensorFrame frame;
  const double before = Pelorin::Core::Platform::monotonicSeconds();
  ASSERT_TRUE(mic.read(frame));
  EXPECT_EQ(frame.modality, 1);
  EXPECT_EQ(frame.format, 9);
  EXPECT_EQ(frame.source, "Microphone");
  EXPECT_EQ(frame.sampleRate, 16000);
  EXPECT_EQ(frame.channels, 1);
  EXPECT_EQ(frame.height, 1);
  // One row of 1024 mono samples, two bytes each.
  EXPECT_EQ(frame.width, 1024);
  ASSERT_EQ(frame.data.size(), 2048u);
  EXPECT_EQ(sampleAt(frame, 0), -300);
  EXPECT_EQ(frame.data[0], 0xD4);  // -300 = 0xFED4, little-endian
  EXPECT_EQ(frame.data[1], 0xFE);
  EXPECT_EQ(sampleAt(frame, 1023), 723);
  // Whole milliseconds of the monotonic clock.
  EXPECT_GE(frame.timestamp, before - 0.002);
  EXPECT_LE(frame.timestamp, Pelorin::Core::Platform::monotonicSeconds() + 0.002);
  // Holds only for a whole number of milliseconds: 12.345 s passes, 12.3456 s does not.
  EXPECT_DOUBLE_EQ(frame.timestamp * 1000.0, static_cast<double>(static_cast<long long>(
                                                 frame.timestamp * 1000.0 + 0.5)));

  ASSERT_TRUE(mic.read(frame));
  // A short block makes a narrower frame; it is not padded to 1024.
  EXPECT_EQ(frame.width, 300);
  ASSERT_EQ(frame.data.size(), 600u);
  EXPECT_EQ(sampleAt(frame, 0), 7000);
  EXPECT_EQ(sampleAt(frame, 299), 7299);
}

TEST(MicrophoneInput, NothingRecordedAndOverrunYieldNothingThenRecordingGoesOn) {
  FakeLog log;
  MicrophoneInput mic(std::make_unique<FakePcm>(
      log, std::deque<Poll>{block(ramp(1024, 0)), nothingYet(), overrun(), block(ramp(1024, 5))}));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mic.open());
  SensorFrame frame;
  EXPECT_TRUE(mic.read(frame));
  // A separate frame shows that failed reads leave their argument unwritten.
  SensorFrame untouched;
  EXPECT_FALSE(mic.read(untouched));  // the next block is not there yet
  EXPECT_FALSE(mic.read(untouched));  // overrun: recovered, nothing returned
  EXPECT_EQ(untouched.modality, 10);
  // After the overrun recording goes on: the next block arrives whole, starting at 5.
  EXPECT_TRUE(mic.read(frame));
  EXPECT_EQ(sampleAt(frame, 0), 5);
  // No message for either.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Microphone] otevreno: 16000 Hz mono, blok 1024 vzorku\n");
}

TEST(MicrophoneInput, OpenFailurePrintsTheWaveInOpenLine) {
  FakeLog log;
  // The device fails to open, so start and close are never called, neither by read nor by close.
  MicrophoneInput mic(std::make_unique<FakePcm>(log, std::deque<Poll>{block(ramp(4, 0))}, false));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(mic.open());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Microphone] waveInOpen selhalo (neni mikrofon?)\n");
  SensorFrame frame;
  EXPECT_FALSE(mic.read(frame));
  mic.close();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"open"}));
}

TEST(MicrophoneInput, StartFailurePrintsTheWaveInStartLineAndClosesTheDevice) {
  FakeLog log;
  MicrophoneInput mic(
      std::make_unique<FakePcm>(log, std::deque<Poll>{block(ramp(4, 0))}, true, false));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(mic.open());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Microphone] waveInStart selhalo\n");
  EXPECT_EQ(log.calls, (std::vector<std::string>{"open", "start", "close"}));
  SensorFrame frame;
  EXPECT_FALSE(mic.read(frame));
  mic.close();
  // The device was already closed by the failed open, so a later close adds no call.
  EXPECT_EQ(log.calls.size(), 3u);
}

TEST(MicrophoneInput, CloseIsSafeWhenNeverOpenedAndTwice) {
  FakeLog log;
  {
    // Never opened: neither explicit close nor the destructor reaches the device.
    MicrophoneInput never(std::make_unique<FakePcm>(log, std::deque<Poll>{}));
    never.close();
    never.close();
  }
  EXPECT_TRUE(log.calls.empty());

  MicrophoneInput mic(std::make_unique<FakePcm>(log, std::deque<Poll>{block(ramp(4, 0))}));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mic.open());
  (void)testing::internal::GetCapturedStdout();
  mic.close();
  // The second close makes no further device call.
  mic.close();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"open", "start", "close"}));
  SensorFrame frame;
  EXPECT_FALSE(mic.read(frame));
}

TEST(MicrophoneInput, DestructorClosesAnOpenDevice) {
  FakeLog log;
  {
    MicrophoneInput mic(std::make_unique<FakePcm>(log, std::deque<Poll>{}));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mic.open());
    (void)testing::internal::GetCapturedStdout();
  }
  // Leaving the scope destroyed the open microphone, whose last device call was close.
  EXPECT_EQ(log.calls.back(), "close");
}

TEST(MicrophoneInput, NoSoundCardMeansTheWaveInOpenLine) {
  // The default constructor uses the real ALSA capture; skipped when /dev/snd exists.
  if (std::filesystem::exists("/dev/snd")) GTEST_SKIP() << "a sound card is attached";
  MicrophoneInput mic;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(mic.open());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Microphone] waveInOpen selhalo (neni mikrofon?)\n");
  SensorFrame frame;
  EXPECT_FALSE(mic.read(frame));
  mic.close();
}

TEST(MicrophoneInput, AlsaNullDeviceDeliversFullSilentBlocksInTheirTime) {
  // ALSA's "null" device needs no sound card and is always ready, so the ALSA
  // set-up (S16_LE, mono, 16000 Hz, four periods of 1024) is exercised here.
  // It has every block at once; they come as from a real device all the
  // same: the k-th no sooner than k x 1024 / 16000 s = k x 64 ms after open.
  MicrophoneInput mic(Pelorin::Core::Input::makeAlsaCapture("null"));
  testing::internal::CaptureStdout();
  const double opened = Pelorin::Core::Platform::monotonicSeconds();
  ASSERT_TRUE(mic.open());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Microphone] otevreno: 16000 Hz mono, blok 1024 vzorku\n");
  SensorFrame frame;
  // Right after open nothing is due yet: the first block belongs to the first 64 ms.
  EXPECT_FALSE(mic.read(frame));
  for (int k = 1; k <= 5; ++k) {
    frame = SensorFrame{};
    // Polls until the next block is delivered.
    while (!mic.read(frame)) {
    }
    // The fifth block, for instance, must come no sooner than 5 × 64 = 320 ms after open.
    EXPECT_GE(Pelorin::Core::Platform::monotonicSeconds() - opened, 0.064 * k) << "block " << k;
    EXPECT_EQ(frame.width, 1024);
    ASSERT_EQ(frame.data.size(), 2048u);
    // The null device records silence, so every byte of a block is zero.
    for (const std::uint8_t b : frame.data) ASSERT_EQ(b, 0);
  }
  mic.close();
  EXPECT_FALSE(mic.read(frame));
}
