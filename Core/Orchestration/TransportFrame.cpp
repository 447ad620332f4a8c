#include "Core/Orchestration/TransportFrame.h"

#include <bit>
#include <stdexcept>
#include <string>

#include "Core/Common/Binary.h"

namespace Pelorin::Core::Orchestration {

namespace {

class FrameReader {
 public:
  FrameReader(const std::uint8_t* data, std::size_t length) : reader_(data, length) {}

  std::uint64_t u64() {
    std::uint64_t value = 0;
    if (!reader_.readU64(value)) throw std::runtime_error("truncated transport frame");
    return value;
  }
  std::string text() {
    const std::uint64_t length = u64();
    if (length > reader_.remaining()) throw std::runtime_error("truncated transport string");
    std::string out(static_cast<std::size_t>(length), '\0');
    reader_.readBytes(out.data(), out.size());
    return out;
  }
  std::size_t remaining() const { return reader_.remaining(); }
  void rest(std::vector<std::uint8_t>& out) {
    const auto bytes = reader_.rest();
    out.assign(bytes.begin(), bytes.end());
  }

 private:
  ByteReader reader_;
};

}  // namespace

std::vector<std::uint8_t> encodeTransportMessage(const TransportMessage& message) {
  const Message& m = message.message;
  Bytes out;
  appendU64(out, m.id.epoch);
  appendU64(out, m.id.serial);
  appendString64(out, m.connection);
  appendString64(out, m.sourceEngine);
  appendString64(out, m.sourcePort);
  appendString64(out, m.destinationEngine);
  appendString64(out, m.destinationPort);
  appendU64(out, m.producerEpoch);
  appendString64(out, m.schema);
  appendI64(out, m.modelTime);
  appendU64(out, m.sequence);
  appendString64(out, m.provenance);
  appendString64(out, m.replayId);
  appendU64(out, m.payload.contentHash);
  appendU64(out, message.payloadBytes.size());
  appendBytes(out, message.payloadBytes);
  return out;
}

TransportMessage decodeTransportMessage(const std::uint8_t* data, std::size_t length) {
  FrameReader in(data, length);
  TransportMessage out;
  Message& m = out.message;
  m.id.epoch = in.u64();
  m.id.serial = in.u64();
  m.connection = in.text();
  m.sourceEngine = in.text();
  m.sourcePort = in.text();
  m.destinationEngine = in.text();
  m.destinationPort = in.text();
  m.producerEpoch = in.u64();
  m.schema = in.text();
  m.modelTime = std::bit_cast<std::int64_t>(in.u64());
  m.sequence = in.u64();
  m.provenance = in.text();
  m.replayId = in.text();
  m.payload.contentHash = in.u64();
  const std::uint64_t payloadLength = in.u64();
  if (payloadLength != in.remaining()) throw std::runtime_error("invalid transport payload size");
  in.rest(out.payloadBytes);
  return out;
}

}  // namespace Pelorin::Core::Orchestration
