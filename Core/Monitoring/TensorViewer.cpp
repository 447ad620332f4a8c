/*
 * Serves bounded reads of registered tensors and renders the results as single-line JSON
 * documents. addTensor fills a map keyed by tensor id. slice and summary look an id up, recompute
 * the element count from the shape, pull values through that tensor's reader and package them into
 * a TensorSlice or TensorSummary. A slice is checked against the viewer's element and byte caps
 * and reported to the audit callback before the reader runs. A summary reads a prefix capped at
 * summaryElementLimit_, and both toJson methods share the classic-locale stream and the descriptor
 * writer.
 */
#include "Core/Monitoring/TensorViewer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "Core/Monitoring/JsonText.h"

namespace Pelorin::Core::Monitoring {
namespace {

// The stream's default format (six significant digits); the classic locale
// keeps the decimal point a point. Values without a JSON form become null.
void writeDouble(std::ostream& out, double value) {
  // Infinity and NaN would otherwise be printed in a form that is not valid JSON.
  if (std::isfinite(value)) {
    out << value;
  } else {
    out << "null";
  }
}

std::ostringstream documentStream() {
  std::ostringstream out;
  // Integers written to this stream, such as offsets, counts and shape dimensions, also get no
  // thousands separators under the classic locale.
  out.imbue(std::locale::classic());
  return out;
}

}  // namespace

std::uint64_t validateTensorShape(const MonitoredTensor& tensor) {
  // With an empty shape, n is 0: every slice then fails its bounds check, because count must be at
  // least 1, and every summary samples nothing.
  if (tensor.shape.empty()) return 0;
  std::uint64_t count = 1;
  for (const auto dimension : tensor.shape) {
    // The division tests for overflow before multiplying. With count 2^63 and dimension 2 the
    // quotient is 2^63 - 1, so this throws instead of wrapping to 0. Example: shape {3, 4, 5}
    // gives 60.
    if (dimension == 0 || count > std::numeric_limits<std::uint64_t>::max() / dimension) {
      throw std::invalid_argument("invalid tensor shape");
    }
    count *= dimension;
  }
  return count;
}

void writeTensorDescriptorJson(std::ostream& out, const MonitoredTensor& tensor) {
  // Keys go out in alphabetical order, like the keys of the summary object.
  out << "\"device\":" << appendJsonQuoted(tensor.device)
      << ",\"device_resident\":" << (tensor.deviceResident ? "true" : "false")
      << ",\"dtype\":" << appendJsonQuoted(tensor.dtype)
      << ",\"hash\":" << appendJsonQuoted(tensor.hash) << ",\"id\":" << appendJsonQuoted(tensor.id)
      << ",\"owner\":" << appendJsonQuoted(tensor.owner) << ",\"shape\":[";
  for (std::size_t i = 0; i < tensor.shape.size(); ++i) {
    if (i != 0) out << ',';
    out << tensor.shape[i];
  }
  out << ']';
}

std::string TensorSlice::toJson() const {
  auto out = documentStream();
  out << "{\"schema\":\"nivora-tensor-slice/1\",";
  writeTensorDescriptorJson(out, tensor);
  // The offset is written as an integer; each value goes through writeDouble, so a non-finite
  // element appears as null.
  out << ",\"offset\":" << offset << ",\"values\":[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out << ',';
    writeDouble(out, values[i]);
  }
  out << "]}";
  return out.str();
}

std::string TensorSummary::toJson() const {
  auto out = documentStream();
  out << "{\"schema\":\"nivora-tensor-summary/1\",";
  writeTensorDescriptorJson(out, tensor);
  out << ",\"summary\":{\"histogram\":[";
  for (std::size_t i = 0; i < histogram.size(); ++i) {
    if (i != 0) out << ',';
    // Histogram counts are integers and need no non-finite handling; the four doubles below do,
    // since for example a NaN sample makes the mean NaN.
    out << histogram[i];
  }
  out << "],\"l2_norm\":";
  writeDouble(out, l2Norm);
  out << ",\"max\":";
  writeDouble(out, max);
  out << ",\"mean\":";
  writeDouble(out, mean);
  out << ",\"min\":";
  writeDouble(out, min);
  out << ",\"sampled_elements\":" << sampledElements << "}}";
  return out.str();
}

// The limits are fixed for the viewer's life. A maxSliceElements or maxSliceBytes below one
// element rejects every slice, and a summaryElementLimit of 0 makes every summary sample nothing.
TensorViewer::TensorViewer(std::uint64_t summaryElementLimit, std::uint64_t maxSliceElements,
                           std::uint64_t maxSliceBytes, TensorAccessAudit accessAudit)
    : summaryElementLimit_(summaryElementLimit),
      maxSliceElements_(maxSliceElements),
      maxSliceBytes_(maxSliceBytes),
      accessAudit_(std::move(accessAudit)) {}

