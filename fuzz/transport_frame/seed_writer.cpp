/*
 * Builds two transport-frame seeds and registers them under transport_frame: a default message,
 * and one with each listed field set plus eight payload bytes.
 */
#include "Core/Orchestration/TransportFrame.h"
#include "fuzz/common/SeedWriter.h"

namespace Pelorin::Fuzz {
namespace {

std::vector<Seed> makeSeeds() {
  using namespace Core::Orchestration;
  TransportMessage empty;
  TransportMessage full;
  full.message.id = {7, 3};
  full.message.connection = "c";
  full.message.sourceEngine = "src";
  full.message.sourcePort = "out";
  full.message.destinationEngine = "dst";
  full.message.destinationPort = "in";
  full.message.producerEpoch = 7;
  full.message.schema = "s-v1";
  // The negative model time puts a signed value into the seed.
  full.message.modelTime = -5;
  full.message.sequence = 2;
  full.message.provenance = "p2";
  full.message.replayId = "r";
  full.message.payload.contentHash = 1002;
  full.payloadBytes = {1, 2, 3, 4, 5, 6, 7, 8};
  // Both seeds are frames the encoder itself produced, the form the fuzzer's decode-then-encode
  // check compares byte for byte.
  return {{"empty.bin", encodeTransportMessage(empty)},
          {"message.bin", encodeTransportMessage(full)}};
}

const SeedRegistration registration("transport_frame", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
