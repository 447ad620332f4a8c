/*
 * Turns an IPcmCapture, ALSA's "default" device unless another is handed in, into the sensor of
 * modality 1: 16 kHz mono in blocks of 1024 samples. State keeps the capture, the opened and
 * started flags and a ring of four block buffers. open sizes the buffers and starts capture, and
 * read fetches one block into the current ring buffer, copies it into a frame and moves to the
 * next buffer. close clears both flags, so read fails until open succeeds again.
 */
#include "Core/Input/MicrophoneInput.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "Core/Platform/Clock.h"

namespace Pelorin::Core::Input {

namespace {

// Used both as the ring size and as the queue depth given to the capture's open.
constexpr int kBlockCount = 4;

}  // namespace

struct MicrophoneInput::State {
  explicit State(std::unique_ptr<IPcmCapture> device) : capture(std::move(device)) {}

  std::unique_ptr<IPcmCapture> capture;
  // Stands for the device handle: false means closed.
  bool opened = false;
  int sampleRate = 16000;
  // At the 16000 Hz rate above, one block is 1024 / 16000 = 64 ms of sound.
  int blockSize = 1024;
  std::array<std::vector<std::int16_t>, kBlockCount> buffers;
  int ringIndex = 0;
  bool started = false;
};

MicrophoneInput::MicrophoneInput() : MicrophoneInput(makeAlsaCapture("default")) {}

MicrophoneInput::MicrophoneInput(std::unique_ptr<IPcmCapture> capture)
    : state_(std::make_unique<State>(std::move(capture))) {}

MicrophoneInput::~MicrophoneInput() { close(); }

std::string MicrophoneInput::name() const { return "Microphone"; }

int MicrophoneInput::modality() const { return 1; }

bool MicrophoneInput::open() {
  State& s = *state_;
  // Reopening closes the earlier device first.
  if (s.opened) close();
  if (!s.capture->open(s.sampleRate, s.blockSize, kBlockCount)) {
    std::printf("[Microphone] waveInOpen selhalo (neni mikrofon?)\n");
    return false;
  }
  s.opened = true;
  // Each buffer is zero-filled to a full block, so readBlock may write up to blockSize samples
  // into it.
  for (auto& buffer : s.buffers) buffer.assign(static_cast<std::size_t>(s.blockSize), 0);
  s.ringIndex = 0;
  if (!s.capture->start()) {
    std::printf("[Microphone] waveInStart selhalo\n");
    // The device opened above is released, leaving both flags false.
    close();
    return false;
  }
  s.started = true;
  std::printf("[Microphone] otevreno: %d Hz mono, blok %d vzorku\n", s.sampleRate, s.blockSize);
  return true;
}

bool MicrophoneInput::read(Sensor::SensorFrame& frame) {
  State& s = *state_;
  if (!s.opened || !s.started) return false;
  std::vector<std::int16_t>& buffer = s.buffers[static_cast<std::size_t>(s.ringIndex)];
  const int recorded = s.capture->readBlock(buffer.data(), s.blockSize);
  // No finished block yet, or an overrun that the device recovered from.
  if (recorded <= 0) return false;
  // The clamp keeps the copy within the buffer even if the capture reports more than was asked.
  const int samples = std::min(recorded, s.blockSize);
  const std::size_t bytes = static_cast<std::size_t>(samples) * sizeof(std::int16_t);

  frame.modality = 1;
  frame.source = name();
  frame.format = 9;
  frame.sampleRate = s.sampleRate;
  frame.channels = 1;
  frame.width = samples;
  frame.height = 1;
  // Samples are little-endian in memory on every platform this builds for.
  frame.data.resize(bytes);
  std::memcpy(frame.data.data(), buffer.data(), bytes);
  // The time is cut to whole milliseconds before it becomes seconds: 1,234,567,890 ns gives 1234
  // ms and then 1.234 s.
  const std::int64_t milliseconds = Platform::monotonicNanoseconds() / 1'000'000;
  frame.timestamp = static_cast<double>(milliseconds) / 1000.0;

  // The index cycles 0, 1, 2, 3 and back to 0.
  s.ringIndex = (s.ringIndex + 1) % kBlockCount;
  return true;
}

void MicrophoneInput::close() {
  // This does nothing when not open, so the destructor and repeated calls only touch an open
  // device.
  if (!state_ || !state_->opened) return;
  state_->capture->close();
  state_->opened = false;
  state_->started = false;
}

}  // namespace Pelorin::Core::Input
