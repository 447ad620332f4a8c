/*
 * Checks the trainer's device kernels on the host backend, each launched with a null stream on
 * arrays filled through DeviceArray and read back to the host. Forward and loss kernels must equal
 * the Nivora CPU operators bit for bit, since expectSame compares with exact equality. Backward
 * kernels have no CPU twin here, so each is checked against a central-difference derivative of a
 * scalar loss dot(dOut, f(x)) with a relative tolerance. Fault injection shows that failing
 * launches return their error, leave it pending and write nothing, and the fixture clears faults
 * around every test so none leaks into the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "Core/Device/BFloat16.h"
#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Device/HostLaunchModes.h"
#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Nivora/Transformer/TokenBatch.h"
#include "Core/Nivora/Transformer/TransformerBackward.h"
#include "Core/Nivora/Transformer/TransformerOperators.h"
#include "Core/Trainer/TrainingKernels.h"

using namespace Pelorin::Core;
namespace k = Pelorin::Core::Trainer::kernels;
using Nivora::kPrecisionFloat64;
using Nivora::Tensor;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace {

constexpr Device::Error kOk = Device::Error::Success;

// A device array; fresh host-backend memory reads as NaN, so an element a
// kernel forgets to write shows.
template <typename T>
class DeviceArray {
 public:
  // A failed allocation is a non-fatal EXPECT failure, so the test goes on and fails again at the
  // first copy or comparison that uses the array.
  explicit DeviceArray(std::size_t n) : n_(n) {
    EXPECT_EQ(Device::allocateArray(&p_, n), kOk);
  }
  // Delegating sets n_ to host.size() before copying, so host() later reads back exactly as many
  // elements as were written.
  explicit DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) {
    EXPECT_EQ(Device::copyToDevice(p_, host.data(), n_), kOk);
  }
  // Copying is deleted below so that no two DeviceArray objects ever deallocate the same pointer.
  ~DeviceArray() { Device::deallocate(p_); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  T* get() const { return p_; }
  std::vector<T> host() const {
    std::vector<T> out(n_);
    EXPECT_EQ(Device::copyToHost(out.data(), p_, n_), kOk);
    return out;
  }

 private:
  T* p_ = nullptr;
  std::size_t n_;
};

// Deterministic pseudo-random fill: the same (n, seed, amplitude) always yields the same vector,
// which lets each test recompute its references. Multiplying by seed + 1 keeps seed 0 from
// starting the generator at state 0.
std::vector<double> values(std::size_t n, int seed, double amplitude = 1.0) {
  std::vector<double> v(n);
  std::uint64_t s = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(seed + 1);
  for (double& x : v) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits of the state are mapped into [0, 1), then to [-1, 1) and scaled; amplitude
    // 3.0, for instance, gives values in [-3, 3).
    x = amplitude * (static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0);
  }
  return v;
}

// The zero fill from the constructor is replaced wholesale by v; the shape is not checked against
// v.size() here.
Tensor tensor(std::vector<u64> shape, std::vector<double> v) {
  Tensor t(std::move(shape), 0.0, kPrecisionFloat64);
  t.values = std::move(v);
  return t;
}

// Exact equality, as the kernels must repeat the CPU operators' order of operations; ASSERT stops
// at the first mismatch and names its index.
void expectSame(const std::vector<double>& actual, const std::vector<double>& expected,
                const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_EQ(actual[i], expected[i]) << what << " element " << i;
  }
}

// Central difference of f at every element of x.
std::vector<double> numericGradient(std::vector<double> x,
                                    const std::function<double(const std::vector<double>&)>& f) {
  // Each element is moved by plus and minus h in turn and restored before the next one, so every
  // entry is the partial derivative along that single element.
  constexpr double h = 1e-5;
  std::vector<double> g(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double keep = x[i];
    x[i] = keep + h;
    const double up = f(x);
    x[i] = keep - h;
    const double down = f(x);
    x[i] = keep;
    g[i] = (up - down) / (2 * h);
  }
  return g;
}

// The tolerance is 1e-7 absolute for values below 1 in magnitude and relative above it: an
// expected 50 allows a difference of 5e-6.
void expectClose(const std::vector<double>& actual, const std::vector<double>& expected,
                 const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], 1e-7 * std::max(1.0, std::fabs(expected[i])))
        << what << " element " << i;
  }
}

// Sums over a.size() elements, so b must be at least as long. Used as the loss dot(dOut, output),
// whose gradient is what a backward kernel fed dOut returns.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

class TrainingKernelsTest : public ::testing::Test {
 protected:
  // Reading the last error here clears any error left pending by an earlier test, so a later
  // getLastError check sees only this test's launches.
  void SetUp() override {
    Device::faults::clearFaults();
    Device::getLastError();
  }
  void TearDown() override { Device::faults::clearFaults(); }
};

// Attention geometry shared by the attention tests: two examples, the second
// padded, two query heads per KV head.
constexpr u64 B = 2, T = 5, Hq = 4, Hkv = 2, dh = 4;
// The first example fills all T = 5 positions; the second has positions 3 and 4 padded.
const std::vector<u64> kLengths = {5, 3};

TEST_F(TrainingKernelsTest, ForwardKernelsEqualTheCpuOperators) {
  // Embedding: rows of the table, 0 past each length.
  {
    const u64 V = 6, d = 3, rows = B * T;
    const std::vector<double> table = values(V * d, 1);
    const std::vector<u32> tokens = {5, 0, 2, 2, 1, 3, 4, 0, 99, 99};  // ids past length unread
    DeviceArray<u32> dTokens(tokens);
    DeviceArray<double> dTable(table);
    DeviceArray<u64> dLengths(kLengths);
    DeviceArray<double> out(rows * d);
    ASSERT_EQ(k::trainingEmbedding(nullptr, dTokens.get(), dTable.get(), out.get(),
                                   dLengths.get(), rows, T, d),
              kOk);
    std::vector<double> expected(rows * d, 0.0);
    for (u64 r = 0; r < rows; ++r) {
      // r / T picks the example and r % T the position: row 8 is position 3 of example 1, not
      // below its length 3, so it stays 0 and its id 99, outside the six-row table, is never
      // looked up.
      if (r % T >= kLengths[r / T]) continue;
      for (u64 j = 0; j < d; ++j) expected[r * d + j] = table[tokens[r] * d + j];
    }
    expectSame(out.host(), expected, "embedding");
  }
  // RMSNorm over 300 rows (two blocks of row threads).
  {
    const u64 rows = 300, d = 7;
    const Tensor x = tensor({rows, d}, values(rows * d, 2, 3.0));
    const Tensor w = tensor({d}, values(d, 3));
    DeviceArray<double> dx(x.values), dw(w.values), out(rows * d);
    ASSERT_EQ(k::trainingRms(nullptr, dx.get(), dw.get(), out.get(), rows, d, 1e-5), kOk);
    // Same eps on both sides; bit equality means the kernel sums each row's squares as the CPU
    // operator does.
    expectSame(out.host(), Nivora::rmsNorm(x, w, rows, d, 1e-5, kPrecisionFloat64).values, "rms");
  }
  // RoPE on queries and keys, and its inverse on gradients.
  {
    const u64 rows = B * T;
    Tensor q = tensor({rows, Hq * dh}, values(rows * Hq * dh, 4));
    Tensor kk = tensor({rows, Hkv * dh}, values(rows * Hkv * dh, 5));
    DeviceArray<double> dq(q.values), dk(kk.values);
    DeviceArray<double> gq(rows * Hq * dh);
    // Rotated in place; the count is the total element count, and the head count tells the kernel
    // how to split each row into heads.
    ASSERT_EQ(k::trainingRope(nullptr, dq.get(), rows * Hq * dh, T, Hq, dh, 10000.0), kOk);
    ASSERT_EQ(k::trainingRope(nullptr, dk.get(), rows * Hkv * dh, T, Hkv, dh, 10000.0), kOk);
    // The input here is the query already rotated above, so the reference is that rotated tensor
    // turned back with the inverse flag.
    ASSERT_EQ(k::ropeBackward(nullptr, dq.get(), gq.get(), rows * Hq * dh, T, Hq, dh, 10000.0),
              kOk);
    Tensor rotated = q;
    // Position offset 0 and the final false select the forward rotation; q's copy and kk are both
    // rotated in place.
    Nivora::applyRope(rotated, kk, B, T, Hq, Hkv, dh, 10000.0, 0, kPrecisionFloat64, false);
    expectSame(dq.host(), rotated.values, "rope query");
    expectSame(dk.host(), kk.values, "rope key");
    // The gradient of a rotation is the inverse rotation.
    Tensor back = rotated;
    // The CPU call needs a key tensor, which it also rotates; this one is never compared.
    Tensor unusedKey = tensor({rows, Hkv * dh}, std::vector<double>(rows * Hkv * dh, 0.0));
    Nivora::applyRope(back, unusedKey, B, T, Hq, Hkv, dh, 10000.0, 0, kPrecisionFloat64, true);
    expectSame(gq.host(), back.values, "rope backward");
  }
  // Attention, with padded examples; the second geometry's (row, head)
  // threads end in a partly idle second block.
  struct AttentionCase {
    const char* name;
    u64 B, T, Hq, Hkv, dh;
    std::vector<u64> lengths;
  };
  // The second case has an empty example (length 0) between a full one and a partial one, so both
  // no-row and some-row masking are checked.
  for (const AttentionCase& c :
       {AttentionCase{"attention", B, T, Hq, Hkv, dh, kLengths},
        AttentionCase{"attention, two blocks", 3, 23, 2, 1, 3, {23, 0, 17}}}) {
    const u64 rows = c.B * c.T;
    const Tensor q = tensor({rows, c.Hq * c.dh}, values(rows * c.Hq * c.dh, 6));
    const Tensor kk = tensor({rows, c.Hkv * c.dh}, values(rows * c.Hkv * c.dh, 7));
    const Tensor v = tensor({rows, c.Hkv * c.dh}, values(rows * c.Hkv * c.dh, 8));
    DeviceArray<double> dq(q.values), dk(kk.values), dv(v.values), out(rows * c.Hq * c.dh);
    DeviceArray<u64> dLengths(c.lengths);
    ASSERT_EQ(k::trainingAttention(nullptr, dq.get(), dk.get(), dv.get(), out.get(),
                                   dLengths.get(), c.B, c.T, c.Hq, c.Hkv, c.dh),
              kOk);
    // The CPU reference takes the same lengths, so padded query rows must come out of the kernel
    // exactly as the CPU operator leaves them.
    const Nivora::AttentionResult cpu = Nivora::groupedQueryAttention(
        q, kk, v, c.B, c.T, c.Hq, c.Hkv, c.dh, c.lengths, kPrecisionFloat64);
    expectSame(out.host(), cpu.output.values, c.name);
  }
  // Activations: feedForward with identity projections (gate = x, up = 2x)
  // leaves exactly the activation.
  for (const auto kind : {Nivora::FeedForwardKind::swiglu, Nivora::FeedForwardKind::gelu}) {
    const u64 rows = 3, n = 5;
    const Tensor x = tensor({rows, n}, values(rows * n, 9, 4.0));
    Tensor eye({n, n}, 0.0, kPrecisionFloat64);
    Tensor twice({n, n}, 0.0, kPrecisionFloat64);
    for (u64 i = 0; i < n; ++i) {
      eye.values[i * n + i] = 1.0;
      twice.values[i * n + i] = 2.0;
    }
    std::vector<double> up = x.values;
    for (double& u : up) u = 2.0 * u;
    const bool swiglu = kind == Nivora::FeedForwardKind::swiglu;
    DeviceArray<double> gate(x.values), dUp(up), out(rows * n);
    // GELU has no gate, so its launch gets a null gate and acts on up = 2x alone; the down
    // projection eye then leaves the activation unchanged in the CPU output.
    ASSERT_EQ(k::trainingActivation(nullptr, swiglu ? gate.get() : nullptr, dUp.get(), out.get(),
                                    rows * n, swiglu),
              kOk);
    expectSame(out.host(),
               Nivora::feedForward(x, eye, twice, eye, rows, n, n, kind, kPrecisionFloat64).values,
               swiglu ? "swiglu" : "gelu");
  }
  // Sums.
  {
    const std::vector<double> a = values(300, 10), b = values(300, 11);
    DeviceArray<double> da(a), db(b), out(300), acc(a);
    // addOut writes a + b into a separate array, while accumulate and trainingAdd both add b into
    // acc in place, so acc ends as (a + b) + b, the order the reference uses for exact equality.
    ASSERT_EQ(k::trainingAddOut(nullptr, da.get(), db.get(), out.get(), 300), kOk);
    ASSERT_EQ(k::accumulate(nullptr, acc.get(), db.get(), 300), kOk);
    ASSERT_EQ(k::trainingAdd(nullptr, acc.get(), db.get(), 300), kOk);
    std::vector<double> sum(300), twice(300);
    for (int i = 0; i < 300; ++i) {
      sum[i] = a[i] + b[i];
      twice[i] = (a[i] + b[i]) + b[i];
    }
    expectSame(out.host(), sum, "addOut");
    expectSame(acc.host(), twice, "accumulate");
  }
}

TEST_F(TrainingKernelsTest, LossKernelsEqualTheCpuCrossEntropy) {
  // Lengths 4, 2 and 0 give a full example, a half-filled one and an empty one, whose rows must
  // add nothing to loss or gradient.
  const u64 Bl = 3, Tl = 4, V = 7, rows = Bl * Tl;
  const std::vector<u64> lengths = {4, 2, 0};
  Nivora::TokenBatch batch;
  batch.batch = Bl;
  batch.width = Tl;
  batch.tokens.assign(rows, 0);
  batch.lengths = lengths;
  const std::vector<u32> targets = {6, 0, 3, 3, 1, 2, 9, 9, 9, 9, 9, 9};  // past length: unread
  const std::vector<double> logits = values(rows * V, 12, 5.0);
  const Tensor logitTensor = tensor({Bl, Tl, V}, logits);
  // Rows 1 and 4 are masked out, both inside their example's length, so the masked loss really
  // differs from the unmasked one.
  const std::vector<u32> mask = {1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1};

  DeviceArray<double> dLogitsIn(logits), dLogits(rows * V), losses(rows), total(1), evalTotal(1);
  DeviceArray<u32> dTargets(targets), dMask(mask);
  DeviceArray<u64> dLengths(lengths);
  DeviceArray<double> evalLosses(rows);

  // Without a mask.
  ASSERT_EQ(k::crossEntropy(nullptr, dLogitsIn.get(), dTargets.get(), dLengths.get(),
                            dLogits.get(), losses.get(), Bl, Tl, V),
            kOk);
  // Compared with cpu.loss by exact equality, so the reduction must add the per-row losses in the
  // CPU order.
  ASSERT_EQ(k::sumLoss(nullptr, losses.get(), rows, total.get()), kOk);
  // lossOnly is the gradient-free evaluation path; a null mask means unmasked, and its per-row
  // losses must equal crossEntropy's bit for bit.
  ASSERT_EQ(k::lossOnly(nullptr, dLogitsIn.get(), dTargets.get(), dLengths.get(), nullptr,
                        evalLosses.get(), Bl, Tl, V),
            kOk);
  ASSERT_EQ(k::sumLoss(nullptr, evalLosses.get(), rows, evalTotal.get()), kOk);
  Nivora::CrossEntropyResult cpu = Nivora::crossEntropyLoss(logitTensor, batch, targets);
  expectSame(dLogits.host(), cpu.logitsGradient.values, "dLogits");
  EXPECT_EQ(total.host()[0], cpu.loss);
  EXPECT_EQ(evalTotal.host()[0], cpu.loss);
  expectSame(evalLosses.host(), losses.host(), "evaluation losses");

  // With the loss mask.
  ASSERT_EQ(k::applyLossMask(nullptr, dLogits.get(), losses.get(), dMask.get(), rows, V), kOk);
  ASSERT_EQ(k::sumLoss(nullptr, losses.get(), rows, total.get()), kOk);
  ASSERT_EQ(k::lossOnly(nullptr, dLogitsIn.get(), dTargets.get(), dLengths.get(), dMask.get(),
                        evalLosses.get(), Bl, Tl, V),
            kOk);
  ASSERT_EQ(k::sumLoss(nullptr, evalLosses.get(), rows, evalTotal.get()), kOk);
  batch.lossMask.assign(mask.begin(), mask.end());
  cpu = Nivora::crossEntropyLoss(logitTensor, batch, targets);
  expectSame(dLogits.host(), cpu.logitsGradient.values, "masked dLogits");
  EXPECT_EQ(total.host()[0], cpu.loss);
  EXPECT_EQ(evalTotal.host()[0], cpu.loss);

  // Mean over examples, as the pass scales it.
  ASSERT_EQ(k::scale(nullptr, dLogits.get(), rows * V, 1.0 / 3.0), kOk);
  std::vector<double> scaled = cpu.logitsGradient.values;
  for (double& g : scaled) g = g * (1.0 / 3.0);
  expectSame(dLogits.host(), scaled, "scaled dLogits");
}

TEST_F(TrainingKernelsTest, ActivationBackwardIsTheDerivativeOfTheActivation) {
  const u64 n = 40;
  // Amplitude 4 spreads gates and ups over [-4, 4), across the region where both activations bend.
  const std::vector<double> gate = values(n, 13, 4.0);
  const std::vector<double> up = values(n, 14, 4.0);
  const std::vector<double> dOut = values(n, 15);
  // SiLU(g) · u, with the sigmoid written as 1 / (exp(-g) + 1).
  const auto swiglu = [](double g, double u) { return (g / (std::exp(-g) + 1.0)) * u; };
  const auto gelu = [](double u) {
    return (std::erf(u * 0.7071067811865476) + 1.0) * (u * 0.5);
  };
  DeviceArray<double> dGate(gate), dUpIn(up), dDOut(dOut), gGate(n), gUp(n);
  ASSERT_EQ(k::activationBackward(nullptr, dGate.get(), dUpIn.get(), dDOut.get(), gGate.get(),
                                  gUp.get(), n, true),
            kOk);
  const auto swigluLoss = [&](const std::vector<double>& g, const std::vector<double>& u) {
    double s = 0.0;
    for (u64 i = 0; i < n; ++i) s += dOut[i] * swiglu(g[i], u[i]);
    return s;
  };
  // The gate gradient is the derivative of the summed loss with up held fixed; the next check
  // holds the gate fixed instead.
  expectClose(gGate.host(),
              numericGradient(gate, [&](const std::vector<double>& g) { return swigluLoss(g, up); }),
              "swiglu dGate");
  expectClose(gUp.host(),
              numericGradient(up, [&](const std::vector<double>& u) { return swigluLoss(gate, u); }),
              "swiglu dUp");

  // The GELU path takes no gate and writes no gate gradient; gUp from the SwiGLU call is
  // overwritten.
  ASSERT_EQ(k::activationBackward(nullptr, nullptr, dUpIn.get(), dDOut.get(), nullptr, gUp.get(),
                                  n, false),
            kOk);
  expectClose(gUp.host(),
              numericGradient(up,
                              [&](const std::vector<double>& u) {
                                double s = 0.0;
                                for (u64 i = 0; i < n; ++i) s += dOut[i] * gelu(u[i]);
                                return s;
                              }),
              "gelu dUp");
}

TEST_F(TrainingKernelsTest, RmsBackwardIsTheDerivativeOfRmsNorm) {
  const u64 rows = 6, d = 5;
  const double eps = 1e-5;
  const std::vector<double> x = values(rows * d, 16, 2.0);
  const std::vector<double> w = values(d, 17);
  const std::vector<double> dOut = values(rows * d, 18);
  DeviceArray<double> dx(x), dw(w), dDOut(dOut), s1(rows), s2(rows), gX(rows * d), gW(d);
  // Three launches in order: per-row statistics into s1 and s2, then the input gradient and the
  // weight gradient, which both read them. s1 and s2 start as fresh NaN memory, so a skipped or
  // partial statistics pass would show as NaN.
  ASSERT_EQ(k::rmsBackwardStats(nullptr, dx.get(), dw.get(), dDOut.get(), s1.get(), s2.get(), rows,
                                d, eps),
            kOk);
  ASSERT_EQ(k::rmsInputGradient(nullptr, dx.get(), dw.get(), dDOut.get(), s1.get(), s2.get(),
                                gX.get(), rows, d),
            kOk);
  ASSERT_EQ(k::rmsWeightGradient(nullptr, dx.get(), dDOut.get(), s1.get(), gW.get(), rows, d),
            kOk);
  const auto loss = [&](const std::vector<double>& xs, const std::vector<double>& ws) {
    return dot(dOut, Nivora::rmsNorm(tensor({rows, d}, xs), tensor({d}, ws), rows, d, eps,
                                     kPrecisionFloat64)
                         .values);
  };
  expectClose(gX.host(), numericGradient(x, [&](const auto& xs) { return loss(xs, w); }), "dX");
  expectClose(gW.host(), numericGradient(w, [&](const auto& ws) { return loss(x, ws); }), "dW");
}

TEST_F(TrainingKernelsTest, AttentionBackwardIsTheDerivativeOfAttention) {
  const u64 rows = B * T;
  const std::vector<double> q = values(rows * Hq * dh, 19);
  const std::vector<double> kv = values(rows * Hkv * dh, 20);
  const std::vector<double> v = values(rows * Hkv * dh, 21);
  const std::vector<double> dOut = values(rows * Hq * dh, 22);
  DeviceArray<double> dq(q), dk(kv), dv(v), dDOut(dOut);
  // One T × T matrix per example and query head: 2 · 4 · 5 · 5 = 200 elements each for P and dS.
  DeviceArray<double> P(B * Hq * T * T), dS(B * Hq * T * T);
  DeviceArray<double> gQ(rows * Hq * dh), gK(rows * Hkv * dh), gV(rows * Hkv * dh);
  DeviceArray<u64> dLengths(kLengths);
  // The statistics pass recomputes the probabilities P and fills dS from dOut; the query backward
  // then reads K and dS, and the key/value backward reads Q, dOut, P and dS, so it must run first.
  ASSERT_EQ(k::attentionStatistics(nullptr, dq.get(), dk.get(), dv.get(), dDOut.get(), P.get(),
                                   dS.get(), dLengths.get(), B, T, Hq, Hkv, dh),
            kOk);
  ASSERT_EQ(k::attentionMatrixQueryBackward(nullptr, dk.get(), dS.get(), gQ.get(), dLengths.get(),
                                            B, T, Hq, Hkv, dh),
            kOk);
  ASSERT_EQ(k::attentionMatrixKeyValueBackward(nullptr, dq.get(), dDOut.get(), P.get(), dS.get(),
                                               gK.get(), gV.get(), dLengths.get(), B, T, Hq, Hkv,
                                               dh),
            kOk);
  const auto attend = [&](const std::vector<double>& qs, const std::vector<double>& ks,
                          const std::vector<double>& vs) {
    return Nivora::groupedQueryAttention(tensor({rows, Hq * dh}, qs), tensor({rows, Hkv * dh}, ks),
                                         tensor({rows, Hkv * dh}, vs), B, T, Hq, Hkv, dh, kLengths,
                                         kPrecisionFloat64);
  };
  // The recomputed probabilities are the forward operator's, zeros included.
  expectSame(P.host(), attend(q, kv, v).probabilities.values, "P");
  expectClose(gQ.host(),
              numericGradient(q, [&](const auto& qs) { return dot(dOut, attend(qs, kv, v).output.values); }),
              "dQ");
  // With two query heads per KV head, each key and value gradient must sum the contributions of
  // both heads that share it.
  expectClose(gK.host(),
              numericGradient(kv, [&](const auto& ks) { return dot(dOut, attend(q, ks, v).output.values); }),
              "dK");
  expectClose(gV.host(),
              numericGradient(v, [&](const auto& vs) { return dot(dOut, attend(q, kv, vs).output.values); }),
              "dV");
}

TEST_F(TrainingKernelsTest, EmbeddingBackwardSumsRowsPerTokenAndZeroesAbsentTokens) {
  const u64 rows = 5, V = 4, d = 2;
  const std::vector<u32> tokens = {2, 0, 2, 2, 0};  // 1 and 3 absent
  const std::vector<double> dHidden = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  DeviceArray<u32> dTokens(tokens);
  DeviceArray<double> dH(dHidden), dE(V * d);   // dE starts as NaN: never cleared by the host
  DeviceArray<u64> firstRow(V), nextRow(rows);  // the index, not cleared either
  // When building the index fails, no sum is made from it.
  Device::faults::injectFault(Device::faults::Op::Launch, 2, Device::Error::LaunchFailure);
  EXPECT_EQ(k::embeddingBackward(nullptr, dTokens.get(), dH.get(), dE.get(), rows, V, d,
                                 firstRow.get(), nextRow.get()),
            Device::Error::LaunchFailure);
  // Clearing the fault and then the pending error lets the next call start clean.
  Device::faults::clearFaults();
  Device::getLastError();
  // Every element still NaN shows that no summing launch wrote into dE after the index failed.
  for (double x : dE.host()) ASSERT_TRUE(std::isnan(x));

  ASSERT_EQ(k::embeddingBackward(nullptr, dTokens.get(), dH.get(), dE.get(), rows, V, d,
                                 firstRow.get(), nextRow.get()),
            kOk);
  // Token 0: rows 1 and 4; token 2: rows 0, 2, 3.
  expectSame(dE.host(), {3 + 9, 4 + 10, 0, 0, 1 + 5 + 7, 2 + 6 + 8, 0, 0}, "dEmbedding");

  // A vocabulary over two blocks of threads, with tokens in both.
  const u64 bigV = 300, bigRows = 7;
  // Ids on both sides of 256, with 299 on three rows and 3 on two, so repeated and single tokens
  // are summed in both blocks.
  const std::vector<u32> bigTokens = {299, 3, 256, 299, 3, 299, 0};
  const std::vector<double> bigHidden = values(bigRows * d, 30);
  DeviceArray<u32> dBigTokens(bigTokens);
  DeviceArray<double> dBigHidden(bigHidden), dBigE(bigV * d);
  DeviceArray<u64> bigFirstRow(bigV), bigNextRow(bigRows);
  ASSERT_EQ(k::embeddingBackward(nullptr, dBigTokens.get(), dBigHidden.get(), dBigE.get(), bigRows,
                                 bigV, d, bigFirstRow.get(), bigNextRow.get()),
            kOk);
  // Plain row-order sum; ids that never occur keep their 0.
  std::vector<double> expected(bigV * d, 0.0);
  for (u64 r = 0; r < bigRows; ++r) {
    for (u64 j = 0; j < d; ++j) expected[bigTokens[r] * d + j] += bigHidden[r * d + j];
  }
  expectSame(dBigE.host(), expected, "dEmbedding, two blocks");
}

// Float addition is not associative, so the order in which a token's rows are
// added shows in the bits: a token on every third row, rows of very different
// magnitudes, and the sums compared with a plain row-order reference. An id
// past the vocabulary adds nowhere. The index arrays still hold an earlier
// batch's, as the trainer's do from one pass to the next.
TEST_F(TrainingKernelsTest, EmbeddingBackwardAddsEachTokensRowsInRowOrder) {
  // Three columns make 900 gradient elements from 600 rows.
  const u64 rows = 600, V = 300, d = 3;  // 900 elements: four blocks of threads
  std::vector<u32> tokens(rows);
  u64 s = 77;
  for (u64 r = 0; r < rows; ++r) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Token 7 on every third row, the rest among ids below 150: 150..299 absent.
    tokens[r] = r % 3 == 0 ? 7 : static_cast<u32>((s >> 33) % 150);
  }
  // Id 300 is one past the last valid id; the reference skips it and the kernel must add it
  // nowhere.
  tokens[301] = static_cast<u32>(V);
  std::vector<double> dHidden = values(rows * d, 31);
  // Every fourth element is scaled by 1e12, so whether small addends survive depends on when they
  // meet the large ones.
  for (u64 i = 0; i < dHidden.size(); i += 4) dHidden[i] *= 1e12;

  const auto reference = [&](bool ascending) {
    std::vector<double> sum(V * d, 0.0);
    for (u64 n = 0; n < rows; ++n) {
      const u64 r = ascending ? n : rows - 1 - n;
      if (tokens[r] >= V) continue;
      for (u64 j = 0; j < d; ++j) {
        sum[tokens[r] * d + j] = sum[tokens[r] * d + j] + dHidden[r * d + j];
      }
    }
    return sum;
  };
  const std::vector<double> expected = reference(true);
  // If both orders gave equal sums, the test could not tell a reordered sum from the right one.
  ASSERT_NE(expected, reference(false)) << "the rows must make the order of addition show";

  DeviceArray<double> dH(dHidden), dE(V * d);
  DeviceArray<u64> firstRow(V), nextRow(rows);
  std::vector<u32> earlier(rows);
  // The earlier batch fills firstRow and nextRow with a different index and dE with different
  // sums, so the second call must rebuild the index and overwrite dE rather than add into it.
  for (u64 r = 0; r < rows; ++r) earlier[r] = static_cast<u32>((r * 37 + 11) % V);
  for (const std::vector<u32>* batch : {&earlier, &tokens}) {
    DeviceArray<u32> dTokens(*batch);
    ASSERT_EQ(k::embeddingBackward(nullptr, dTokens.get(), dH.get(), dE.get(), rows, V, d,
                                   firstRow.get(), nextRow.get()),
              kOk);
  }
  expectSame(dE.host(), expected, "dEmbedding");
}

TEST_F(TrainingKernelsTest, SquaredNormSumsBlockByBlockAndAddsToTheRunningTotal) {
  const u64 n = 600;  // blocks of 256, 256 and 88
  const std::vector<double> x = values(n, 23, 3.0);
  const double scale = 0.25;
  // The total starts at 1.5 because the finishing step adds to the running total rather than
  // overwriting it.
  DeviceArray<double> dx(x), partials(3), total(std::vector<double>{1.5});
  // One partial per block of 256 elements, each the sum of (x · scale)² in element order; 600
  // elements need 3 partials.
  ASSERT_EQ(k::squaredNormPartial(nullptr, dx.get(), n, scale, partials.get()), kOk);
  ASSERT_EQ(k::squaredNormFinish(nullptr, partials.get(), 3, total.get()), kOk);
  std::vector<double> expected(3, 0.0);
  for (u64 i = 0; i < n; ++i) {
    const double g = x[i] * scale;
    expected[i / 256] = expected[i / 256] + g * g;
  }
  expectSame(partials.host(), expected, "partials");
  // The total adds the partials one by one, in block order, to the starting 1.5.
  EXPECT_EQ(total.host()[0], ((1.5 + expected[0]) + expected[1]) + expected[2]);
}

TEST_F(TrainingKernelsTest, AdamMatchesTheCpuUpdateAndValidationOnlyRaisesTheFlag) {
  const u64 n = 9;
  std::vector<double> w = values(n, 24), g = values(n, 25, 0.1), m = values(n, 26, 0.01),
                      v = values(n, 27, 0.001);
  for (double& x : v) x = std::fabs(x);
  const double lr = 0.001, b1 = 0.9, b2 = 0.999, eps = 1e-8, decay = 0.1;
  // Bias corrections for step 3: 1 − 0.9³ = 0.271 and 1 − 0.999³ ≈ 0.002997.
  const double bc1 = 1.0 - std::pow(b1, 3.0), bc2 = 1.0 - std::pow(b2, 3.0);
  DeviceArray<double> dw(w), dg(g), dm(m), dv(v);
  DeviceArray<int> flag(std::vector<int>{0});

  // With gradient scale 1.0 and all values finite, validation computes the update without writing
  // anything, so the flag stays 0 and the weights keep their bits.
  ASSERT_EQ(k::validateAdam(nullptr, dw.get(), dg.get(), dm.get(), dv.get(), n, 1.0, lr, b1, b2,
                            eps, decay, bc1, bc2, flag.get()),
            kOk);
  EXPECT_EQ(flag.host()[0], 0);
  expectSame(dw.host(), w, "validate changes no weight");

  // The reference below keeps the kernel's order of operations: decay · w is added inside the
  // update before the learning rate multiplies it.
  ASSERT_EQ(k::adam(nullptr, dw.get(), dg.get(), dm.get(), dv.get(), n, lr, b1, b2, eps, decay,
                    bc1, bc2),
            kOk);
  // The CPU trainer's per-element update.
  for (u64 i = 0; i < n; ++i) {
    const double mNew = b1 * m[i] + (1.0 - b1) * g[i];
    const double vNew = b2 * v[i] + (1.0 - b2) * g[i] * g[i];
    const double update = (mNew / bc1) / (std::sqrt(vNew / bc2) + eps) + decay * w[i];
    w[i] = w[i] - lr * update;
    m[i] = mNew;
    v[i] = vNew;
  }
  expectSame(dw.host(), w, "weight");
  expectSame(dm.host(), m, "first moment");
  expectSame(dv.host(), v, "second moment");

  // One element whose scaled gradient squares to infinity raises the flag;
  // a later clean tensor never lowers it.
  std::vector<double> huge = g;
  // Scaled by 1e5 this gradient is 1e205, whose square, 1e410, overflows double to infinity.
  huge[4] = 1e200;
  DeviceArray<double> dHuge(huge);
  ASSERT_EQ(k::validateAdam(nullptr, dw.get(), dHuge.get(), dm.get(), dv.get(), n, 1e5, lr, b1,
                            b2, eps, decay, bc1, bc2, flag.get()),
            kOk);
  EXPECT_NE(flag.host()[0], 0);
  // The flag is only ever raised, so the caller has to zero it before a fresh validation.
  ASSERT_EQ(k::validateAdam(nullptr, dw.get(), dg.get(), dm.get(), dv.get(), n, 1.0, lr, b1, b2,
                            eps, decay, bc1, bc2, flag.get()),
            kOk);
  EXPECT_NE(flag.host()[0], 0);
  expectSame(dw.host(), w, "validation leaves the weights");
}

// Many failing elements raise the flag from many threads at once; with the
// launch spread over worker threads (ThreadSanitizer watches them in the
// device-order run) the flag is raised without a data race and ends non-zero,
// while a tensor whose updates are all finite leaves a clear flag clear.
TEST_F(TrainingKernelsTest, ValidationFlagIsRaisedByManyThreadsAtOnce) {
  // The current modes are copied and only the worker count changed, so the launch spreads over
  // four host threads.
  Device::HostLaunchModes modes = Device::hostLaunchModes();
  modes.workers = 4;
  const Device::ScopedHostLaunchModes scope(modes);
  // 3000 / 256 ≈ 11.7, rounded up to twelve blocks.
  const u64 n = 3000;  // twelve blocks
  std::vector<double> w = values(n, 30), g = values(n, 31, 0.1), m = values(n, 32, 0.01),
                      v = values(n, 33, 0.001);
  for (double& x : v) x = std::fabs(x);
  const double lr = 0.001, b1 = 0.9, b2 = 0.999, eps = 1e-8, decay = 0.0;
  // Step-one corrections, 1 − b1 and 1 − b2.
  const double bc1 = 1.0 - b1, bc2 = 1.0 - b2;
  DeviceArray<double> dw(w), dm(m), dv(v), dg(g);
  struct Row {
    const char* name;
    u64 every;  // every k-th element's gradient squares to infinity; 0: none
  };
  // With every = 256 the failing elements are 0, 256, …, 2816: twelve of them, one at the start of
  // each block.
  const Row rows[] = {{"no failing element", 0}, {"every element", 1}, {"every third", 3},
                      {"one in each block", 256}};
  for (const Row& row : rows) {
    std::vector<double> grad = g;
    if (row.every != 0) {
      for (u64 i = 0; i < n; i += row.every) grad[i] = 1e200;
    }
    DeviceArray<double> dGrad(grad);
    // A fresh zero flag per row, since a raised flag is never lowered.
    DeviceArray<int> flag(std::vector<int>{0});
    ASSERT_EQ(k::validateAdam(nullptr, dw.get(), dGrad.get(), dm.get(), dv.get(), n, 1e5, lr, b1,
                              b2, eps, decay, bc1, bc2, flag.get()),
              kOk)
        << row.name;
    // The flag must be raised exactly when at least one element fails.
    EXPECT_EQ(flag.host()[0] != 0, row.every != 0) << row.name;
  }
  expectSame(dw.host(), w, "validation leaves the weights");
  expectSame(dm.host(), m, "validation leaves the first moments");
  expectSame(dv.host(), v, "validation leaves the second moments");
}

TEST_F(TrainingKernelsTest, PrecisionConversionsRoundOnceToNearestEven) {
  // Expected bit patterns by hand: bfloat16 keeps 7 fraction bits, so 1 has
  // neighbours 1 and 1 + 2^-7 (0x3F80, 0x3F81).
  struct Case {
    double value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      {1.0, 0x3F80},
      {1.0 + std::ldexp(1.0, -8), 0x3F80},                          // tie, down to even
      {1.0 + 3 * std::ldexp(1.0, -8), 0x3F82},                      // tie, up to even
      {1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -30), 0x3F81},   // just past the tie: a
                                                                    // float detour would tie
      {-2.5, 0xC020},
      {1e39, 0x7F80},   // beyond float: infinity
      {-1e-50, 0x8000},  // below the smallest subnormal: -0
      {std::numeric_limits<double>::infinity(), 0x7F80},
  };
  std::vector<double> src;
  for (const Case& c : cases) src.push_back(c.value);
  src.push_back(std::numeric_limits<double>::quiet_NaN());
  DeviceArray<double> dSrc(src);
  DeviceArray<Device::BFloat16> dst(src.size());
  // The device kernel and the host roundToBFloat16 are held to the same patterns, so both must
  // round once from double.
  ASSERT_EQ(k::doubleToBfloat16(nullptr, dSrc.get(), dst.get(), src.size()), kOk);
  const std::vector<Device::BFloat16> out = dst.host();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(out[i].bits, cases[i].bits) << "case " << i;
    EXPECT_EQ(k::roundToBFloat16(cases[i].value).bits, cases[i].bits) << "case " << i;
  }
  // Only NaN-ness is checked for NaN; no particular bit pattern is required.
  EXPECT_TRUE(std::isnan(Device::toFloat(out.back())));

  // 1e-40f is a float subnormal and 3.4e38f lies near the float maximum; the expected values are
  // the same float literals widened, so widening must be exact.
  const std::vector<float> floats = {0.1f, -3.75f, 1e-40f, 3.4e38f};
  DeviceArray<float> dFloats(floats);
  DeviceArray<double> wide(floats.size());
  ASSERT_EQ(k::floatToDouble(nullptr, dFloats.get(), wide.get(), floats.size()), kOk);
  expectSame(wide.host(), {0.1f, -3.75f, 1e-40f, 3.4e38f}, "widened");
}

TEST_F(TrainingKernelsTest, LaunchesCoverExactlyTheirCountAndFailWithoutRunning) {
  std::vector<double> x(258, 2.0);
  DeviceArray<double> dx(x);
  // Element 257 keeps its 2.0, which shows the launch stops at the count and not at the end of its
  // last block.
  ASSERT_EQ(k::scale(nullptr, dx.get(), 257, 3.0), kOk);  // two blocks, the second nearly idle
  std::vector<double> expected(258, 6.0);
  expected[257] = 2.0;
  expectSame(dx.host(), expected, "257 of 258");

  // The injected failure must come back from the call, stay pending for getLastError, and leave dx
  // as it was because the launch never ran.
  Device::faults::injectFault(Device::faults::Op::Launch, 1, Device::Error::LaunchFailure);
  EXPECT_EQ(k::scale(nullptr, dx.get(), 257, 3.0), Device::Error::LaunchFailure);
  EXPECT_EQ(Device::getLastError(), Device::Error::LaunchFailure);
  expectSame(dx.host(), expected, "skipped launch");

  // A stream the device does not know is a configuration failure too.
  const auto bogus = reinterpret_cast<Device::Stream>(&x);
  EXPECT_EQ(k::accumulate(bogus, dx.get(), dx.get(), 4), Device::Error::InvalidResourceHandle);
  EXPECT_EQ(Device::getLastError(), Device::Error::InvalidResourceHandle);
}

}  // namespace
