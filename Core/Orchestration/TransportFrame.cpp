#include "Core/Orchestration/TransportFrame.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Core/Common/Binary.h"

namespace Pelorin::Core::Orchestration {

namespace {

constexpr std::size_t kWordBytes = 8;
// Two id words, producer epoch, model time, sequence, content hash, payload
// length, and the lengths of the eight texts.
constexpr std::size_t kFixedBytes = 15 * kWordBytes;

// Writes a frame front to back into a buffer of the right size.
class FrameWriter {
 public:
  explicit FrameWriter(std::uint8_t* at) : at_(at) {}

  void u64(std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at_, &v, kWordBytes);
    } else {
      for (std::size_t i = 0; i < kWordBytes; ++i) at_[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    at_ += kWordBytes;
  }
  void bytes(const void* data, std::size_t size) {
    if (size > 0) std::memcpy(at_, data, size);
    at_ += size;
  }
  void text(const std::string& s) {
    u64(s.size());
    bytes(s.data(), s.size());
  }

 private:
  std::uint8_t* at_;
};

// The fields of one checked frame, as views into it.
struct FrameFields {
  std::uint64_t idEpoch = 0;
  std::uint64_t idSerial = 0;
  std::uint64_t producerEpoch = 0;
  std::uint64_t modelTime = 0;
  std::uint64_t sequence = 0;
  std::uint64_t contentHash = 0;
  // connection, sourceEngine, sourcePort, destinationEngine, destinationPort,
  // schema, provenance, replayId
  std::string_view texts[8];
  std::span<const std::uint8_t> payload;
};

class FrameReader {
 public:
  FrameReader(const std::uint8_t* data, std::size_t length) : reader_(data, length) {}

  std::uint64_t u64() {
    std::uint64_t value = 0;
    if (!reader_.readU64(value)) throw std::runtime_error("truncated transport frame");
    return value;
  }
  std::string_view text() {
    const std::uint64_t length = u64();
    std::span<const std::uint8_t> view;
    if (length > reader_.remaining() || !reader_.readView(static_cast<std::size_t>(length), view)) {
      throw std::runtime_error("truncated transport string");
    }
    return {reinterpret_cast<const char*>(view.data()), view.size()};
  }
  std::size_t remaining() const { return reader_.remaining(); }
  std::span<const std::uint8_t> rest() const { return reader_.rest(); }

 private:
  ByteReader reader_;
};

// Checks the whole frame before anything is written anywhere.
FrameFields parseFrame(const std::uint8_t* data, std::size_t length) {
  FrameReader in(data, length);
  FrameFields f;
  f.idEpoch = in.u64();
  f.idSerial = in.u64();
  for (int i = 0; i < 5; ++i) f.texts[i] = in.text();
  f.producerEpoch = in.u64();
  f.texts[5] = in.text();
  f.modelTime = in.u64();
  f.sequence = in.u64();
  f.texts[6] = in.text();
  f.texts[7] = in.text();
  f.contentHash = in.u64();
  const std::uint64_t payloadLength = in.u64();
  if (payloadLength != in.remaining()) throw std::runtime_error("invalid transport payload size");
  f.payload = in.rest();
  return f;
}

// Back to the defaults of a new handle, keeping the storage of its texts and shape.
void resetPayload(PayloadHandle& payload) {
  payload.store.clear();
  payload.slot = 0;
  payload.generation = 0;
  payload.ownerEpoch = 0;
  payload.descriptor.schema.clear();
  payload.descriptor.shape.clear();
  payload.descriptor.dtype = DType::Float32;
  payload.descriptor.format = 0;
  payload.descriptor.placement = TensorPlacement{};
  payload.contentHash = 0;
  payload.sealed = 0;
}

}  // namespace

std::size_t transportFrameBytes(const TransportMessage& message) {
  const Message& m = message.message;
  return kFixedBytes + m.connection.size() + m.sourceEngine.size() + m.sourcePort.size() +
         m.destinationEngine.size() + m.destinationPort.size() + m.schema.size() +
         m.provenance.size() + m.replayId.size() + message.payloadBytes.size();
}

void encodeTransportMessage(const TransportMessage& message, std::span<std::uint8_t> out) {
  if (out.size() != transportFrameBytes(message)) {
    throw std::invalid_argument("transport frame buffer size mismatch");
  }
  const Message& m = message.message;
  FrameWriter w(out.data());
  w.u64(m.id.epoch);
  w.u64(m.id.serial);
  w.text(m.connection);
  w.text(m.sourceEngine);
  w.text(m.sourcePort);
  w.text(m.destinationEngine);
  w.text(m.destinationPort);
  w.u64(m.producerEpoch);
  w.text(m.schema);
  w.u64(static_cast<std::uint64_t>(m.modelTime));
  w.u64(m.sequence);
  w.text(m.provenance);
  w.text(m.replayId);
  w.u64(m.payload.contentHash);
  w.u64(message.payloadBytes.size());
  w.bytes(message.payloadBytes.data(), message.payloadBytes.size());
}

std::vector<std::uint8_t> encodeTransportMessage(const TransportMessage& message) {
  std::vector<std::uint8_t> out(transportFrameBytes(message));
  encodeTransportMessage(message, out);
  return out;
}

void decodeTransportMessage(const std::uint8_t* data, std::size_t length, TransportMessage& out) {
  // The views keep the lengths that were checked, whatever happens to the
  // bytes (a peer's memory) meanwhile.
  const FrameFields f = parseFrame(data, length);
  Message& m = out.message;
  m.id.epoch = f.idEpoch;
  m.id.serial = f.idSerial;
  m.connection.assign(f.texts[0]);
  m.sourceEngine.assign(f.texts[1]);
  m.sourcePort.assign(f.texts[2]);
  m.destinationEngine.assign(f.texts[3]);
  m.destinationPort.assign(f.texts[4]);
  m.producerEpoch = f.producerEpoch;
  m.schema.assign(f.texts[5]);
  m.modelTime = std::bit_cast<std::int64_t>(f.modelTime);
  m.stamp.reset();
  m.sequence = f.sequence;
  m.provenance.assign(f.texts[6]);
  m.replayId.assign(f.texts[7]);
  resetPayload(m.payload);
  m.payload.contentHash = f.contentHash;
  out.payloadBytes.assign(f.payload.begin(), f.payload.end());
}

TransportMessage decodeTransportMessage(const std::uint8_t* data, std::size_t length) {
  TransportMessage out;
  decodeTransportMessage(data, length, out);
  return out;
}

}  // namespace Pelorin::Core::Orchestration
