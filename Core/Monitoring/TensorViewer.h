#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Pelorin::Core::Monitoring {

struct MonitoredTensor {
  std::string id;
  std::string owner;
  std::string device;
  std::string dtype;
  std::string hash;
  std::vector<std::uint64_t> shape;
  std::uint64_t elementBytes = 1;  // size of one element, at least 1
  bool deviceResident = false;
};

// Returns the `count` values from element `offset` on, in flat order. The
// viewer always passes true as the flag. Must be safe to call from several
// threads at once.
using TensorReader =
    std::function<std::vector<double>(std::uint64_t offset, std::uint64_t count, bool)>;

// Called before a slice is read, with the requester, tensor id, offset and count.
using TensorAccessAudit = std::function<void(std::string_view requester, std::string_view tensorId,
                                             std::uint64_t offset, std::uint64_t count)>;

struct TensorEntry {
  MonitoredTensor tensor;
  TensorReader reader;
};

struct TensorSliceRequest {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  std::string requester;
};

struct TensorSlice {
  MonitoredTensor tensor;
  std::uint64_t offset = 0;
  std::vector<double> values;

  // "nivora-tensor-slice/1" on one line.
  std::string toJson() const;
};

struct TensorSummary {
  MonitoredTensor tensor;
  std::uint64_t sampledElements = 0;
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double l2Norm = 0.0;
  std::vector<std::uint64_t> histogram = std::vector<std::uint64_t>(8, 0);

  // "nivora-tensor-summary/1" on one line.
  std::string toJson() const;
};

// The element count, the product of the dimensions (0 for an empty shape).
// Throws std::invalid_argument "invalid tensor shape" for a 0 dimension or a
// product beyond 64 bits.
std::uint64_t validateTensorShape(const MonitoredTensor& tensor);

// Writes the descriptor members (device, device_resident, dtype, hash, id,
// owner, shape) without braces. Non-finite numbers never occur here.
void writeTensorDescriptorJson(std::ostream& out, const MonitoredTensor& tensor);

// Bounded reads of registered tensors: slices on behalf of a named requester
// and summaries over a bounded prefix. Tensors are added before requests are
// served; afterwards slice and summary run concurrently and only read.
class TensorViewer {
 public:
  TensorViewer(std::uint64_t summaryElementLimit, std::uint64_t maxSliceElements,
               std::uint64_t maxSliceBytes, TensorAccessAudit accessAudit);

  // Throws std::invalid_argument "invalid tensor entry" for an empty id, an
  // element size of 0, an empty reader or an id already present.
  void addTensor(MonitoredTensor tensor, TensorReader reader);

  // Empty for an unknown id. Throws std::invalid_argument "invalid tensor
  // shape" or "tensor slice exceeds explicit bounds", and std::runtime_error
  // "tensor reader returned wrong slice size" (after the audit call).
  std::optional<TensorSlice> slice(std::string_view tensorId,
                                   const TensorSliceRequest& request) const;

  // Empty for an unknown id. Reads at most summaryElementLimit elements from
  // the start. Throws std::invalid_argument "invalid tensor shape" and
  // std::runtime_error "tensor reader returned wrong summary size".
  std::optional<TensorSummary> summary(std::string_view tensorId) const;

 private:
  const std::uint64_t summaryElementLimit_;
  const std::uint64_t maxSliceElements_;
  const std::uint64_t maxSliceBytes_;
  const TensorAccessAudit accessAudit_;
  std::map<std::string, TensorEntry, std::less<>> entries_;
};

}  // namespace Pelorin::Core::Monitoring
