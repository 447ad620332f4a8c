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

// Where the fields of one checked frame lie in it. Filled completely by
// parseFrame; plain members without initial values, so that making one
// costs nothing per message.
struct FrameFields {
  std::uint64_t idEpoch;
  std::uint64_t idSerial;
  std::uint64_t producerEpoch;
  std::uint64_t modelTime;
  std::uint64_t sequence;
  std::uint64_t contentHash;
  // connection, sourceEngine, sourcePort, destinationEngine, destinationPort,
  // schema, provenance, replayId
  const char* textAt[8];
  std::size_t textBytes[8];
  const std::uint8_t* payloadAt;
  std::size_t payloadBytes;

  std::string_view text(int i) const { return {textAt[i], textBytes[i]}; }
};

class FrameReader {
 public:
  FrameReader(const std::uint8_t* data, std::size_t length) : reader_(data, length) {}

  std::uint64_t u64() {
    std::uint64_t value = 0;
    if (!reader_.readU64(value)) throw std::runtime_error("truncated transport frame");
    return value;
  }
  void text(FrameFields& f, int i) {
    const std::uint64_t length = u64();
    std::span<const std::uint8_t> view;
    if (length > reader_.remaining() || !reader_.readView(static_cast<std::size_t>(length), view)) {
      throw std::runtime_error("truncated transport string");
    }
    f.textAt[i] = reinterpret_cast<const char*>(view.data());
    f.textBytes[i] = view.size();
  }
  std::size_t remaining() const { return reader_.remaining(); }
  std::span<const std::uint8_t> rest() const { return reader_.rest(); }

 private:
  ByteReader reader_;
};

// Checks the whole frame before anything is written anywhere.
void parseFrame(const std::uint8_t* data, std::size_t length, FrameFields& f) {
  FrameReader in(data, length);
  f.idEpoch = in.u64();
  f.idSerial = in.u64();
  for (int i = 0; i < 5; ++i) in.text(f, i);
  f.producerEpoch = in.u64();
  in.text(f, 5);
  f.modelTime = in.u64();
  f.sequence = in.u64();
  in.text(f, 6);
  in.text(f, 7);
  f.contentHash = in.u64();
  const std::uint64_t payloadLength = in.u64();
  if (payloadLength != in.remaining()) throw std::runtime_error("invalid transport payload size");
  f.payloadAt = in.rest().data();
  f.payloadBytes = in.rest().size();
}

// A stream of messages mostly repeats its names, so an equal text is left
// as it is instead of being copied over itself.
void assignText(std::string& out, std::string_view text) {
  if (out != text) out.assign(text);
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
  FrameFields f;
  parseFrame(data, length, f);
  Message& m = out.message;
  m.id.epoch = f.idEpoch;
  m.id.serial = f.idSerial;
  assignText(m.connection, f.text(0));
  assignText(m.sourceEngine, f.text(1));
  assignText(m.sourcePort, f.text(2));
  assignText(m.destinationEngine, f.text(3));
  assignText(m.destinationPort, f.text(4));
  m.producerEpoch = f.producerEpoch;
  assignText(m.schema, f.text(5));
  m.modelTime = std::bit_cast<std::int64_t>(f.modelTime);
  m.stamp.reset();
  m.sequence = f.sequence;
  assignText(m.provenance, f.text(6));
  assignText(m.replayId, f.text(7));
  resetPayload(m.payload);
  m.payload.contentHash = f.contentHash;
  out.payloadBytes.assign(f.payloadAt, f.payloadAt + f.payloadBytes);
}

TransportMessage decodeTransportMessage(const std::uint8_t* data, std::size_t length) {
  TransportMessage out;
  decodeTransportMessage(data, length, out);
  return out;
}

}  // namespace Pelorin::Core::Orchestration
