#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Orchestration/TensorSize.h"

// The records that travel between engines. Tensors never travel by value: a
// message carries a PayloadHandle naming a sealed slot of a TensorStore.
namespace Pelorin::Core::Orchestration {

// Identity of a message: the producer epoch, then the bus's serial within it.
// Ordered word by word as unsigned numbers, epoch first.
struct MessageId {
  std::uint64_t epoch = 0;
  std::uint64_t serial = 0;

  auto operator<=>(const MessageId&) const = default;
};

// Where a tensor's bytes live. deviceKind 0 is host memory (index and extra
// word 0), 1 a CUDA device; no other kind is produced.
struct TensorPlacement {
  std::uint8_t deviceKind = 0;
  std::uint32_t deviceIndex = 0;
  std::uint64_t deviceExtra = 0;

  bool operator==(const TensorPlacement&) const = default;
};

// The contract of one payload tensor. Its byte size is tensorByteSize(shape,
// dtype); a descriptor without one cannot be stored. `format` is an opaque
// code 0 to 2 that the store keeps and compares.
struct TensorDescriptor {
  std::string schema;
  std::vector<std::uint64_t> shape;
  DType dtype = DType::Float32;
  std::uint8_t format = 0;
  TensorPlacement placement;

  bool operator==(const TensorDescriptor&) const = default;
};

// A plain-value reference to a sealed tensor. Holding one keeps nothing
// alive; the store checks every field when the handle is used.
struct PayloadHandle {
  std::string store;             // id of the TensorStore
  std::uint64_t slot = 0;        // counted from 1; 0 names no slot
  std::uint64_t generation = 0;  // slot generation when written
  std::uint64_t ownerEpoch = 0;  // epoch of the allocating producer
  TensorDescriptor descriptor;
  std::uint64_t contentHash = 0;  // hash64 of the bytes, fixed at seal time
  std::uint8_t sealed = 0;        // 1 in every handle the store hands out

  bool operator==(const PayloadHandle&) const = default;
};

// One message on a connection.
struct Message {
  MessageId id;
  std::string connection;
  std::string sourceEngine;
  std::string sourcePort;
  std::string destinationEngine;
  std::string destinationPort;
  std::uint64_t producerEpoch = 0;
  std::string schema;                 // schema of the effective source port
  std::int64_t modelTime = 0;         // send time plus the connection's delay
  std::optional<std::int64_t> stamp;  // carried unchanged, never interpreted
  std::uint64_t sequence = 0;         // number on its connection, from 0
  std::string provenance;
  std::string replayId;
  PayloadHandle payload;

  bool operator==(const Message&) const = default;
};

}  // namespace Pelorin::Core::Orchestration
