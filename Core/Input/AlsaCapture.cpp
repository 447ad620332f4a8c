/*
 * Captures mono 16-bit PCM from an ALSA device without blocking and hands it out one block at a
 * time behind the IPcmCapture interface. open configures the hardware and builds a BlockPacer from
 * the block length and the queue depth, and start begins capture and restarts the pace. readBlock
 * returns a block only when the device holds a full one and the pacer says it is due, and it
 * reports each wait or take back to the pacer. Read errors go through recover, which restarts both
 * the stream and the pacer.
 */
#include <alsa/asoundlib.h>

#include <cerrno>
#include <memory>
#include <string>

#include "Core/Input/BlockPacer.h"
#include "Core/Input/MicrophoneInput.h"
#include "Core/Platform/Clock.h"

namespace Pelorin::Core::Input {

namespace {

// ALSA prints its own diagnostics on standard error; the microphone reports
// failures with its own lines instead.
void quietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

class AlsaCapture final : public IPcmCapture {
 public:
  explicit AlsaCapture(std::string deviceName) : deviceName_(std::move(deviceName)) {}
  ~AlsaCapture() override { close(); }

  bool open(int sampleRate, int blockSamples, int blocks) override {
    close();
    // The handler is installed on every open; it is library-wide state, not per handle.
    snd_lib_error_set_handler(&quietAlsaErrors);
    // Non-blocking mode makes a read with too few frames return -EAGAIN instead of waiting, which
    // readBlock depends on.
    if (snd_pcm_open(&pcm_, deviceName_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) {
      // Resetting the handle makes close and readBlock treat the capture as closed.
      pcm_ = nullptr;
      return false;
    }
    if (!configure(sampleRate, blockSamples, blocks)) {
      close();
      return false;
    }
    // The product is taken in 64 bits before dividing: 1024 samples at 16000 Hz gives 1024 * 1e9 /
    // 16000 = 64,000,000 ns, and 1.024e12 would not fit in an int.
    pacer_ =
        BlockPacer(static_cast<std::int64_t>(blockSamples) * 1'000'000'000 / sampleRate, blocks);
    return true;
  }

  bool start() override {
    if (pcm_ == nullptr || snd_pcm_start(pcm_) < 0) return false;
    pacer_.start(Platform::monotonicNanoseconds());
    return true;
  }

  int readBlock(std::int16_t* out, int maxSamples) override {
    if (pcm_ == nullptr || maxSamples <= 0) return 0;
    const snd_pcm_sframes_t available = snd_pcm_avail_update(pcm_);
    // A negative count is an error code; recover turns it into -1.
    if (available < 0) return recover(static_cast<int>(available));
    const std::int64_t now = Platform::monotonicNanoseconds();
    // A block is returned only once the device has filled it, and not before
    // its time: the null device has every block filled at once.
    if (available < maxSamples) {
      pacer_.deviceWaits(now);
      return 0;
    }
    // A full block that is not yet due stays queued in the device for a later poll.
    if (!pacer_.due(now)) return 0;
    const snd_pcm_sframes_t got =
        snd_pcm_readi(pcm_, out, static_cast<snd_pcm_uframes_t>(maxSamples));
    // In non-blocking mode this means the frames were not there after all, so the device is
    // keeping its own time.
    if (got == -EAGAIN) {
      pacer_.deviceWaits(now);
      return 0;
    }
    if (got < 0) return recover(static_cast<int>(got));
    pacer_.taken(now);
    // This may be fewer than maxSamples.
    return static_cast<int>(got);
  }

  void close() override {
    if (pcm_ == nullptr) return;
    // Pending frames are discarded rather than drained before the handle closes.
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

 private:
  bool configure(int sampleRate, int blockSamples, int blocks) {
    snd_pcm_hw_params_t* hw = nullptr;
    // The parameters live on this function's stack and are released when it returns.
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm_, hw) < 0) return false;
    if (snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return false;
    if (snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE) < 0) return false;
    if (snd_pcm_hw_params_set_channels(pcm_, hw, 1) < 0) return false;
    if (snd_pcm_hw_params_set_rate(pcm_, hw, static_cast<unsigned>(sampleRate), 0) < 0) return false;
    snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(blockSamples);
    int dir = 0;
    // ALSA may adjust the period and write it back; the adjusted value is not used, and readBlock
    // still asks for whole blocks of blockSamples.
    if (snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &dir) < 0) return false;
    // The buffer holds `blocks` periods, the same depth the pacer is given as its queue.
    snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(blockSamples) * blocks;
    if (snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer) < 0) return false;
    if (snd_pcm_hw_params(pcm_, hw) < 0) return false;
    return snd_pcm_prepare(pcm_) >= 0;
  }

  // An overrun (or a suspend) loses what was queued; the device is prepared
  // and started again and this read yields nothing.
  int recover(int error) {
    // The pacer restarts only when both recovery and restart succeed; either way this read yields
    // -1 and no samples.
    if (snd_pcm_recover(pcm_, error, 1) >= 0 && snd_pcm_start(pcm_) >= 0) {
      pacer_.start(Platform::monotonicNanoseconds());
    }
    return -1;
  }

  const std::string deviceName_;
  snd_pcm_t* pcm_ = nullptr;
  BlockPacer pacer_;
};

}  // namespace

// Only this factory makes the capture class visible outside the file.
std::unique_ptr<IPcmCapture> makeAlsaCapture(const std::string& deviceName) {
  return std::make_unique<AlsaCapture>(deviceName);
}

}  // namespace Pelorin::Core::Input
