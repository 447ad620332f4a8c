/*
 * Tests TensorViewer: shape validation, bounded slice reads, sampled summaries, the JSON documents
 * for slices and summaries, and the HTTP routes that reach the viewer through the monitoring
 * service. Tensors are registered with addTensor along with a reader callback. Reader stands in
 * for that callback, returning values by index and logging each (offset, count). Audit records
 * each access the viewer reports. Slice requests outside the viewer's limits throw and leave no
 * audit line, while reads that come back short appear on the routes as 503.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../Support/ExpectThrow.h"
#include "Core/Monitoring/TensorViewer.h"
#include "MonitoringFixture.h"

using namespace monitoring_test;

namespace {

// Every tensor gets the same owner, device, dtype and hash, which the exact JSON strings below
// depend on.
MonitoredTensor tensor(std::string id, std::vector<std::uint64_t> shape,
                       std::uint64_t elementBytes = 4) {
  MonitoredTensor t;
  t.id = std::move(id);
  t.owner = "mind";
  t.device = "cpu";
  t.dtype = "f32";
  t.hash = "h1";
  t.shape = std::move(shape);
  t.elementBytes = elementBytes;
  return t;
}

// Element i holds `values[i]`; calls are recorded.
struct Reader {
  std::vector<double> values;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::size_t shortBy = 0;  // returns this many values too few
  TensorReader function() {
    // The lambda captures this, so the Reader has to outlive the viewer's calls to it; every read
    // is expected to pass a true flag.
    return [this](std::uint64_t offset, std::uint64_t count, bool flag) {
      EXPECT_TRUE(flag);
      calls.emplace_back(offset, count);
      std::vector<double> out;
      // Yields count minus shortBy values, or none when shortBy is at least count, so a nonzero
      // shortBy models a read that delivers too few; indices past values read as 0.
      for (std::uint64_t i = offset; i < offset + count - std::min<std::uint64_t>(count, shortBy);
           ++i) {
        out.push_back(i < values.size() ? values[i] : 0.0);
      }
      return out;
    };
  }
};

struct Audit {
  std::vector<std::string> lines;
  TensorAccessAudit function() {
    // Each audited access becomes "requester id offset count", so whole audit histories compare as
    // string vectors.
    return [this](std::string_view requester, std::string_view id, std::uint64_t offset,
                  std::uint64_t count) {
      lines.push_back(std::string(requester) + " " + std::string(id) + " " +
                      std::to_string(offset) + " " + std::to_string(count));
    };
  }
};


}  // namespace

TEST(TensorViewer, ShapeRule) {
  // The element count is the product of the dimensions, and an empty shape gives 0. 2^32 x (2^32 -
  // 1) = 18446744069414584320 still fits in 64 bits; 2^32 x 2^32 and 2^63 x 2 overflow and throw,
  // as does any zero dimension.
  EXPECT_EQ(validateTensorShape(tensor("t", {2, 3})), 6u);
  EXPECT_EQ(validateTensorShape(tensor("t", {})), 0u);
  EXPECT_EQ(validateTensorShape(tensor("t", {4294967296ULL, 4294967295ULL})),
            18446744069414584320ULL);
  for (const auto& shape : std::vector<std::vector<std::uint64_t>>{
           {2, 0}, {0}, {4294967296ULL, 4294967296ULL}, {1ULL << 63, 2}}) {
    test_support::expectThrow<std::invalid_argument>(
        [&] { (void)validateTensorShape(tensor("t", shape)); }, "invalid tensor shape");
  }
}

TEST(TensorViewer, SliceBounds) {
  Audit audit;
  TensorViewer viewer(100, 4, 10, audit.function());
  Reader reader{{0, 1, 2, 3, 4, 5}, {}, 0};
  viewer.addTensor(tensor("t", {2, 3}), reader.function());  // 6 elements of 4 bytes
  Reader emptyReader;
  viewer.addTensor(tensor("none", {}), emptyReader.function());

  struct Row {
    const char* id;
    std::uint64_t offset;
    std::uint64_t count;
    std::string requester;
    bool accepted;
  };
  // Refused requests are those that reach past the 6 elements (also at offset 6 or 7 with count
  // 0), exceed 10 bytes, name no requester or overflow offset + count; a tensor with empty shape
  // refuses every request, even count 0.
  const Row rows[] = {
      {"t", 4, 2, "ana", true},
      {"t", 0, 2, "ana", true},   // 2 x 4 bytes fits in 10
      {"t", 0, 3, "ana", false},  // 12 bytes do not
      {"t", 5, 2, "ana", false},
      {"t", 7, 0, "ana", false},
      {"t", 6, 1, "ana", false},
      {"t", 6, 0, "ana", false},
      {"t", 1, 1, "", false},
      {"t", 18446744073709551615ULL, 1, "ana", false},
      {"t", 1, 18446744073709551615ULL, "ana", false},
      {"none", 0, 1, "ana", false},
      {"none", 0, 0, "ana", false},
  };
  for (const auto& row : rows) {
    const std::string name = std::string(row.id) + " " + std::to_string(row.offset) + "+" +
                             std::to_string(row.count) + " by '" + row.requester + "'";
    const TensorSliceRequest request{row.offset, row.count, row.requester};
    if (row.accepted) {
      const auto slice = viewer.slice(row.id, request);
      ASSERT_TRUE(slice.has_value()) << name;
      EXPECT_EQ(slice->offset, row.offset);
      std::vector<double> expected;
      // Element i holds i, so a slice at offset o must read o, o+1, ...
      for (std::uint64_t i = 0; i < row.count; ++i) expected.push_back(double(row.offset + i));
      EXPECT_EQ(slice->values, expected) << name;
    } else {
      const auto before = audit.lines.size();
      test_support::expectThrow<std::invalid_argument>([&] { viewer.slice(row.id, request); },
                                                       "tensor slice exceeds explicit bounds");
      // A refused request adds no audit line, so the audit happens only after the bounds checks
      // pass.
      EXPECT_EQ(audit.lines.size(), before) << name << ": a refused slice is not audited";
    }
  }
  EXPECT_EQ(audit.lines, (std::vector<std::string>{"ana t 4 2", "ana t 0 2"}));
  // An unknown id gives an empty optional rather than an error, while registering an id that
  // already exists throws.
  EXPECT_FALSE(viewer.slice("unknown", {0, 1, "ana"}).has_value());
  test_support::expectThrow<std::invalid_argument>(
      [&] { viewer.addTensor(tensor("t", {1}), reader.function()); }, "invalid tensor entry");
}

TEST(TensorViewer, Summaries) {
  // The assertions show at most 4 elements sampled and 8 histogram buckets; no audit callback is
  // given.
  TensorViewer viewer(4, 8, 64, {});
  Reader ramp{{1, 2, 3, 4, 100, 200}, {}, 0};
  viewer.addTensor(tensor("ramp", {2, 3}), ramp.function());
  Reader constant{{7, 7, 7}, {}, 0};
  viewer.addTensor(tensor("constant", {3}), constant.function());
  Reader none;
  viewer.addTensor(tensor("none", {}), none.function());
  Reader zeroDim;
  viewer.addTensor(tensor("zero", {3, 0}), zeroDim.function());

  // Only the first 4 of 6 elements are read: 1, 2, 3, 4. Buckets of
  // (x - 1) / 3 * 8: 0, 2.67, 5.33, 8 -> 0, 2, 5, 7 (capped).
  const auto ramps = viewer.summary("ramp");
  ASSERT_TRUE(ramps.has_value());
  EXPECT_EQ(ramp.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 4}}));
  EXPECT_EQ(ramps->sampledElements, 4u);
  EXPECT_EQ(ramps->min, 1.0);
  EXPECT_EQ(ramps->max, 4.0);
  EXPECT_EQ(ramps->mean, 2.5);
  // 1 + 4 + 9 + 16 = 30.
  EXPECT_DOUBLE_EQ(ramps->l2Norm, 5.477225575051661);  // sqrt(30)
  EXPECT_EQ(ramps->histogram, (std::vector<std::uint64_t>{1, 0, 1, 0, 0, 1, 0, 1}));
  // The schema comes first, then the tensor metadata in key order, then the summary. Numbers get
  // six significant digits, so sqrt(30) prints as 5.47723 and device_resident is false by default.
  EXPECT_EQ(ramps->toJson(),
            "{\"schema\":\"nivora-tensor-summary/1\",\"device\":\"cpu\",\"device_resident\":false,"
            "\"dtype\":\"f32\",\"hash\":\"h1\",\"id\":\"ramp\",\"owner\":\"mind\",\"shape\":[2,3],"
            "\"summary\":{\"histogram\":[1,0,1,0,0,1,0,1],\"l2_norm\":5.47723,\"max\":4,"
            "\"mean\":2.5,\"min\":1,\"sampled_elements\":4}}");

  // With all values equal there is no range, and every element lands in the first bucket.
  EXPECT_EQ(viewer.summary("constant")->histogram,
            (std::vector<std::uint64_t>{3, 0, 0, 0, 0, 0, 0, 0}));

  const auto empty = viewer.summary("none");
  // An empty shape samples nothing: every bucket is 0, and min, max, mean and l2_norm are written
  // as 0.
  EXPECT_EQ(empty->sampledElements, 0u);
  EXPECT_EQ(empty->toJson().substr(empty->toJson().find("\"summary\"")),
            "\"summary\":{\"histogram\":[0,0,0,0,0,0,0,0],\"l2_norm\":0,\"max\":0,\"mean\":0,"
            "\"min\":0,\"sampled_elements\":0}}");

  // addTensor took the zero-dimension shape, and the shape error only comes when summary or slice
  // runs.
  test_support::expectThrow<std::invalid_argument>([&] { viewer.summary("zero"); },
                                                   "invalid tensor shape");
  test_support::expectThrow<std::invalid_argument>(
      [&] { viewer.slice("zero", {0, 1, "ana"}); }, "invalid tensor shape");
  EXPECT_FALSE(viewer.summary("unknown").has_value());
}

TEST(TensorViewer, HistogramOfFiniteValuesWhoseRangeOverflows) {
  // max - min = 2e308 has no double; the buckets are still eight equal parts
  // of [min, max]: (x + 1e308) / 2e308 * 8 gives 0, 2, 4, 6 and 8 (capped to 7)
  // for -1e308, -0.5e308, 0, 0.5e308 and 1e308.
  TensorViewer viewer(8, 8, 64, {});
  Reader wide{{-1e308, -0.5e308, 0.0, 0.5e308, 1e308}, {}, 0};
  viewer.addTensor(tensor("wide", {5}), wide.function());
  const auto summary = viewer.summary("wide");
  ASSERT_TRUE(summary.has_value());
  // Each value sits exactly on a bucket edge, so the counts show that the scaled position is
  // computed without overflowing to infinity.
  EXPECT_EQ(summary->histogram, (std::vector<std::uint64_t>{1, 0, 1, 0, 1, 0, 1, 1}));
  EXPECT_EQ(summary->min, -1e308);
  EXPECT_EQ(summary->max, 1e308);
}

TEST(TensorViewer, SliceDocumentNumbers) {
  TensorSlice slice;
  slice.tensor = tensor("w\"1", {3});
  slice.tensor.deviceResident = true;
  slice.offset = 2;
  slice.values = {0.1, 1234567, 2, -0.5, 1e-7};
  // The quote in the id is escaped. Values keep six significant digits and switch to exponent form
  // at both ends, as 1234567 and 1e-7 show.
  EXPECT_EQ(slice.toJson(),
            "{\"schema\":\"nivora-tensor-slice/1\",\"device\":\"cpu\",\"device_resident\":true,"
            "\"dtype\":\"f32\",\"hash\":\"h1\",\"id\":\"w\\\"1\",\"owner\":\"mind\",\"shape\":[3],"
            "\"offset\":2,\"values\":[0.1,1.23457e+06,2,-0.5,1e-07]}");
  EXPECT_TRUE(ordered_json::accept(slice.toJson()));
  // Values without a JSON number are written as null so the document still parses.
  slice.values = {std::numeric_limits<double>::infinity(), std::nan("")};
  EXPECT_EQ(ordered_json::parse(slice.toJson())["values"], ordered_json::parse("[null,null]"));
}

TEST(TensorViewer, Routes) {
  Harness h;
  Audit audit;
  TensorViewer viewer(100, 4, 64, audit.function());
  Reader reader{{0, 1, 2, 3, 4, 5}, {}, 0};
  viewer.addTensor(tensor("t", {2, 3}), reader.function());
  // The "broken" reader returns one value fewer than asked, which both routes report as 503
  // snapshot_unavailable.
  Reader broken{{1, 2, 3}, {}, 1};
  viewer.addTensor(tensor("broken", {3}), broken.function());
  // The service reaches the viewer only through this pointer in the harness capabilities.
  h.capabilities.tensors = &viewer;
  const auto service = h.service();

  const auto summary = service->handle(request("GET", "/api/v1/tensors/t/summary"));
  EXPECT_EQ(summary.status, 200);
  EXPECT_EQ(summary.body, viewer.summary("t")->toJson());

  const auto slice = service->handle(
      request("POST", "/api/v1/tensors/t/slice", {}, R"({"offset":4,"count":2,"requester":"ana"})"));
  EXPECT_EQ(slice.status, 200);
  EXPECT_EQ(ordered_json::parse(slice.body)["values"], ordered_json::parse("[4,5]"));

  // Numbers are converted as the JSON library does: a fraction is cut off.
  const auto cut = service->handle(request("POST", "/api/v1/tensors/t/slice", {},
                                           R"({"offset":3.9,"count":1,"requester":"ana"})"));
  // 3.9 is read as offset 3 and echoed in the slice document.
  EXPECT_EQ(ordered_json::parse(cut.body)["offset"], 3);

  // A missing tensor, or a path with no id segment, gives 404. Bounds errors give 400
  // invalid_request with the viewer's message, and so does a number beyond uint64. Wrong types and
  // missing fields give 400 invalid_json.
  const ErrorRow rows[] = {
      {"GET", "/api/v1/tensors/nothing/summary", "", 404, "tensor_not_found", "unknown tensor id"},
      {"GET", "/api/v1/tensors/summary", "", 404, "tensor_not_found", "unknown tensor id"},
      {"POST", "/api/v1/tensors/nothing/slice", R"({"offset":0,"count":1,"requester":"a"})", 404,
       "tensor_not_found", "unknown tensor id"},
      {"POST", "/api/v1/tensors/t/slice", R"({"offset":5,"count":2,"requester":"a"})", 400,
       "invalid_request", "tensor slice exceeds explicit bounds"},
      // -1 wraps around to the largest offset.
      {"POST", "/api/v1/tensors/t/slice", R"({"offset":-1,"count":1,"requester":"a"})", 400,
       "invalid_request", "tensor slice exceeds explicit bounds"},
      {"POST", "/api/v1/tensors/t/slice", R"({"offset":1e30,"count":1,"requester":"a"})", 400,
       "invalid_request", "number does not fit an unsigned 64-bit field"},
      {"POST", "/api/v1/tensors/t/slice", R"({"offset":0,"count":1,"requester":7})", 400,
       "invalid_json", ""},
      {"POST", "/api/v1/tensors/t/slice", R"({"offset":"0","count":1,"requester":"a"})", 400,
       "invalid_json", ""},
      {"POST", "/api/v1/tensors/t/slice", R"({"count":1,"requester":"a"})", 400, "invalid_json",
       ""},
      {"GET", "/api/v1/tensors/broken/summary", "", 503, "snapshot_unavailable",
       "monitoring source is unavailable"},
      {"POST", "/api/v1/tensors/broken/slice", R"({"offset":0,"count":2,"requester":"bob"})", 503,
       "snapshot_unavailable", "monitoring source is unavailable"},
  };
  expectErrorRows(*service, rows);
  // The failing read was audited before it was made.
  EXPECT_EQ(audit.lines.back(), "bob broken 0 2");
}