void TensorViewer::addTensor(MonitoredTensor tensor, TensorReader reader) {
  // elementBytes must be nonzero because slice divides maxSliceBytes_ by it. A duplicate id is
  // rejected rather than replacing the earlier entry.
  if (tensor.id.empty() || tensor.elementBytes == 0 || !reader || entries_.count(tensor.id) != 0) {
    throw std::invalid_argument("invalid tensor entry");
  }
  // The key is copied out first, because the TensorEntry argument is built before emplace runs and
  // moves the whole tensor, id included, away.
  std::string id = tensor.id;
  entries_.emplace(std::move(id), TensorEntry{std::move(tensor), std::move(reader)});
}

std::optional<TensorSlice> TensorViewer::slice(std::string_view tensorId,
                                               const TensorSliceRequest& request) const {
  // The std::less<> comparator of entries_ lets a string_view look up an entry without building a
  // std::string.
  const auto found = entries_.find(tensorId);
  if (found == entries_.end()) return std::nullopt;
  const TensorEntry& entry = found->second;
  const std::uint64_t n = validateTensorShape(entry.tensor);
  const std::uint64_t count = request.count;
  // The byte cap is tested as count <= maxSliceBytes_ / elementBytes, so no product that could
  // overflow is formed. n - offset is evaluated only after offset <= n holds, so it cannot wrap.
  // Example: n 100, offset 90: count 10 passes, count 11 fails. With maxSliceBytes_ 100 and
  // elementBytes 8, at most 12 elements pass.
  const bool withinBounds = !request.requester.empty() && count >= 1 &&
                            count <= maxSliceElements_ &&
                            count <= maxSliceBytes_ / entry.tensor.elementBytes &&
                            request.offset <= n && count <= n - request.offset;
  if (!withinBounds) throw std::invalid_argument("tensor slice exceeds explicit bounds");
  // The audit sees only requests that passed the bounds check and runs before the read, so a read
  // that then throws has still been audited.
  if (accessAudit_) accessAudit_(request.requester, entry.tensor.id, request.offset, count);
  std::vector<double> values = entry.reader(request.offset, count, true);
  if (values.size() != count) throw std::runtime_error("tensor reader returned wrong slice size");
  return TensorSlice{entry.tensor, request.offset, std::move(values)};
}

std::optional<TensorSummary> TensorViewer::summary(std::string_view tensorId) const {
  const auto found = entries_.find(tensorId);
  if (found == entries_.end()) return std::nullopt;
  const TensorEntry& entry = found->second;
  // Example: a limit of 1000 on a 10x10x20 tensor samples the first 1000 of 2000 elements.
  const std::uint64_t n = std::min(summaryElementLimit_, validateTensorShape(entry.tensor));
  const std::vector<double> values = entry.reader(0, n, true);
  if (values.size() != n) throw std::runtime_error("tensor reader returned wrong summary size");

  TensorSummary result;
  result.tensor = entry.tensor;
  result.sampledElements = n;
  // With nothing sampled, the result keeps its zero statistics and an all-zero histogram.
  if (values.empty()) return result;

  result.min = *std::min_element(values.begin(), values.end());
  result.max = *std::max_element(values.begin(), values.end());
  // A range too wide for a double (max - min overflows) is measured at half
  // scale, where the differences fit and every ratio stays the same.
  const bool halve = std::isinf(result.max - result.min);
  const double scale = halve ? 0.5 : 1.0;
  const double low = result.min * scale;
  // Example: min -1e308 and max 1e308 overflow as max - min, but halved give 0.5e308 - (-0.5e308)
  // = 1e308, which is finite.
  const double range = result.max * scale - low;
  double sum = 0.0;
  double squares = 0.0;
  for (const double x : values) {
    std::size_t bucket = 0;
    // When every sample is equal, range is 0 and the division would give NaN, so all samples go to
    // bucket 0.
    if (result.min != result.max) {
      // Example: min 0, max 8, x 3 gives 3.0, which is bucket 3. x equal to max gives 8.0, which
      // is clamped to 7, so the top bucket includes the maximum.
      const double scaled = (x * scale - low) / range * 8.0;
      // Not a number (from values without a finite form) has no bucket of its
      // own and must not reach the conversion.
      bucket = !(scaled < 7.0) ? 7 : scaled > 0.0 ? static_cast<std::size_t>(scaled) : 0;
    }
    ++result.histogram[bucket];
    // Sum and squares use the original values, not the halved ones.
    sum += x;
    squares += x * x;
  }
  // The mean and norm cover only the sampled prefix, not the whole tensor.
  result.mean = sum / static_cast<double>(values.size());
  result.l2Norm = std::sqrt(squares);
  return result;
}

}  // namespace Pelorin::Core::Monitoring
