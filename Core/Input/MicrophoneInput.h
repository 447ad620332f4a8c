#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Core/Sensor/ISensorInput.h"

namespace Pelorin::Core::Input {

// A PCM capture device, polled without callbacks or threads: signed 16-bit
// little-endian mono samples recorded in blocks into a ring of queued blocks.
class IPcmCapture {
 public:
  virtual ~IPcmCapture() = default;
  // Opens the device for `sampleRate` samples per second with `blocks` blocks
  // of `blockSamples` samples queued; false when there is no device or it
  // refuses the format.
  virtual bool open(int sampleRate, int blockSamples, int blocks) = 0;
  // Starts recording; false when the device does not start.
  virtual bool start() = 0;
  // Copies the next recorded block (at most `maxSamples` samples) into `out`
  // without waiting. Returns the number of samples, 0 when no block is done
  // yet, or -1 after an overrun, which the device has already recovered from
  // (recording goes on; that read yields nothing).
  virtual int readBlock(std::int16_t* out, int maxSamples) = 0;
  // Stops recording, drops what is queued and closes the device. Safe when
  // not open.
  virtual void close() = 0;
};

// ALSA capture on the "default" device: S16_LE, one channel, non-blocking.
std::unique_ptr<IPcmCapture> makeAlsaCapture(const std::string& deviceName = "default");

// The microphone as a sensor of modality 1 named "Microphone": 16000 Hz mono,
// blocks of 1024 samples, four blocks queued. A read returns at most one block
// and blocks come in the order recorded. Failures are printed with the
// "[Microphone] " prefix.
class MicrophoneInput final : public Sensor::ISensorInput {
 public:
  // Records from the system's default capture device.
  MicrophoneInput();
  // Records from `capture`.
  explicit MicrophoneInput(std::unique_ptr<IPcmCapture> capture);
  ~MicrophoneInput() override;

  MicrophoneInput(const MicrophoneInput&) = delete;
  MicrophoneInput& operator=(const MicrophoneInput&) = delete;

  std::string name() const override;
  int modality() const override;
  bool open() override;
  // Fills modality 1, format 9, sample rate 16000, channels 1, height 1, the
  // recorded bytes and width = bytes / 2.
  bool read(Sensor::SensorFrame& frame) override;
  void close() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Pelorin::Core::Input
